// The command dispatcher of one browser client. It owns the client's engine object, checks each
// request that the registry hands over (origin, page-script version), runs it at once or queues
// it on one of four queues with a thread each, looks its name up in the command table, and
// sends the handler's reply. It also turns the engine's events into event messages, some of
// which wait for the page's acknowledgement.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BrevantaService/ProtocolParam.h"
#include "BrevantaService/TwainClient.h"
#include "BrevantaService/TwainTaskMessages.h"
struct SOriginEvent;

// The service's identity for pages, made once per process (upper-case hexadecimal UUID).
extern char gszServiceUUID[1024];
// Fills gszServiceUUID on the first call; later calls leave it as it is.
void MakeServiceUUID();

class TwainTask {
public:
    // Whether the client's site check would let a request of this origin in (nothing changes).
    bool AcceptsOrigin(const std::string& origin);
    // The queue numbers.
    enum EnumCmdType {
        CMD_ASYNCHRONOUS = 0,    // asynchronous requests no other rule takes
        CMD_SYNCHRONOUS = 1,     // HTTP requests no earlier rule takes
        CMD_LONG_NON_SCAN = 2,   // barcode, file dialog, Base64, file size, recognition
        CMD_ACQUIRE_AND_FILE = 3 // acquisition, loads, saves, FTP downloads, deletes, captures
    };
    static constexpr int kQueueCount = 4;

    // A handler of the command table: takes the parsed command, gives a new reply or null.
    using CommandHandler = std::function<CommandStruct*(TwainTask&, CommandStruct*)>;

    // One event held back while a queue-3 command that came by HTTP runs.
    struct SEventFuncInfo {
        void (TwainTask::*m_pRaiser)(std::string text);
        std::string m_strText;
    };

    explicit TwainTask(const std::string& clientId);
    ~TwainTask();
    TwainTask(const TwainTask&) = delete;
    TwainTask& operator=(const TwainTask&) = delete;

    // Takes the request: checks it, then queues it or runs it at once. The answer of the send
    // for a request run or refused here, true for a queued one.
    bool AddCommandQueue(ProtocolParam* request, bool asynchronous);
    // Runs one request and sends its reply; the send's answer, false when there was no reply.
    bool Function(ProtocolParam* request);
    // The same with the debug lines' level asked by the caller; on return, debug holds the
    // answer asked again once the command has run.
    bool Function(ProtocolParam* request, bool& debug);
    // Looks the name up (exactly) and calls its handler; the reply, or null.
    CommandStruct* Function(CommandStruct* command);
    CommandStruct* Function(CommandStruct* command, bool debug);

    void PushTaskWithThreadSafety(EnumCmdType queue, ProtocolParam* request);
    void PushTaskWithThreadSafety(EnumCmdType queue, ProtocolParam* request, bool debug);
    // debug: on entry whether the line before the wait is due, on return asked after the wait.
    ProtocolParam* PopTaskWithThreadSafety(EnumCmdType queue, bool wait, bool& debug);
    void ProcessOneCommand(EnumCmdType queue, bool wait);
    // debug as for PopTaskWithThreadSafety; on return, the answer asked after the command ran.
    void ProcessOneCommand(EnumCmdType queue, bool wait, bool& debug);
    // The queue thread's body.
    void ProcessCommand(EnumCmdType queue);

    // The event channel follows the WebSocket request that most recently started to run.
    void SetParam(ProtocolParam* request);
    // True for the names of the engine's events, compared without regard to case.
    static bool IsEvent(const std::string& name);
    // Fills the command table from every command group and subscribes the engine's events.
    void AddAllFunctionMap();
    // Adds one command; false (and nothing changed) when the name is already there.
    bool AddCommand(const std::string& name, CommandHandler handler);
    // Replaces or adds one command; for tests that hold a queue with a handler of their own.
    void SetCommandForTests(const std::string& name, CommandHandler handler);
    bool HasCommand(const std::string& name) const;
    std::vector<std::string> GetCommandNames() const;

