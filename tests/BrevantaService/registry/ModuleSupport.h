// The built module as the host sees it: loaded with dlopen, driven through its exports, with a
// callback that keeps every answer; the scratch folders it works in, its log, and the worker
// processes it starts.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/ModuleExports.h"
#include "tests/common/ScratchFolders.h"

namespace kvtest::registry {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program's scratch folders; the configuration turns debug lines on too: the workers'
// logs tell when each has taken its client's connection.
using Folders = kvtest::ScratchFolders;
using kvtest::ReadText;

// A home of their own too: workers logging at the debug level keep a copy of each scan in the
// pictures folder.
inline const Folders& TheFolders()
{
    static const Folders folders = kvtest::MakeScratchFolders({"kvr", "[KS]\nLogLevel=14\n", true, true});
    return folders;
}

inline std::string ServiceLog()
{
    return ReadText(TheFolders().work + "/log/brs.log");
}

inline size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Polls until the condition holds or the time is up; the condition's last answer.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

inline bool LogShows(const std::string& line, std::chrono::milliseconds limit = 15s)
{
    return WaitUntil([&] { return ServiceLog().find(line) != std::string::npos; }, limit);
}

inline std::string WorkerLog()
{
    return ReadText(TheFolders().work + "/log/brss.log");
}

// True once count workers serve their clients: a worker that has not yet taken its client's
// connection waits for it for a long while, whatever becomes of its client.
inline bool WorkersServe(size_t count, std::chrono::milliseconds limit = 15s)
{
    return WaitUntil([&] { return CountOf(WorkerLog(), "Run begin") >= count; }, limit);
}

// The live worker processes this process started ("scan" as their first argument).
inline std::vector<pid_t> LiveWorkers()
{
    std::vector<pid_t> workers;
    DIR* proc = opendir("/proc");
    if (!proc) return workers;
    pid_t const self = getpid();
    while (dirent* entry = readdir(proc)) {
        pid_t const pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::string const base = std::string("/proc/") + entry->d_name;
        std::string const stat = ReadText(base + "/stat");
        size_t const close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size()) continue;
        char const state = stat[close + 2];
        pid_t const parent = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
        if (parent != self || state == 'Z') continue;
        std::string const command = ReadText(base + "/cmdline");
        size_t const first = command.find('\0');
        if (first != std::string::npos && command.compare(first + 1, 5, std::string("scan\0", 5)) == 0) {
            workers.push_back(pid);
        }
    }
    closedir(proc);
    return workers;
}

// One answer that the module passed to the callback.
struct Answer {
    int connection = 0;
    std::string text;
    std::string data;
};

// The host's side of the callback: keeps every answer, in order.
class Answers {
public:
    static signed char Callback(int connection, void* context, const char* text, const void* data, unsigned length,
                                const char* /*extra*/)
    {
        auto* self = static_cast<Answers*>(context);
        Answer answer;
        answer.connection = connection;
        answer.text = text ? text : "";
        if (data) answer.data.assign(static_cast<const char*>(data), length);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_answers.push_back(std::move(answer));
        self->m_wake.notify_all();
        return 1;
    }

    // The answers given so far, once there are at least count of them (or the time is up).
    std::vector<Answer> WaitFor(size_t count, std::chrono::milliseconds limit = 20s)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait_for(lock, limit, [&] { return m_answers.size() >= count; });
        return m_answers;
    }

    std::vector<Answer> All()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_answers;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<Answer> m_answers;
};

// The module loaded as the host loads it, started as the host starts it.
class Module {
public:
    Module()
    {
        TheFolders();
        m_handle = dlopen(KV_MODULE_SO, RTLD_NOW | RTLD_LOCAL);
        if (!m_handle) {
            m_error = dlerror();
            return;
        }
        bool ok = Find("StartWorkerInNewProcess", startWorker) && Find("DoAction", doAction) &&
                  Find("CloseWebSocket", closeWebSocket) && Find("GetWaitTimeout", getWaitTimeout) &&
                  Find("GetAlias", getAlias) && Find("GetVersionDesc", getVersionDesc) &&
                  Find("GetPorts", getPorts) && Find("DistributeCommand", distributeCommand) &&
                  Find("GetImage", getImage) && Find("SetImage", setImage) && Find("Reserved", reserved);
        if (!ok) m_handle = nullptr;
    }
    ~Module()
    {
        // The library stays loaded: its threads are gone after type 3, but its static objects
        // belong to the process's exit.
        if (m_started) {
            doAction(2, nullptr, nullptr, 0);
            doAction(3, nullptr, nullptr, 0);
        }
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    bool Loaded() const { return m_handle != nullptr; }
    const std::string& Error() const { return m_error; }

    bool Start()
    {
        m_started = doAction(0, KV_HOST_EXE, KV_MODULE_SO, 4711) == 1;
        return m_started;
    }

    // A WebSocket command on a connection (socket id 0: no worker is started for it).
    int Send(Answers& answers, int connection, const std::string& text, int socket = 0, int browser = 1,
             const std::string& data = "", const char* origin = "")
    {
        return distributeCommand(connection, &answers, 1, text.c_str(), nullptr, data.empty() ? nullptr : data.data(),
                                 static_cast<int>(data.size()), browser, &Answers::Callback, socket, origin);
    }

    // An HTTP request: the path with its body.
    int Http(Answers& answers, int connection, const std::string& path, const std::string& body = "",
             const char* origin = "")
    {
        return distributeCommand(connection, &answers, 0, path.c_str(), body.c_str(), nullptr, 0, 1,
                                 &Answers::Callback, 0, origin);
    }

    kv::host::StartWorkerInNewProcessFn startWorker = nullptr;
    kv::host::DoActionFn doAction = nullptr;
    kv::host::CloseWebSocketFn closeWebSocket = nullptr;
    kv::host::GetWaitTimeoutFn getWaitTimeout = nullptr;
    kv::host::GetAliasFn getAlias = nullptr;
    kv::host::GetVersionDescFn getVersionDesc = nullptr;
    kv::host::GetPortsFn getPorts = nullptr;
    kv::host::DistributeCommandFn distributeCommand = nullptr;
    kv::host::GetImageFn getImage = nullptr;
    kv::host::SetImageFn setImage = nullptr;
    kv::host::ReservedFn reserved = nullptr;

private:
    template <class Fn>
    bool Find(const char* name, Fn& target)
    {
        void* symbol = dlsym(m_handle, name);
        if (!symbol) m_error += std::string("missing ") + name + "; ";
        target = reinterpret_cast<Fn>(symbol);
        return symbol != nullptr;
    }

    void* m_handle = nullptr;
    std::string m_error;
    bool m_started = false;
};

// A test with the module loaded and started, and the host's side of the callback.
class ModuleFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(module.Loaded()) << module.Error();
        ASSERT_TRUE(module.Start());
    }

    // Declared first so that it outlives the module, whose threads may still answer into it
    // until the module's clients are destroyed.
    Answers answers;
    Module module;
};

}  // namespace kvtest::registry
