// The service side of the worker: starting it, the reader thread that connects and files its
// records, sending requests and waiting for them while the worker's events are handled and
// acknowledged, loading its answers into the engine, the heartbeat, and ending it.
//
// Every wait here has a limit. A request waits for its answer at most "WorkerReplyTimeout"
// seconds after the last record of its task (so a scan that keeps sending events never runs
// out); a lost worker is reported as an error, never as success.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/KSLog.h"
#include "BrevantaService/TwainClient.h"
#include "Broker/Broker.h"
#include "ImageEditor/Dib.h"
#include "KovraneScanning/SecurityPrompt.h"
#include "MultiImageTWAIN/OperationNames.h"
#include "ProcessCommunication/PipeCommunication.h"
#include "ProcessCommunication/TaskChannel.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/PlatformLayer.h"
#include "Pub/ProcessUser.h"
#include "Pub/Util.h"

namespace {

using ReadGuard = CAutoReadLockT<CReaderWriterLock>;
using WriteGuard = CAutoWriteLockT<CReaderWriterLock>;
using Clock = std::chrono::steady_clock;

constexpr int kStartWaitMs = 10000;
constexpr int kConnectBudgetMs = 30000;
constexpr unsigned kDefaultHeartbeatMs = 30000;
// How long a stopping reader lets waiting requests take their records out of the list.
constexpr int kDrainLimitMs = 10000;
constexpr int kSliceMs = 50;

constexpr int kNoMemory = 2;
constexpr int kBadDIB = -1090;
constexpr int kCancelled = -1032;
constexpr int kBusy = -2007;
constexpr int kMemoryLimit = -2130;
constexpr int kTimedOut = -2415;
// A record that no sound worker sends (a failure without a code, a result that cannot be read).
const int kProtocolError = CUtil::TransferSystemErrorCodeToBrevantaErrorCode(EPROTO);
const int kConnectionReset = CUtil::TransferSystemErrorCodeToBrevantaErrorCode(ECONNRESET);

std::atomic<unsigned> g_heartbeatMs{kDefaultHeartbeatMs};

// Sequence ids of the records this process makes: seeded once, raised before each use.
int NextSequenceId() {
    static std::atomic<int> counter;
    static std::once_flag seeded;
    std::call_once(seeded, [] { counter.store(std::rand()); });
    int id = counter.fetch_add(1) + 1;
    // -1 means "no record" in every lookup.
    if (id == -1) id = counter.fetch_add(1) + 1;
    return id;
}

long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Seconds of a configuration key; the default for a missing, non-numeric or out-of-range value.
long long SecondsKey(const char* key, long long fallback) {
    std::string value = GetConfigurationfromInitFile(key, "", nullptr);
    char* end = nullptr;
    long long seconds = std::strtoll(value.c_str(), &end, 10);
    if (value.empty() || end == value.c_str() || seconds <= 0 || seconds > 7 * 24 * 3600) return fallback;
    return seconds;
}

// How long a request waits after the last record of its task. The permission prompt waits at
// least a minute longer than the window may stay open.
long long ReplyLimitMs(int identifier) {
    long long seconds = SecondsKey("WorkerReplyTimeout", 600);
    if (identifier == Plugin::Authenticate) {
        long long window = static_cast<long long>(GetSecurityDialogTimeout()) + 60;
        if (window > seconds) seconds = window;
    }
    return seconds * 1000;
}

const char* NameOf(int identifier) { return Plugin::GetIdentifierName(identifier); }

bool IsLoadOperation(int identifier) {
    return identifier == Plugin::ShowFileDialog || identifier == Plugin::LoadFile ||
           identifier == Plugin::LoadImageFromBytesInProcess;
}

bool IsTransferEvent(int event) { return event >= BROKER_EVENT_PRE_TRANSFER && event <= BROKER_EVENT_SOURCE_UI_CLOSE; }

void FreePayload(STask& task) {
    if (task.m_pPayload) GlobalFree(TaskHandlePointer(task.m_pPayload));
    task.m_pPayload = 0;
}

// Reads an event's record out of its payload, which goes; false when the bytes do not hold one.
template <class Info>
bool TakeEventRecord(void*& payload, unsigned length, Info* info, bool (*read)(const void*, unsigned, Info*)) {
    if (payload == nullptr) return false;
    bool ok = read(GlobalLock(payload), length, info);
    GlobalUnlock(payload);
    GlobalFree(payload);
    payload = nullptr;
    return ok;
}

// A forwarded operation that ends with an engine error also reports it as the client's
// operation-error event, whichever way it ended.
class COperationErrorReport {
public:
    explicit COperationErrorReport(CTwainClient& client) : m_Client(client) {}
    ~COperationErrorReport() {
        if (m_Client.m_nErrorCode != 0) m_Client.RaiseOperationError();
    }
    COperationErrorReport(const COperationErrorReport&) = delete;
    COperationErrorReport& operator=(const COperationErrorReport&) = delete;

private:
    CTwainClient& m_Client;
};

// What a finished scan leaves for the thread that raises its last event.
struct SScanCompleted {
    CTwainClient* m_pClient;
    int m_nEvent;
};

}  // namespace

void CTwainClient::SetHeartbeatIntervalForTests(unsigned milliseconds) {
    g_heartbeatMs = milliseconds ? milliseconds : kDefaultHeartbeatMs;
}

bool CTwainClient::IsScan(int identifier) {
    return identifier == Plugin::AcquireImage || identifier == Plugin::EnableSource;
}

bool CTwainClient::IsFinalEvent(int event, const STask& task) {
    // A webcam capture ends with its post-all-transfers event and no other.
    if (m_pBroker && m_pBroker->m_bWebcam) return event == BROKER_EVENT_POST_ALL_TRANSFERS;
    switch (event) {
    case BROKER_EVENT_POST_ALL_TRANSFERS:
        return task.m_bShowUI == 0 || m_bIfDisableSourceAfterAcquire;
    case BROKER_EVENT_TRANSFER_CANCELLED:
    case BROKER_EVENT_TRANSFER_ERROR:
    case BROKER_EVENT_SOURCE_UI_CLOSE:
        return true;
    default:
        return false;
    }
}

