/*
 * Hands out connection ids and leads the module's answers from an id back to its peer. SendBack
 * looks the id up with Find and delivers a copy of the answer after the table's lock is released.
 * The table holds weak references, so an entry may outlast its peer until Remove erases it.
 */
#include "host/Connections.h"

#include <climits>

namespace kv::host {

ConnectionTable& Connections() {
    static ConnectionTable table;
    return table;
}

int ConnectionTable::Add(const std::shared_ptr<Peer>& peer, bool webSocket) {
    std::lock_guard<std::mutex> guard(lock_);
    int id = 0;
    do {
        // Unsigned arithmetic wraps without overflow: after 2147483647 the mask gives 0, which the
        // loop skips, so the next try is 1.
        next_ = (next_ + 1) & INT_MAX;
        id = static_cast<int>(next_);
    } while (id == 0 || entries_.count(id) != 0);
    entries_.emplace(id, Entry{peer, webSocket});
    return id;
}

void ConnectionTable::Remove(int connectionId) {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.erase(connectionId);
}

std::shared_ptr<Peer> ConnectionTable::Find(int connectionId) {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = entries_.find(connectionId);
    if (found == entries_.end()) return nullptr;
    return found->second.peer.lock();
}

std::vector<std::shared_ptr<Peer>> ConnectionTable::WebSockets() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::shared_ptr<Peer>> peers;
    for (auto& [id, entry] : entries_)
        if (entry.webSocket)
            if (auto peer = entry.peer.lock()) peers.push_back(std::move(peer));
    return peers;
}

std::size_t ConnectionTable::WebSocketCount() {
    // Counts entries without locking their peers, so a peer already gone still counts until
    // Remove, unlike in WebSockets.
    std::lock_guard<std::mutex> guard(lock_);
    std::size_t count = 0;
    for (auto& [id, entry] : entries_)
        if (entry.webSocket) ++count;
    return count;
}

signed char ConnectionTable::SendBack(int connectionId, void*, const char* text, const void* data,
                                      unsigned dataLength, const char*) {
    std::shared_ptr<Peer> peer = Connections().Find(connectionId);
    if (!peer) return 0;
    Answer answer;
    if (text) answer.text = text;
    if (data && dataLength > 0) {
        answer.data.assign(static_cast<const char*>(data), dataLength);
        answer.hasData = true;
    }
    return peer->Deliver(connectionId, std::move(answer)) ? 1 : 0;
}

}  // namespace kv::host
