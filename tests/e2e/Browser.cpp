#include "tests/e2e/Browser.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace kvtest::e2e {

namespace fs = std::filesystem;

Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &value, &errors)) return Json::Value();
    return value;
}

std::string JsonText(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

std::string DecodeBase64(const std::string& text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    int const length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0) return {};
    size_t padding = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
    out.resize(static_cast<size_t>(length) - std::min<size_t>(padding, 2));
    return out;
}

Browser::~Browser() { Stop(); }

bool Browser::Start(const std::string& folder, const std::string& logFile, std::string* why) {
    fs::create_directories(folder + "/profile");
    fs::create_directories(folder + "/home");
    fs::create_directories(folder + "/tmp");
    std::vector<std::string> arguments = {
        "/usr/bin/chromium",
        "--headless",
        "--user-data-dir=" + folder + "/profile",
        "--remote-debugging-address=127.0.0.1",
        "--remote-debugging-port=0",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-default-apps",
        "--disable-extensions",
        "--disable-domain-reliability",
        "--disable-client-side-phishing-detection",
        "--disable-breakpad",
        "--disable-features=Translate,MediaRouter,OptimizationHints,AutofillServerCommunication,CertificateTransparencyComponentUpdater",
        "--metrics-recording-only",
        "--password-store=basic",
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--window-size=1000,1400",
        "about:blank",
    };
    // Chromium refuses its sandbox to root; an ordinary user keeps it.
    if (geteuid() == 0) arguments.insert(arguments.begin() + 1, "--no-sandbox");
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string const text(*entry);
        std::string const name = text.substr(0, text.find('='));
        if (name == "HOME" || name == "XDG_CONFIG_HOME" || name == "XDG_CACHE_HOME" || name == "DISPLAY" ||
            name == "WAYLAND_DISPLAY" || name == "TMPDIR")
            continue;
        environment.push_back(text);
    }
    environment.push_back("HOME=" + folder + "/home");
    environment.push_back("XDG_CONFIG_HOME=" + folder + "/home/.config");
    environment.push_back("XDG_CACHE_HOME=" + folder + "/home/.cache");
    // Its shared memory files (in the temporary folder, for want of /dev/shm) stay behind when a
    // process of it is ended by a signal: they go with the session's folder.
    environment.push_back("TMPDIR=" + folder + "/tmp");
    // Made before the fork: the child only calls what is safe there.
    std::vector<char*> argv, envp;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    int const output = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int const nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);
        dup2(nothing, 0);
        dup2(output, 1);
        dup2(output, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    ::close(output);
    ::close(nothing);
    if (pid_ < 0) {
        *why = "fork failed";
        return false;
    }
    setpgid(pid_, pid_);
    // It writes its port into the profile once it listens.
    std::string const portFile = folder + "/profile/DevToolsActivePort";
    auto const deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(portFile);
        int port = 0;
        if (in >> port && port > 0) {
            debugPort_ = port;
            return true;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            *why = "chromium ended before it listened; see " + logFile;
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    *why = "chromium gave no debugging port within 60 s; see " + logFile;
    return false;
}

void Browser::Stop() {
    if (pid_ <= 0) return;
    // The whole group: the browser's renderers, GPU and utility processes go with it.
    kill(-pid_, SIGTERM);
    auto const deadline = std::chrono::steady_clock::now() + 15s;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline && waitpid(pid_, &status, WNOHANG) == 0)
        std::this_thread::sleep_for(20ms);
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status, WNOHANG);
    pid_ = -1;
}

bool DevToolsPage::Attach(int debugPort, std::string* why) {
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto listed = host::HttpRequest(debugPort, "GET", "/json/list", {}, {}, 10s);
        if (listed && listed->status == 200) {
            Json::Value const targets = ParseJson(listed->body);
            for (const Json::Value& target : targets) {
                if (target["type"].asString() != "page") continue;
                std::string const url = target["webSocketDebuggerUrl"].asString();
                size_t const path = url.find("/devtools/");
                if (path == std::string::npos) continue;
                if (socket_.Connect(debugPort, {}, {}, {}, false, url.substr(path))) return true;
                *why = "the page target refused the connection";
                return false;
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    *why = "no page target within 30 s";
    return false;
}

std::optional<Json::Value> DevToolsPage::Call(const std::string& method, const Json::Value& params,
                                              std::chrono::milliseconds limit, std::string* why) {
    int const id = ++next_;
    Json::Value call;
    call["id"] = id;
    call["method"] = method;
    call["params"] = params;
    std::string failure;
    if (!socket_.SendText(JsonText(call))) failure = "could not send " + method;
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (failure.empty()) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            failure = method + ": no answer within the limit";
            break;
        }
        auto message = socket_.Read(left);
        if (!message) {
            failure = method + (socket_.Closed() ? ": the browser closed the session" : ": no answer within the limit");
            break;
        }
        Json::Value const answer = ParseJson(message->bytes);
        // The page reports to the test itself: its events (no "id") only go to a listener.
        if (!answer.isMember("id")) {
            if (listener_) listener_(answer);
            continue;
        }
        if (answer["id"].asInt() != id) continue;
        if (answer.isMember("error")) {
            failure = method + ": " + JsonText(answer["error"]);
            break;
        }
        return answer["result"];
    }
    if (why) *why = failure;
    return std::nullopt;
}

std::optional<Json::Value> DevToolsPage::Evaluate(const std::string& expression, std::chrono::milliseconds limit) {
    Json::Value params;
    params["expression"] = expression;
    params["returnByValue"] = true;
    auto result = Call("Runtime.evaluate", params, limit);
    if (!result || result->isMember("exceptionDetails")) return std::nullopt;
    return (*result)["result"]["value"];
}

}  // namespace kvtest::e2e
