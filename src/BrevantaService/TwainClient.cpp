// The client object's life cycle and the bookkeeping of its worker: the socket name and
// channel, the locks and the task manager, the socket id that starts the first worker, and the
// flags shared with the reader thread.
#include "BrevantaService/TwainClient.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "BrevantaService/KSLog.h"
#include "ProcessCommunication/PipeCommunication.h"
#include "ProcessCommunication/PipeFolder.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/PlatformLayer.h"

namespace {

using ReadGuard = CAutoReadLockT<CReaderWriterLock>;
using WriteGuard = CAutoWriteLockT<CReaderWriterLock>;

// How long a client that goes waits for the end of a worker it ended.
constexpr int kWorkerEndWaitMs = 10000;

// Kills the process of the descriptor and waits, bounded, until it has ended (the descriptor
// then reads as ready); nothing when it has ended already.
void EndProcess(int process) {
    if (syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0) != 0) return;
    if (g_enumLogLevel) Log(0, "CTwainClient: the worker that never connected is ended");
    pollfd ended{process, POLLIN, 0};
    while (poll(&ended, 1, kWorkerEndWaitMs) < 0 && errno == EINTR) {
    }
}

}  // namespace

CTwainClient::CTwainClient()
    : CBrowserAddOnBase(nullptr, BrowserAddOnService),
      m_pFlagLock(nullptr),
      m_pSendLock(nullptr),
      m_pStartLock(nullptr),
      m_pTaskManager(nullptr),
      m_hReplyThread(nullptr),
      m_nReplyThreadId(0),
      m_bThreadExit(false),
      m_bServerConnected(false),
      m_pPipe(nullptr),
      m_szSocketName{},
      m_bClearingSourceStatus(false),
      m_nClientSock(0) {
    CreatePipe();
    m_pFlagLock = new CReaderWriterLock();
    m_pSendLock = new CReaderWriterLock();
    m_pStartLock = new CReaderWriterLock();
    m_pTaskManager = new CTaskManager{&m_aryTask, m_pFlagLock};
    // The service side shows no windows of its own: panels and progress belong to the worker.
    m_bShowFileDialog = 1;
    m_bShowProgressBar = 0;
    m_bShowCancelDialog = 0;
    m_bIfUseTwainDSM = 0;
}

CTwainClient::~CTwainClient() {
    NotifyServerExist(false);
    SetIfThreadExit(true);
    // Closing wakes a reader that waits for the next record.
    if (m_pPipe) m_pPipe->Close();
    if (m_hReplyThread) {
        WaitForThread(m_hReplyThread, INFINITE_WAIT);
        CloseThread(m_hReplyThread);
        m_hReplyThread = nullptr;
    }
    // Nobody connects to the worker any more: one still starting is ended before its socket
    // file goes.
    if (m_nWorkerProcess >= 0) {
        if (!m_bWorkerEverConnected) EndProcess(m_nWorkerProcess);
        close(m_nWorkerProcess);
        m_nWorkerProcess = -1;
    }
    // Records left by requests that never finished still own their payloads and events.
    for (int i = 0; i < m_aryTask.GetSize(); ++i) {
        STask& task = m_aryTask[i];
        if (task.m_pPayload) GlobalFree(TaskHandlePointer(task.m_pPayload));
        if (task.m_hClientEvent) CloseEvent(TaskHandlePointer(task.m_hClientEvent));
    }
    m_aryTask.SetSize(0);
    delete m_pTaskManager;
    m_pTaskManager = nullptr;
    // A worker killed from outside leaves its socket file behind; the name is this client's
    // alone, so nobody else can be listening on it.
    std::string path = GetSocketPath();
    struct stat info {};
    if (!path.empty() && lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) unlink(path.c_str());
    delete m_pPipe;
    m_pPipe = nullptr;
    // Scan-completed threads raise an event on this object: they end before it goes.
    FreeScanCompletedThread(true);
    delete m_pFlagLock;
    delete m_pSendLock;
    delete m_pStartLock;
    m_pFlagLock = m_pSendLock = m_pStartLock = nullptr;
}

void CTwainClient::CreatePipe() {
    delete m_pPipe;
    m_pPipe = nullptr;
    std::string name = GenerateChannelName();
    std::memset(m_szSocketName, 0, sizeof m_szSocketName);
    std::strncpy(m_szSocketName, name.c_str(), sizeof m_szSocketName - 1);
    m_pPipe = new CPipeCommunicationClient(m_szSocketName);
}

std::string CTwainClient::GetSocketPath() const { return m_pPipe ? std::string(m_pPipe->GetPath()) : std::string(); }

void CTwainClient::SetClientSock(int sock) {
    // Two requests may hand over their ids at once: only the first one starts a worker.
    int none = 0;
    if (sock == 0 || !m_nClientSock.compare_exchange_strong(none, sock)) return;
    CreateTwainServerIfNotExist(false);
}

int CTwainClient::GetClientSock() { return m_nClientSock.load(); }

void CTwainClient::SetIfThreadExit(bool exit) {
    WriteGuard guard(m_pFlagLock);
    m_bThreadExit = exit;
}

void CTwainClient::SetServerConnected(bool connected) {
    WriteGuard guard(m_pFlagLock);
    m_bServerConnected = connected;
    if (connected) m_bWorkerEverConnected = true;
}

bool CTwainClient::GetIfThreadExit() {
    ReadGuard guard(m_pFlagLock);
    return m_bThreadExit;
}

bool CTwainClient::GetIfServerConnected() {
    ReadGuard guard(m_pFlagLock);
    return m_bServerConnected;
}
