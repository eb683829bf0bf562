// A private folder for the files of one target's run: in /dev/shm where it is writable (the
// stores sync each save, which costs nothing in memory), else in the temporary folder. It is
// removed when the process ends normally.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace kvfuzz {

inline std::vector<std::string>& RunFolders() {
    static std::vector<std::string> folders;
    return folders;
}

inline void RemoveRunFolders() {
    std::error_code ignored;
    for (const std::string& folder : RunFolders()) std::filesystem::remove_all(folder, ignored);
}

// A new folder "<parent>/kv-fuzz-<name>-XXXXXX" (mode 0700); empty when none could be made.
inline std::string MakeRunFolder(const char* name) {
    static std::once_flag registered;
    // The list is made before the handler is registered, so that it is destroyed after the
    // handler has run.
    std::call_once(registered, [] {
        RunFolders();
        std::atexit(RemoveRunFolders);
    });
    std::error_code error;
    std::string const parent = std::filesystem::is_directory("/dev/shm", error) && access("/dev/shm", W_OK) == 0
                                   ? std::string("/dev/shm")
                                   : std::filesystem::temp_directory_path(error).string();
    std::string folder = parent + "/kv-fuzz-" + name + "-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) return {};
    RunFolders().push_back(folder);
    return folder;
}

}  // namespace kvfuzz