// The engine operation of each transfer event.
void CTwainClient::RaiseTransferEvent(int event) {
    switch (event) {
    case BROKER_EVENT_PRE_TRANSFER: OnPreTransfer(); break;
    case BROKER_EVENT_POST_TRANSFER: OnPostTransfer(); break;
    case BROKER_EVENT_PRE_ALL_TRANSFERS: OnPreAllTransfers(); break;
    case BROKER_EVENT_POST_ALL_TRANSFERS: OnPostAllTransfers(); break;
    case BROKER_EVENT_TRANSFER_CANCELLED: OnTransferCancelled(); break;
    case BROKER_EVENT_TRANSFER_ERROR: OnTransferError(); break;
    case BROKER_EVENT_SOURCE_UI_CLOSE: OnSourceUIClose(); break;
    default: break;
    }
}

// ---- the task list ----

STask CTwainClient::TakeStoredTask(const STask& key) {
    WriteGuard guard(m_pFlagLock);
    int at = m_pTaskManager->FindTask(key);
    if (at < 0) return MakeEmptyTask();
    STask found = m_aryTask[at];
    m_aryTask[at].m_pPayload = 0;
    return found;
}

bool CTwainClient::FileReceivedTask(const STask& received) {
    void* unclaimed = nullptr;
    {
        WriteGuard guard(m_pFlagLock);
        int at = m_pTaskManager->FindTask(received);
        if (at < 0) return false;
        STask& stored = m_aryTask[at];
        // Only this side's own event is ever set; whatever the peer wrote there is a token.
        uint64_t ownEvent = stored.m_hClientEvent;
        if (stored.m_pPayload) unclaimed = TaskHandlePointer(stored.m_pPayload);
        stored = received;
        stored.m_hClientEvent = ownEvent;
        // Set under the lock: a request removes its record under the same lock before it
        // closes the event, so the event is never set after it was closed.
        if (ownEvent) SetEvent(TaskHandlePointer(ownEvent));
    }
    WakeWaitingRequests();
    TouchTask(received);
    // A second record arrived before the first was taken: the peer did not wait for its
    // acknowledgement, and the earlier payload has no reader any more.
    if (unclaimed) GlobalFree(unclaimed);
    return true;
}

void CTwainClient::DropTask(const STask& task) {
    STask stored = TakeStoredTask(task);
    if (stored.m_pPayload) GlobalFree(TaskHandlePointer(stored.m_pPayload));
    m_pTaskManager->RemoveTask(task);
}

void CTwainClient::TouchTask(const STask& task) {
    std::lock_guard<std::mutex> guard(m_SideLock);
    m_arySide[KeyOf(task)].m_LastRecord = Clock::now();
}

std::chrono::steady_clock::time_point CTwainClient::LastRecordOf(const STask& task) {
    std::lock_guard<std::mutex> guard(m_SideLock);
    auto found = m_arySide.find(KeyOf(task));
    return found != m_arySide.end() ? found->second.m_LastRecord : Clock::now();
}

bool CTwainClient::CloseRequested(const STask& task) {
    std::lock_guard<std::mutex> guard(m_SideLock);
    auto found = m_arySide.find(KeyOf(task));
    return found != m_arySide.end() && found->second.m_bCloseRequested;
}

STask CTwainClient::FindScanTask() {
    ReadGuard guard(m_pFlagLock);
    for (int i = m_aryTask.GetSize() - 1; i >= 0; --i)
        if (IsScan(m_aryTask[i].m_nIdentifier)) return m_aryTask[i];
    return MakeEmptyTask();
}

void CTwainClient::WakeWaitingRequests() {
    // Taken and let go so that a request between its check and its wait cannot miss this.
    { std::lock_guard<std::mutex> guard(m_ReplyMutex); }
    m_ReplyCv.notify_all();
}

bool CTwainClient::WaitForReply(void* event, int milliseconds) {
    std::unique_lock<std::mutex> guard(m_ReplyMutex);
    return m_ReplyCv.wait_for(guard, std::chrono::milliseconds(milliseconds), [this, event] {
        return WaitForEvent(event, 0) == WAIT_SIGNALLED || !GetIfServerConnected();
    }) && WaitForEvent(event, 0) == WAIT_SIGNALLED;
}

int CTwainClient::LostWorkerCode() {
    int refusal = m_nReaderRefusal.load();
    return refusal != 0 ? refusal : kConnectionReset;
}

// ---- starting the worker ----

bool CTwainClient::GetIfServerReady(int milliseconds) {
    // Without a reader thread nobody is connecting: there is nothing to wait for.
    if (m_hReplyThread == nullptr) return GetIfServerConnected();
    Clock::time_point start = Clock::now();
    for (;;) {
        // A worker told to end takes no new requests, connected or not.
        if (GetIfThreadExit()) return false;
        if (GetIfServerConnected()) return true;
        if (MillisecondsSince(start) >= milliseconds) return false;
        Sleep(5);
    }
}

int CTwainClient::CreateTwainServerIfNotExist(bool wait) {
    WriteGuard guard(m_pStartLock);
    int milliseconds = wait ? kStartWaitMs : 0;
    if (GetIfServerReady(milliseconds)) return 0;
    if (g_enumLogLevel) Log(0, "CreateTwainServerIfNotExist: %d", milliseconds);
    int error = InitClient();
    if (error != 0) return error;
    error = CreateTwainServer();
    if (error != 0) return error;
    GetIfServerReady(milliseconds);
    return 0;
}

