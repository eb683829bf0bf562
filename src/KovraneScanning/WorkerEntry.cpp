// The worker's start: the host, started with "scan", hands its command line to the module,
// which listens on the channel named there, accepts its one client on a thread of its own and
// serves it until the client ends it, the connection breaks or the client falls silent.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <new>
#include <thread>

#include <unistd.h>

#include "BrevantaService/KSLog.h"
#include "KovraneScanning/TwainServer.h"
#include "KovraneScanning/WorkerSettings.h"
#include "ProcessCommunication/PipeCommunication.h"
#include "ProcessCommunication/PipeFolder.h"
#include "Pub/PlatformLayer.h"
#include "TWAINBase/NSMacScannerBrowser.h"
#include "platform/runloop/RunLoop.h"

namespace {

// Written once before the server thread starts.
char g_szSocketPath[1024];

unsigned ElapsedSince(unsigned start)
{
    return GetTickCount() - start;
}

// Tests shorten the silence limit and the channel's waits of a worker they start.
void ReadTestHooks()
{
    if (const char* value = std::getenv("KV_TEST_WORKER_SILENCE_MS"); value != nullptr && *value != '\0')
        CTwainServer::SetSilenceLimitForTests(static_cast<unsigned>(std::atoi(value)));
    if (const char* value = std::getenv("KV_TEST_CHANNEL_WAIT_MS"); value != nullptr && *value != '\0')
        CPipeCommunication::SetWaitLimitForTests(static_cast<unsigned>(std::atoi(value)));
    if (const char* value = std::getenv("KV_TEST_WORKER_PAGES_ON_MAIN_THREAD"); value != nullptr && *value == '1')
        CTwainServer::SetPagesConvertedAheadForTests(false);
}

void WaitForScannerBrowser()
{
    if (g_enumLogLevel) Log(0, "ServerThread wait scanner ready");
    if (gScannerBrowser != nullptr) {
        const unsigned limit = GetWorkerWaitLimit(kScannerReadyTimeoutKey, kDefaultScannerReadyTimeout);
        const unsigned start = GetTickCount();
        while (!gScannerBrowser->getIfReady()) {
            if (ElapsedSince(start) >= limit) {
                // The client is served anyway; the scanner list fills in later.
                LogErr("ServerThread: the scanner browser was not ready within %u ms (%s)", limit,
                       kScannerReadyTimeoutKey);
                break;
            }
            Sleep(5);
        }
    }
    if (g_enumLogLevel) Log(0, "ServerThread ready to accept client request");
}

void* ServerThread(void* argument)
{
    auto* block = static_cast<SServerStartBlock*>(argument);
    CPipeCommunicationServer* listener = block->m_pPipe;
    WaitForScannerBrowser();
    CPipeCommunicationServer* channel = listener->Accept();
    if (channel != nullptr) {
        // The one client is in: nobody else is to find the socket file.
        RemoveWorkerSocketFile();
        block->m_pPipe = channel;
        CTwainServer::Run(block);
    }
    if (g_enumLogLevel) Log(0, "ServerThread clear resource: stop socket");
    delete block->m_pPipe;
    delete block;
    RemoveWorkerSocketFile();
    delete listener;
    if (gScannerBrowser != nullptr) {
        if (g_enumLogLevel) Log(0, "ServerThread clear resource: release scanner");
        gScannerBrowser->stop();
        NSMacScannerBrowser* browser = gScannerBrowser;
        gScannerBrowser = nullptr;
        browser->Release();
    }
    if (g_enumLogLevel) {
        Log(0, "ServerThread clear resource: terminate");
        Log(0, "ServerThread exit1");
    }
    // Once the application loop stops, the main thread returns and the process's globals go:
    // nothing but the kill may follow.
    kv::runloop::AppStop();
    TerminateProcess(GetCurrentProcess(), 0);
    return nullptr;
}

// A worker whose service is gone ends at once, also while it still waits for its client or
// for the scanner browser: once the parent has gone the worker is handed to another process,
// which is what the parent id shows.
void WatchTheService(pid_t service)
{
    try {
        std::thread([service] {
            while (getppid() == service) std::this_thread::sleep_for(std::chrono::milliseconds(200));
            LogErr("The service (process %d) is gone: the worker ends", static_cast<int>(service));
            RemoveWorkerSocketFile();
            _exit(0);
        }).detach();
    } catch (...) {
        // Without the watch the worker still ends when its wait for the client runs out.
    }
}

// The service the worker serves: the one its channel name carries, else its parent. A parent id
// alone cannot tell a service that went before the worker looked.
pid_t ServiceOfWorker(int argc, const char** argv)
{
    const int named = argc > 2 && argv != nullptr ? ServiceIdInChannelName(argv[2]) : 0;
    return named > 0 ? static_cast<pid_t>(named) : getppid();
}

void CopyArgument(char* field, const char* text)
{
    if (text != nullptr) std::strncpy(field, text, 1023);
}

} // namespace

bool WorkerServiceIsGone(int argc, const char** argv)
{
    return ServiceOfWorker(argc, argv) != getppid();
}

void RemoveWorkerSocketFile()
{
    if (g_szSocketPath[0] != '\0') unlink(g_szSocketPath);
}

int StartKovraneScanning(int argc, const char** argv)
{
    if (argc < 6 || argv == nullptr || argv[2] == nullptr || argv[5] == nullptr) {
        std::fprintf(stderr, "kovrane worker: the command line lacks the channel or the log switch\n");
        return 1;
    }
    // Taken first: a service that goes while the worker starts is still noticed.
    const pid_t service = ServiceOfWorker(argc, argv);
    g_enumLogLevel = std::atoi(argv[5]);
    if (service != getppid()) {
        LogErr("The service (process %d) is gone: the worker ends", static_cast<int>(service));
        return 1;
    }
    ReadTestHooks();
    if (g_enumLogLevel) Log(0, "Start a new server thread");
    auto* listener = new (std::nothrow) CPipeCommunicationServer(argv[2]);
    if (listener == nullptr || !listener->HasDescriptor()) {
        // Without a listener nobody can reach this worker: it must end, not wait for ever.
        LogErr("Failed create pipe server");
        std::fprintf(stderr, "kovrane worker: cannot listen on channel %s (%d)\n", argv[2],
                     listener != nullptr ? listener->GetErrorCode() : 0);
        delete listener;
        return 1;
    }
    std::snprintf(g_szSocketPath, sizeof g_szSocketPath, "%s", listener->GetPath());
    WatchTheService(service);
    auto* block = new (std::nothrow) SServerStartBlock{};
    if (block == nullptr) {
        RemoveWorkerSocketFile();
        delete listener;
        return 1;
    }
    block->m_pPipe = listener;
    CopyArgument(block->m_szArg3, argc > 3 ? argv[3] : nullptr);
    CopyArgument(block->m_szArg4, argc > 4 ? argv[4] : nullptr);
    gScannerBrowser = NSMacScannerBrowser::getInstance();
    void* thread = CreateThread(nullptr, 0, &ServerThread, block, 0, nullptr, nullptr);
    if (thread == nullptr) {
        LogErr("StartKovraneScanning: the server thread could not be started (%d)", GetLastError());
        RemoveWorkerSocketFile();
        delete listener;
        delete block;
        return 1;
    }
    CloseThread(thread);
    return 0;
}
