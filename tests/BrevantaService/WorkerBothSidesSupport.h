// Both sides of the worker for real: a CTwainClient of the test process starts the worker as
// the service does (the host executable in "scan" mode loading the built module), over the real
// socket, with the virtual scanner behind the worker.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/TwainClient.h"
#include "ProcessCommunication/PipeFolder.h"
#include "tests/support/OwnHome.h"

namespace kvtest {

using BothClock = std::chrono::steady_clock;

inline long long MillisecondsSince(BothClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(BothClock::now() - start).count();
}

// The scratch folders of the whole program: a short temporary folder (socket paths must fit a
// socket address), the work folder (0700) and an empty SANE configuration, so that the worker's
// scanner browser finds no device and is ready at once. The client starts the built host
// executable with the built module.
struct SBothSidesFolders {
    std::string temp;
    std::string work;
};

inline const SBothSidesFolders& BothSidesFolders() {
    static const SBothSidesFolders folders = [] {
        char pattern[] = "/tmp/kvb-XXXXXX";
        SBothSidesFolders f;
        f.temp = mkdtemp(pattern) ? pattern : "/tmp";
        f.work = f.temp + "/work";
        std::filesystem::create_directories(f.work);
        std::filesystem::create_directories(f.temp + "/sane");
        std::filesystem::permissions(f.work, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
        setenv("TEMP", f.temp.c_str(), 1);
        setenv("KOVRANE_WORK_FOLDER", f.work.c_str(), 1);
        setenv("SANE_CONFIG_DIR", (f.temp + "/sane").c_str(), 1);
        kvtest::UseOwnHome(f.temp + "/home");
        unsetenv("KV_TWAIN_SCENARIO");
        InitProgramInfo();
        SetExeFile(KV_HOST_EXE);
        SetModulePath(KV_MODULE_SO);
        static const std::string root = f.temp;
        static const pid_t owner = getpid();
        std::atexit([] {
            if (getpid() != owner) return;
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        });
        return f;
    }();
    return folders;
}

// A process as /proc tells of it.
struct SProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = '?';
    std::string commandLine;  // arguments joined by spaces
};

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The child processes of this test program.
inline std::vector<SProcessEntry> ChildProcesses() {
    std::vector<SProcessEntry> children;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return children;
    const pid_t self = getpid();
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const std::string folder = std::string("/proc/") + entry->d_name;
        const std::string stat = ReadWholeFile(folder + "/stat");
        // "pid (name) state parent ...": the name may hold spaces and parentheses.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size()) continue;
        SProcessEntry process;
        process.pid = static_cast<pid_t>(std::atol(entry->d_name));
        process.state = stat[close + 2];
        process.parent = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
        if (process.parent != self) continue;
        process.commandLine = ReadWholeFile(folder + "/cmdline");
        std::replace(process.commandLine.begin(), process.commandLine.end(), '\0', ' ');
        children.push_back(process);
    }
    closedir(proc);
    return children;
}

// The running worker of the client (a child whose command line names its socket), or 0 when
// none shows up within the time.
inline pid_t WorkerOf(const CTwainClient& client, int milliseconds = 5000) {
    const std::string name = std::string(" ") + client.GetSocketName() + " ";
    BothClock::time_point start = BothClock::now();
    do {
        for (const SProcessEntry& child : ChildProcesses())
            if (child.state != 'Z' && child.commandLine.find(name) != std::string::npos) return child.pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (MillisecondsSince(start) < milliseconds);
    return 0;
}

// True once the process is gone or a zombie (its reaper may not have run yet).
inline bool ProcessEnded(pid_t pid) {
    const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

inline bool WaitUntil(const std::function<bool()>& done, int milliseconds) {
    BothClock::time_point start = BothClock::now();
    while (!done()) {
        if (MillisecondsSince(start) >= milliseconds) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Socket files in the folder where workers listen.
inline std::vector<std::string> SocketFilesLeft() {
    std::vector<std::string> sockets;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(GetPipeFolder(), error)) {
        struct stat info {};
        if (lstat(entry.path().c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) sockets.push_back(entry.path());
    }
    return sockets;
}

// Named events (the system's semaphore files) that a process left: those of its id whose name
// starts with the side's prefix ("se" for a worker's, "ce" for a client's), made since the
// program started (an earlier process of the same id may have left its own).
inline const time_t kProgramStart = time(nullptr) - 1;

inline std::vector<std::string> EventsLeftBy(const char* side, pid_t pid) {
    std::vector<std::string> left;
    const std::string prefix = std::string("sem.") + side + std::to_string(pid) + "_";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
        std::string file = entry.path().filename().string();
        struct stat info {};
        if (file.rfind(prefix, 0) == 0 && lstat(entry.path().c_str(), &info) == 0 && info.st_mtime >= kProgramStart)
            left.push_back(file);
    }
    return left;
}

// The client with the engine's transfer events recorded in the order they came, and a hook that
// runs at each of them (on the thread that raised it).
class CRecordingClient : public CTwainClient {
public:
    CRecordingClient() { m_bIfShowUI = 0; }
    void OnPreAllTransfers() override { Heard(14); }
    void OnPreTransfer() override { Heard(12); }
    void OnBitmapAcquired(void* image, EnumTaskFrom from) override {
        CTwainClient::OnBitmapAcquired(image, from);
        Heard(19);
    }
    void OnPostTransfer() override { Heard(13); }
    void OnPostAllTransfers() override {
        Heard(15);
        ++postAll;
    }
    void OnTransferCancelled() override { Heard(16); }
    void OnTransferError() override { Heard(17); }
    void OnSourceUIClose() override { Heard(18); }

    std::vector<int> Events() {
        std::lock_guard<std::mutex> guard(lock);
        return events;
    }

    std::function<void(int event, int count)> hook;
    std::atomic<int> postAll{0};

private:
    void Heard(int event) {
        int count = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            events.push_back(event);
            count = static_cast<int>(std::count(events.begin(), events.end(), event));
        }
        if (hook) hook(event, count);
    }
    std::mutex lock;
    std::vector<int> events;
};

}  // namespace kvtest