int CTwainClient::InitClient() {
    if (m_hReplyThread) {
        SetIfThreadExit(true);
        // Wakes the reader if it waits for a record.
        m_pPipe->Close();
        WaitForThread(m_hReplyThread, INFINITE_WAIT);
        CloseThread(m_hReplyThread);
        m_hReplyThread = nullptr;
    }
    SetIfThreadExit(false);
    SetServerConnected(false);
    m_pPipe->Close();
    m_nReaderRefusal = 0;
    ResetEncodeDecodeProcess();
    // A new worker has nothing open: this side's record of an open source goes, and nothing
    // is sent for it.
    m_bClearingSourceStatus = true;
    m_bSourceOpen = 0;
    m_bSourceEnabled = 0;
    m_bSourceManagerOpen = 0;
    m_bClearingSourceStatus = false;
    {
        WriteGuard list(m_pFlagLock);
        // Requests still waiting own their events and close them; their payloads are freed here.
        for (int i = 0; i < m_aryTask.GetSize(); ++i)
            if (m_aryTask[i].m_pPayload) GlobalFree(TaskHandlePointer(m_aryTask[i].m_pPayload));
        m_pTaskManager->RemoveAllTask();
    }
    m_hReplyThread = CreateThread(nullptr, 0, &CTwainClient::TwainServerResponseThread, this, 0, &m_nReplyThreadId,
                                  nullptr);
    if (m_hReplyThread == nullptr) {
        int error = errno != 0 ? errno : EAGAIN;
        if (g_enumLogLevel) Log(3, "CTwainClient::CreateThread last error=%d\r\n", error);
        return error;
    }
    return 0;
}

int CTwainClient::CreateTwainServer() {
    m_strUserName = GetCurrentUserName();
    std::string executable = GetExeFile();
    // A new worker: the descriptor of the one before goes.
    if (m_nWorkerProcess >= 0) close(std::exchange(m_nWorkerProcess, -1));
    m_bWorkerEverConnected = false;
    _PPROCESS_INFORMATION started{};
    started.nProcessDescriptor = -1;
    if (!CreateProcessAsCurrentLogonUser(executable.data(), m_szSocketName, nullptr, nullptr, 0, 0, nullptr, nullptr,
                                         &started, 0, 0))
        return errno != 0 ? errno : EAGAIN;
    m_nWorkerProcess = started.nProcessDescriptor;
    return 0;
}

// ---- the reader thread ----

void* CTwainClient::TwainServerResponseThread(void* client) {
    static_cast<CTwainClient*>(client)->ReaderLoop();
    return nullptr;
}

void CTwainClient::ReaderLoop() {
    if (g_enumLogLevel) Log(0, "TwainServerResponseThread begin");
    const uint64_t payloadLimit = GetTaskPayloadLimit();
    // A scan's next image is read into a block made while the reader waits for it: after a
    // transfer event, the page's answer has to come back before the worker sends anything.
    void* spare = nullptr;
    uint32_t imageBytes = 0;
    bool firstPass = true;
    bool idle = false;
    Clock::time_point idleStart;
    int connectSpent = 0;
    for (;;) {
        if (GetIfThreadExit()) {
            NotifyServerExist(false);
            break;
        }
        if (firstPass && !GetIfServerConnected()) {
            if (m_pPipe->IsConnected() || m_pPipe->Connect(kSliceMs)) {
                SetServerConnected(true);
            } else {
                Sleep(kSliceMs);
                connectSpent += 2 * kSliceMs;
                if (connectSpent >= kConnectBudgetMs) {
                    if (g_enumLogLevel) Log(3, "CTwainClient::connection time out\r\n");
                    break;
                }
                continue;
            }
        }
        STask received;
        EnumTaskReceive got = ReceiveTaskMessage(m_pPipe, &received, payloadLimit, &spare);
        if (got == TASK_RECEIVE_BROKEN) {
            int error = m_pPipe->GetErrorCode();
            if (g_enumLogLevel) Log(3, "CTwainClient::receive2 failed %d\r\n", error);
            // A record this side refused to take says more than "connection reset".
            if (error == EMSGSIZE) m_nReaderRefusal = CUtil::TransferSystemErrorCodeToBrevantaErrorCode(EMSGSIZE);
            break;
        }
        if (got == TASK_RECEIVE_NOTHING) {
            if (!idle) {
                idle = true;
                idleStart = Clock::now();
            }
            if (firstPass || MillisecondsSince(idleStart) > g_heartbeatMs.load()) {
                if (!SendHeartBeat()) {
                    if (g_enumLogLevel)
                        Log(3, "CTwainClient::send heart beat failed %d %d\r\n", m_pPipe->GetErrorCode(), 0);
                    SetServerConnected(false);
                    break;
                }
                SetServerConnected(true);
                idleStart = Clock::now();
            }
            Sleep(5);
            firstPass = false;
            continue;
        }
        if (got == TASK_RECEIVE_PAYLOAD_DROPPED) {
            received.m_nStatus = TASK_STATUS_ERROR;
            received.m_nErrorCode = kNoMemory;
        }
        SetServerConnected(true);
        idle = false;
        if (g_enumLogLevel)
            Log(0, "CTwainClient::receive1 task=%s seq=%d status=%d event=%d\r\n", NameOf(received.m_nIdentifier),
                received.m_nSequenceId, received.m_nStatus, received.m_nEvent);
        STask own = m_pTaskManager->TakeOwnHandle(received, true);
        if (own.m_hClientEvent == 0) {
            // Not a task of ours (or one already finished): its handles and payload mean nothing.
            if (g_enumLogLevel)
                Log(3, "CTwainClient: record of no task of ours dropped: task=%d seq=%d status=%d\r\n",
                    own.m_nIdentifier, own.m_nSequenceId, own.m_nStatus);
            FreePayload(own);
            continue;
        }
        if (IsScan(own.m_nIdentifier) && own.m_nEvent == BROKER_EVENT_IMAGE) {
            // Scan images join the buffer here while the command thread waits.
            imageBytes = own.m_nPayloadLength;
            TouchTask(own);
            ProcessTask(own);
            continue;
        }
        const bool scan = IsScan(own.m_nIdentifier);
        const int event = own.m_nEvent;
        if (!FileReceivedTask(own)) FreePayload(own);
        if (scan && (event == BROKER_EVENT_PRE_TRANSFER || event == BROKER_EVENT_POST_TRANSFER)) {
            if (spare == nullptr && imageBytes != 0) spare = MakeTouchedBlock(imageBytes);
        } else if (scan && IsTransferEvent(event)) {
            // The scan's transfers are over: its pages' size says nothing of the next scan's.
            imageBytes = 0;
            if (spare != nullptr) GlobalFree(std::exchange(spare, nullptr));
        }
    }
    if (spare != nullptr) GlobalFree(spare);
    SetServerConnected(false);
    WakeWaitingRequests();
    m_pPipe->Close();
    Clock::time_point drain = Clock::now();
    for (;;) {
        {
            ReadGuard guard(m_pFlagLock);
            if (m_aryTask.GetSize() == 0) break;
        }
        if (MillisecondsSince(drain) >= kDrainLimitMs) {
            if (g_enumLogLevel) Log(3, "TwainServerResponseThread: requests still waiting at its end");
            break;
        }
        Sleep(kSliceMs);
    }
    SetIfThreadExit(true);
    if (g_enumLogLevel) Log(0, "TwainServerResponseThread end");
}

