// A home of the test's own: HOME and the desktop's base folders point into a scratch folder,
// so that what the module keeps in "the user's home" (the scan dumps of the debug log level,
// the default source, the Pictures folder) goes with the test's other scratch files, for the
// test program and for every process it starts.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kvtest {

inline void UseOwnHome(const std::string& home) {
    std::filesystem::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
}

}  // namespace kvtest
