// The scratch folders of a test program that starts workers or loads the module: a short
// temporary folder (socket paths must fit a socket address) holding the work folder (mode 0700)
// and an empty SANE configuration, so that a worker's scanner browser finds no device and is
// ready at once; the environment points the module and its workers there. And files read
// whole with plain system calls, which also suits the files of /proc.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/OwnHome.h"

namespace kvtest {

struct ScratchFolders {
    std::string temp;
    std::string work;
    std::string sane;
};

struct ScratchSetup {
    // The folder is /tmp/PREFIX-XXXXXX.
    const char* prefix = "kvw";
    // Written as the work folder's configuration file when not empty.
    std::string ini;
    // TMPDIR and XDG_DATA_HOME inside the folder as well (TEMP always is).
    bool ownTmpAndData = false;
    // HOME and the desktop's base folders in the folder's "home" (UseOwnHome).
    bool ownHome = false;
};

// Makes a new set of folders and points the environment at it; the folders go when the program
// ends (never when a child of it that leaves through exit() ends).
inline ScratchFolders MakeScratchFolders(const ScratchSetup& setup) {
    namespace fs = std::filesystem;
    std::string pattern = std::string("/tmp/") + setup.prefix + "-XXXXXX";
    ScratchFolders f;
    f.temp = mkdtemp(pattern.data()) ? pattern : "/tmp";
    f.work = f.temp + "/work";
    f.sane = f.temp + "/sane";
    fs::create_directories(f.work);
    fs::create_directories(f.sane);
    fs::permissions(f.work, fs::perms::owner_all, fs::perm_options::replace);
    if (!setup.ini.empty()) std::ofstream(f.work + "/KSConfiguration.ini") << setup.ini;
    setenv("TEMP", f.temp.c_str(), 1);
    setenv("KOVRANE_WORK_FOLDER", f.work.c_str(), 1);
    setenv("SANE_CONFIG_DIR", f.sane.c_str(), 1);
    if (setup.ownTmpAndData) {
        setenv("TMPDIR", f.temp.c_str(), 1);
        setenv("XDG_DATA_HOME", (f.temp + "/data").c_str(), 1);
    }
    if (setup.ownHome) UseOwnHome(f.temp + "/home");
    if (f.temp != "/tmp") {
        static std::mutex lock;
        static std::vector<std::string> roots;
        static pid_t const owner = getpid();
        std::lock_guard<std::mutex> guard(lock);
        if (roots.empty()) {
            std::atexit([] {
                if (getpid() != owner) return;
                std::lock_guard<std::mutex> held(lock);
                std::error_code ignored;
                for (auto const& root : roots) fs::remove_all(root, ignored);
            });
        }
        roots.push_back(f.temp);
    }
    return f;
}

// A file's text; "" when it cannot be read whole (a file of /proc whose process has just gone).
inline std::string ReadText(const std::string& path) {
    std::string text;
    int const descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(descriptor, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
    ::close(descriptor);
    return got < 0 ? std::string() : text;
}

}  // namespace kvtest
