// The worker's task traffic: the request reader, the task loop, the handling of each record,
// answers and events with their acknowledgement waits, and the worker's TWAIN operations.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "Broker/Broker.h"
#include "BrevantaService/KSLog.h"
#include "KovraneScanning/SecurityPrompt.h"
#include "KovraneScanning/TwainServer.h"
#include "KovraneScanning/WorkerSettings.h"
#include "MultiImageTWAIN/OperationNames.h"
#include "ProcessCommunication/PipeCommunication.h"
#include "ProcessCommunication/TaskChannel.h"
#include "Pub/CocoaCalls.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/PlatformLayer.h"
#include "Pub/ReaderWriterLock.h"
#include "Pub/Util.h"

namespace {

using ReadLock = CAutoReadLockT<CReaderWriterLock>;
using WriteLock = CAutoWriteLockT<CReaderWriterLock>;

std::atomic<unsigned> g_nSilenceLimit{CTwainServer::kSilenceLimit};

// The engine's code for an enable of a source that is enabled already.
constexpr int kAlreadyEnabled = -1004;

// The worker's acknowledgement events are named from a process-wide counter that starts at a
// random value.
std::once_flag g_eventCounterSeeded;
std::atomic<int> g_nEventCounter{0};

int NextEventNumber()
{
    std::call_once(g_eventCounterSeeded, [] { g_nEventCounter.store(std::rand()); });
    return ++g_nEventCounter;
}

// The longest an acknowledgement wait sleeps between two looks at its event.
constexpr unsigned kFiledPollMs = 5;

bool SameRecord(const STask& a, const STask& b)
{
    return a.m_nSequenceId == b.m_nSequenceId && a.m_nIdentifier == b.m_nIdentifier && a.m_nStatus == b.m_nStatus &&
           a.m_nEvent == b.m_nEvent;
}

uint64_t NowMilliseconds()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

const char* Name(int identifier)
{
    return Plugin::GetIdentifierName(identifier);
}

bool IsImageTask(int identifier)
{
    return IsImageOpration(static_cast<Plugin::EnumIdentifier>(identifier));
}

// The worker's TWAIN operations: each takes its inputs from the state copy of its request.
struct STwainFunc {
    bool (CTwainBase::*operation)();
    int identifier;
};

using Operation = bool (CTwainBase::*)();

const STwainFunc aryTwainFunc[] = {
    {&CTwainBase::OpenSourceManager, 266},
    {&CTwainBase::CloseSourceManager, 267},
    {&CTwainBase::CloseSource, 275},
    {&CTwainBase::SelectSource, 271},
    {&CTwainBase::GetDefaultSourceName, 0},
    {&CTwainBase::GetDataSourceCountEx, 2},
    {&CTwainBase::GetDataSourceNameEx, 381},
    {&CTwainBase::OpenSource, 274},
    {&CTwainBase::SelectSourceByIndexEx, 272},
    {&CTwainBase::EnableSource, 268},
    {&CTwainBase::DisableSource, 269},
    {static_cast<Operation>(&CTwainBase::SetTransferMode), 130},
    {&CTwainBase::CancelAllPendingXfers, 270},
    {&CTwainBase::CapIfSupportedEx, 276},
    {&CTwainBase::CapGetCurrent, 277},
    {&CTwainBase::CapGet, 279},
    {&CTwainBase::CapGetLabel, 374},
    {&CTwainBase::CapGetLabels, 375},
    {&CTwainBase::CapGetHelp, 373},
    {&CTwainBase::CapGetDefault, 278},
    {&CTwainBase::CapResetEx, 281},
    {&CTwainBase::CapSet, 280},
    {&CTwainBase::SetImageLayoutEx, 325},
    {&CTwainBase::GetImageLayoutEx, 326},
    {&CTwainBase::ResetImageLayout, 324},
    {&CTwainBase::GetDefaultImageLayoutEx, 323},
    {static_cast<Operation>(&CTwainBase::GetCustomDSDataEx), 435},
    {static_cast<Operation>(&CTwainBase::SetCustomDSDataEx), 433},
    {&CTwainBase::SetDefaultSourceEx, 439},
    {&CTwainBase::EnableSourceUI, 456},
    {&CTwainBase::SetFileXferInfoEx, 299},
};
static_assert(sizeof(aryTwainFunc) / sizeof(aryTwainFunc[0]) == 31);

const STwainFunc* FindTwainFunc(int identifier)
{
    for (const STwainFunc& row : aryTwainFunc)
        if (row.identifier == identifier) return &row;
    return nullptr;
}

void FreePayloadOf(STask& task)
{
    if (task.m_pPayload != 0) GlobalFree(TaskHandlePointer(task.m_pPayload));
    task.m_pPayload = 0;
    task.m_nPayloadLength = 0;
}

} // namespace

