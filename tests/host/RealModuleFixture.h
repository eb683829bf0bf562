// The service in front of the real module, with its real workers: a work folder of the test's
// own with an empty SANE configuration, the module's and the workers' logs, and the workers of
// the service as /proc shows them.
#pragma once

#include "tests/common/ScratchFolders.h"
#include "tests/host/HostTestSupport.h"

#include <dirent.h>
#include <fcntl.h>

#include <filesystem>
#include <optional>
#include <regex>

namespace kvtest::host {

namespace fs = std::filesystem;

// The live processes whose parent is pid and whose first argument is "scan".
inline std::vector<pid_t> WorkersOf(pid_t parent) {
    std::vector<pid_t> workers;
    DIR* proc = opendir("/proc");
    if (!proc) return workers;
    while (dirent* entry = readdir(proc)) {
        pid_t const pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::string const stat = kvtest::ReadText(std::string("/proc/") + entry->d_name + "/stat");
        size_t const close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size()) continue;
        if (stat[close + 2] == 'Z' || std::atoi(stat.c_str() + close + 4) != parent) continue;
        std::string const command = kvtest::ReadText(std::string("/proc/") + entry->d_name + "/cmdline");
        size_t const first = command.find('\0');
        if (first != std::string::npos && command.compare(first + 1, 5, std::string("scan\0", 5)) == 0)
            workers.push_back(pid);
    }
    closedir(proc);
    return workers;
}

class HostRealModule : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        // An empty SANE configuration: the workers' scanner browsers find no device, so they are
        // ready at once and stop at once, whatever this machine's backends would probe.
        std::string const sane = work_ + "-sane";
        fs::create_directories(sane);
        ServiceProcess::Options options;
        options.workFolder = work_;
        options.module = KV_MODULE_SO;
        options.ini = Configuration();
        options.environment = {{"SANE_CONFIG_DIR", sane}};
        ASSERT_TRUE(service_.Start(options)) << service_.Log();
    }

    // The work folder's configuration file.
    virtual std::string Configuration() const { return "[KS]\nHttpTimeout=1\nLogLevel=14\n"; }

    std::string ModuleLog() const {
        std::ifstream in(work_ + "/log/brs.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::string WorkerLog() const {
        std::ifstream in(work_ + "/log/brss.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    size_t ServingWorkers() const {
        std::string const log = WorkerLog();
        size_t count = 0;
        for (size_t at = log.find("Run begin"); at != std::string::npos; at = log.find("Run begin", at + 1)) ++count;
        return count;
    }

    std::string Curl(const std::string& arguments) { return kvtest::Shell("curl -sS --max-time 20 " + arguments).out; }

    // Connects and sends the page's handshake; its reply.
    std::optional<WebSocketClient::Message> Handshake(WebSocketClient& ws, const std::string& id) {
        if (!ws.Connect(service_.Port())) return std::nullopt;
        if (!ws.SendText("{\"id\":\"" + id + "\",\"method\":\"ActiveUI\",\"cmdId\":\"7\",\"parameter\":[\"12.0.0\"]}"))
            return std::nullopt;
        return ws.Read(20s);
    }

    // The reply to the method on the connection; nothing when none came within the limit. The
    // events that come before it are passed over, and those that wait for the page are
    // acknowledged as a page does, with the handle they carry.
    std::optional<WebSocketClient::Message> ReplyTo(WebSocketClient& ws, const std::string& method,
                                                    std::chrono::milliseconds limit = 30s) {
        static const std::regex awaited(
            "\"event\" : \"(OnPostLoad|OnGetFilePath|OnPreAllTransfers|OnPreTransfer|OnPostTransfer|OnCapture"
            "Start|OnCaptureError|OnCaptureSuccess)\",\\s*\"id\" : (\"[^\"]*\"),\\s*\"result\" : \\[ \"([0-9]+)\"");
        std::string const tag = "\"method\" : \"" + method + "\"";
        auto const deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto const left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            auto message = ws.Read(left);
            if (!message) return std::nullopt;
            if (message->bytes.find(tag) != std::string::npos) return message;
            // Events go out as text messages.
            EXPECT_FALSE(message->binary) << message->bytes.substr(0, 200);
            std::smatch event;
            if (!message->binary && std::regex_search(message->bytes, event, awaited))
                ws.SendText("{\"id\":" + event[2].str() + ",\"method\":\"" + event[1].str() + "\",\"parameter\":[" +
                            event[3].str() + "]}");
        }
    }
};

}  // namespace kvtest::host
