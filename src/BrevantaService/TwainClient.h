// The engine object of one browser client in the service process. It is the whole engine
// chain and, on top of it, the bridge to the client's worker process: it names the worker's
// socket, starts the worker, reads its records on a thread of its own, and answers the engine's
// two routes into the worker (TWAIN operations, and file and encoding operations) by sending
// the operation with its state or parameters and waiting for the answer.
//
// Handles and pointers never leave this process: a record that comes back names its task by
// identifier and sequence id, and this side finds its own completion event for it in its own
// task list. A record of a task that the list does not hold is logged and dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "BrevantaService/TaskManager.h"
#include "BrevantaService/TaskRecord.h"
#include "Pub/ReaderWriterLock.h"
#include "BrowserAddOn/BrowserAddOnBase.h"
#include "KovraneScanning/LocalSecurityAuth.h"
#include "KovraneScanning/SecurityLanguage.h"
#include "ZWindow/Array.h"

class CPipeCommunication;
class CPipeCommunicationClient;

class CTwainClient : public CBrowserAddOnBase {
public:
    CTwainClient();
    ~CTwainClient() override;
    CTwainClient(const CTwainClient&) = delete;
    CTwainClient& operator=(const CTwainClient&) = delete;

    // Slot 11: TWAIN operations go to the worker with a copy of the engine's TWAIN state.
    int DoOperationInNewProcess(int identifier, signed char flag) override;
    // Slot 26: file and encoding operations go to the worker with their parameter block, which
    // this call takes.
    unsigned char DoNonScanOperationInNewProcess(int identifier, signed char flag, void* parameters) override;

    // The worker bookkeeping.
    void CreatePipe();
    // The first id starts the worker without waiting for it; later ids are ignored.
    void SetClientSock(int sock);
    int GetClientSock();
    void SetIfThreadExit(bool exit);
    void SetServerConnected(bool connected);
    bool GetIfThreadExit();
    bool GetIfServerConnected();

    // 0 when a worker is connected (or, without wait, being started); else a system error.
    int CreateTwainServerIfNotExist(bool wait);
    int InitClient();
    int CreateTwainServer();
    bool GetIfServerReady(int milliseconds);
    static void* TwainServerResponseThread(void* client);

    // One record with its payload (length bytes of payload; task's own length is ignored).
    bool Send(const STask& task, const void* payload, unsigned length);
    bool SendData(const STask& task, const void* payload);
    bool SendHeartBeat();
    bool ActiveUI();
    bool NotifyBrokerServerforActive();

    // Sends one request (taking the payload block) and waits for its completion; result
    // receives the permission answer of a prompt request.
    int DoOperationInNewProcessInner(int identifier, signed char flag, void* payload, int* result);
    bool ProcessTask(STask& task);
    bool ProcessNonScanTask(STask& task);
    void RaiseOnPostAllTransferEvent(EnumBrokerEvent event, void* record);
    static void* ScanCompletedEventThread(void* record);
    void FreeScanCompletedThread(signed char force);
    void CancelAllPendingOperationAndExit();
    void NotifyServerExist(bool force);
    // The permission store's callback: asks the worker to show the prompt and answers the
    // user's choice, 0 when no answer came. client is the CTwainClient.
    static int AuthenticateRequest_Callback(void* client, const char* site, EnumSecurityAuthType type,
                                            EnumSecurityLang language);

    const char* GetSocketName() const { return m_szSocketName; }
    // The socket file's full path; empty when the name cannot make one.
    std::string GetSocketPath() const;

    // The idle time after which the reader sends a heartbeat (30 s); tests shorten it.
    // Process-wide; 0 restores the default.
    static void SetHeartbeatIntervalForTests(unsigned milliseconds);

    // Members of the worker protocol, in the order the engine declares them.
    CReaderWriterLock* m_pFlagLock;
    CReaderWriterLock* m_pSendLock;
    CReaderWriterLock* m_pStartLock;
    CArray<STask, STask> m_aryTask;
    CTaskManager* m_pTaskManager;
    void* m_hReplyThread;
    unsigned m_nReplyThreadId;
    bool m_bThreadExit;
    bool m_bServerConnected;
    CPipeCommunicationClient* m_pPipe;
    char m_szSocketName[1024];
    CArray<void*, void*> m_aryScanCompletedThread;
    bool m_bClearingSourceStatus;
    int m_nClientSock;
    std::string m_strUserName;

private:
    using Key = std::pair<int, int>;  // identifier, sequence id
    struct STaskSide {
        std::chrono::steady_clock::time_point m_LastRecord;
        bool m_bCloseRequested = false;
    };

    static Key KeyOf(const STask& task) { return {task.m_nIdentifier, task.m_nSequenceId}; }
    static bool IsScan(int identifier);
    bool IsFinalEvent(int event, const STask& task);
    // The stored record of the key, with its payload handed to the caller (the stored copy no
    // longer holds it); the empty record when there is none.
    STask TakeStoredTask(const STask& key);
    // Files a received record over the stored one of its key, freeing a payload that nobody
    // took; false (nothing stored) when the list does not hold the key.
    bool FileReceivedTask(const STask& task);
    // Removes the record, frees a payload still stored with it and closes its event.
    void DropTask(const STask& task);
    void TouchTask(const STask& task);
    std::chrono::steady_clock::time_point LastRecordOf(const STask& task);
    bool CloseRequested(const STask& task);
    void ReaderLoop();
    // Refuses a block that is not a DIB this engine can take: ends the worker, -1090.
    bool CheckWorkerDIB(void* block, unsigned length);
    // What a request that lost its worker answers when no more precise code was recorded.
    int LostWorkerCode();
    // A scan request of this client in the list, or the empty record.
    STask FindScanTask();
    bool Acknowledge(STask& task);
    void RaiseTransferEvent(int event);

    // Waits up to the time for the request's event, woken at once by the reader (the event
    // alone is polled in millisecond steps).
    bool WaitForReply(void* event, int milliseconds);
    void WakeWaitingRequests();

    std::mutex m_ReplyMutex;
    std::condition_variable m_ReplyCv;
    std::mutex m_ScanThreadLock;
    std::mutex m_SideLock;
    std::map<Key, STaskSide> m_arySide;
    // The code of the last refusal of the reader (a lying record, a payload over the bound).
    std::atomic<int> m_nReaderRefusal{0};
};