void CTwainServer::SetSilenceLimitForTests(unsigned milliseconds)
{
    g_nSilenceLimit = milliseconds;
}

// ---- the loop ----

void CTwainServer::Run(void* startBlock)
{
    auto* block = static_cast<SServerStartBlock*>(startBlock);
    void* pool = CreateAutoReleasePool();
    if (g_enumLogLevel) Log(0, "Run begin");
    CTwainServer* server =
        new (std::nothrow) CTwainServer(nullptr, nullptr, block->m_pPipe, nullptr, true, block->m_szArg3, block->m_szArg4);
    if (server == nullptr) {
        LogErr("Failed to create twainserver");
        delete block->m_pPipe;
        block->m_pPipe = nullptr;
        DrainPool(pool);
        return;
    }
    // The server owns the channel from here on.
    block->m_pPipe = nullptr;
    if (g_enumLogLevel) Log(0, "CTwainServer %x created", static_cast<unsigned>(reinterpret_cast<uintptr_t>(server)));

    while (!server->m_bExit && server->m_bClientConnected) {
        STask task = server->PickTask(false);
        if (task.m_nSequenceId == -1) {
            server->WaitForTaskFiled(50);
            continue;
        }
        server->ProcessTask(task);
    }
    if (g_enumLogLevel) Log(0, "CTwainServer loop end");

    // Running work gets its time: the second back end 2 s, TWAIN the exit limit.
    const unsigned limit = server->m_nImageCaptureDriverType != ICDT_TWAIN
                               ? 2000u
                               : GetWorkerWaitLimit(kExitTimeoutKey, kDefaultExitTimeout);
    const uint64_t start = NowMilliseconds();
    while (server->m_bRunning || server->m_iImageOperating > 0) {
        if (NowMilliseconds() - start >= limit) {
            if (g_enumLogLevel) Log(0, "CTwainServer wait timed out");
            break;
        }
        Sleep(10);
    }
    server->CloseSourceEx();
    if (server->m_iImageOperating > 0) {
        // Their threads still use the engine: it stays until the process ends, just after this.
        LogErr("CTwainServer: %d image operations still run; the engine is left to the end of the process",
               server->m_iImageOperating.load());
    } else {
        unsigned address = static_cast<unsigned>(reinterpret_cast<uintptr_t>(server));
        delete server;
        if (g_enumLogLevel) Log(0, "CTwainServer %x destroyed", address);
    }
    DrainPool(pool);
    if (g_enumLogLevel) Log(0, "Run end");
}

void CTwainServer::NotifyTaskFiled()
{
    {
        std::lock_guard<std::mutex> hold(m_FiledMutex);
        ++m_nFiledCount;
    }
    m_FiledSignal.notify_all();
}

bool CTwainServer::WaitForTaskFiled(unsigned milliseconds)
{
    std::unique_lock<std::mutex> hold(m_FiledMutex);
    bool filed = m_FiledSignal.wait_for(hold, std::chrono::milliseconds(milliseconds),
                                        [this] { return m_nFiledCount != m_nFiledSeen; });
    m_nFiledSeen = m_nFiledCount;
    return filed;
}

bool CTwainServer::WaitForTaskFiledSince(uint64_t* seen, unsigned milliseconds)
{
    std::unique_lock<std::mutex> hold(m_FiledMutex);
    bool filed = m_FiledSignal.wait_for(hold, std::chrono::milliseconds(milliseconds),
                                        [this, seen] { return m_nFiledCount != *seen; });
    *seen = m_nFiledCount;
    return filed;
}

uint64_t CTwainServer::FiledCount()
{
    std::lock_guard<std::mutex> hold(m_FiledMutex);
    return m_nFiledCount;
}

