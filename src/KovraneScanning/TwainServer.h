// The worker's engine object: the full engine chain, run for one client over the accepted
// worker channel. A request-reader thread files the service side's records in the task list;
// the task loop (Run) and every acknowledgement wait pick them from there, run TWAIN
// operations on this engine and send answers and transfer events back, each of which the
// service side acknowledges.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "BrevantaService/TaskManager.h"
#include "BrevantaService/TaskRecord.h"
#include "ZWindow/Array.h"

#include "BrowserAddOn/BrowserAddOnBase.h"
#include "ImageOperator/OperationParam.h"

class CPipeCommunicationServer;
class CReaderWriterLock;

// What StartKovraneScanning hands to the server thread: the listener (the accepted channel
// once a connection came) and the two flag arguments of the command line.
struct SServerStartBlock {
    CPipeCommunicationServer* m_pPipe;
    char m_szArg3[1024];
    char m_szArg4[1024];
};

class CTwainServer : public CBrowserAddOnBase {
public:
    // With a channel the server serves it (and owns it); with a channel name instead it makes
    // a listener of its own on that name. startReader starts the request-reader thread.
    CTwainServer(void* window, void* instance, CPipeCommunicationServer* channel, const char* channelName,
                 bool startReader, const char* arg3, const char* arg4);
    ~CTwainServer() override;

    // The slots that the worker fills in.
    void OnTransferError() override;
    void OnTransferCancelled() override;
    void OnPostAllTransfers() override;
    void OnPreAllTransfers() override;
    void OnPostTransfer() override;
    void OnPreTransfer() override;
    void OnSourceUIClose() override;
    void OnSourceSelected() override;
    void OnDeviceNotify(int identifier, int code, const char* text) override;
    void OnDevicePlugInOut(const char* text) override;
    void OnBitmapChanged(void* image, signed char flag) override;
    void OnBeforeOperate(int identifier, const char* jobName) override;
    void OnOperateStatus(const char* text, int percent) override;
    void OnAfterOperate(int identifier, const char* jobName, signed char code, const char* errorText) override;
    void OnPostLoad(const char* folder, const char* fileName, int imageType) override;
    void OnGetFilePath(signed char save, int count, int index, const char* folder, const char* fileName) override;
    // A new zeroed memory block with a copy of the text, unconverted.
    void GenString(void** out, char* text, signed char clear) override;

    // The server thread's body: builds the engine on the accepted channel of the start block,
    // runs the task loop until the exit or the end of the connection, and lets running work end.
    static void Run(void* startBlock);
    static void* TwainClientRequestThread(void* server);

    bool ProcessTask(const STask& task);
    // ---- image and file operations (TwainServerNonScan*.cpp) ----
    // One forwarded operation, run on a fresh engine of its own and answered with its result
    // block (status 3).
    virtual bool ProcessNonScanTask(STask& task);
    // The body of the threads that run panels, file sizes and Base64 encodings.
    static void* ThreadProcessNonScanTask(void* block);
    // Handlers of an operation engine's three worker events; record is the event's
    // SOperationParam, task the operation engine's task record.
    void OnLoadImage(void* record, void* task);
    void OnGetInputDIB(void* record, void* task);
    void OnStatus(void* record, void* task);
    void FireOnPostLoad(void* record, STask& task);
    void FireOnGetFilePath(void* record, STask& task);
    // Runs the operation of the record on the engine and answers its result data (null when
    // it has none).
    void* RunNonScanOperation(CTwainServer& engine, const STask& task, SOperationParam& record, unsigned* length);
    // Starts the thread of an operation that runs on its own; false when it has none or no
    // thread can be made.
    bool StartNonScanThread(const STask& task);
    // ---- end of the image and file operations ----
    bool SendBack(const STask& task, void* payload);
    // As above with the error code the record carries: an image operation's events and image
    // requests carry 0, whatever another operation left in this engine.
    bool SendBack(const STask& task, void* payload, int errorCode);
    bool WaitforCompleted(void* event, const STask& task);
    void DealWithResult(signed char ok, STask& task, signed char fromNotify, signed char webcamTask);
    void ProcessEvent(EnumBrokerEvent event);
    void FireEvent(EnumBrokerEvent event, void* block, signed char freeBlock);
    bool SendErrorBack(const STask& task, int code);
    // Request 507: the permission window, shown on the main thread while this thread waits;
    // the answer goes back in the request's index-or-result field.
    void ShowSecurityDialog(const STask& request);
    static void SecurityAuth_Callback(void* context, int answer);
    bool Send(const STask& task, void* payload, unsigned length);
    void ChangeZOrder(signed char front, void* window, unsigned flags);
    void CloseSourceEx();
    void ClearResource();

