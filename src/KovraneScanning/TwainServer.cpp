// The worker's engine object: construction and release, the slots it fills in, and the
// front-window bookkeeping. The task traffic is in TwainServerTasks.cpp.
#include "KovraneScanning/TwainServer.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "Broker/Broker.h"
#include "BrevantaService/KSLog.h"
#include "KovraneScanning/WorkerSettings.h"
#include "ProcessCommunication/PipeCommunication.h"
#include "Pub/CocoaCalls.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/PlatformLayer.h"
#include "Pub/ReaderWriterLock.h"
#include "TWAINBase/NSMacScannerEngine.h"

namespace {

constexpr const char* kProductText = "Arvo Brevanta 13.2";
constexpr const char* kVersionText = "13, 2, 0, 1023";

bool g_bAnnounced = false;
std::atomic<bool> g_bPagesConvertedAhead{true};

unsigned Low32(const void* pointer)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(pointer));
}

// A scanned page in the form the engine's buffer takes it, its DIB, made on the scanner's
// thread while the page waits for the main thread; that thread then only stores it.
class CPreparedScanDIB final : public kv::scanner::PreparedPage {
public:
    explicit CPreparedScanDIB(void* block) : m_pBlock(block), m_nBytes(GlobalSize(block)) {}
    ~CPreparedScanDIB() override
    {
        if (m_pBlock != nullptr) GlobalFree(m_pBlock);
    }
    CPreparedScanDIB(const CPreparedScanDIB&) = delete;
    CPreparedScanDIB& operator=(const CPreparedScanDIB&) = delete;

    std::uint64_t Bytes() const override { return m_nBytes; }
    void* TakeImage() override { return std::exchange(m_pBlock, nullptr); }

private:
    void* m_pBlock;
    std::uint64_t m_nBytes;
};

std::shared_ptr<kv::scanner::PreparedPage> PrepareScanDIB(const kv::image::BitmapRepresentation& page)
{
    long error = 0;
    // A page that cannot be converted here goes on as it is: the main thread's conversion
    // then fails, or succeeds, as it always did.
    void* dib = CImageOperator::ConvertBitmapToDIB(page, 0, nullptr, &error);
    if (dib == nullptr) return nullptr;
    try {
        return std::make_shared<CPreparedScanDIB>(dib);
    } catch (const std::bad_alloc&) {
        GlobalFree(dib);
        return nullptr;
    }
}

void CopyArgument(char* field, const char* text)
{
    // The flag arguments are kept to 1,023 bytes, whatever the command line held.
    std::memset(field, 0, 1024);
    if (text != nullptr) std::strncpy(field, text, 1023);
}

} // namespace