STask CTwainServer::PickTask(bool forWait)
{
    WriteLock hold(m_pStateLock);
    STask task = m_pTaskManager->GetTaskToDo();
    if (task.m_nSequenceId == -1) return task;
    if (task.m_nInProcess == 1) return forWait ? task : MakeEmptyTask();
    if (task.m_nStatus == TASK_STATUS_ACTIVATE || task.m_nStatus == TASK_STATUS_EXIT) {
        m_pTaskManager->RemoveTask(task);
        return task;
    }
    // A request: claimed here, so that a waiter and the loop never both run it.
    STask claimed = task;
    claimed.m_nInProcess = 1;
    m_pTaskManager->UpdateTask(claimed);
    return task;
}

// ---- the reader ----

void* CTwainServer::TwainClientRequestThread(void* argument)
{
    auto* server = static_cast<CTwainServer*>(argument);
    if (g_enumLogLevel) Log(0, "TwainClientRequestThread begin");
    const uint64_t payloadLimit = GetTaskPayloadLimit();
    while (!server->m_bExit) {
        STask task;
        EnumTaskReceive got = ReceiveTaskMessage(server->m_pPipe, &task, payloadLimit);
        if (got == TASK_RECEIVED || got == TASK_RECEIVE_PAYLOAD_DROPPED) {
            server->m_nLastReceivedTick = 0;
            server->m_bClientConnected = true;
            if (g_enumLogLevel)
                Log(0, "CTwainServer::receive1 task=%s seq=%d status=%d event=%d\r\n", Name(task.m_nIdentifier),
                    task.m_nSequenceId, task.m_nStatus, task.m_nEvent);
            // A request whose payload found no memory stays without one; its state copy then
            // fails to load and it is answered with error 2.
            task.m_nErrorCode = 0;
            if (!server->FileReceivedTask(task)) break;
            continue;
        }
        if (got == TASK_RECEIVE_BROKEN) {
            // The service side has gone (or sent what cannot be read): the worker ends now.
            if (g_enumLogLevel) Log(0, "CTwainServer::receive2 failed %d\r\n", server->m_pPipe->GetErrorCode());
            break;
        }
        const uint64_t now = NowMilliseconds();
        uint64_t began = server->m_nLastReceivedTick;
        if (began == 0) {
            server->m_nLastReceivedTick = now + 1;
        } else if (now + 1 - began > g_nSilenceLimit) {
            if (g_enumLogLevel) Log(0, "CTwainServer::receive client timeout %d, exit\r\n", static_cast<int>(now - began + 1));
            server->m_bClientConnected = false;
            STask exitTask = MakeEmptyTask();
            exitTask.m_nStatus = TASK_STATUS_EXIT;
            exitTask.m_nSequenceId = static_cast<int>(began & 0x7fffffff);
            server->m_pTaskManager->AddOrUpdateTask(exitTask);
            break;
        }
        Sleep(5);
    }
    server->m_bClientConnected = false;
    server->m_pPipe->Close();
    server->NotifyTaskFiled();
    if (g_enumLogLevel)
        Log(0, "TwainClientRequestThread end, m_bRunning %d m_iImageOperating %d", server->m_bRunning.load() ? 1 : 0,
            server->m_iImageOperating.load());
    return nullptr;
}