// ---- sending ----

bool CTwainClient::Send(const STask& task, const void* payload, unsigned length) {
    WriteGuard guard(m_pSendLock);
    STask sent = task;
    sent.m_nPayloadLength = payload ? length : 0;
    if (g_enumLogLevel) {
        if (sent.m_nPayloadLength)
            Log(0, "CTwainClient::Send begin %d\r\n", static_cast<int>(sent.m_nPayloadLength));
        else
            Log(0, "CTwainClient::Send begin task=%s seq=%d status=%d event=%d\r\n", NameOf(sent.m_nIdentifier),
                sent.m_nSequenceId, sent.m_nStatus, sent.m_nEvent);
    }
    return SendData(sent, payload);
}

bool CTwainClient::SendData(const STask& task, const void* payload) {
    // Control records leave the engine's code alone: they belong to no operation.
    bool control = task.m_nStatus == TASK_STATUS_HEARTBEAT || task.m_nStatus == TASK_STATUS_EXIT ||
                   task.m_nStatus == TASK_STATUS_FORCED_EXIT || task.m_nStatus == TASK_STATUS_ACTIVATE;
    if (!GetIfServerConnected()) {
        if (g_enumLogLevel) Log(3, "server not connected.\r\n");
        if (!control) SetErrorCode(LostWorkerCode());
        return false;
    }
    bool ok = SendTaskMessage(m_pPipe, task, payload);
    int error = m_pPipe->GetErrorCode();
    if (g_enumLogLevel) Log(0, "CTwainClient::Send end %d\r\n", ok ? 0 : error);
    if (!ok && !m_pPipe->HasDescriptor()) {
        // The channel broke under this send (a worker that died): it is lost from now on, not
        // only once the reader next looks, or the next request would write to the dead channel
        // too instead of starting a new worker.
        SetServerConnected(false);
        WakeWaitingRequests();
    }
    if (!ok && !control)
        SetErrorCode(error != 0 ? CUtil::TransferSystemErrorCodeToBrevantaErrorCode(static_cast<unsigned>(error))
                                : LostWorkerCode());
    return ok;
}

bool CTwainClient::SendHeartBeat() {
    STask beat = MakeEmptyTask();
    beat.m_nSequenceId = NextSequenceId();
    beat.m_nStatus = TASK_STATUS_HEARTBEAT;
    return Send(beat, nullptr, 0);
}

bool CTwainClient::NotifyBrokerServerforActive() {
    STask activate = MakeEmptyTask();
    activate.m_nSequenceId = NextSequenceId();
    activate.m_nStatus = TASK_STATUS_ACTIVATE;
    return Send(activate, nullptr, 0);
}

bool CTwainClient::ActiveUI() { return NotifyBrokerServerforActive(); }

void CTwainClient::NotifyServerExist(bool force) {
    if (GetIfServerConnected()) {
        if (g_enumLogLevel) Log(0, "NotifyServerExist");
        STask exit = MakeEmptyTask();
        exit.m_nSequenceId = NextSequenceId();
        exit.m_nStatus = force ? TASK_STATUS_FORCED_EXIT : TASK_STATUS_EXIT;
        Send(exit, nullptr, 0);
    }
    SetIfThreadExit(true);
}

void CTwainClient::CancelAllPendingOperationAndExit() { NotifyServerExist(false); }

// ---- the two routes into the worker ----

int CTwainClient::DoOperationInNewProcess(int identifier, signed char flag) {
    if (m_bClearingSourceStatus) return 1;
    COperationErrorReport report(*this);
    STask scan = FindScanTask();
    if (scan.m_nSequenceId != -1) {
        if (g_enumLogLevel)
            Log(0, "CTwainClient::DoOperationInNewProcess scan task not completed, new request %d.\r\n", identifier);
        if (identifier == Plugin::CloseSourceManager || identifier == Plugin::CancelAllPendingTransfers ||
            identifier == Plugin::CloseSource) {
            // The scan is dropped at its next record; nothing goes out now, and the request
            // itself has been taken.
            {
                std::lock_guard<std::mutex> guard(m_SideLock);
                m_arySide[KeyOf(scan)].m_bCloseRequested = true;
            }
            SetErrorCode(0);
            return 1;
        }
        SetErrorCode(kBusy);
        return 1;
    }
    if (GetIfThreadExit() || !GetIfServerConnected()) {
        // No worker, or one that is ending: it has nothing open any more, so a close needs no
        // new worker (one would be started only to be told to close what it never opened).
        bool close = identifier == Plugin::CloseSource || identifier == Plugin::CloseSourceManager ||
                     identifier == Plugin::DisableSource || identifier == Plugin::CancelAllPendingTransfers;
        if (close) {
            m_bSourceEnabled = 0;
            if (identifier != Plugin::DisableSource && identifier != Plugin::CancelAllPendingTransfers) m_bSourceOpen = 0;
            if (identifier == Plugin::CloseSourceManager) m_bSourceManagerOpen = 0;
            SetErrorCode(0);
            return 1;
        }
    }
    void* state = SavePackedTwainBaseforServer();
    if (state == nullptr) {
        SetErrorCode(kNoMemory);
        return 1;
    }
    DoOperationInNewProcessInner(identifier, flag, state, nullptr);
    return 1;
}

