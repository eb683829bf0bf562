// Scripted FTP streams for tests: a download offers the script's chunks, an upload takes at
// most the script's count of bytes per write, and the journal records what the client did.
// They reach what a real server does not do on demand: partial writes, unexpected events,
// refused properties, a stream that fails to open.
#pragma once

#include "platform/ftp/FtpStream.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kv::ftp {

struct StreamScript {
    bool failCreate = false;
    bool refuseClient = false;
    bool refuseProperties = false;
    bool refuseOpen = false;
    int64_t announced = -1;                           // download: the size announced at open
    std::vector<std::vector<unsigned char>> chunks;   // download: bytes offered, one chunk at a time
    std::vector<long> writeLimits;                    // upload: the most each write takes, in turn; then all
    std::vector<int> extraEvents;                     // raised right after open completed
    bool failAtEnd = false;                           // an error event instead of the end event
    StreamError endError;
    // Called after every event the stream raised, with the number of that event.
    std::function<void(int event)> afterEvent;
};

struct StreamJournal {
    std::string url;
    bool upload = false;
    bool propertiesSet = false;
    StreamSettings settings;
    std::vector<unsigned char> written;  // upload: every byte taken, in order
    std::vector<long> writes;            // upload: the count each write took
    std::vector<int> events;             // every event raised, in order
    bool endOfData = false;
    bool closed = false;
};

class ScriptedStreams final : public StreamFactory {
public:
    explicit ScriptedStreams(StreamScript script) : m_script(std::move(script)) {}

    std::unique_ptr<Stream> CreateReadStream(const std::string& url) override { return Make(url, false); }
    std::unique_ptr<Stream> CreateWriteStream(const std::string& url) override { return Make(url, true); }

    // The journal of the last stream made (empty before the first).
    StreamJournal Journal();

private:
    std::unique_ptr<Stream> Make(const std::string& url, bool upload);

    StreamScript m_script;
    std::mutex m_lock;
    std::shared_ptr<StreamJournal> m_journal = std::make_shared<StreamJournal>();
};

} // namespace kv::ftp