bool CTwainServer::FileReceivedTask(STask& received)
{
    const int status = received.m_nStatus;
    if (status == TASK_STATUS_HEARTBEAT) {
        // Only proof that the service side is there: never filed, never answered.
        FreePayloadOf(received);
        return true;
    }
    if (status == TASK_STATUS_FORCED_EXIT) ForcedExit();
    if (received.m_nSequenceId == -1) {
        FreePayloadOf(received);
        return true;
    }
    bool filed = false;
    {
        WriteLock hold(m_pStateLock);
        STask stored = m_pTaskManager->GetTask(received.m_nSequenceId, received.m_nIdentifier);
        const bool known = stored.m_nSequenceId != -1;
        if (status == TASK_STATUS_REQUEST) {
            // A second request of a key under way would overwrite it.
            if (!known) {
                received.m_nInProcess = 0;
                received.m_hWorkerEvent = 0;
                filed = m_pTaskManager->AddTask(received);
            }
        } else if (status == TASK_STATUS_ACKNOWLEDGED) {
            // Only an answer to something this side sent and waits for; this side's own fields
            // (its event, the in-process mark, the event it sent) stay as they are.
            if (known && stored.m_nInProcess == 1) {
                if (stored.m_pPayload != 0 && stored.m_pPayload != received.m_pPayload)
                    GlobalFree(TaskHandlePointer(stored.m_pPayload));
                stored.m_nStatus = TASK_STATUS_ACKNOWLEDGED;
                stored.m_pPayload = received.m_pPayload;
                stored.m_nPayloadLength = received.m_nPayloadLength;
                stored.m_nIndex = received.m_nIndex;
                stored.m_nErrorCode = 0;
                filed = m_pTaskManager->UpdateTask(stored);
            }
        } else if (status == TASK_STATUS_ACTIVATE || status == TASK_STATUS_EXIT) {
            received.m_nInProcess = 0;
            received.m_hWorkerEvent = 0;
            FreePayloadOf(received);
            filed = m_pTaskManager->AddOrUpdateTask(received);
        }
    }
    if (!filed) {
        LogErr("CTwainServer: dropped a record the worker cannot take: task=%s seq=%d status=%d event=%d",
               Name(received.m_nIdentifier), received.m_nSequenceId, status, received.m_nEvent);
        FreePayloadOf(received);
        return true;
    }
    ChangeLogLevel(g_enumLogLevel ? LOG_TYPE_ERROR | LOG_TYPE_INFO | LOG_TYPE_DEBUG : 0);
    // The record is in the list already; a waiter woken before the line is written (a line
    // takes tens of microseconds) gets on with it while the line is written.
    NotifyTaskFiled();
    if (g_enumLogLevel)
        Log(0, "CTwainServer::Received task=%s seq=%d status=%d event=%d\r\n", Name(received.m_nIdentifier),
            received.m_nSequenceId, status, received.m_nEvent);
    return status != TASK_STATUS_EXIT;
}

void CTwainServer::ForcedExit()
{
    // Acted on by the reader itself: the task loop may be stopped or busy.
    if (g_enumLogLevel) Log(0, "CTwainServer: Exit %d", static_cast<int>(TASK_STATUS_FORCED_EXIT));
    m_bExit = true;
    CancelAllPendingXfers();
    if (m_nImageCaptureDriverType != ICDT_TWAIN) CancelAllPendingXfersInner();
    if (g_enumLogLevel) {
        Log(0, "CTwainServer: force close process");
        Log(0, "CTwainServer: TerminateProcess");
    }
    RemoveWorkerSocketFile();
    TerminateProcess(GetCurrentProcess(), 0);
}

// ---- one record ----