unsigned char CTwainClient::DoNonScanOperationInNewProcess(int identifier, signed char flag, void* parameters) {
    COperationErrorReport report(*this);
    DoOperationInNewProcessInner(identifier, flag, parameters, nullptr);
    return 1;
}

int CTwainClient::DoOperationInNewProcessInner(int identifier, signed char, void* payload, int* result) {
    // The answer's code is the operation's: an earlier one must not stand for it.
    SetErrorCode(0);
    int error = CreateTwainServerIfNotExist(true);
    if (error != 0) {
        if (payload) GlobalFree(payload);
        SetErrorCode(CUtil::TransferSystemErrorCodeToBrevantaErrorCode(static_cast<unsigned>(error)));
        return 1;
    }
    if (!GetIfServerConnected()) {
        // The worker did not come within the start wait: the request cannot go anywhere.
        if (payload) GlobalFree(payload);
        if (g_enumLogLevel) Log(3, "CTwainClient: no worker connected for task=%s\r\n", NameOf(identifier));
        SetErrorCode(kTimedOut);
        return 1;
    }
    if (payload == nullptr) {
        if (g_enumLogLevel) Log(3, "CTwainClient::DoOperationInNewProcessInner data is null.\r\n");
        SetErrorCode(1);
        return 1;
    }

    STask task = MakeEmptyTask();
    task.m_nIdentifier = identifier;
    task.m_nStatus = TASK_STATUS_REQUEST;
    task.m_bShowUI = m_bIfShowUI == 1 ? 1 : 0;
    // A name that cannot be made takes the next sequence id with it.
    void* event = CreateTaskEvent([&task, identifier] {
        task.m_nSequenceId = NextSequenceId();
        // Separators keep the names apart: without them pid 12, sequence 345 and pid 123,
        // sequence 45 would make the same name.
        char eventName[96];
        std::snprintf(eventName, sizeof eventName, "ce%d_%d_%d", static_cast<int>(GetCurrentProcessId()),
                      task.m_nSequenceId, identifier);
        return std::string(eventName);
    });
    if (event == nullptr) {
        int code = errno != 0 ? errno : ENOMEM;
        GlobalFree(payload);
        SetErrorCode(CUtil::TransferSystemErrorCodeToBrevantaErrorCode(static_cast<unsigned>(code)));
        return 1;
    }
    task.m_hClientEvent = TaskHandle(event);
    TouchTask(task);
    if (!m_pTaskManager->AddTask(task)) {
        GlobalFree(payload);
        CloseEvent(event);
        SetErrorCode(kNoMemory);
        return 1;
    }
    const int openTimeout = identifier == Plugin::OpenSource ? GetOpenSourceTimeout() : 0;
    const long long replyLimit = ReplyLimitMs(identifier);
    const bool scan = IsScan(identifier);

    unsigned length = static_cast<unsigned>(GlobalSize(payload));
    void* bytes = GlobalLock(payload);
    bool sent = Send(task, bytes ? bytes : payload, length);
    if (bytes) GlobalUnlock(payload);
    GlobalFree(payload);

    auto finish = [&] {
        if (g_enumLogLevel)
            Log(0, "End Task::RemoveTask  task=%s seq=%d status=%d event=%d\r\n", NameOf(task.m_nIdentifier),
                task.m_nSequenceId, task.m_nStatus, task.m_nEvent);
        DropTask(task);
        CloseEvent(event);
        // A scan that ended without its last record raised nothing on the waiting thread.
        if (scan) ReleasePrestartedScanCompletedThread();
        std::lock_guard<std::mutex> guard(m_SideLock);
        m_arySide.erase(KeyOf(task));
    };
    if (!sent) {
        finish();
        return 1;
    }
    // Made while the worker starts the scan.
    if (scan) PrestartScanCompletedThread();

    Clock::time_point clock = Clock::now();
    for (;;) {
        bool expired = openTimeout > 0 ? MillisecondsSince(clock) > openTimeout
                                       : MillisecondsSince(LastRecordOf(task)) > replyLimit;
        if (expired) {
            if (g_enumLogLevel) Log(3, "CTwainClient: task=%s seq=%d timed out\r\n", NameOf(identifier), task.m_nSequenceId);
            SetErrorCode(kTimedOut);
            NotifyServerExist(false);
            break;
        }
        bool signalled = WaitForReply(event, kSliceMs);
        if (!signalled && !GetIfServerConnected()) {
            // A record filed just before the connection went is still taken.
            signalled = WaitForEvent(event, 0) == WAIT_SIGNALLED;
            if (!signalled) {
                if (scan) OnPostAllTransfers();
                if (m_nErrorCode == 0) SetErrorCode(LostWorkerCode());
                break;
            }
        }
        if (!signalled) continue;
        STask record = TakeStoredTask(task);
        if (record.m_nSequenceId == -1) {
            if (m_nErrorCode == 0) SetErrorCode(LostWorkerCode());
            break;
        }
        if (record.m_nEvent >= BROKER_EVENT_PRE_TRANSFER && record.m_nEvent <= 20) clock = Clock::now();
        if (identifier == Plugin::Authenticate) {
            ResetEvent(event);
            FreePayload(record);
            if (record.m_nStatus == TASK_STATUS_ERROR) {
                if (result) *result = 0;
            } else if (result) {
                *result = record.m_nIndex;
            }
            break;
        }
        bool ok = ProcessTask(record);
        if (ok && record.m_nStatus != TASK_STATUS_RESULT) continue;
        if (record.m_nErrorCode != 0) SetErrorCode(record.m_nErrorCode);
        if (scan) {
            if (m_nErrorCode == kMemoryLimit || record.m_nErrorCode != 0) {
                NotifyServerExist(false);
                if (record.m_nErrorCode != 0) SetErrorCode(record.m_nErrorCode);
                if (g_enumLogLevel) Log(3, "Error occurred in scanning: %d %d", m_nErrorCode, record.m_nErrorCode);
                if (m_pBroker && m_pBroker->m_bWebcam) OnTransferCancelled();
                // A final transfer event that carried the error has raised the end already (a
                // failed enable ends with one): it is raised once.
                const bool endRaised = ok && record.m_nErrorCode != kCancelled && IsTransferEvent(record.m_nEvent) &&
                                       IsFinalEvent(record.m_nEvent, record);
                if (!endRaised) OnPostAllTransfers();
            }
        } else if (m_nErrorCode == kMemoryLimit) {
            if (g_enumLogLevel) Log(3, "memory exceed, completed scan!");
            NotifyServerExist(false);
        }
        break;
    }
    finish();
    return 1;
}

