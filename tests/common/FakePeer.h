// A stand-in for the other end of the worker channel, over the real socket. It speaks the
// record framing with plain socket calls of its own (not the channel classes under test), so
// it can also send what a sound peer never would: a header cut short, a length past the bound,
// a close in mid-payload, a stall. It records what arrives and can answer by simple rules.
// It runs on a thread of the test (CFakePeer) or as a process of its own (CFakePeerProcess
// driving the kv_fake_peer executable).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BrevantaService/TaskRecord.h"

namespace kvtest {

struct SReceivedTask {
    STask task;
    std::vector<uint8_t> payload;
};

// A record as the tests write it: the empty record with these fields.
STask FakeTask(int identifier, int sequenceId, int status, uint32_t payloadLength = 0);

// Bytes 0, 1, 2, ... 255, 0, ... of the given length, and whether a buffer holds them.
std::vector<uint8_t> PatternBytes(size_t length, unsigned seed = 0);
bool IsPattern(const uint8_t* data, size_t length, unsigned seed = 0);

class CFakePeer {
public:
    // The listening end (as the worker): makes the folder of path (mode 0700) when missing and
    // a socket file at path (any stale one is replaced). Null when that fails.
    static std::unique_ptr<CFakePeer> Listen(const std::string& path);
    // The connecting end (as the service side), trying for up to timeoutMs.
    static std::unique_ptr<CFakePeer> Connect(const std::string& path, int timeoutMs);
    ~CFakePeer();
    CFakePeer(const CFakePeer&) = delete;
    CFakePeer& operator=(const CFakePeer&) = delete;

    // Listening end: waits for the one connection.
    bool Accept(int timeoutMs);
    int Descriptor() const { return m_connection; }
    // The connected peer's user id.
    uid_t PeerUser() const;

    bool SendRecord(const STask& task, const void* payload = nullptr);
    // The record and payload in `pieces` writes, pauseMs apart.
    bool SendInPieces(const STask& task, const void* payload, int pieces, int pauseMs);
    bool SendRaw(const void* data, size_t length);
    // The first `bytes` bytes of the record only.
    bool SendHeaderCut(const STask& task, size_t bytes);
    // The record (its length as given) and the first `bytes` bytes of its payload, then close.
    bool SendAndCloseMidPayload(const STask& task, size_t bytes);
    void Close();

    // Reads one whole record and its payload; false at end of stream, on an error or after
    // timeoutMs without a complete record.
    bool ReadRecord(SReceivedTask* out, int timeoutMs);
    // Reads exactly length bytes.
    bool ReadRaw(std::vector<uint8_t>* out, size_t length, int timeoutMs);

    struct SRules {
        // Event records (events 12-23) come back with status 2.
        bool acknowledgeEvents = true;
        // Image requests (event 11 with an index, status 1) come back with status 2 and this
        // payload; nothing when empty.
        std::vector<uint8_t> imageDib;
        // Requests (status 0) come back as they came, payload included, with status 1.
        bool echoRequests = false;
        // Records only; answers nothing.
        bool neverAnswer = false;
    };
    // Reads on a thread of its own until end of stream, recording and answering.
    void Serve(const SRules& rules);
    // Waits for the serving thread to end (the peer closes, or Close is called).
    void StopServing();
    std::vector<SReceivedTask> Received();
    // Waits until at least count records have arrived.
    bool WaitForReceived(size_t count, int timeoutMs);

private:
    CFakePeer() = default;
    bool WriteAll(const void* data, size_t length);

    int m_listener = -1;
    int m_connection = -1;
    std::string m_path;
    std::thread m_server;
    std::mutex m_mutex;
    std::vector<SReceivedTask> m_received;
};

// The fake peer as a process of its own: kv_fake_peer with a script of steps (see
// FakePeerMain.cpp). It prints "ready" once it listens or has connected, and "done" at the end.
class CFakePeerProcess {
public:
    explicit CFakePeerProcess(std::vector<std::string> arguments);
    ~CFakePeerProcess();
    bool Started() const { return m_pid > 0; }
    // Waits for a line of the process's output.
    bool WaitForLine(const std::string& line, int timeoutMs);
    // Its exit status, after waiting for it to end (-1 when it did not end in time).
    int Wait(int timeoutMs);
    void Kill();

private:
    pid_t m_pid = -1;
    int m_output = -1;
    std::string m_buffer;
};

}  // namespace kvtest