bool CTwainServer::ProcessTask(const STask& picked)
{
    STask task = picked;
    switch (task.m_nStatus) {
    case TASK_STATUS_ACKNOWLEDGED: {
        STask stored = m_pTaskManager->GetTask(task.m_nSequenceId, task.m_nIdentifier);
        if (stored.m_nSequenceId != -1 && stored.m_hWorkerEvent != 0) {
            if (g_enumLogLevel) Log(0, "CTwainServer: client done");
            SetEvent(TaskHandlePointer(stored.m_hWorkerEvent));
        }
        return true;
    }
    case TASK_STATUS_ACTIVATE:
        if (!m_bRunning && !(m_pTaskManager->HasScanTask() && m_bIfShowUI && !m_bIfDisableSourceAfterAcquire))
            ChangeZOrder(0, nullptr, 0);
        m_pTaskManager->RemoveTask(task);
        return true;
    case TASK_STATUS_EXIT:
        if (g_enumLogLevel) Log(0, "CTwainServer: Exit %d", task.m_nStatus);
        m_pTaskManager->RemoveTask(task);
        // The list and the counts stay: operations under way still own their records, and the
        // engine goes only once they have ended.
        m_bExit = true;
        CancelAllPendingXfers();
        return true;
    case TASK_STATUS_FORCED_EXIT:
        ForcedExit();
        return true;
    case TASK_STATUS_HEARTBEAT:
        m_pTaskManager->RemoveTask(task);
        return true;
    default:
        break;
    }

    if (m_bExit) {
        if (g_enumLogLevel) Log(0, "CTwainServer: server exit remove task: %d_%d", task.m_nIdentifier, task.m_nSequenceId);
        RemoveTaskAndResources(task);
        return true;
    }
    if (task.m_nIdentifier == 507) {
        ShowSecurityDialog(task);
        RemoveTaskAndResources(task);
        return true;
    }
    if (IsImageTask(task.m_nIdentifier)) {
        ++m_iImageOperating;
        task.m_nInProcess = 1;
        // Panels, file sizes and Base64 encodings run on their own threads; without one they
        // run here.
        if (StartNonScanThread(task)) return true;
        bool ok = ProcessNonScanTask(task);
        --m_iImageOperating;
        return ok;
    }
    if (m_bRunning) {
        if (g_enumLogLevel) Log(0, "CTwainServer::ProcessTask is busy.\r\n");
        return SendErrorBack(task, -2007);
    }
    m_bRunning = true;
    void* payload = TaskHandlePointer(task.m_pPayload);
    if (payload == nullptr || !LoadTwainBaseforServer(payload, task.m_nPayloadLength)) {
        m_bRunning = false;
        SendErrorBack(task, 2);
        if (g_enumLogLevel) Log(0, "CTwainServer::LoadTwainBaseforServer failed\r\n");
        return false;
    }
    FreeStoredPayload(task);
    task.m_pPayload = 0;
    task.m_nPayloadLength = 0;
    task.m_nInProcess = 1;
    const STwainFunc* row = FindTwainFunc(task.m_nIdentifier);
    if (row == nullptr) {
        // The service side forwards only the table's operations; anything else is answered.
        m_bRunning = false;
        LogErr("CTwainServer: task=%d is no TWAIN operation of the worker", task.m_nIdentifier);
        return SendErrorBack(task, -1034);
    }
    if (task.m_nIdentifier == 265 || task.m_nIdentifier == 268 || task.m_nIdentifier == 271) ChangeZOrder(1, nullptr, 0);
    const bool enabledBefore = IsScanIdentifier(task.m_nIdentifier) && m_bSourceEnabled;
    bool ok = (this->*(row->operation))();
    // A source that is enabled already starts no new scan (the engine answers true with
    // -1004): no transfer event would ever end the request, so it ends as a failed scan.
    if (ok && enabledBefore && m_nErrorCode == kAlreadyEnabled) ok = false;
    DealWithResult(ok ? 1 : 0, task, 0, 0);
    return ok;
}

namespace {

// What the window's callback needs: the engine and the request, without its payload.
struct SSecurityContext {
    CTwainServer* server;
    STask request;
};

} // namespace

void CTwainServer::ShowSecurityDialog(const STask& request)
{
    auto* context = new (std::nothrow) SSecurityContext{this, request};
    if (context == nullptr) {
        SendErrorBack(request, 2);
        return;
    }
    context->request.m_pPayload = 0;
    context->request.m_nPayloadLength = 0;
    void* block = TaskHandlePointer(request.m_pPayload);
    const auto* bytes = block != nullptr ? static_cast<const unsigned char*>(GlobalLock(block)) : nullptr;
    // A payload that does not read is answered 0 without a window.
    ::ShowSecurityDialog(bytes, bytes != nullptr ? request.m_nPayloadLength : 0, context,
                         &CTwainServer::SecurityAuth_Callback);
    if (bytes != nullptr) GlobalUnlock(block);
}

void CTwainServer::SecurityAuth_Callback(void* context, int answer)
{
    auto* security = static_cast<SSecurityContext*>(context);
    security->request.m_nIndex = answer;
    security->request.m_nErrorCode = 0;
    security->server->Send(security->request, nullptr, 0);
    delete security;
}

