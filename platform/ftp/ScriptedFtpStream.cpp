#include "platform/ftp/ScriptedFtpStream.h"

#include <algorithm>
#include <cstring>

namespace kv::ftp {

// The journal is written on the transfer's thread and read by the test after the join.
class ScriptedStream final : public Stream {
public:
    ScriptedStream(const StreamScript& script, std::shared_ptr<StreamJournal> journal)
        : m_script(script), m_journal(std::move(journal)) {}

    bool SetClient(StreamClient* client) override {
        m_client = client;
        return !m_script.refuseClient;
    }
    bool SetProperties(const StreamSettings& settings) override {
        m_journal->settings = settings;
        m_journal->propertiesSet = true;
        return !m_script.refuseProperties;
    }
    bool Open() override { return !m_script.refuseOpen; }

    void Run() override {
        Raise(kEventOpenCompleted);
        for (int event : m_script.extraEvents) Raise(event);
        if (m_journal->upload) {
            // Far more events than any scripted upload needs; a client that never ends stops here.
            for (int i = 0; i < 1000000 && !m_journal->closed && !m_journal->endOfData; ++i) Raise(kEventCanAcceptBytes);
        } else {
            for (const auto& chunk : m_script.chunks) {
                m_pending = chunk.data();
                m_pendingLeft = chunk.size();
                while (m_pendingLeft > 0 && !m_journal->closed) {
                    size_t before = m_pendingLeft;
                    Raise(kEventHasBytesAvailable);
                    if (m_pendingLeft == before) break;
                }
            }
        }
        if (m_journal->closed) return;
        if (m_script.failAtEnd) {
            Raise(kEventErrorOccurred);
            return;
        }
        Raise(kEventEndEncountered);
    }

    int64_t AnnouncedSize() override { return m_script.announced; }

    long Read(unsigned char* buffer, size_t capacity) override {
        size_t n = std::min(capacity, m_pendingLeft);
        std::memcpy(buffer, m_pending, n);
        m_pending += n;
        m_pendingLeft -= n;
        return static_cast<long>(n);
    }

    long Write(const unsigned char* bytes, size_t length) override {
        size_t n = length;
        if (m_nextLimit < m_script.writeLimits.size())
            n = std::min(n, static_cast<size_t>(std::max(0L, m_script.writeLimits[m_nextLimit++])));
        m_journal->written.insert(m_journal->written.end(), bytes, bytes + n);
        m_journal->writes.push_back(static_cast<long>(n));
        return static_cast<long>(n);
    }

    void EndOfData() override { m_journal->endOfData = true; }
    StreamError GetError() override { return m_script.endError; }
    void Close() override { m_journal->closed = true; }

private:
    void Raise(int event) {
        if (m_journal->closed || !m_client) return;
        m_journal->events.push_back(event);
        m_client->OnStreamEvent(*this, event);
        if (m_script.afterEvent) m_script.afterEvent(event);
    }

    const StreamScript& m_script;
    std::shared_ptr<StreamJournal> m_journal;
    StreamClient* m_client = nullptr;
    const unsigned char* m_pending = nullptr;
    size_t m_pendingLeft = 0;
    size_t m_nextLimit = 0;
};

std::unique_ptr<Stream> ScriptedStreams::Make(const std::string& url, bool upload) {
    if (m_script.failCreate) return nullptr;
    std::lock_guard<std::mutex> guard(m_lock);
    m_journal = std::make_shared<StreamJournal>();
    m_journal->url = url;
    m_journal->upload = upload;
    return std::make_unique<ScriptedStream>(m_script, m_journal);
}

StreamJournal ScriptedStreams::Journal() {
    std::lock_guard<std::mutex> guard(m_lock);
    return *m_journal;
}

} // namespace kv::ftp
