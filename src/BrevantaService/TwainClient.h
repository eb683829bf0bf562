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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

    // The worker's acknowledgement of a transfer event while the page is asked for its own. It
    // goes out as soon as the page's acknowledgement arrives, on the thread that hears it, so
    // that the worker goes on without waiting for the raising thread to wake; the raising
    // thread sends it itself when nobody did (no waiting message, a wait that ended unanswered,
    // a close requested meanwhile). It is sent once.
    struct STransferAcknowledgement {
        enum EnumState { WAITING, SENT, FAILED, TAKEN_BACK };
        std::mutex m_Lock;
        STask m_Task;
        EnumState m_eState = WAITING;
    };
    using TransferAcknowledgement = std::shared_ptr<STransferAcknowledgement>;
    // The acknowledgement of the transfer event that this thread raises now, for the first
    // message that waits for the page; null when there is none (or it was taken already).
    TransferAcknowledgement TakeTransferAcknowledgement();
    // Sends it unless it went already, was taken back, or a close of the scan was asked for.
    void SendTransferAcknowledgement(const TransferAcknowledgement& acknowledgement);
    // Raises the record's transfer event with its acknowledgement held out for the page's; what
    // became of it (TAKEN_BACK: the caller sends it).
    STransferAcknowledgement::EnumState RaiseWithTransferAcknowledgement(const STask& task);
    void RaiseOnPostAllTransferEvent(EnumBrokerEvent event, void* record);
    static void* ScanCompletedEventThread(void* record);
    void FreeScanCompletedThread(signed char force);
    // The scan-completed thread of a running scan, started with the scan so that the end of
    // the transfers does not wait for a new thread to be scheduled (which takes milliseconds on
    // a loaded machine). It waits for the scan's last record; a scan that ends without one lets
    // it go.
    void PrestartScanCompletedThread();
    bool HandScanCompletedRecord(void* record);
    void ReleasePrestartedScanCompletedThread();
    static void* PrestartedScanCompletedThread(void* handoff);
    void CancelAllPendingOperationAndExit();
    void NotifyServerExist(bool force);
    // The permission store's callback: asks the worker to show the prompt and answers the
    // user's choice, 0 when no answer came. client is the CTwainClient.
    static int AuthenticateRequest_Callback(void* client, const char* site, EnumSecurityAuthType type,
                                            EnumSecurityLang language);

    const char* GetSocketName() const { return m_szSocketName; }
    // The socket file's full path; empty when the name cannot make one.
    std::string GetSocketPath() const;

    // ---- Image, file, buffer, edit, viewer, webcam and FTP operations (TwainClientImageOps*.cpp)
    // Each clears the error code first unless its comment says otherwise; out receives 1 for
    // success and 0 for failure. Flags count as true only for the value 1.

    // The images an operation on "the selection" works on: the viewer's selected indexes in
    // selection order, else the current image, else none.
    std::vector<short> GetSelectedIndexList();

    // Saves, each handed to the worker; the file check lets a file picked in the save panel pass.
    void SaveAsBMP(const char* path, short index, signed char* out);
    void SaveAsGIF(const char* path, short index, signed char* out);
    void SaveAsJPEG(const char* path, short index, signed char* out);
    void SaveAsPNG(const char* path, short index, signed char* out);
    // Without the file check: for the service's own temporary files.
    bool SaveAsPNGInner(const char* path, short index);
    // Appends the page to an existing file while the multi-page TIFF flag is on.
    void SaveAsTIFF(const char* path, short index, signed char* out);
    void SaveAllAsMultiPageTIFF(const char* path, signed char* out);
    void SaveAsPDF(const char* path, short index, signed char* out);
    void SaveAllAsPDF(const char* path, signed char* out);
    void SaveSelectedImagesAsMultiPageTIFF(const char* path, signed char* out);
    void SaveSelectedImagesAsMultiPagePDF(const char* path, signed char* out);
    // data is a memory block; its size is the block's.
    void SaveOCRRestult(const char* path, unsigned char* data, signed char* out);

    // Loads and decodes.
    void LoadImage(const char* path, signed char* out);
    // An empty path lets the user pick the file in a panel.
    void LoadImageEx(const char* path, int type, signed char* out);
    // Uploaded bytes: the length bytes from offset into buffer, a whole file or the chunk at
    // position of a file of total bytes. available is how many bytes buffer holds; by default
    // buffer is a memory block and its size is the block's. A span outside them is refused.
    static constexpr uint64_t kBytesOfBlock = ~uint64_t{0};
    void LoadImageFromBytes(unsigned length, unsigned char* buffer, unsigned offset, int type, const char* path,
                            signed char* out, unsigned position, unsigned total, uint64_t available = kBytesOfBlock);
    void LoadImageFromBase64Binary(const char* base64, int type, signed char* out);
    void ConvertPDFToImage(const char* path, float resolution, signed char* out);
    void LoadDibFromClipboard(signed char* out);

    // Encodings and byte exports.
    void GetImageSizeWithSpecifiedType(short index, int type, int* size);
    // Prepares the selection in the type for SaveSelectedImagesToBase64Binary.
    void GetSelectedImagesSize(int type, unsigned* size);
    // Consumes the prepared data.
    void SaveSelectedImagesToBase64Binary(char** text);
    // A named file's bytes, image index in the type, or (index -2) the selection in the type: a
    // block the caller frees, or null.
    void* SaveSelectedImagesToBytes(int type, short index, const char* path);
    // An int32 code, a text, then the reader's raw result block or an int32 0; *result is a
    // block the caller frees.
    bool ReadBarcode(short index, int left, int top, int right, int bottom, int formats, void** result);

    // File panels and local files, each handed to the worker.
    void ShowFileDialog(signed char save, const char* filter, int filterIndex, const char* defaultType,
                        const char* initialFolder, signed char multiple, signed char second, int flags,
                        signed char* out);
    bool ShowFileDialogEx(signed char save, const char* filter, int filterIndex, const char* defaultType,
                          const char* initialFolder, signed char multiple, signed char second, int flags,
                          void** result);
    void FileExists(const char* path, signed char* out);
    void FolderExists(const char* path, signed char* out);
    void BRVCopyFile(const char* from, const char* to, signed char* out);
    void BRVDeleteFile(const char* path, signed char* out);
    void BRVDeleteFolder(const char* path, signed char* out);
    // Without the file check: for the service's own temporary folders.
    bool BRVDeleteFolderInner(const char* path);
    bool GetFileSize(const char* path, void** result);
    bool EncodeAsBase64(const char* path, int value, void** result);
    bool TiffPageCount(const char* path, int* count);
    bool SplitTiff(const char* path, int option, const char* folder, int* count);
    void MergeTiff(const char* files, const char* target, signed char* out);
    void IsTextBasedPDF(const char* path, signed char* out);
    bool PDFPageCount(const char* path, const char* password, int* count);
    bool SplitPDF(const char* path, const char* password, int option, const char* folder, int* count);
    bool MergePDF(const char* files, const char* passwords, const char* target);

    // The buffer.
    void GetMaxImagesInBuffer(short* maximum);
    // Also gives the viewer the limit.
    bool SetMaxImagesInBuffer(short maximum);
    void GetHowManyImagesInBuffer(short* count);
    void GetCurrentImageIndexInBuffer(short* index);
    bool SetCurrentImageIndexInBuffer(short index);
    bool RemoveAllImages();
    void RemoveImage(short index, signed char* out);
    void GetIfAppendImage(signed char* out);
    void SetIfAppendImage(signed char append);
    void SwitchImage(short first, short second, signed char* out);
    void MoveImage(short from, short to, signed char* out);
    void GetBufferMemoryLimit(int* megabytes);
    bool SetBufferMemoryLimit(int megabytes);
    // 0 when there is no such image.
    void GetImageBitDepth(short index, short* depth);
    void GetImageWidth(short index, int* width);
    void GetImageHeight(short index, int* height);
    void GetImageXResolution(short index, int* dpi);
    void GetImageYResolution(short index, int* dpi);
    // *size on entry is the buffer's capacity when a buffer is given; the image is copied only
    // when it fits (else false). *size leaves with the image's DIB size, 0 for no such image.
    bool GetImageDIP(short index, unsigned char* buffer, unsigned* size);
    // PNG file bytes for display, a block the caller frees; null on failure.
    void* GetPNGFile(short index, int mode, int width, int height);

    // The viewer's page mode and selection.
    void SetViewMode(short columns, short rows);
    void GetViewMode(short* columns, short* rows);
    void GetSelectedImagesCount(short* count);
    void SetSelectedImagesCount(short count);
    void GetSelectedImageIndex(short position, short* index);
    void SetSelectedImageIndex(short position, short index, signed char* out);
    // Removes the selected images, highest index first; with none selected the current one.
    void RemoveAllSelectedImages(signed char* out);

    // Edits of one image through the facade.
    void RotateLeft(short index, signed char* out);
    void RotateRight(short index, signed char* out);
    void Flip(short index, signed char* out);
    void Mirror(short index, signed char* out);
    void Crop(short index, int left, int top, int right, int bottom, signed char* out);
    void CropToClipboard(short index, int left, int top, int right, int bottom, signed char* out);
    void CutToClipboard(short index, signed char* out);
    void CopyToClipboard(short index, signed char* out);
    void CutFrameToClipboard(short index, int left, int top, int right, int bottom, signed char* out);
    void Erase(short index, int left, int top, int right, int bottom, signed char* out);
    void OverlayRectangle(short index, int left, int top, int right, int bottom, unsigned colour, float opacity,
                          signed char* out);
    void ChangeImageSize(short index, int width, int height, short interpolation, signed char* out);
    // The byte size of the image at that size; -1 on failure.
    void GetImageSize(short index, int width, int height, long* size);
    void RotateEx(short index, float angle, signed char keepSize, short interpolation, signed char* out);
    void Rotate(short index, float angle, signed char keepSize, signed char* out);
    void AddText(short index, int x, int y, const char* text, unsigned textColour, unsigned backgroundColour,
                 float textOpacity, float backgroundOpacity, signed char* out);
    using CImageOperator::AddText;
    void CreateTextFont(int height, int width, int escapement, int orientation, int weight, unsigned char italic,
                        unsigned char underline, unsigned char strikeOut, unsigned char charSet,
                        unsigned char outPrecision, unsigned char clipPrecision, unsigned char quality,
                        unsigned char pitchAndFamily, const char* faceName, signed char* out);
    void SetDPI(short index, int x, int y, signed char resample, int method, signed char* out);
    void ChangeBitDepth(short index, short depth, signed char highQuality, signed char* out);
    void GrayScale(short index, signed char* out);
    void SetImageWidth(short index, int width, signed char* out);
    void GetSkewAngle(short index, int left, int top, int right, int bottom, double* angle);
    void SetTiffCustomTag(int tag, const char* value, signed char isBase64, signed char* out);
    void GetIfAllowLocalCache(signed char* out);
    void SetIfAllowLocalCache(signed char allow);
    void GetAddOnVersion(const char* addOn, char** text);
    void GetBarcodeVersion(char** text);

    // Blank-page tests; out is true for a blank image.
    void IsBlankImage(short index, signed char ignoreMargin, signed char* out);
    void IsBlankImageEx(short index, int left, int top, int right, int bottom, signed char useRect,
                        signed char unused, signed char* out);

    // The webcam, captured in this process.
    void GetWebcamSourceList(char** text);
    void SelectWebcam(const char* name, signed char* out);
    void StopCapture(signed char* out);
    // Refused or failed: the capture's start, error and end events. The error code tells why.
    void CaptureImage(signed char showUI);
    void GetMediaType(char** text);
    void SetMediaType(const char* type, signed char* out);
    void GetResolution(char** text);
    void SetResolution(const char* resolution, signed char* out);
    void GetFrameRate(char** text);
    void SetFrameRate(int rate, signed char* out);
    void GetWebcamVideoPropertySetting(int property, char** text);
    void GetWebcamVideoPropertyMoreSetting(int property, char** text);
    void SetWebcamVideoPropertySetting(int property, int value, signed char unused, signed char* out);
    void GetWebcamCameraControlSetting(int property, char** text);
    void GetWebcamCameraControlMoreSetting(int property, char** text);
    void SetWebcamCameraControlPropertySetting(int property, int value, signed char unused, signed char* out);
    void SetVideoRotateMode(int mode, signed char* out);

    // FTP; out is true only when the transfer answers 1.
    void FTPUpload(const char* server, short index, const char* remotePath, signed char* out);
    void FTPUploadEx(const char* server, short index, const char* remotePath, int type, signed char* out);
    void FTPUploadAllAsMultiPageTIFF(const char* server, const char* remotePath, signed char* out);
    void FTPUploadAllAsPDF(const char* server, const char* remotePath, signed char* out);
    void FTPUploadAsMultiPageTIFF(const char* server, const char* remotePath, signed char* out);
    void FTPUploadAsMultiPagePDF(const char* server, const char* remotePath, signed char* out);
    void FTPUploadDirectly(const char* server, const char* localPath, const char* remotePath, signed char* out);
    void FTPDownload(const char* server, const char* remotePath, signed char* out);
    void FTPDownloadEx(const char* server, const char* remotePath, int type, signed char* out);
    void FTPDownloadDirectly(const char* server, const char* remotePath, const char* localPath, signed char* out);
    // Read by the running transfer at its next progress step.
    void SetCancel();

    // Other settings, the worker, and what does no work on this platform.
    void SetPDFConvertMode(int mode, signed char* out);
    bool SetLogLevel(short level);
    void GetLogLevel(short* level);
    void CloseWorkerProcess(signed char* out);
    bool PrintEx(signed char showDialog);
    bool ScrivoRecognize(const char* request, const char* options, void** result);
    bool OCRRecognize(short source, short index, const char* text1, int value1, int value2, int value3, int value4,
                      const char* text2, signed char flag, int value5, const char* text3, int value6, int value7);
    void DeleteFile(const char* path, signed char* out);
    using CImageOperator::DeleteFile;
    // ---- end of the image, file, buffer, edit, viewer, webcam and FTP operations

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
    // Whether SetDomain would take the origin now; changes nothing.
    bool AcceptsDomain(const std::string& origin);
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
    // The pre-started scan-completed thread of the running scan and what it waits for (the
    // record to raise, or the release); null when none waits. Each thread has its own: the
    // thread takes it over with the record, the client frees it with the release.
    struct SScanCompletedHandoff {
        std::mutex lock;
        std::condition_variable ready;
        void* thread = nullptr;
        void* record = nullptr;
        bool released = false;
    };
    SScanCompletedHandoff* m_pScanCompletedHandoff = nullptr;
    std::mutex m_SideLock;
    std::map<Key, STaskSide> m_arySide;
    // The transfer event being raised and the thread that raises it.
    std::mutex m_AcknowledgementLock;
    TransferAcknowledgement m_pRaisedAcknowledgement;
    std::thread::id m_RaisingThread;
    // The code of the last refusal of the reader (a lying record, a payload over the bound).
    std::atomic<int> m_nReaderRefusal{0};
    // The worker started last: its process descriptor (-1 for none) and whether it ever
    // connected. One that never did would wait for a freed client until its accept limit runs
    // out, so the destructor ends it.
    int m_nWorkerProcess = -1;
    std::atomic<bool> m_bWorkerEverConnected{false};

    // The origin strings and the session name are set on the host's thread and read on queue
    // threads: they are read and written under this lock only, and handed out as copies.
    std::mutex m_IdentityLock;
    std::string m_strSessionName;
    std::string m_strSavedDomain;
    std::string m_strOrigin;
    // Counts the changes of site, so that an answer asked for one site is not cached after
    // the client has moved to another.
    unsigned m_nSiteGeneration = 0;
    // The permission store's removal count when this client last looked: a removal of every
    // stored answer takes back the client's cached ones too.
    unsigned m_nRemovalsSeen = 0;
    // One permission question of this client at a time: two queues that need the same answer
    // ask once.
    std::mutex m_AuthLock;
    int TwainTransferOrigin();
    bool CheckPermission(std::atomic<int>& cached, EnumSecurityAuthType type, long refusal);
    void ForgetAnswersAfterRemoval();
};