void CTwainServer::DealWithResult(signed char ok, STask& task, signed char fromNotify, signed char webcamTask)
{
    const int identifier = task.m_nIdentifier;
    const bool otherBackEnd = m_nImageCaptureDriverType != ICDT_TWAIN && !webcamTask;
    const bool feederCap = m_Capability.Cap == 0x1002 || m_Capability.Cap == 0x1009;
    if (otherBackEnd && (identifier == 274 || identifier == 275 || (identifier == 280 && feederCap))) {
        // The back end reports completion later, through OnDeviceNotify.
        if (ok && !fromNotify) return;
        if (!ok && fromNotify && identifier == 274) m_bSourceOpen = 0;
    }
    if (IsScanIdentifier(identifier)) {
        if (ok) return;  // its transfer events follow
        // No source window came up, so the end of the transfers ends the request on the service
        // side too (which otherwise waits for the window to close).
        STask stored = m_pTaskManager->GetTask(task.m_nSequenceId, identifier);
        if (stored.m_nSequenceId != -1 && stored.m_bShowUI) {
            stored.m_bShowUI = 0;
            m_pTaskManager->UpdateTask(stored);
        }
        if (m_pBroker->m_bWebcam) {
            OnPreAllTransfers();
            OnTransferError();
        }
        OnPostAllTransfers();
        m_bRunning = false;
        RemoveTaskAndResources(task);
        ChangeZOrder(0, nullptr, 0);
        return;
    }
    task.m_nStatus = TASK_STATUS_ANSWER;
    void* copy = SavePackedTwainBaseforClient(task.m_nSequenceId);
    if (g_enumLogLevel)
        Log(0, "CTwainServer::SaveTwainBaseforClient task=%s error=%d seq=%d\r\n", Name(identifier), m_nErrorCode,
            task.m_nSequenceId);
    task.m_pPayload = 0;
    if (copy == nullptr) {
        task.m_nStatus = TASK_STATUS_ERROR;
        task.m_nPayloadLength = 0;
        // An error answer with code 0 would read as success on the service side.
        if (m_nErrorCode == 0) SetErrorCode(2);
    } else {
        task.m_nPayloadLength = static_cast<uint32_t>(GlobalSize(copy));
    }
    m_pTaskManager->UpdateTask(task);
    m_bRunning = false;
    SendBack(task, copy);
    if (copy != nullptr) GlobalFree(copy);
    RemoveTaskAndResources(task);
    ChangeZOrder(0, nullptr, 0);
    if (ok) ChangeZOrder(0, nullptr, 0);
}

// ---- events ----

void CTwainServer::ProcessEvent(EnumBrokerEvent event)
{
    const int mask = m_nAcquireEventFire;
    if (mask != -1) {
        if (event == BROKER_EVENT_PRE_TRANSFER && !(mask & 2)) return;
        if (event == BROKER_EVENT_POST_TRANSFER && !(mask & 4)) return;
        if (event == BROKER_EVENT_PRE_ALL_TRANSFERS && !(mask & 1)) return;
    }
    STask scan = m_pTaskManager->FindFirstInProcessTask(268);
    if (scan.m_nSequenceId == -1) return;
    FireEvent(event, SavePackedTwainBaseforClient(scan.m_nSequenceId), 1);
}

void CTwainServer::FireEvent(EnumBrokerEvent event, void* block, signed char freeBlock)
{
    STask scan = m_pTaskManager->FindFirstInProcessTask(268);
    if (scan.m_nSequenceId != -1) {
        scan.m_nStatus = TASK_STATUS_ANSWER;
        scan.m_nEvent = event;
        scan.m_nPayloadLength = block != nullptr ? static_cast<uint32_t>(GlobalSize(block)) : 0;
        scan.m_pPayload = 0;
        scan.m_nFrom = TaskFromDefault;
        if (scan.m_bShowUI && std::strstr(m_SourceId.ProductName, "WIA-") != nullptr) scan.m_bShowUI = 0;
        m_pTaskManager->UpdateTask(scan);
        SendBack(scan, block);
    }
    if (freeBlock && block != nullptr) GlobalFree(block);
    if (event >= BROKER_EVENT_POST_ALL_TRANSFERS && event <= BROKER_EVENT_SOURCE_UI_CLOSE) GiveFrontBackAfterEvent(event);
}

void CTwainServer::GiveFrontBackAfterEvent(EnumBrokerEvent event)
{
    if (m_bIfShowUI && !m_bIfDisableSourceAfterAcquire && event != BROKER_EVENT_SOURCE_UI_CLOSE) return;
    ChangeZOrder(0, nullptr, 0);
}

