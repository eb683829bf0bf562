// The worker as a real process for the tests: the host executable started with "scan" and
// the module, on scratch folders of the test program (a short temporary folder, since socket
// paths must fit a socket address; the work folder; an empty SANE configuration, so that the
// worker's scanner browser finds no device and is ready at once).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProcessCommunication/PipeFolder.h"
#include "tests/common/FakePeer.h"
#include "tests/common/ScratchFolders.h"

extern char** environ;

namespace kvtest {

namespace fs = std::filesystem;

using Folders = ScratchFolders;

// The scratch folders of the whole program, with a home of its own for the workers.
inline const Folders& TheFolders()
{
    static const Folders folders = MakeScratchFolders({"kvw", "", false, true});
    return folders;
}

// One worker process, killed and reaped at the end of the test whatever happened.
class WorkerProcess {
public:
    explicit WorkerProcess(std::vector<std::string> environment = {}, std::string channel = "")
    {
        static int counter = 0;
        channel_ = channel.empty() ? "kovranescan_test_" + std::to_string(getpid()) + "_" + std::to_string(++counter)
                                   : channel;
        std::vector<std::string> arguments = {KV_HOST_EXE, "scan", channel_, "1", "1", "1", KV_MODULE_SO};
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        for (auto& e : environment) env.push_back(e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, KV_HOST_EXE, nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    }
    ~WorkerProcess()
    {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    std::string SocketPath() const { return GetPipeFolder() + "/" + channel_; }
    std::unique_ptr<CFakePeer> Connect() { return CFakePeer::Connect(SocketPath(), 10000); }

    // The wait status once the process has ended within the time, else -1.
    int WaitForEnd(int milliseconds)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (status_ < 0) {
            int status = 0;
            pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                status_ = status;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }
    bool Started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string channel_;
};

}  // namespace kvtest