    // Stops the dispatcher: drops the event subscriptions, tells the worker to finish, drops
    // what is still queued (without answers) and waits for the running commands.
    void WaitforCommandFinish();
    void CloseWebcam();
    bool GetImageDIP(short index, unsigned char* buffer, unsigned* size);
    // True while a request waits in a queue or a queued request runs: the registry frees a
    // client marked closed only once this is false, so nothing queued is dropped unanswered.
    bool GetIfBusy();

    CTwainClient* GetTwainClient() const { return m_pTwainClient; }
    const std::string& GetClientID() const { return m_strClientId; }
    std::string GetPageScriptVersion();
    // The cache folder of this client's images: inside the cache folder, named from the id.
    static std::string CacheFolderForClient(const std::string& clientId);

    // Reply builders; each gives a new CommandStruct that the caller owns. data becomes the
    // binary result (taken over; null for none). Code 0 with an empty text takes the engine's
    // current error; code 0 with a text gives three values: the value, the text and the product.
    template <class T>
    CommandStruct* GetResultStruct(const std::string& name, T value, void* data, int code, const std::string& text);
    // One result element, the given JSON text as it stands.
    CommandStruct* GetStringResultStruct(const std::string& name, const std::string& jsonText);
    CommandStruct* GetEventResultStruct(const std::string& name, long long handle, int code, const std::string& text);
    // Appends one value and re-encodes with the flag, code and text given.
    template <class T>
    bool AddResultParam(CommandStruct* reply, T value, bool isEvent, int code, const std::string& text);
    // Sends a reply or event message on the request's connection, "cmdId" added last.
    bool SendBackResult(ProtocolParam* request, CommandStruct* reply);
    // The same with the debug lines' level just asked by the caller.
    bool SendBackResult(ProtocolParam* request, CommandStruct* reply, bool debug);
    // 32 upper-case hexadecimal digits; "" for no data.
    static std::string GetMD5(const void* data, unsigned length);

    // Event raisers, subscribed to the engine's events. The origin is 1 for a scanner and 2 for
    // a webcam; other origins raise nothing.
    void OnPostTransferEvent(int origin);
    void OnPostAllTransfersEvent(int origin);
    void OnPreTransferEvent();
    void OnPreAllTransfersEvent(int origin);
    void OnTransferCancelledEvent();
    void OnTransferErrorEvent(int origin);
    void OnSourceUICloseEvent();
    void OnPostLoadEvent(std::string text);
    void OnGetFilePathEvent(std::string text);
    // Never wait and never held back.
    void OnBitmapChangedEvent(CTwainClient::SOnBitmapChanged record);
    void OnPercentDoneEvent(CTwainClient::SOnPercentDone record);

    void DealWithEventStart(const std::string& name, const std::string& unused, bool wait);
    // Waits for the event's acknowledgement, running queue-3 requests meanwhile; the last wait
    // result (0 signalled, 258 timed out or stopped).
    int WaitEventCompleted(void* event);
    CommandStruct* DealWithEventEnd(const std::string& name, CommandStruct* command);

    // Session commands.
    CommandStruct* ActiveUI(CommandStruct* command);
    CommandStruct* OnPostLoad(CommandStruct* command);
    CommandStruct* OnGetFilePath(CommandStruct* command);

    // Recognition commands. The held result is freed by the two recognition requests and read
    // by the result commands on other queues: every use holds the recognition lock.
    CommandStruct* OCRRecognize(CommandStruct* command);
    CommandStruct* GetOCRRestult(CommandStruct* command);
    CommandStruct* SaveOCRRestult(CommandStruct* command);
    CommandStruct* SetOCRLanguage(CommandStruct* command);
    CommandStruct* ScrivoServerRecognize(CommandStruct* command);
    CommandStruct* ScrivoClientRecognize(CommandStruct* command);
    void FreeRecognitionResult();
    // The add-on's one-line error text; the item, when not empty, also goes into "errorList".
    static std::string GetErrorForScrivo(const std::string& request, int code, const std::string& message,
                                         const std::string& item);
    CommandStruct* GetErrorCommandStructForScrivo(const std::string& name, const std::string& request, int code,
                                                  const std::string& message, const std::string& item);
    // Hands the request to a temporary engine object of its own; the reply with an empty text.
    CommandStruct* ScrivoRecognizeInner(const std::string& name, const std::string& request, const std::string& id);

