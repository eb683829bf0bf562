// The host's table of connections that the module may answer, keyed by the connection id the
// module was given. The module's send-back callback finds its connection here by id, so the
// context it holds is never a pointer into a connection that may be gone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kv::host {

// One answer of the module, copied out of its buffers.
struct Answer {
    std::string text;
    std::string data;  // binary result; empty for none
    bool hasData = false;
};

// A connection, or one HTTP request, that takes the module's answers.
class Peer {
public:
    virtual ~Peer() = default;
    // Called on any thread; queues the answer on the peer's strand and returns at once. False
    // when the peer takes no more answers for the id.
    virtual bool Deliver(int connectionId, Answer answer) = 0;
    // Closes the connection (queued on its strand).
    virtual void Close() = 0;
};

class ConnectionTable {
public:
    // A new id, never 0 and never one in use; a WebSocket connection keeps it for its life,
    // an HTTP request has one of its own.
    int Add(const std::shared_ptr<Peer>& peer, bool webSocket);
    void Remove(int connectionId);
    std::shared_ptr<Peer> Find(int connectionId);
    std::vector<std::shared_ptr<Peer>> WebSockets();
    std::size_t WebSocketCount();

    // The module's send-back callback. Never blocks: the answer is copied and queued.
    static signed char SendBack(int connectionId, void* hostContext, const char* text, const void* data,
                                unsigned dataLength, const char* extra);

private:
    struct Entry {
        std::weak_ptr<Peer> peer;
        bool webSocket;
    };
    std::mutex lock_;
    std::unordered_map<int, Entry> entries_;
    std::uint32_t next_ = 0;
};

// The process's table; it outlives every call into the module.
ConnectionTable& Connections();

}  // namespace kv::host