bool CTwainServer::IsFinalScanEvent(const STask& task)
{
    if (m_pBroker->m_bWebcam) return task.m_nEvent == BROKER_EVENT_POST_ALL_TRANSFERS;
    switch (task.m_nEvent) {
    case BROKER_EVENT_POST_ALL_TRANSFERS:
        return !(task.m_bShowUI && !m_bIfDisableSourceAfterAcquire);
    case BROKER_EVENT_TRANSFER_CANCELLED:
    case BROKER_EVENT_TRANSFER_ERROR:
    case BROKER_EVENT_SOURCE_UI_CLOSE:
        return true;
    default:
        return false;
    }
}

// ---- answers and their acknowledgements ----

void* CTwainServer::TakeWorkerEvent(const STask& stored)
{
    if (stored.m_hWorkerEvent != 0) {
        // A scan sends many events on one record: each reuses the record's event.
        void* event = TaskHandlePointer(stored.m_hWorkerEvent);
        ResetEvent(event);
        return event;
    }
    void* event = CreateTaskEvent([] {
        char name[64];
        std::snprintf(name, sizeof name, "se%d_%d", static_cast<int>(GetCurrentProcessId()), NextEventNumber());
        return std::string(name);
    });
    if (event == nullptr && g_enumLogLevel) Log(0, "CTwainServer::SendBack create event failed %d\r\n", errno);
    return event;
}

bool CTwainServer::SendBack(const STask& task, void* payload)
{
    return SendBack(task, payload, m_nErrorCode);
}

bool CTwainServer::SendBack(const STask& task, void* payload, int errorCode)
{
    STask stored = m_pTaskManager->GetTask(task.m_nSequenceId, task.m_nIdentifier);
    if (stored.m_nSequenceId == -1) return false;
    void* event = TakeWorkerEvent(stored);
    const int eventError = event == nullptr ? errno : 0;
    stored.m_nErrorCode = errorCode;
    stored.m_hWorkerEvent = TaskHandle(event);
    m_pTaskManager->UpdateTask(stored);
    if (event == nullptr) return SendErrorBack(stored, eventError != 0 ? eventError : ENOMEM);
    if (!Send(stored, payload, stored.m_nPayloadLength)) return SendErrorBack(stored, m_nErrorCode);

    if (stored.m_nEvent == BROKER_EVENT_IMAGE && IsScanIdentifier(stored.m_nIdentifier)) {
        // Scan images are not acknowledged.
        SetEvent(event);
        m_pTaskManager->ResetTask(stored, TASK_STATUS_ACKNOWLEDGED, false);
    }
    bool acknowledged = WaitforCompleted(event, stored);
    stored = m_pTaskManager->GetTask(task.m_nSequenceId, task.m_nIdentifier);
    if (stored.m_nSequenceId == -1) return false;
    if (!acknowledged) return SendErrorBack(stored, 1);
    if (stored.m_nStatus != TASK_STATUS_ACKNOWLEDGED) return false;

    stored.m_nStatus = TASK_STATUS_REQUEST;
    if (IsScanIdentifier(stored.m_nIdentifier)) {
        if (IsFinalScanEvent(stored)) {
            RemoveTaskAndResources(stored);
        } else {
            ResetEvent(event);
            stored.m_nEvent = BROKER_EVENT_NONE;
            FreeStoredPayload(stored);
            stored.m_pPayload = 0;
            stored.m_nPayloadLength = 0;
            m_pTaskManager->UpdateTask(stored);
        }
    } else if (IsImageTask(stored.m_nIdentifier)) {
        // The operation goes on and reads the answer from its record.
        CloseEvent(event);
        stored.m_hWorkerEvent = 0;
        m_pTaskManager->UpdateTask(stored);
    } else {
        RemoveTaskAndResources(stored);
    }
    return true;
}