    // Live event handles: true (and the event set) when the number names one.
    bool SignalLiveHandle(long long handle);
    size_t LiveHandleCount();

    // State of the export and recognition commands, freed with the dispatcher. The export
    // buffer and text are guarded by the export lock.
    std::mutex m_ExportLock;
    void* m_hExportBuffer = nullptr;
    std::string m_strBase64Export;
    std::mutex m_RecognitionLock;
    void* m_hRecognitionResult = nullptr;
    int m_nRecognitionLength = 0;

private:
    struct SQueue {
        std::mutex m_Lock;
        std::condition_variable m_Wake;
        std::deque<ProtocolParam*> m_aryRequests;
        std::thread m_Thread;
    };

    // An event for a message; its number goes out in the message. Null when it can't be made.
    void* NewLiveHandle(long long* number);
    void CloseLiveHandle(long long number);
    // The event channel's current state, copied as a whole.
    ProtocolParam* SnapshotEventChannel();
    bool SendOnEventChannel(CommandStruct* message);
    // Sends the raised message and, when it went out and wait is true, waits for its answer.
    void SendAndWait(const char* logName, CommandStruct* message, void* event, bool wait);
    bool CacheEventIfHeld(void (TwainTask::*raiser)(std::string), const std::string& text, const char* logName);
    void RaiseByOrigin(int origin, const SOriginEvent& event);
    // The engine passes load and file-path texts by reference; the raisers keep their own copy,
    // since a held-back event outlives the engine's call.
    void PostLoadDelegate(const std::string& text) { OnPostLoadEvent(text); }
    void GetFilePathDelegate(const std::string& text) { OnGetFilePathEvent(text); }
    // Starts a message that never waits: it carries a handle number and no event.
    CommandStruct* StartUnwaitedMessage(const char* name, const char* logName, long long* number);
    void SendUnwaited(const char* logName, CommandStruct* message);
    void RaiseFileEvent(const char* name, const std::string& text, bool withEngineError);
    CommandStruct* FileEventAcknowledgement(const char* name, CommandStruct* command);
    // Answers a refused request with false and the code; frees the request.
    bool RefuseRequest(ProtocolParam* request, int code, const char* text);
    // debug: whether the routing's debug lines are written.
    static int RouteOf(const std::string& name, bool asynchronous, bool* runNow, bool debug);

    // The calls into the engine object that the dispatcher makes.
    void EngineSetBrowserType(int type);
    bool EngineSetDomain(const std::string& origin);
    void EngineSetSessionName(const std::string& name);
    int EngineErrorCode();
    std::string EngineErrorText();
    void SubscribeEngineEvents();
    void UnsubscribeEngineEvents();
    // The engine's acknowledgement to its worker of the transfer event whose message is raised
    // under the live handle: held with the handle while the page is asked, sent by the page's
    // acknowledgement of that handle, let go once the wait for it ends.
    void HoldTransferAcknowledgement(long long handle);
    void SendHeldAcknowledgement(long long handle);
    void DropHeldAcknowledgement(long long handle);

    CTwainClient* m_pTwainClient = nullptr;
    std::string m_strClientId;
    std::mutex m_VersionLock;
    std::string m_strPageScriptVersion;
    std::mutex m_ChannelLock;
    ProtocolParam* m_pEventChannel = nullptr;
    mutable std::mutex m_TableLock;
    std::map<std::string, CommandHandler> m_mapCommands;
    std::atomic<bool> m_bRunning{false};
    std::atomic<int64_t> m_nCommandCounter{0};
    // Queued requests taken out and not yet finished; counted under the queue's lock as they
    // are taken, so a request is always either queued or counted here.
    std::atomic<int> m_nRunningQueued{0};
    SQueue m_aryQueues[kQueueCount];
    std::mutex m_CacheLock;
    std::deque<SEventFuncInfo> m_aryCachedEvents;
    bool m_bCacheEvents = false;
    std::mutex m_HandleLock;
    std::map<long long, void*> m_mapLiveHandles;
    std::mutex m_HeldAcknowledgementLock;
    std::map<long long, std::shared_ptr<CTwainClient::STransferAcknowledgement>> m_mapHeldAcknowledgements;
    bool m_bSubscribed = false;
    bool m_bStopped = false;
};
