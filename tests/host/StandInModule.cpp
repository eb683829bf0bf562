// A stand-in for the scanning module with the same eleven exports, which the host tests load in
// its place. Commands script its answers (echo, late, slow, binary, events, bursts from several
// threads, a worker process);
// every call is written to a journal in the work folder, so that a test can see what the host
// handed over, in which order and on which thread.
#include "host/ModuleExports.h"

#include "platform/runloop/RunLoop.h"

#include <json/json.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string g_exePath;
std::string g_modulePath;
std::mutex g_journalLock;
std::atomic<int> g_workerCounter{0};

struct Worker {
    pid_t pid;
    int fd;
    int connectionId;
};
std::mutex g_workersLock;
std::vector<Worker> g_workers;

// Names that "Release" has let go; a "Hold" of that name waits for its name to come here.
std::mutex g_holdLock;
std::condition_variable g_holdChanged;
std::set<std::string> g_released;

std::string WorkFolder() {
    const char* folder = std::getenv("KOVRANE_WORK_FOLDER");
    std::string path = folder ? folder : "/tmp";
    if (path.back() != '/') path += '/';
    return path;
}

std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return text;
}

// Benchmarks measure the host, not this file: they turn the journal off.
const bool g_journalOff = std::getenv("KV_STANDIN_NO_JOURNAL") != nullptr;

void Journal(const std::string& line) {
    if (g_journalOff) return;
    std::lock_guard<std::mutex> guard(g_journalLock);
    std::ofstream out(WorkFolder() + "standin-journal.txt", std::ios::app);
    out << line << "\n";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value);
}

struct Request {
    int connectionId;
    void* context;
    SendBackFunc sendBack;
    std::string command;
    std::string data;
    bool hasData;
};

signed char Send(const Request& request, const std::string& text, const std::string* data = nullptr) {
    return request.sendBack(request.connectionId, request.context, text.c_str(), data ? data->data() : nullptr,
                            data ? static_cast<unsigned>(data->size()) : 0, nullptr);
}

Json::Value Reply(const std::string& method) {
    Json::Value reply;
    reply["method"] = method;
    return reply;
}

// Starts the host executable as a worker, as the module does, on a socket of the work folder,
// and waits for its greeting.
bool StartWorker(int connectionId, Json::Value& reply) {
    std::string const socketPath = WorkFolder() + "w" + std::to_string(++g_workerCounter) + ".sock";
    ::unlink(socketPath.c_str());
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0) {
        ::close(listener);
        reply["error"] = "cannot listen";
        return false;
    }
    std::vector<std::string> args = {g_exePath, "scan", socketPath, "1", "1", "0", g_modulePath};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, g_exePath.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        ::close(listener);
        reply["error"] = "cannot spawn";
        return false;
    }
    pollfd ready{listener, POLLIN, 0};
    int fd = -1;
    if (::poll(&ready, 1, 10000) == 1) fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    ::unlink(socketPath.c_str());
    std::string greeting;
    char c = 0;
    while (fd >= 0 && ::read(fd, &c, 1) == 1 && c != '\n') greeting += c;
    if (fd < 0 || greeting.empty()) {
        if (fd >= 0) ::close(fd);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        reply["error"] = "no greeting";
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(g_workersLock);
        g_workers.push_back(Worker{pid, fd, connectionId});
    }
    reply["pid"] = static_cast<int>(pid);
    reply["greeting"] = greeting;
    Journal("Worker\t" + std::to_string(pid) + "\t" + std::to_string(connectionId));
    return true;
}

// Closing the socket ends the worker; the caller waits for it so that no zombie stays.
void EndWorkers(bool all, int connectionId) {
    std::vector<Worker> ending;
    {
        std::lock_guard<std::mutex> guard(g_workersLock);
        for (auto it = g_workers.begin(); it != g_workers.end();) {
            if (all || it->connectionId == connectionId) {
                ending.push_back(*it);
                it = g_workers.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& worker : ending) {
        ::close(worker.fd);
        ::waitpid(worker.pid, nullptr, 0);
        Journal("WorkerEnded\t" + std::to_string(worker.pid));
    }
}

// Answers from several threads at once, as the module's queue threads and event raisers give
// them: each thread sends its numbered messages in turn, every tenth a large binary one that
// fills the socket, so that later ones queue behind a write under way; the reply comes last.
signed char Burst(const Request& request, int threads, int count) {
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&request, t, count] {
            std::string const big(1 << 20, static_cast<char>('a' + t));
            for (int i = 0; i < count; ++i) {
                Json::Value message;
                message["burst"] = t;
                message["seq"] = i;
                Send(request, Compact(message), i % 10 == 9 ? &big : nullptr);
            }
        });
    }
    for (auto& sender : senders) sender.join();
    return Send(request, Compact(Reply("Burst")));
}

