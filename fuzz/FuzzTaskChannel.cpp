// Task records and their payloads as either end of the worker channel reads them from a real
// socket pair. The first byte chooses the reading side (the service side, which owns the
// completion events, or the worker, which picks its next task), the payload bound and the size
// of the pieces; the second seeds the piece sizes. A thread writes the rest in those pieces and
// then closes its end, so that a record cut short ends the read instead of a wait.
// Every record taken goes through the task list as its side keeps it, its event's payload is
// read as that side reads it, and both are checked against a round trip through our writers.
#include "fuzz/FuzzTargets.h"
#include "fuzz/PairChannel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "BrevantaService/TaskManager.h"
#include "BrevantaService/TaskRecord.h"
#include "ProcessCommunication/TaskChannel.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/ReaderWriterLock.h"
#include "TWAINBase/TwainIdentifiers.h"
#include "ZWindow/Array.h"

namespace {

// A broken expectation is a fault of the reader, shown as a crash.
void Require(bool condition) {
    if (!condition) std::abort();
}

// The bounds a side might be configured with, all within what one input can carry.
constexpr uint64_t kLimits[] = {16, 59, 4096, 1u << 20};
// Largest piece of one write; 0 writes everything at once.
constexpr unsigned kPieces[] = {0, 1, 3, 16, 58, 59, 60, 512};
// Records one input may carry; the task list's searches are linear.
constexpr int kMaxRecords = 2048;

constexpr uint64_t kServiceHandle = 0x5100;
constexpr uint64_t kWorkerHandle = 0x7700;

// Writes one input may take. Each write can wake the reader, and a starved run (nice 19 on a busy
// machine) took more than the time-out on sixteen thousand one-byte writes, and 10 s on 256: the
// pieces grow so that the rest fits in this count, and the split points stay fuzzed.
constexpr size_t kMaxWrites = 64;

void WriteInPieces(int descriptor, const uint8_t* data, size_t size, unsigned largest, unsigned seed) {
    size_t done = 0;
    size_t writes = 0;
    unsigned state = seed * 2654435761u + 1;
    while (done < size) {
        size_t piece = size - done;
        if (largest != 0) {
            state = state * 1103515245u + 12345u;
            size_t const chosen = 1 + (state >> 16) % largest;
            size_t const writesLeft = writes < kMaxWrites ? kMaxWrites - writes : 1;
            size_t const least = (piece + writesLeft - 1) / writesLeft;
            if (chosen < piece) piece = chosen > least ? chosen : least;
        }
        ssize_t const written = send(descriptor, data + done, piece, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;  // the reader has closed its end
        done += static_cast<size_t>(written);
        ++writes;
        if (state & 0x100000) std::this_thread::yield();
    }
    shutdown(descriptor, SHUT_WR);
}

// A pair kept for the whole run that carries each record taken once more, through the writer
// and back: what comes out must be what went in.
struct SEchoPair {
    kvfuzz::CPairChannel* sender = nullptr;
    kvfuzz::CPairChannel* receiver = nullptr;
};

SEchoPair& Echo() {
    static SEchoPair pair = [] {
        int ends[2] = {-1, -1};
        Require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
        int buffer = 1 << 21;
        setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        return SEchoPair{new kvfuzz::CPairChannel(ends[0]), new kvfuzz::CPairChannel(ends[1])};
    }();
    return pair;
}

void CheckRoundTrip(const STask& task, const void* payload, uint64_t limit) {
    SEchoPair& echo = Echo();
    Require(SendTaskMessage(echo.sender, task, payload));
    STask back;
    Require(ReceiveTaskMessage(echo.receiver, &back, limit) == TASK_RECEIVED);
    void* backPayload = TaskHandlePointer(back.m_pPayload);
    STask expected = TaskForWire(task);
    STask got = back;
    got.m_pPayload = 0;
    Require(std::memcmp(&expected, &got, sizeof expected) == 0);
    Require(back.m_nPayloadLength == task.m_nPayloadLength);
    if (task.m_nPayloadLength != 0) {
        Require(backPayload != nullptr && std::memcmp(backPayload, payload, task.m_nPayloadLength) == 0);
        GlobalFree(backPayload);
    }
}

bool SameText(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// The payload of an event record, read as the receiving side reads it; what was read must
// survive being written and read again.
void ReadEventPayload(const STask& task, const void* payload) {
    unsigned const length = task.m_nPayloadLength;
    unsigned rewrittenLength = 0;
    switch (task.m_nEvent) {
    case BROKER_EVENT_POST_LOAD: {
        auto* first = new SPostLoadInfo;
        auto* second = new SPostLoadInfo;
        if (ReadPostLoadPayload(payload, length, first)) {
            void* rewritten = WritePostLoadPayload(*first, &rewrittenLength);
            Require(rewritten != nullptr && ReadPostLoadPayload(rewritten, rewrittenLength, second));
            Require(SameText(first->szFolder, second->szFolder) && SameText(first->szFileName, second->szFileName) &&
                    first->nImageType == second->nImageType && first->nErrorCode == second->nErrorCode &&
                    SameText(first->szErrorText, second->szErrorText));
            GlobalFree(rewritten);
        }
        delete first;
        delete second;
        break;
    }
    case BROKER_EVENT_FILE_PATH: {
        auto* first = new SFilePathInfo;
        auto* second = new SFilePathInfo;
        if (ReadFilePathPayload(payload, length, first)) {
            void* rewritten = WriteFilePathPayload(*first, &rewrittenLength);
            Require(rewritten != nullptr && ReadFilePathPayload(rewritten, rewrittenLength, second));
            Require(first->bSave == second->bSave && first->nCount == second->nCount &&
                    first->nIndex == second->nIndex && SameText(first->szFolder, second->szFolder) &&
                    SameText(first->szFileName, second->szFileName));
            GlobalFree(rewritten);
        }
        delete first;
        delete second;
        break;
    }
    case BROKER_EVENT_OPERATE_STATUS: {
        SOperateStatusInfo first;
        SOperateStatusInfo second;
        if (ReadOperateStatusPayload(payload, length, &first)) {
            void* rewritten = WriteOperateStatusPayload(first, &rewrittenLength);
            Require(rewritten != nullptr && ReadOperateStatusPayload(rewritten, rewrittenLength, &second));
            Require(first.nValue == second.nValue && SameText(first.szText, second.szText));
            GlobalFree(rewritten);
        }
        break;
    }
    default:
        break;
    }
}

// The reading side's own records in flight, each with a handle only it knows.
void AddOwnRecords(CTaskManager& manager, bool serviceSide) {
    int const identifiers[] = {Plugin::AcquireImage, Plugin::SaveAsPNG, Plugin::LoadImage};
    for (int i = 0; i < 3; ++i) {
        STask own = MakeEmptyTask();
        own.m_nIdentifier = identifiers[i];
        own.m_nSequenceId = i + 1;
        own.m_nInProcess = static_cast<int16_t>(i == 0);
        if (serviceSide) {
            own.m_hClientEvent = kServiceHandle + static_cast<uint64_t>(i);
        } else {
            own.m_hWorkerEvent = kWorkerHandle + static_cast<uint64_t>(i);
        }
        Require(manager.AddTask(own));
    }
}

bool IsOwnHandle(uint64_t handle, uint64_t base) { return handle == 0 || (handle >= base && handle < base + 3); }

void TakeRecord(CTaskManager& manager, const STask& received, bool serviceSide) {
    STask own = manager.TakeOwnHandle(received, serviceSide);
    own.m_pPayload = 0;
    // The field this side owns holds its own handle or none, never the wire's token.
    if (serviceSide) {
        Require(IsOwnHandle(own.m_hClientEvent, kServiceHandle) && own.m_hWorkerEvent <= 1);
    } else {
        Require(IsOwnHandle(own.m_hWorkerEvent, kWorkerHandle) && own.m_hClientEvent <= 1);
    }
    Require(manager.AddOrUpdateTask(own));
    STask const stored = manager.GetTask(own.m_nSequenceId, own.m_nIdentifier);
    Require(std::memcmp(&stored, &own, sizeof own) == 0);
    manager.FindFirstInProcessTask(own.m_nIdentifier);
    if (serviceSide) {
        manager.HasScanTask();
        if (own.m_nStatus == TASK_STATUS_RESULT || own.m_nStatus == TASK_STATUS_ERROR) manager.RemoveTask(own);
    } else {
        manager.IsSelectSourceTask();
        STask const next = manager.GetTaskToDo();
        if (next.m_nSequenceId != -1) manager.ResetTask(next, TASK_STATUS_ACKNOWLEDGED, true);
        if (own.m_nStatus == TASK_STATUS_EXIT || own.m_nStatus == TASK_STATUS_FORCED_EXIT) manager.RemoveAllTask();
    }
}

}  // namespace

int kvfuzz::FuzzTaskChannel(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static bool const prepared = [] {
        // A writer that stalls is a fault of the harness, not of the reader: it shows as a slow
        // input rather than a hang.
        CPipeCommunication::SetWaitLimitForTests(5000);
        return true;
    }();
    (void)prepared;
    uint8_t const control = data[0];
    bool const serviceSide = (control & 1) != 0;
    uint64_t const limit = kLimits[(control >> 1) & 3];
    unsigned const largest = kPieces[(control >> 3) & 7];

    int ends[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
    std::thread writer(WriteInPieces, ends[1], data + 2, size - 2, largest, data[1]);
    {
        CPairChannel reader(ends[0]);
        CArray<STask, STask> tasks;
        CReaderWriterLock lock;
        CTaskManager manager{&tasks, &lock};
        AddOwnRecords(manager, serviceSide);
        for (int records = 0; records < kMaxRecords; ++records) {
            STask task;
            EnumTaskReceive const got = ReceiveTaskMessage(&reader, &task, limit);
            if (got == TASK_RECEIVE_BROKEN) {
                Require(!reader.HasDescriptor());
                break;
            }
            // The writer closes its end once done: nothing arriving means a wait ran out.
            Require(got != TASK_RECEIVE_NOTHING);
            void* payload = TaskHandlePointer(task.m_pPayload);
            Require(task.m_hClientEvent <= 1 && task.m_hWorkerEvent <= 1);
            Require(task.m_nPayloadLength <= limit);
            Require((payload == nullptr) == (task.m_nPayloadLength == 0));
            if (got == TASK_RECEIVED) {
                CheckRoundTrip(task, payload, limit);
                ReadEventPayload(task, payload);
            }
            TakeRecord(manager, task, serviceSide);
            if (payload != nullptr) GlobalFree(payload);
        }
    }
    writer.join();
    close(ends[1]);
    return 0;
}

KV_FUZZ_ENTRY(FuzzTaskChannel)
