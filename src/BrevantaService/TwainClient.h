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
#include "Pub/Events.h"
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

    // ---- Engine methods: TWAIN operations, capability shortcuts and plain fields ----
    // The command handlers call these. Each clears the error code first unless its comment
    // says otherwise, answers success through out as 1 or 0, takes only 1 as true in a boolean
    // setter, and hands texts back through GenString. The TWAIN operations run in the worker;
    // the plain fields reach it with the state copy of the next operation that goes there.
    void OpenSourceManager(signed char* out);
    // Ends the worker whatever the close answered.
    void CloseSourceManager(signed char* out);
    void SelectSource(signed char* out);
    void SelectSourceByIndex(short index, signed char* out);
    void OpenSource(signed char* out);
    void CloseSource(signed char* out);
    // Both only after the scanner permission check (-2133 and nothing sent when refused).
    void EnableSource(signed char* out);
    void AcquireImage(signed char* out);
    void DisableSource(signed char* out);
    // Stops this process's acquisition, then marks a running scan in the worker as cancelled;
    // out is the local step's answer.
    void CancelAllPendingTransfers(signed char* out);
    void GetDefaultSourceName(char** out);
    void GetSourceCount(short* count);
    // "" for an index outside the list.
    void SourceNameItems(int index, char** out);
    void CapIfSupported(int mask, signed char* out);
    void CapGetCurrent(signed char* out);
    void CapGetDefault(signed char* out);
    void CapGet(signed char* out);
    void CapSet(signed char* out);
    void CapReset(signed char* out);
    void CapGetHelp(signed char* out);
    void CapGetLabel(signed char* out);
    void CapGetLabels(signed char* out);
    // 0 and 1 only, else -1034 and the mode kept.
    bool SetTransferMode(int mode);
    void SetFileXferInfo(const char* path, int format, signed char* out);
    void SetImageLayout(float left, float top, float right, float bottom, signed char* out);
    void ResetImageLayout(signed char* out);
    void SetCustomDSData(const char* path, signed char* out);
    void SetCustomDSDataEx(const char* base64, signed char* out);
    void GetCustomDSData(const char* path, signed char* out);
    void GetCustomDSDataEx(char** out);
    void GetDeviceType(int* type);

    // Capability shortcuts: a flag getter answers true only when the read succeeded and the
    // value is true; a setter answers the source's answer.
    void GetIfDuplexEnabled(signed char* out);
    bool SetIfDuplexEnabled(signed char on);
    void GetIfFeederEnabled(signed char* out);
    bool SetIfFeederEnabled(signed char on);
    void GetIfFeederLoaded(signed char* out);
    void GetIfPaperDetectable(signed char* out);
    void GetIfAutoScan(signed char* out);
    bool SetIfAutoScan(signed char on);
    void GetIfDeviceOnline(signed char* out);
    void GetIfUIControllable(signed char* out);
    void GetIfShowIndicator(signed char* out);
    bool SetIfShowIndicator(signed char on);
    void GetIfAutoFeed(signed char* out);
    bool SetIfAutoFeed(signed char on);
    void GetIfAutomaticBorderDetection(signed char* out);
    bool SetIfAutomaticBorderDetection(signed char on);
    void GetIfAutomaticDeskew(signed char* out);
    bool SetIfAutomaticDeskew(signed char on);
    void GetIfAutoDiscardBlankpages(signed char* out);
    bool SetIfAutoDiscardBlankpages(signed char on);
    // 0 when it cannot be read.
    void GetDuplex(int* duplex);
    void GetBitDepth(short* depth);
    bool SetBitDepth(short depth);
    void GetPixelType(short* type);
    bool SetPixelType(short type);
    void GetUnit(short* unit);
    bool SetUnit(short unit);
    void GetPixelFlavor(short* flavor);
    bool SetPixelFlavor(short flavor);
    void GetPageSize(short* size);
    bool SetPageSize(short size);
    void GetResolution(float* resolution);
    // X and Y alike.
    bool SetResolution(float resolution);
    void GetXferCount(short* count);
    bool SetXferCount(short count);
    void RewindPage(signed char* out);
    void FeedPage(signed char* out);
    void GetBrightness(float* brightness);
    bool SetBrightness(float brightness);
    void GetContrast(float* contrast);
    bool SetContrast(float contrast);
    // True for any non-zero value.
    void GetIfAutoBright(signed char* out);
    bool SetIfAutoBright(signed char on);
    void GetIfShowUI(signed char* out);
    void SetIfShowUI(signed char show);

    // Plain fields. The identity setters keep their text while the source manager is open.
    void GetManufacturer(char** out);
    void SetManufacturer(const char* text);
    void GetProductFamily(char** out);
    void SetProductFamily(const char* text);
    void GetProductName(char** out);
    void SetProductName(const char* text);
    void GetVersionInfo(char** out);
    void SetVersionInfo(const char* text);
    // The image information and layout of the last transfer.
    void GetImageXResolution(float* value);
    void GetImageYResolution(float* value);
    void GetImageWidth(int* value);
    void GetImageLength(int* value);
    void GetImageBitsPerPixel(short* value);
    void GetImagePixelType(int* value);
    void GetImageLayoutFrameLeft(float* value);
    void GetImageLayoutFrameTop(float* value);
    void GetImageLayoutFrameRight(float* value);
    void GetImageLayoutFrameBottom(float* value);
    void GetImageLayoutDocumentNumber(int* value);
    void GetImageLayoutPageNumber(int* value);
    void GetImageLayoutFrameNumber(int* value);
    // Clears the code after reading.
    void GetMagType(short* type);
    void GetMagData(char** out);
    void GetTransferMode(int* mode);
    void GetPendingXfers(short* count);
    using CTwainBase::GetPendingXfers;
    // 0 no source open, 1 open, 2 enabled, 3 enabled while a transfer loop runs.
    void GetDataSourceStatus(int* status);
    void GetIfDisableSourceAfterAcquire(signed char* out);
    void SetIfDisableSourceAfterAcquire(signed char on);
    void GetIfModalUI(signed char* out);
    void SetIfModalUI(signed char on);
    // These two keep the byte as given.
    void GetIfUseTwainDSM(signed char* out);
    void SetIfUseTwainDSM(signed char value);
    void GetIfDeleteFileFromTWAINCameraAfterAcquire(signed char* out);
    void SetIfDeleteFileFromTWAINCameraAfterAcquire(signed char value);
    // Neither clears the code first.
    void SetImageCaptureDriverType(int type);
    void GetImageCaptureDriverType(int* type);
    // The capability model that the capability operations work on.
    void GetCapability(int* capability);
    void SetCapability(int capability);
    void GetCapType(int* container);
    void SetCapType(int container);
    void GetCapValueType(short* type);
    void SetCapValueType(short type);
    void GetCapMinValue(double* value);
    void SetCapMinValue(double value);
    void GetCapMaxValue(double* value);
    void SetCapMaxValue(double value);
    void GetCapStepSize(double* value);
    void SetCapStepSize(double value);
    void GetCapDefaultValue(double* value);
    void GetCapCurrentValue(double* value);
    void SetCapCurrentValue(double value);
    void GetCapValue(double* value);
    void SetCapValue(double value);
    void GetCapCurrentIndex(int* index);
    void SetCapCurrentIndex(int index);
    void GetCapDefaultIndex(int* index);
    void GetCapNumItems(int* count);
    void SetCapNumItems(int count);
    void GetCapItems(int index, double* value);
    void SetCapItems(int index, double value);
    void GetCapItemsString(int index, char** out);
    void SetCapItemsString(int index, const char* text);
    void GetCapValueString(char** out);
    void SetCapValueString(const char* text);
    void CapGetFrameLeft(short index, float* value);
    void CapGetFrameTop(short index, float* value);
    void CapGetFrameRight(short index, float* value);
    void CapGetFrameBottom(short index, float* value);
    void CapSetFrame(short index, float left, float top, float right, float bottom, signed char* out);
    // Settings of saves, loads and transfers.
    void GetJPEGQuality(short* quality);
    void SetJPEGQuality(short quality);
    void GetIfTiffMultiPage(signed char* out);
    void SetIfTiffMultiPage(signed char on);
    void GetTiffCompressionType(short* type);
    void SetTiffCompressionType(short type);
    void GetPDFCompressionType(short* type);
    void SetPDFCompressionType(short type);
    void GetPDFVersion(char** out);
    void SetPDFVersion(const char* text);
    void GetPDFTitle(char** out);
    void SetPDFTitle(const char* text);
    void GetPDFAuthor(char** out);
    void SetPDFAuthor(const char* text);
    void GetPDFSubject(char** out);
    void SetPDFSubject(const char* text);
    void GetPDFKeywords(char** out);
    void SetPDFKeywords(const char* text);
    void GetPDFCreationDate(char** out);
    void SetPDFCreationDate(const char* text);
    void GetPDFModifiedDate(char** out);
    void SetPDFModifiedDate(const char* text);
    void GetPDFCreator(char** out);
    void SetPDFCreator(const char* text);
    void GetPDFProducer(char** out);
    void SetPDFProducer(const char* text);
    void GetPDFConvertMode(int* mode);
    void GetFTPUserName(char** out);
    void SetFTPUserName(const char* text);
    // A password is never read back: the getter hands back "".
    void GetFTPPassword(char** out);
    void SetFTPPassword(const char* text);
    void GetProxyServer(char** out);
    void SetProxyServer(const char* text);
    void GetFTPPort(int* port);
    void SetFTPPort(int port);
    void GetIfSSL(signed char* out);
    void SetIfSSL(signed char on);
    void GetIfPASVMode(signed char* out);
    void SetIfPASVMode(signed char on);
    void GetIfShowCancelDialogWhenImageTransfer(signed char* out);
    void SetIfShowCancelDialogWhenImageTransfer(signed char on);
    void GetMaxUploadImageSize(int* size);
    void SetMaxUploadImageSize(int size);
    void GetBlankImageMaxStdDev(float* value);
    void SetBlankImageMaxStdDev(float value);
    void GetBlankImageThreshold(short* value);
    void SetBlankImageThreshold(short value);
    void GetBlankImageCurrentStdDev(float* value);
    void GetBackgroundFillColor(unsigned* color);
    void SetBackgroundFillColor(unsigned color);
    void GetIfShowBrowserDialog(signed char* out);
    void SetIfShowBrowserDialog(signed char on);
    void GetIfShowProgressBar(signed char* out);
    void SetIfShowProgressBar(signed char on);
    void GetAutoCropMethod(int* method);
    void SetOCRLanguage(const char* language);
    void SetPDFResolution(float resolution, signed char* out);
    void SetPDFPassword(const char* password, signed char* out);
    void SetOpenSourceTimeout(int milliseconds, signed char* out);
    void GetCurrentSourceName(char** out);
    // The engine's own forms of the same names stay reachable beside the command forms.
    using CBrowserAddOnBase::OpenSourceManager;
    using CTwainBase::CloseSourceManager;
    using CBrowserAddOnBase::SelectSource;
    using CBrowserAddOnBase::SelectSourceByIndex;
    using CBrowserAddOnBase::OpenSource;
    using CBrowserAddOnBase::CloseSource;
    using CBrowserAddOnBase::EnableSource;
    using CTwainBase::DisableSource;
    using CTwainBase::CapIfSupported;
    using CTwainBase::CapGetCurrent;
    using CTwainBase::CapGetDefault;
    using CTwainBase::CapGet;
    using CTwainBase::CapSet;
    using CTwainBase::CapReset;
    using CTwainBase::CapGetHelp;
    using CTwainBase::CapGetLabel;
    using CTwainBase::CapGetLabels;
    using CTwainBase::SetTransferMode;
    using CTwainBase::SetFileXferInfo;
    using CTwainBase::SetImageLayout;
    using CTwainBase::ResetImageLayout;
    using CTwainOperateWrapper::GetDeviceType;
    using CBrowserAddOnBase::SetOpenSourceTimeout;
    using CImageOperator::SetPDFResolution;
    using CImageOperator::SetPDFPassword;
    // ---- end of the TWAIN operations, shortcuts and plain fields ----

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
    // Written on the host's thread, read on queue threads; 0 until the first connection.
    std::atomic<int> m_nClientSock;
    std::string m_strUserName;

    // ---- events, texts, permission checks and the origin ----

    // What the buffer-changed event carries.
    struct SOnBitmapChanged {
        std::string indexes;  // decimal indexes joined by "," without blanks
        EnumBitmapChangedType changeType;
        int currentIndex;
        int imageCount;
        int currentWidth;  // of the image at currentIndex, 0 when there is none
    };
    // What the progress event carries.
    struct SOnPercentDone {
        int percent;  // 0 to 100, -1 when unknown
        std::string status;
        bool isTransfer;  // FTP progress rather than operation status
        std::string protocol;
    };

    // Transfer callbacks. The origin the four with a payload carry is 2 for a webcam capture,
    // 1 otherwise.
    void OnTransferError() override;
    void OnTransferCancelled() override;
    void OnPostAllTransfers() override;
    void OnPreAllTransfers() override;
    void OnPostTransfer() override;
    void OnPreTransfer() override;
    void OnSourceUIClose() override;
    void OnBitmapChanged2(short* indexes, short count, EnumBitmapChangedType kind, int currentIndex,
                          int imageCount) override;
    void OnBeforeOperate(int identifier, const char* jobName) override;
    void OnOperateStatus(const char* text, int percent) override;
    void OnAfterOperate(int identifier, const char* jobName, signed char code, const char* errorText) override;
    void OnAfterOperateEx(int identifier, int code, const char* text, const char* text2, int value,
                          const char* extra1, const char* extra2, const char* extra3, const char* extra4,
                          const char* extra5) override;
    void OnPostLoad(const char* folder, const char* fileName, int imageType) override;
    void OnGetFilePath(signed char save, int count, int index, const char* folder, const char* fileName) override;
    using CBrevantaBase::OnInternetTransferPercentage;
    // Reports FTP progress and hands the engine's cancel flag back through cancel.
    void OnInternetTransferPercentage(short percent, signed char* cancel) override;

    // The texts of the load and file-path events.
    static std::string MakeLoadText(const char* folder, const char* fileName, int imageType);
    static std::string MakeFilePathText(signed char flag, int count, int index, const char* folder,
                                        const char* fileName);

    // Raises the operation-error event with the engine's current code and its message.
    void RaiseOperationError();

    void SetBrowserType(int type);
    int GetBrowserType() override;

    // Text hand-back: a new zeroed block of the text's length plus one holding the text, for the
    // receiver to free. GenString converts it to UTF-8 and leaves out untouched on failure.
    // Allocation failure sets -1002.
    void* SetString(const void* text, signed char resetError) override;
    void GenString(void** out, char* text, signed char resetError) override;

    // Permission checks before the scanner, a local file and the camera are used. On refusal
    // the engine error is -2133, -2134 or -2135 and the caller does nothing. A file that the
    // user picks in a panel (userPicksFile) needs no permission while panels are shown.
    bool GetIfAllowScan();
    bool GetIfAllowAccessFile(signed char userPicksFile);
    bool GetIfAllowCapture();
    // The stored or asked answer for this client's user, site and session.
    EnumSecurityAuthResult AuthenticateRequest(EnumSecurityAuthType type);
    void SetLanguageForSecurity(int language, signed char* out);
    void SetSessionName(const std::string& name);
    std::string GetSessionName();

    // Records the origin of a request; false refuses it (a client stays with the site it first
    // used unless "EnableCORSAll" is on). A change of site forgets the cached answers.
    bool SetDomain(const std::string& origin);
    std::string GetOrigin();
    std::string GetSavedDomain();

    using CImageOperator::GetErrorCode;
    void GetErrorCode(int* out);
    void GetErrorString(char** out);
    std::string GetErrorStringAsUtf8();

    // The cached permission answers (EnumSecurityAuthResult), 0 until asked.
    std::atomic<int> m_nScanAuthResult{0};
    std::atomic<int> m_nFileAuthResult{0};
    std::atomic<int> m_nCaptureAuthResult{0};
    std::atomic<int> m_nBrowserType{0};
    std::atomic<int> m_nSecurityLanguage{0};

    events::event_base m_eventPreTransfer;
    events::event1_base<int> m_eventPostTransfer;
    events::event1_base<int> m_eventPostAllTransfers;
    events::event1_base<int> m_eventPreAllTransfers;
    events::event_base m_eventTransferCancelled;
    events::event1_base<int> m_eventTransferError;
    events::event1_base<SOnBitmapChanged> m_eventBitmapChanged;
    events::event_base m_eventSourceUIClose;
    // Code and message of a failed operation; nothing subscribes to it yet.
    events::event2_base<int, std::string> m_eventOperationError;
    events::event1_base<const std::string&> m_eventPostLoad;
    events::event1_base<const std::string&> m_eventGetFilePath;
    events::event1_base<SOnPercentDone> m_eventPercentDone;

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

    // The origin strings and the session name are set on the host's thread and read on queue
    // threads: they are read and written under this lock only, and handed out as copies.
    std::mutex m_IdentityLock;
    std::string m_strSessionName;
    std::string m_strSavedDomain;
    std::string m_strOrigin;
    // Counts the changes of site, so that an answer asked for one site is not cached after
    // the client has moved to another.
    unsigned m_nSiteGeneration = 0;
    // One permission question of this client at a time: two queues that need the same answer
    // ask once.
    std::mutex m_AuthLock;
    int TwainTransferOrigin();
    bool CheckPermission(std::atomic<int>& cached, EnumSecurityAuthType type, long refusal);
};
