// The page's WebSocket in the feeder benchmark: one thread reads each message and answers it,
// as a page's script does on its one thread. The tests' client hands every message from its
// own I/O thread to the reader and every write back to that thread: two thread hops for each
// acknowledged event that belong to the client, not to the stack being measured.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace kvbench {

class PageSocket {
public:
    PageSocket();
    ~PageSocket();
    PageSocket(const PageSocket&) = delete;
    PageSocket& operator=(const PageSocket&) = delete;

    // Connects to 127.0.0.1:port and upgrades with Host "127.0.0.1:port"; false on failure.
    bool Connect(int port);
    bool SendText(const std::string& text);
    // The next message (text or binary), or nothing when none came within the limit or the
    // connection ended; after that the socket is closed.
    std::optional<std::string> Read(std::chrono::milliseconds limit);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvbench
