// The host's network side: WebSocket and HTTP on loopback, over Boost.Beast, on I/O threads of
// its own. Calls into the module never run on these threads: each goes to the executor of its
// connection.
#pragma once

#include "host/Executors.h"
#include "host/HostSettings.h"
#include "host/ModuleLibrary.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace kv::host {

// What every session needs; lives as long as the service.
struct ServiceContext {
    ModuleLibrary module;
    HostSettings settings;
    WorkPool pool{512};
    // Set when the service begins to shut down: requests are then refused, not dispatched.
    std::atomic<bool> stopping{false};
    // Set before the module's clients are destroyed: a call still queued then is dropped, so
    // that nothing reaches the module after its shut-down.
    std::atomic<bool> moduleClosed{false};
    // The socket id handed to the module: one per accepted connection, never 0, never reused.
    std::atomic<int> nextSocketId{0};
};

class Server {
public:
    Server(ServiceContext& context, unsigned ioThreads);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on 127.0.0.1 and [::1] at port (0: a free one, the same for both). A machine
    // without IPv6 keeps the IPv4 listener and says so in the log. The port, or -1 with a
    // message when IPv4 cannot listen. With TLS every connection on the port is TLS.
    int OpenPlain(int port, std::string& error);
    int OpenTls(int port, const std::string& certificateFile, const std::string& keyFile, std::string& error);

    // Runs the I/O threads; onSignal runs once, on a thread of its own, at SIGINT or SIGTERM.
    void Start(std::function<void()> onSignal);
    // Closes the listeners; returns when they are closed.
    void StopAccepting();
    // Ends the I/O threads and joins them.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kv::host