// ---- records of TWAIN operations ----

bool CTwainClient::CheckWorkerDIB(void* block, unsigned length) {
    bool good = false;
    void* bytes = block ? GlobalLock(block) : nullptr;
    if (bytes && length >= DIB_HEADER_SIZE && length <= GlobalSize(block)) {
        tagBITMAPINFOHEADER header;
        std::memcpy(&header, bytes, sizeof header);
        bool paletteFits = header.biBitCount <= 8 ? header.biClrUsed <= (1u << header.biBitCount)
                                                  : header.biClrUsed <= 256;
        good = header.biCompression == 0 && header.biPlanes == 1 && paletteFits &&
               header.biBitCount != 32 && DibCheck(bytes, static_cast<int64_t>(length)) == DIB_OK;
    }
    if (bytes) GlobalUnlock(block);
    if (good) return true;
    if (g_enumLogLevel) Log(3, "CTwainClient: image of %u bytes from the worker refused", length);
    if (block) GlobalFree(block);
    m_nReaderRefusal = kBadDIB;
    SetErrorCode(kBadDIB);
    NotifyServerExist(false);
    return false;
}

bool CTwainClient::Acknowledge(STask& task) {
    STask answer = task;
    answer.m_nStatus = TASK_STATUS_ACKNOWLEDGED;
    answer.m_nPayloadLength = 0;
    answer.m_pPayload = 0;
    return Send(answer, nullptr, 0);
}

CTwainClient::TransferAcknowledgement CTwainClient::TakeTransferAcknowledgement() {
    std::lock_guard<std::mutex> guard(m_AcknowledgementLock);
    if (m_pRaisedAcknowledgement == nullptr || m_RaisingThread != std::this_thread::get_id()) return nullptr;
    return std::exchange(m_pRaisedAcknowledgement, nullptr);
}

void CTwainClient::SendTransferAcknowledgement(const TransferAcknowledgement& acknowledgement) {
    if (acknowledgement == nullptr) return;
    std::lock_guard<std::mutex> hold(acknowledgement->m_Lock);
    if (acknowledgement->m_eState != STransferAcknowledgement::WAITING) return;
    STask& task = acknowledgement->m_Task;
    // A close asked for while the page was asked ends the scan on the raising thread instead.
    if (IsScan(task.m_nIdentifier) && CloseRequested(task)) return;
    // Set back before the acknowledgement goes out, as on the raising thread.
    m_pTaskManager->ResetTask(task, TASK_STATUS_REQUEST, true);
    acknowledgement->m_eState =
        Acknowledge(task) ? STransferAcknowledgement::SENT : STransferAcknowledgement::FAILED;
}

bool CTwainClient::ProcessTask(STask& task) {
    const bool onReader = IsScan(task.m_nIdentifier) && task.m_nEvent == BROKER_EVENT_IMAGE;
    if (!onReader && task.m_hClientEvent) ResetEvent(TaskHandlePointer(task.m_hClientEvent));
    if (IsImageOpration(static_cast<Plugin::EnumIdentifier>(task.m_nIdentifier))) return ProcessNonScanTask(task);

    void* payload = TaskHandlePointer(task.m_pPayload);
    task.m_pPayload = 0;
    if (payload == nullptr || task.m_nPayloadLength == 0 || task.m_nStatus == TASK_STATUS_ERROR) {
        // The worker's failure. One without a code of its own must still fail the request.
        if (payload) GlobalFree(payload);
        if (task.m_nErrorCode == 0) task.m_nErrorCode = kProtocolError;
        SetErrorCode(task.m_nErrorCode);
        DropTask(task);
        NotifyServerExist(false);
        return false;
    }
    if (task.m_nEvent == BROKER_EVENT_IMAGE) {
        if (!CheckWorkerDIB(payload, task.m_nPayloadLength)) {
            task.m_nErrorCode = kBadDIB;
            return false;
        }
        OnBitmapAcquired(payload, task.m_nFrom == TASK_FROM_WEBCAM ? TaskFromWebcamGrab : TaskFromDefault);
        return true;
    }
    bool loaded = LoadTwainBaseforClient(payload, task.m_nPayloadLength);
    GlobalFree(payload);
    if (!loaded) {
        if (g_enumLogLevel) Log(3, "CTwainClient: state copy of task=%s refused", NameOf(task.m_nIdentifier));
        task.m_nErrorCode = kProtocolError;
        SetErrorCode(kProtocolError);
        DropTask(task);
        NotifyServerExist(false);
        return false;
    }

    const int event = task.m_nEvent;
    const bool scan = IsScan(task.m_nIdentifier);
    const bool transferEvent = IsTransferEvent(event);
    const bool final = transferEvent && IsFinalEvent(event, task);
    SScanCompleted* prepared = nullptr;
    // Whether the page's acknowledgement sent the worker's already, and how that went.
    auto early = STransferAcknowledgement::TAKEN_BACK;
    if (transferEvent) {
        if (final) {
            ResetTransferState();
            FreeScanCompletedThread(0);
            if (event == BROKER_EVENT_SOURCE_UI_CLOSE) OnSourceUIClose();
            prepared = new SScanCompleted{this, event};
        } else {
            early = RaiseWithTransferAcknowledgement(task);
        }
    }
    const bool sentEarly = early == STransferAcknowledgement::SENT || early == STransferAcknowledgement::FAILED;
    if (!sentEarly && scan && CloseRequested(task)) {
        // A close request came in while the scan ran: the scan ends here.
        delete prepared;
        DropTask(task);
        task.m_nErrorCode = kCancelled;
        task.m_nStatus = TASK_STATUS_RESULT;
        return true;
    }
    // The stored record is set back before the acknowledgement goes out: the worker may answer
    // the acknowledgement with its next event at once, and that must not be overwritten.
    if (transferEvent && !final && !sentEarly) m_pTaskManager->ResetTask(task, TASK_STATUS_REQUEST, true);
    const bool acknowledged = sentEarly ? early == STransferAcknowledgement::SENT : Acknowledge(task);
    if (!acknowledged) {
        DropTask(task);
        // The worker is lost: the request fails with the send's code, and a scan short of its
        // final event (which raises the end itself) still hears that its transfers are over.
        if (prepared == nullptr && task.m_nErrorCode == 0)
            task.m_nErrorCode = m_nErrorCode != 0 ? m_nErrorCode : LostWorkerCode();
        RaiseOnPostAllTransferEvent(static_cast<EnumBrokerEvent>(event), prepared);
        return false;
    }
    if (transferEvent && !final) {
        task.m_nStatus = TASK_STATUS_REQUEST;
        task.m_nEvent = BROKER_EVENT_NONE;
        return true;
    }
    if (final || !scan) {
        DropTask(task);
        task.m_nStatus = TASK_STATUS_RESULT;
        RaiseOnPostAllTransferEvent(static_cast<EnumBrokerEvent>(event), prepared);
        return true;
    }
    // A scan's answer that is no event: the scan goes on.
    return true;
}