// One scripted command; answers through the request's callback like the module does.
int RunCommand(const Request& request) {
    Json::Value command;
    Json::CharReaderBuilder reader;
    std::string errors;
    std::istringstream in(request.command);
    if (!Json::parseFromStream(reader, in, &command, &errors) || !command.isObject()) {
        return Send(request, "{\"error\":\"not JSON\"}");
    }
    std::string const method = command["method"].asString();
    Json::Value const& parameter = command["parameter"];
    Json::Value reply = Reply(method);
    if (method == "Echo") {
        // The command as it came, and its attachment back as the binary result.
        return Send(request, request.command, request.hasData ? &request.data : nullptr);
    }
    if (method == "Late") {
        int const ms = parameter[0].asInt();
        std::thread([request, ms, text = Compact(reply)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            signed char const sent = Send(request, text);
            Journal("LateSent\t" + std::to_string(request.connectionId) + "\t" + std::to_string(sent));
        }).detach();
        return 1;
    }
    if (method == "Slow") {
        std::this_thread::sleep_for(std::chrono::milliseconds(parameter[0].asInt()));
        return Send(request, Compact(reply));
    }
    if (method == "Hold") {
        // Blocks its caller like "Slow", but until another connection's "Release" of the same
        // name, so that a test decides when it ends; bounded, so that nothing waits for ever.
        std::string const name = parameter[0].asString();
        std::unique_lock<std::mutex> hold(g_holdLock);
        reply["released"] = g_holdChanged.wait_for(hold, std::chrono::seconds(60), [&] { return g_released.count(name) > 0; });
        g_released.erase(name);
        hold.unlock();
        return Send(request, Compact(reply));
    }
    if (method == "Release") {
        {
            std::lock_guard<std::mutex> hold(g_holdLock);
            g_released.insert(parameter[0].asString());
        }
        g_holdChanged.notify_all();
        return Send(request, Compact(reply));
    }
    if (method == "Binary") {
        std::string bytes(parameter[0].asUInt(), '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
        return Send(request, Compact(reply), &bytes);
    }
    if (method == "Event") {
        Json::Value event;
        event["event"] = parameter[0].asString();
        Send(request, Compact(event));
        return Send(request, Compact(reply));
    }
    if (method == "SendTo") {
        // The callback for another connection (one that may be gone).
        Request other = request;
        other.connectionId = parameter[0].asInt();
        reply["result"] = static_cast<int>(Send(other, parameter[1].asString()));
        return Send(request, Compact(reply));
    }
    if (method == "Twice") {
        Send(request, Compact(reply));
        reply["second"] = true;
        return Send(request, Compact(reply));
    }
    if (method == "MainLoop") {
        bool onMain = false;
        bool const ran = kv::runloop::PerformOnMainThread([&] { onMain = kv::runloop::IsMainThread(); }, true);
        reply["ran"] = ran && onMain;
        return Send(request, Compact(reply));
    }
    if (method == "StartWorker") {
        StartWorker(request.connectionId, reply);
        return Send(request, Compact(reply));
    }
    if (method == "Burst") return Burst(request, parameter[0].asInt(), parameter[1].asInt());
    if (method == "Silent") return 1;
    reply["error"] = "unknown";
    return Send(request, Compact(reply));
}

int RunHttp(const Request& base, const std::string& url, const char* body) {
    std::string path = url;
    size_t prefix = std::string::npos;
    for (size_t i = 0; i + 5 <= url.size(); ++i)
        if (strncasecmp(url.c_str() + i, "/brv_", 5) == 0) {
            prefix = i;
            break;
        }
    if (prefix != std::string::npos) {
        size_t slash = url.find('/', prefix + 1);
        path = slash == std::string::npos ? std::string() : url.substr(slash);
    }
    if (path.starts_with("/RemoveAllAuthorizations")) {
        ::unlink((WorkFolder() + "brevanta.exception").c_str());
        return Send(base, "");
    }
    if (path.starts_with("/vkm/")) return 0;
    if (path.starts_with("/img?")) {
        std::string const image = ReadFile(WorkFolder() + "image.png");
        return Send(base, Compact(Reply("GetImageByIndex")), &image);
    }
    if (path.starts_with("/file?p=")) {
        std::string const bytes = ReadFile(path.substr(8));
        return Send(base, Compact(Reply("GetFile")), &bytes);
    }
    if (path.starts_with("/f/")) {
        Request request = base;
        std::string const text = body ? body : "";
        size_t separator = text.find("\r\n\r\n");
        request.command = text.substr(0, separator);
        if (separator != std::string::npos) {
            request.data = text.substr(separator + 4);
            request.hasData = true;
        }
        return RunCommand(request);
    }
    return Send(base, "Invalid command");
}

}  // namespace

