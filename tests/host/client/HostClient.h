// The tests' own client of the host service: the service started from the build with a work
// folder and ports of its own, and WebSocket and HTTP clients over Boost.Beast (plain or TLS)
// that talk to it over real sockets. Tests of the host, of the module behind it and the
// benchmarks use these.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvtest::host {

using namespace std::chrono_literals;

// The host executable and the stand-in module of the build.
std::string ServiceExecutable();

// The service as a child process.
class ServiceProcess {
public:
    struct Options {
        std::string workFolder;  // made when missing
        std::string executable;  // empty: the build's
        std::string module;      // --module; empty: the module beside the executable
        std::string ini;         // written as the work folder's KSConfiguration.ini when not empty
        bool freePorts = true;   // --port 0 --tls-port 0
        std::vector<std::string> extraArgs;
        std::map<std::string, std::string> environment;  // set in the child only
    };

    ServiceProcess() = default;
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Starts it and waits (up to 20 s) for the line that names its ports. False when it ended
    // or said nothing; ExitStatus and Log then tell why.
    bool Start(const Options& options);
    int Port() const { return port_; }
    int TlsPort() const { return tlsPort_; }
    pid_t Pid() const { return pid_; }
    // Sends the signal and waits for the end: the exit status, or -1 when it did not end
    // within the limit (it is then killed) or ended by a signal.
    int Stop(int signal, std::chrono::milliseconds limit = 20s);
    bool Running();
    int ExitStatus() const { return exitStatus_; }
    // What it wrote on standard error.
    std::string Log() const;
    const std::string& WorkFolder() const { return workFolder_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int tlsPort_ = 0;
    int exitStatus_ = -1;
    std::string workFolder_;
    std::string logFile_;
};

struct TlsOptions {
    bool enabled = false;
    std::string caFile;  // the certificate the server must present, or its issuer
};

class WebSocketClient {
public:
    struct Message {
        bool binary = false;
        std::string bytes;
    };

    WebSocketClient();
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // Connects to 127.0.0.1:port (or [::1] with ipv6) with the given Host header (empty:
    // "127.0.0.1:port") and Origin (empty: none). False when the connection or the upgrade
    // failed; UpgradeRefused then tells whether the server answered without upgrading. target
    // is the request's path (other servers, such as a browser's debugging port, need one).
    bool Connect(int port, const std::string& host = {}, const std::string& origin = {}, const TlsOptions& tls = {},
                 bool ipv6 = false, const std::string& target = "/");
    bool UpgradeRefused() const;
    bool SendText(const std::string& text);
    // The command, CR LF CR LF and the attachment, as one binary message.
    bool SendBinary(const std::string& command, const std::string& attachment);
    // The next message, or nothing when none came within the limit or the connection closed.
    std::optional<Message> Read(std::chrono::milliseconds limit = 10s);
    // True when the server closed the connection (seen by the reader).
    bool Closed() const;
    void Close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string Header(const std::string& name) const;
};

// One HTTP/1.1 connection, kept alive across requests.
class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    bool Connect(int port, const TlsOptions& tls = {}, bool ipv6 = false);
    // headers may set "Host" (default "127.0.0.1:port"); nothing when no answer came within the limit.
    std::optional<HttpResponse> Request(const std::string& method, const std::string& target,
                                        const std::map<std::string, std::string>& headers = {},
                                        const std::string& body = {}, std::chrono::milliseconds limit = 40s);
    // True when the server has closed the connection.
    bool Closed();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The service's live workers: the processes whose parent is service and whose first argument
// is "scan".
std::vector<pid_t> ScanWorkersOf(pid_t service);

// One request on a connection of its own.
std::optional<HttpResponse> HttpRequest(int port, const std::string& method, const std::string& target,
                                        const std::map<std::string, std::string>& headers = {},
                                        const std::string& body = {}, std::chrono::milliseconds limit = 40s);

}  // namespace kvtest::host