CTwainServer::CTwainServer(void* window, void* instance, CPipeCommunicationServer* channel, const char* channelName,
                           bool startReader, const char* arg3, const char* arg4)
    : CBrowserAddOnBase(instance, BrowserAddOnWorker),
      m_pTaskManager(nullptr),
      m_pStateLock(nullptr),
      m_pSendLock(nullptr),
      m_pPipe(nullptr),
      m_pListener(nullptr),
      m_hRequestThread(nullptr),
      m_bExit(false),
      m_bClientConnected(true),
      m_bRunning(false),
      m_iImageOperating(0),
      m_nLastReceivedTick(0),
      m_hCloseEvent(nullptr),
      m_hFrontApplication(nullptr),
      m_nFrontRequests(0)
{
    CopyArgument(m_szArg3, arg3);
    CopyArgument(m_szArg4, arg4);
    SetMacScannerPagePreparer(g_bPagesConvertedAhead ? &PrepareScanDIB : nullptr);
    SetMaxImages(1);
    m_pBroker->SetBrokerProcessType(BrokerProcessDefault);
    SetTWAINWindowHandle(static_cast<HWND__*>(window), instance);
    SetCachedImageFormat(CachedImageFormatFullMem);
    SetImageCachingSizeLimit(static_cast<unsigned>(-1));
    m_nAutoCropMethod = 0;

    if (channel != nullptr) {
        m_pPipe = channel;
    } else if (channelName != nullptr) {
        m_pListener = new (std::nothrow) CPipeCommunicationServer(channelName);
    }
    m_pStateLock = new CReaderWriterLock();
    m_pSendLock = new CReaderWriterLock();
    m_pTaskManager = new CTaskManager{&m_aryTask, m_pStateLock};

    if (!g_bAnnounced) {
        g_bAnnounced = true;
        int saved = g_enumLogLevel;
        g_enumLogLevel = 1;
        Log(0, "CTwainServer, %x, %x, %x, %s %s\r\n", Low32(this), Low32(instance), Low32(window), kProductText,
            kVersionText);
        g_enumLogLevel = saved;
    }
    if (startReader && m_pPipe != nullptr) {
        m_hRequestThread = CreateThread(nullptr, 0, &CTwainServer::TwainClientRequestThread, this, 0, nullptr, nullptr);
        if (m_hRequestThread == nullptr) {
            // Without a reader nothing would ever arrive: the loop must not start.
            LogErr("CTwainServer: the request reader could not be started (%d)", GetLastError());
            m_bClientConnected = false;
        }
    }
}

void CTwainServer::SetPagesConvertedAheadForTests(bool ahead)
{
    g_bPagesConvertedAhead = ahead;
}

CTwainServer::~CTwainServer()
{
    ClearResource();
}

void CTwainServer::ClearResource()
{
    m_bExit = true;
    // Closing first wakes a reader that waits for the next record.
    if (m_pPipe != nullptr) m_pPipe->Close();
    if (m_hRequestThread != nullptr) {
        WaitForThread(m_hRequestThread, INFINITE_WAIT);
        CloseThread(m_hRequestThread);
        m_hRequestThread = nullptr;
    }
    if (m_pTaskManager != nullptr) {
        // What is still filed owns payloads and events of this side.
        CAutoWriteLockT<CReaderWriterLock> hold(m_pStateLock);
        for (int i = 0; i < m_aryTask.GetSize(); ++i) {
            STask& task = m_aryTask[i];
            if (task.m_pPayload != 0) GlobalFree(TaskHandlePointer(task.m_pPayload));
            if (task.m_hWorkerEvent != 0) CloseEvent(TaskHandlePointer(task.m_hWorkerEvent));
        }
        m_aryTask.SetSize(0);
    }
    delete m_pTaskManager;
    m_pTaskManager = nullptr;
    delete m_pPipe;
    m_pPipe = nullptr;
    delete m_pListener;
    m_pListener = nullptr;
    delete m_pSendLock;
    m_pSendLock = nullptr;
    delete m_pStateLock;
    m_pStateLock = nullptr;
    if (m_hCloseEvent != nullptr) {
        CloseEvent(m_hCloseEvent);
        m_hCloseEvent = nullptr;
    }
}

// ---- the slots ----

void CTwainServer::OnTransferError()
{
    m_bRunning = false;
    ProcessEvent(BROKER_EVENT_TRANSFER_ERROR);
}

void CTwainServer::OnTransferCancelled()
{
    m_bRunning = false;
    ProcessEvent(BROKER_EVENT_TRANSFER_CANCELLED);
}

void CTwainServer::OnPostAllTransfers()
{
    m_bRunning = false;
    ProcessEvent(BROKER_EVENT_POST_ALL_TRANSFERS);
    // The images have gone to the service side; the worker keeps none.
    RemoveAllImages();
}

void CTwainServer::OnPreAllTransfers()
{
    RemoveAllImages();
    ProcessEvent(BROKER_EVENT_PRE_ALL_TRANSFERS);
}

void CTwainServer::OnPostTransfer()
{
    ProcessEvent(BROKER_EVENT_POST_TRANSFER);
}