CTwainClient::STransferAcknowledgement::EnumState CTwainClient::RaiseWithTransferAcknowledgement(const STask& task) {
    auto acknowledgement = std::make_shared<STransferAcknowledgement>();
    acknowledgement->m_Task = task;
    {
        std::lock_guard<std::mutex> guard(m_AcknowledgementLock);
        m_pRaisedAcknowledgement = acknowledgement;
        m_RaisingThread = std::this_thread::get_id();
    }
    RaiseTransferEvent(task.m_nEvent);
    {
        std::lock_guard<std::mutex> guard(m_AcknowledgementLock);
        m_pRaisedAcknowledgement.reset();
    }
    // Taken back unless it went: a page's acknowledgement that comes later sends nothing.
    std::lock_guard<std::mutex> hold(acknowledgement->m_Lock);
    if (acknowledgement->m_eState == STransferAcknowledgement::WAITING)
        acknowledgement->m_eState = STransferAcknowledgement::TAKEN_BACK;
    return acknowledgement->m_eState;
}

void CTwainClient::RaiseOnPostAllTransferEvent(EnumBrokerEvent event, void* record) {
    if (record == nullptr) return;
    // Event 18 has raised its source-window event already when it was taken as final.
    if (event != BROKER_EVENT_POST_ALL_TRANSFERS && event != BROKER_EVENT_SOURCE_UI_CLOSE) RaiseTransferEvent(event);
    if (!HandScanCompletedRecord(record)) {
        void* thread = CreateThread(nullptr, 0, &CTwainClient::ScanCompletedEventThread, record, 0, nullptr, nullptr);
        if (thread == nullptr) {
            ScanCompletedEventThread(record);
        } else {
            std::lock_guard<std::mutex> guard(m_ScanThreadLock);
            m_aryScanCompletedThread.Add(thread);
        }
    }
    if (m_bIfDisableSourceAfterAcquire) CloseSource();
}

void* CTwainClient::ScanCompletedEventThread(void* record) {
    auto* completed = static_cast<SScanCompleted*>(record);
    completed->m_pClient->OnPostAllTransfers();
    delete completed;
    return nullptr;
}

void CTwainClient::PrestartScanCompletedThread() {
    {
        std::lock_guard<std::mutex> guard(m_ScanThreadLock);
        if (m_pScanCompletedHandoff != nullptr) return;
    }
    auto* handoff = new SScanCompletedHandoff;
    handoff->thread = CreateThread(nullptr, 0, &CTwainClient::PrestartedScanCompletedThread, handoff, 0, nullptr, nullptr);
    // Without a thread now the end of the scan starts one as before.
    if (handoff->thread == nullptr) {
        delete handoff;
        return;
    }
    std::lock_guard<std::mutex> guard(m_ScanThreadLock);
    m_pScanCompletedHandoff = handoff;
}

bool CTwainClient::HandScanCompletedRecord(void* record) {
    std::lock_guard<std::mutex> guard(m_ScanThreadLock);
    SScanCompletedHandoff* handoff = std::exchange(m_pScanCompletedHandoff, nullptr);
    if (handoff == nullptr) return false;
    // From here it is a scan-completed thread like any other, reaped from the list.
    m_aryScanCompletedThread.Add(handoff->thread);
    // Told under its lock: the thread frees the handoff once it has the record, so nothing
    // of it is touched after the lock is let go.
    std::lock_guard<std::mutex> hold(handoff->lock);
    handoff->record = record;
    handoff->ready.notify_all();
    return true;
}

void CTwainClient::ReleasePrestartedScanCompletedThread() {
    SScanCompletedHandoff* handoff = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_ScanThreadLock);
        handoff = std::exchange(m_pScanCompletedHandoff, nullptr);
    }
    if (handoff == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(handoff->lock);
        handoff->released = true;
        handoff->ready.notify_all();
    }
    // Released, it raises nothing and ends at once.
    WaitForThread(handoff->thread, INFINITE_WAIT);
    CloseThread(handoff->thread);
    delete handoff;
}

void* CTwainClient::PrestartedScanCompletedThread(void* argument) {
    auto* handoff = static_cast<SScanCompletedHandoff*>(argument);
    void* record = nullptr;
    {
        std::unique_lock<std::mutex> hold(handoff->lock);
        handoff->ready.wait(hold, [handoff] { return handoff->record != nullptr || handoff->released; });
        if (handoff->released) return nullptr;
        record = handoff->record;
    }
    delete handoff;
    return ScanCompletedEventThread(record);
}

