// Debian's Chromium, headless, as the end-to-end test runs it: a fresh profile in a private
// folder, nothing that reaches beyond this machine (background networking, component updates,
// sync off), its debugging port on 127.0.0.1 picked by itself; and a DevTools session with its
// page over the tests' WebSocket client.
#pragma once

#include "tests/host/client/HostClient.h"

#include <json/json.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace kvtest::e2e {

using namespace std::chrono_literals;

class Browser {
public:
    Browser() = default;
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // Starts it with a profile in folder (made; it must be empty or absent) and its output in
    // logFile; waits (bounded) until its debugging port is known. False with why.
    bool Start(const std::string& folder, const std::string& logFile, std::string* why);
    int DebugPort() const { return debugPort_; }
    // Ends the browser and every process it started.
    void Stop();

private:
    pid_t pid_ = -1;
    int debugPort_ = 0;
};

// One page target of the browser, driven over the debugging protocol.
class DevToolsPage {
public:
    // Finds the browser's first page target and connects to it (bounded).
    bool Attach(int debugPort, std::string* why);
    // Sends a method and waits for its answer: its "result", or nothing on an "error" or when
    // no answer came within the limit (why then tells).
    std::optional<Json::Value> Call(const std::string& method, const Json::Value& params = Json::objectValue,
                                    std::chrono::milliseconds limit = 30s, std::string* why = nullptr);
    // The value of a JavaScript expression in the page (by value); nothing when it threw.
    std::optional<Json::Value> Evaluate(const std::string& expression, std::chrono::milliseconds limit = 30s);
    // Takes the page's events (messages without an "id"), which arrive while a call waits;
    // without one they are dropped.
    void OnEvent(std::function<void(const Json::Value&)> listener) { listener_ = std::move(listener); }

private:
    host::WebSocketClient socket_;
    int next_ = 0;
    std::function<void(const Json::Value&)> listener_;
};

Json::Value ParseJson(const std::string& text);
std::string JsonText(const Json::Value& value);
std::string DecodeBase64(const std::string& text);

}  // namespace kvtest::e2e