    // The next record to handle, taken from the list so that no other picker handles it too:
    // a control record leaves the list, a request is marked in process. A waiter (forWait) also
    // gets the acknowledged records of operations under way; the task loop leaves those to them.
    STask PickTask(bool forWait);

    bool IsExiting() const { return m_bExit.load(); }
    bool IsClientConnected() const { return m_bClientConnected.load(); }

    // The time without a record received or sent after which the worker ends: 120 s.
    static constexpr unsigned kSilenceLimit = 120000;
    static void SetSilenceLimitForTests(unsigned milliseconds);
    // Scanned pages are converted for the buffer on the scanner's thread, ahead of the main
    // thread; tests switch that off to compare with the conversion on the main thread.
    static void SetPagesConvertedAheadForTests(bool ahead);

    CArray<STask, STask> m_aryTask;
    CTaskManager* m_pTaskManager;
    CReaderWriterLock* m_pStateLock;
    CReaderWriterLock* m_pSendLock;
    CPipeCommunicationServer* m_pPipe;
    // A listener made from a channel name, owned.
    CPipeCommunicationServer* m_pListener;
    void* m_hRequestThread;
    std::atomic<bool> m_bExit;
    std::atomic<bool> m_bClientConnected;
    std::atomic<bool> m_bRunning;
    std::atomic<int> m_iImageOperating;
    // Milliseconds of the steady clock, plus one, when the silence began; 0 while not timed.
    std::atomic<uint64_t> m_nLastReceivedTick;
    void* m_hCloseEvent;
    void* m_hFrontApplication;
    int m_nFrontRequests;
    char m_szArg3[1024];
    char m_szArg4[1024];

private:
    // The reader files, the task loop waits: a filed record wakes the loop at once.
    void NotifyTaskFiled();
    bool WaitForTaskFiled(unsigned milliseconds);
    // The same for a waiter with its own count, so that waiters on several threads each hear
    // every filing.
    bool WaitForTaskFiledSince(uint64_t* seen, unsigned milliseconds);
    uint64_t FiledCount();
    // Files one record that the service side sent, or drops it; false when the reader must end.
    bool FileReceivedTask(STask& received);
    void ForcedExit();
    // Removes the stored record of the key with its payload and its worker event.
    void RemoveTaskAndResources(const STask& task);
    void FreeStoredPayload(const STask& task);
    void* TakeWorkerEvent(const STask& stored);
    bool IsScanIdentifier(int identifier) const { return identifier == 265 || identifier == 268; }
    bool IsFinalScanEvent(const STask& task);
    void GiveFrontBackAfterEvent(EnumBrokerEvent event);

    std::mutex m_FiledMutex;
    std::condition_variable m_FiledSignal;
    uint64_t m_nFiledCount = 0;
    // What the task loop has seen of the count.
    uint64_t m_nFiledSeen = 0;
};

// The worker's start on the host's calling thread: the listener on argument 2, the scanner
// browser, and the server thread. 0 once the server thread runs; non-zero when the worker
// cannot serve (too few arguments, no listener, no thread), so that the host ends at once.
int StartKovraneScanning(int argc, const char** argv);

// True when the service that named the worker's channel (argument 2) is no longer the worker's
// parent: it went before the worker got this far, and the worker must not start.
bool WorkerServiceIsGone(int argc, const char** argv);

// Removes the worker's socket file: a worker leaves none behind, also when it is killed by a
// forced exit.
void RemoveWorkerSocketFile();