void CTwainClient::FreeScanCompletedThread(signed char force) {
    std::lock_guard<std::mutex> guard(m_ScanThreadLock);
    for (int i = m_aryScanCompletedThread.GetSize() - 1; i >= 0; --i) {
        void* thread = m_aryScanCompletedThread[i];
        if (thread != nullptr) {
            // A thread that raises an event is waited for, never killed in the middle of it.
            int waited = WaitForThread(thread, force ? INFINITE_WAIT : 10);
            if (waited != WAIT_SIGNALLED) continue;
            CloseThread(thread);
        }
        m_aryScanCompletedThread.RemoveAt(i);
    }
}

// ---- records of image and file operations ----

bool CTwainClient::ProcessNonScanTask(STask& task) {
    void* payload = TaskHandlePointer(task.m_pPayload);
    task.m_pPayload = 0;
    auto fail = [&](int code) {
        if (payload) GlobalFree(payload);
        payload = nullptr;
        task.m_nErrorCode = code;
        SetErrorCode(code);
        DropTask(task);
        NotifyServerExist(false);
        return false;
    };
    if (task.m_nErrorCode != 0 || task.m_nStatus == TASK_STATUS_ERROR)
        return fail(task.m_nErrorCode != 0 ? task.m_nErrorCode : kProtocolError);

    if (task.m_nStatus == TASK_STATUS_RESULT) {
        bool loaded = payload != nullptr &&
                      LoadOperationResult(static_cast<Plugin::EnumIdentifier>(task.m_nIdentifier), payload,
                                          task.m_nPayloadLength);
        if (payload) GlobalFree(payload);
        payload = nullptr;
        DropTask(task);
        if (!loaded) {
            // A result that no operation under way sent, or one that does not read.
            task.m_nErrorCode = kProtocolError;
            SetErrorCode(kProtocolError);
        }
        return true;
    }

    auto acknowledge = [&] {
        STask stored = task;
        stored.m_nStatus = TASK_STATUS_ACKNOWLEDGED;
        stored.m_nPayloadLength = 0;
        m_pTaskManager->UpdateTask(stored);
        if (Acknowledge(task)) {
            task.m_nStatus = TASK_STATUS_ACKNOWLEDGED;
            return true;
        }
        DropTask(task);
        return false;
    };

    if (task.m_nEvent == BROKER_EVENT_OPERATE_STATUS) {
        SOperateStatusInfo info;
        if (!TakeEventRecord(payload, task.m_nPayloadLength, &info, ReadOperateStatusPayload))
            return fail(kProtocolError);
        OnOperateStatus(info.szText, info.nValue);
        return acknowledge();
    }

    if (task.m_nEvent == BROKER_EVENT_NONE && task.m_nIndex != -1 && IsBufferSaveOperation(task.m_nIdentifier)) {
        if (payload) GlobalFree(payload);
        payload = nullptr;
        // The buffer's lookups set the engine's code; the operation's own code is kept.
        int32_t code = m_nErrorCode;
        CCachedImage* image = GetCachedImage(static_cast<short>(task.m_nIndex));
        CCachedImageforRead borrowed(image, 0);
        m_nErrorCode = code;
        void* dib = borrowed.GetDIB();
        unsigned size = dib ? static_cast<unsigned>(GlobalSize(dib)) : 0;
        void* bytes = dib ? GlobalLock(dib) : nullptr;
        STask stored = task;
        stored.m_nStatus = TASK_STATUS_ACKNOWLEDGED;
        stored.m_nPayloadLength = 0;
        m_pTaskManager->UpdateTask(stored);
        STask answer = stored;
        // No image there: an empty answer, so that the worker's operation fails rather than
        // waits.
        bool sent = Send(answer, bytes, bytes ? size : 0);
        if (bytes) GlobalUnlock(dib);
        if (!sent) {
            DropTask(task);
            return false;
        }
        task.m_nStatus = TASK_STATUS_ACKNOWLEDGED;
        return true;
    }
    if (task.m_nEvent == BROKER_EVENT_NONE && task.m_nIndex == -1 && IsBufferSaveOperation(task.m_nIdentifier)) {
        if (payload) GlobalFree(payload);
        return true;
    }

    if (IsLoadOperation(task.m_nIdentifier)) {
        switch (task.m_nEvent) {
        case BROKER_EVENT_FILE_PATH: {
            SFilePathInfo info;
            if (!TakeEventRecord(payload, task.m_nPayloadLength, &info, ReadFilePathPayload))
                return fail(kProtocolError);
            OnGetFilePath(static_cast<signed char>(info.bSave), info.nCount, info.nIndex, info.szFolder,
                          info.szFileName);
            break;
        }
        case BROKER_EVENT_POST_LOAD: {
            SPostLoadInfo info;
            if (!TakeEventRecord(payload, task.m_nPayloadLength, &info, ReadPostLoadPayload))
                return fail(kProtocolError);
            SetErrorCode(info.nErrorCode);
            if (info.szErrorText[0]) m_TwainError.SetErrorString(info.szErrorText);
            OnPostLoad(info.szFolder, info.szFileName, info.nImageType);
            break;
        }
        case BROKER_EVENT_IMAGE: {
            void* image = payload;
            payload = nullptr;
            if (!CheckWorkerDIB(image, task.m_nPayloadLength)) {
                task.m_nErrorCode = kBadDIB;
                DropTask(task);
                return false;
            }
            OnBitmapAcquired(image, task.m_nFrom == TASK_FROM_WEBCAM ? TaskFromWebcamGrab : TaskFromDefault);
            break;
        }
        default:
            if (g_enumLogLevel) Log(3, "CTwainClient::ProcessNonScanTask wrong path.\r\n");
            if (payload) GlobalFree(payload);
            payload = nullptr;
            break;
        }
        return acknowledge();
    }
    return fail(kProtocolError);
}