extern "C" {

int StartWorkerInNewProcess(int argc, const char** argv) {
    if (argc < 7) return 2;
    std::string const socketPath = argv[2];
    // The greeting says whether the host's main thread runs its application loop.
    std::thread([socketPath] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            kv::runloop::AppStop();
            return;
        }
        bool onMain = false;
        bool const ran = kv::runloop::PerformOnMainThread([&] { onMain = kv::runloop::IsMainThread(); }, true);
        std::string greeting = std::string("worker ") + std::to_string(::getpid()) +
                               (ran && onMain ? " main-loop" : " no-main-loop") + "\n";
        (void)!::write(fd, greeting.data(), greeting.size());
        char c;
        while (::read(fd, &c, 1) > 0) {
        }
        ::close(fd);
        kv::runloop::AppStop();
    }).detach();
    return 0;
}

int DoAction(int type, const char* exePath, const char* modulePath, int seed) {
    Journal("DoAction\t" + std::to_string(type) + "\t" + (exePath ? exePath : "") + "\t" +
            (modulePath ? modulePath : "") + "\t" + std::to_string(seed) + "\t" +
            (kv::runloop::IsMainThread() ? "main" : "other"));
    if (type == 0) {
        if (std::getenv("KV_STANDIN_FAIL_START")) return 0;
        if (exePath) g_exePath = exePath;
        if (modulePath) g_modulePath = modulePath;
        return 1;
    }
    if (type == 3) EndWorkers(true, 0);
    return type == 2 || type == 3 ? 1 : 0;
}

void CloseWebSocket(int connectionId) {
    Journal("Close\t" + std::to_string(connectionId));
    EndWorkers(false, connectionId);
}

int GetWaitTimeout(void) { return 1; }

int GetAlias(int* out) {
    if (out) std::memcpy(out, "brv", 4);
    return 4;
}

int GetVersionDesc(char* out) {
    static const char kVersion[] = "brv_13201023";
    if (out) std::memcpy(out, kVersion, sizeof kVersion);
    return sizeof kVersion;
}

int GetPorts(char flag, int* ports) {
    Journal("GetPorts\t" + std::to_string(static_cast<int>(flag)));
    if (ports) {
        ports[0] = flag == 1 ? 18623 : 18622;
        ports[1] = flag == 1 ? 18996 : 18995;
    }
    return 2;
}

int DistributeCommand(int connectionId, void* hostContext, int isWebSocket, const char* text, const char* httpBody,
                      const void* data, int dataLength, int browserType, SendBackFunc sendBack, int socketId,
                      const char* origin) {
    std::string const command = text ? text : "";
    Journal("Distribute\t" + std::to_string(connectionId) + "\t" + std::to_string(isWebSocket) + "\t" +
            std::to_string(browserType) + "\t" + std::to_string(socketId) + "\t" + (origin ? origin : "(null)") +
            "\t" + std::to_string(dataLength) + "\t" + (kv::runloop::IsMainThread() ? "main" : "other") + "\t" +
            OneLine(command));
    Request request{connectionId, hostContext, sendBack, command, {}, false};
    if (!isWebSocket) return RunHttp(request, command, httpBody);
    if (data) {
        request.data.assign(static_cast<const char*>(data), static_cast<size_t>(dataLength));
        request.hasData = true;
    }
    return RunCommand(request);
}

// A variant of the stand-in lacks this export, to show the host's start-up refusal.
#ifndef KV_STANDIN_LACKS_GETIMAGE
int GetImage(const char*, void*, unsigned*) { return 0; }
#endif
int SetImage(void) { return 0; }
int Reserved(void) { return 0; }

}  // extern "C"