void CTwainServer::OnPreTransfer()
{
    ProcessEvent(BROKER_EVENT_PRE_TRANSFER);
}

void CTwainServer::OnSourceUIClose()
{
    m_bRunning = false;
    ProcessEvent(BROKER_EVENT_SOURCE_UI_CLOSE);
}

void CTwainServer::OnSourceSelected() {}

void CTwainServer::OnDeviceNotify(int identifier, int code, const char* text)
{
    (void)text;
    STask task = m_pTaskManager->FindFirstInProcessTask(identifier);
    if (task.m_nSequenceId != -1) {
        SetErrorCode(code);
        DealWithResult(code == 0, task, true, false);
        return;
    }
    if (identifier == 275 && m_hCloseEvent != nullptr) SetEvent(m_hCloseEvent);
}

void CTwainServer::OnDevicePlugInOut(const char* text)
{
    (void)text;
}

void CTwainServer::OnBitmapChanged(void* image, signed char flag)
{
    (void)flag;
    // The buffer's block: sent as it is and left to the buffer.
    if (image != nullptr) FireEvent(BROKER_EVENT_IMAGE, image, 0);
}

void CTwainServer::OnBeforeOperate(int, const char*) {}

void CTwainServer::OnOperateStatus(const char*, int) {}

void CTwainServer::OnAfterOperate(int, const char*, signed char, const char*) {}

void CTwainServer::OnPostLoad(const char*, const char*, int) {}

void CTwainServer::OnGetFilePath(signed char, int, int, const char*, const char*) {}

void CTwainServer::GenString(void** out, char* text, signed char clear)
{
    // The worker's texts go to the service side as they are; it converts them.
    if (out == nullptr || text == nullptr) return;
    void* block = NewStringBlock(text, clear);
    if (block != nullptr) *out = block;
}

// ---- the front window ----

void CTwainServer::ChangeZOrder(signed char front, void* window, unsigned flags)
{
    (void)flags;
    // The count is the state lock's: the task loop and the transfer thread both come here.
    CAutoWriteLockT<CReaderWriterLock> hold(m_pStateLock);
    if (front) {
        m_hFrontApplication = GetCurentActivateApp();
        if (g_enumLogLevel) Log(0, "CTwainServer::SetTopMost %d, %x\r\n", m_nFrontRequests, Low32(window));
        ++m_nFrontRequests;
        return;
    }
    if (g_enumLogLevel) Log(0, "CTwainServer::SetNonTopMost %d, %x\r\n", m_nFrontRequests, Low32(window));
    --m_nFrontRequests;
    if (m_nFrontRequests <= 0) {
        m_nFrontRequests = 0;
        // No other application is ever reported in front here, so there is nothing to give it back.
        m_hFrontApplication = nullptr;
    }
}

void CTwainServer::CloseSourceEx()
{
    if (!m_bSourceOpen) return;
    bool otherBackEnd = m_nImageCaptureDriverType != ICDT_TWAIN;
    if (otherBackEnd) {
        m_hCloseEvent = CreateEvent(nullptr, 1, 0, nullptr);
        if (m_hCloseEvent == nullptr) {
            if (g_enumLogLevel) Log(0, "CTwainServer::CloseSourceEx create event failed %d\r\n", GetLastError());
            return;
        }
    }
    CloseSource();
    if (m_hCloseEvent != nullptr) {
        unsigned limit = GetWorkerWaitLimit(kCloseSourceTimeoutKey, kDefaultCloseSourceTimeout);
        if (WaitForEvent(m_hCloseEvent, limit) != WAIT_SIGNALLED)
            LogErr("CTwainServer::CloseSourceEx: the source did not report closed within %u ms (%s)", limit,
                   kCloseSourceTimeoutKey);
        CloseEvent(m_hCloseEvent);
        m_hCloseEvent = nullptr;
    }
}