bool CTwainServer::WaitforCompleted(void* event, const STask& task)
{
    const unsigned limit = GetWorkerWaitLimit(kAckTimeoutKey, kDefaultAckTimeout);
    const uint64_t start = NowMilliseconds();
    // The acknowledgement sets the event only once this wait has handled its record, so the
    // wait is for filed records: one wakes it at once. The bound covers the event being set
    // some other way.
    uint64_t seen = FiledCount();
    STask last = MakeEmptyTask();
    for (;;) {
        STask stored = m_pTaskManager->GetTask(task.m_nSequenceId, task.m_nIdentifier);
        if (stored.m_nSequenceId == -1) return false;
        if (WaitForEvent(event, 0) == WAIT_SIGNALLED) return true;
        if (!m_bClientConnected || m_bExit) return false;
        if (NowMilliseconds() - start >= limit) {
            LogErr("CTwainServer: no acknowledgement of task=%s seq=%d event=%d within %u ms (%s)",
                   Name(task.m_nIdentifier), task.m_nSequenceId, task.m_nEvent, limit, kAckTimeoutKey);
            return false;
        }
        // Acknowledgements, exits and image operations are handled while this wait goes on. A
        // record that stays as it was (another waiter's acknowledgement) is handled again only
        // after the next filing, so that it is not handled in a spin.
        STask next = PickTask(true);
        if (next.m_nSequenceId != -1 && !SameRecord(next, last)) {
            ProcessTask(next);
            last = next;
            continue;
        }
        last = MakeEmptyTask();
        WaitForTaskFiledSince(&seen, kFiledPollMs);
    }
}

bool CTwainServer::SendErrorBack(const STask& task, int code)
{
    STask stored = m_pTaskManager->GetTask(task.m_nSequenceId, task.m_nIdentifier);
    if (stored.m_nSequenceId == -1) stored = task;
    RemoveTaskAndResources(stored);
    CancelAllPendingXfers();
    STask answer = stored;
    answer.m_nStatus = TASK_STATUS_ERROR;
    answer.m_nErrorCode = code;
    answer.m_nPayloadLength = 0;
    answer.m_pPayload = 0;
    answer.m_hWorkerEvent = 0;
    answer.m_nEvent = BROKER_EVENT_NONE;
    return Send(answer, nullptr, 0);
}

bool CTwainServer::Send(const STask& task, void* payload, unsigned length)
{
    STask out = task;
    out.m_nPayloadLength = payload != nullptr ? length : 0;
    bool sent = false;
    {
        WriteLock hold(m_pSendLock);
        if (g_enumLogLevel) {
            if (out.m_nPayloadLength != 0)
                Log(0, "CTwainServer::Send begin %d\r\n", static_cast<int>(out.m_nPayloadLength));
            else
                Log(0, "CTwainServer::Send begin task=%s seq=%d status=%d event=%d\r\n", Name(out.m_nIdentifier),
                    out.m_nSequenceId, out.m_nStatus, out.m_nEvent);
        }
        // A block may be a movable one: its bytes are reached through a lock.
        void* bytes = payload != nullptr ? GlobalLock(payload) : nullptr;
        if (payload == nullptr || bytes != nullptr) sent = SendTaskMessage(m_pPipe, out, bytes);
        if (payload != nullptr && bytes != nullptr) GlobalUnlock(payload);
        if (g_enumLogLevel) Log(0, "CTwainServer::Send end %d\r\n", m_pPipe->GetErrorCode());
    }
    if (!sent) {
        SetErrorCode(CUtil::TransferSystemErrorCodeToBrevantaErrorCode(static_cast<unsigned>(m_pPipe->GetErrorCode())));
        return false;
    }
    m_nLastReceivedTick = 0;
    return true;
}

// ---- the list ----

void CTwainServer::RemoveTaskAndResources(const STask& task)
{
    {
        WriteLock hold(m_pStateLock);
        STask stored = m_pTaskManager->GetTask(task.m_nSequenceId, task.m_nIdentifier);
        if (stored.m_nSequenceId == -1) return;
        FreePayloadOf(stored);
        if (stored.m_hWorkerEvent != 0) CloseEvent(TaskHandlePointer(stored.m_hWorkerEvent));
        m_pTaskManager->RemoveTask(stored);
    }
    // Records behind a finished one may be due now.
    NotifyTaskFiled();
}

void CTwainServer::FreeStoredPayload(const STask& task)
{
    WriteLock hold(m_pStateLock);
    STask stored = m_pTaskManager->GetTask(task.m_nSequenceId, task.m_nIdentifier);
    if (stored.m_nSequenceId == -1 || stored.m_pPayload == 0) return;
    FreePayloadOf(stored);
    m_pTaskManager->UpdateTask(stored);
}
