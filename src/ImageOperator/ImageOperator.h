// The image operator: the engine level above the image buffer. It loads files and uploaded
// bytes into the buffer and saves buffer images by format, owns the PDF settings, the custom
// TIFF tags and the list of files read into memory, and decides for every file or encoding
// operation whether it runs here or in the client's worker.
//
// The same class runs in both processes. In the service process a file operation is written
// into a parameter block and handed to the worker through slot 26; in the worker the offer is
// refused and the local branch runs, reporting images, loads and progress through the three
// worker events instead of the engine's own notifications.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ImageOperator/ImageFormats.h"
#include "ImageOperator/OperationParam.h"
#include "MultiImageTWAIN/MultiImageTWAIN.h"
#include "PDFLib/PDF.h"
#include "Pub/Events.h"
#include "ZWindow/Array.h"

class CMemBuffer;
namespace kv::image {
class BitmapRepresentation;
}

// One file read into memory by the worker, waiting for its caller.
struct SLoadedFile {
    char m_szName[1024];
    void* m_hData;
    uint32_t m_nSize;
};

class CImageOperator : public CMultiImageTWAIN, public IImageOpener {
public:
    explicit CImageOperator(signed char showProgressBar);
    ~CImageOperator() override;

    // Slots 18, 19, 21, 22 and 24 of the buffer level.
    bool EncodeImageInProcess(int id, void* block, const char* path, int level, signed char flag) override;
    bool DecodeImageInProcess(int id, const void* data, uint64_t length, signed char fromFile, uint64_t baseSize,
                              signed char flag) override;
    void* GetInputDIB(void* placeholder) override;
    void* ConvertTo24BitBmp(void* bitmap) override;
    void OnBeforeAddImage(void* bitmap, signed char& add, EnumTaskFrom from) override;

    // Slots 26 to 35. The block of slot 26 is the callee's; at this level it is freed and the
    // answer 3 counts as handed over. 27 to 34 do nothing here.
    virtual unsigned char DoNonScanOperationInNewProcess(int identifier, signed char sendFlag, void* block);
    virtual void OnEncodeDecode(int total, int current);
    virtual void OnBeforeOperate(int identifier, const char* jobName);
    virtual void OnOperateStatus(const char* text, int percent);
    virtual void OnAfterOperate(int identifier, const char* jobName, signed char code, const char* errorText);
    virtual void OnAfterOperateEx(int identifier, int code, const char* text, const char* text2, int value,
                                  const char* extra1, const char* extra2, const char* extra3, const char* extra4,
                                  const char* extra5);
    virtual void OnPostLoad(const char* folder, const char* fileName, int imageType);
    virtual void OnGetFilePath(signed char save, int count, int index, const char* folder, const char* fileName);
    virtual void LoadPdfPageImage(const unsigned char* bytes, int64_t length, int dataKind, int rotation, int width,
                                  int height);
    // Deletes a file, or a folder with everything in it.
    virtual bool DeleteFile(const char* path, signed char flag, signed char second);
    using CMultiImageTWAIN::DeleteFile;

    void MacInit();

    // Saving one image to a file; each is handed to the worker first.
    bool SaveAsBMPFile(const char* path, short index);
    bool SaveAsJPEGFile(const char* path, short index, short quality);
    bool SaveAsPNGFile(const char* path, short index);
    bool SaveAsPNGFileInner(const char* path, short index);
    bool SaveAsGIFFile(const char* path, short index);
    // Saving one image to a new memory block the caller owns; never handed over.
    bool SaveAsBMPInMemory(void** block, short index, unsigned* size);
    bool SaveAsJPEGInMemory(void** block, short index, unsigned* size, short quality);
    bool SaveAsPNGInMemory(void** block, short index, unsigned* size);

    // Loading files; each is handed to the worker first as operation 499.
    bool OpenBMPFile(const char* path);
    bool OpenBMPFileInner(const char* path);
    bool OpenJPEGFile(const char* path);
    bool OpenJPEGFileInner(const char* path);
    bool OpenPNGFile(const char* path);
    bool OpenPNGFileInner(const char* path);
    bool LoadImage(const char* path, int type, float resolution, int mode, char* password);

    // Loading uploaded bytes (never handed over); each raises one post-load notification.
    bool LoadBMPFromBytes(unsigned length, const unsigned char* bytes, EnumTaskFrom from, const char* name);
    bool LoadBMPFromBytesInner(unsigned length, const unsigned char* bytes, EnumTaskFrom from);
    bool LoadJPEGFromBytes(unsigned length, const unsigned char* bytes, EnumTaskFrom from, const char* name);
    bool LoadPNGFromBytes(unsigned length, const unsigned char* bytes, EnumTaskFrom from, const char* name);
    bool LoadPNGFromBytesInner(unsigned length, const unsigned char* bytes, EnumTaskFrom from);
    bool LoadGIFFromBytes(unsigned length, const unsigned char* bytes);

    void* GetBMPFromBytes(unsigned length, const unsigned char* bytes);
    static int64_t GetDIBSize(const tagBITMAPINFOHEADER& header) { return DIBSizeOfHeader(header); }
    bool GetBitmapInfoHeader(short index, tagBITMAPINFOHEADER* out);
    void* GetPng(short index, int mode, int width, int height);
    bool GetTransferImageType(const char* path, short* type);
    bool SaveAsPNGInMemoryInner(void* dib, void** out, unsigned* size, int level);
    void RaiseOnPostLoad(const char* path, int type);

    static long MatchJPEGErrorCode(long result) { return ::MatchJPEGErrorCode(result); }
    static long MatchTIFFErrorCode(long result) { return ::MatchTIFFErrorCode(result); }
    static long MatchPNGErrorCode(long result) { return ::MatchPNGErrorCode(result); }
    static long MatchPDFErrorCode(long result) { return ::MatchPDFErrorCode(result); }
    long MatchImageEditorErrorCode(long result) { return ::MatchImageEditorErrorCode(result, m_nErrorCode); }

    // Handing operations over. True: handed over and its answer loaded; false: run it here.
    bool DoOperationInProcess(const SOperationParam& record);
    bool DoOperationInProcess(Plugin::EnumIdentifier identifier, const char* path, short* indexes, short count,
                              int value, short quality, signed char replace, signed char& ok);
    bool DoOperationInProcess(Plugin::EnumIdentifier identifier, const char* path, int type, signed char& ok,
                              int mode, char* password);
    bool LoadImageFromBytesInProcess(unsigned length, unsigned char* bytes, int type, signed char& ok);

    bool SaveMember(CMemBuffer& buffer);
    bool LoadMember(CMemBuffer& buffer);
    static bool WritePDFInfo(CMemBuffer* buffer, const SPDFInfo& info) { return ::WritePDFInfo(buffer, info); }
    static bool ReadPDFInfo(CMemBuffer* buffer, SPDFInfo& info) { return ::ReadPDFInfo(buffer, info); }
    // Worker side: the member block into this engine, the fields into the record.
    bool LoadOperationParam(void* block, unsigned length, SOperationParam& record, void* unused);
    void* SaveOperationResult(int sequenceId, int imageIndex, signed char hasPDFInfo, const char* text, void* data,
                              unsigned length, void* unused, uint64_t answerToken, uint64_t replyToken);
    // Service side: the result of an operation this engine handed over; a record that no
    // operation under way sent is refused.
    bool LoadOperationResult(Plugin::EnumIdentifier identifier, void* block, unsigned length);

    // The data of the first loaded file of that name; with take the entry goes to the caller.
    void* FindLoadedFileMem(const char* name, unsigned* size, signed char take);

    // Data files (ImageOperatorDataFiles.cpp). A read hands a new block to the caller; files
    // of 4 GiB or more are refused. Types 100, 101 and 102 of SaveDataToFileEx are add-on
    // packages, written and unpacked here; any other type is a plain write.
    void* LoadFileToMemory(const char* path, unsigned* size);
    void* LoadFileToMemoryInner(const char* path, unsigned* size);
    bool SaveDataToFile(const char* path, unsigned char* bytes, unsigned length);
    int SaveDataToFileEx(const char* path, unsigned char* bytes, unsigned length, int type, unsigned position,
                         unsigned total);
    int SaveDataToFileInner(const char* path, unsigned char* bytes, unsigned length, unsigned position);

    // Platform half (the image classes and panels). Until it is built each answers false with
    // -2118.
    bool SaveImage(const char* path, short index);
    bool SaveImage(void** block, short index, unsigned* size);
    // raisePostLoad false holds back the decoder's own post-load notification, for front ends
    // that raise theirs with their own image type.
    bool OpenImage(const char* path, bool raisePostLoad);
    bool OpenImage(const unsigned char* bytes, unsigned length, signed char reportPages) override;
    bool LoadImageOnMac(const char* path, int type);
    bool GetSavedFilePath(char* path, short type);
    // The editor's pasteboard and text steps.
    bool CopyDIBToClipBoard(void* dib) override;
    bool AddText(short index, int x, int y, char const* text, unsigned textColour, unsigned backgroundColour,
                 float reserved, float backgroundOpacity, tagLOGFONT const* font) override;

    // Image-class half (ImageOperatorCocoa*.cpp). An "image" here is a kv::image::ImageObject;
    // image data is a byte vector standing for a data object.
    struct SImageFileInfo {
        int16_t m_nType;
        char m_szPath[1024];
    };
    void OnBitmapAcquired(void* image, EnumTaskFrom from) override;
    // An image object is converted to a DIB and released; anything else goes on as a DIB.
    bool AddImage(void* image, EnumTaskFrom from);
    bool AddDIB(const void* bytes, unsigned length);
    bool LoadImages(CArray<SImageFileInfo, SImageFileInfo>& files);
    bool LoadImages(const std::vector<std::string>& paths);
    bool OpenImage(void* image, signed char& isPDF, signed char reportPages);
    bool OpenImage(const std::vector<uint8_t>* data);
    void* ConvertDIBToBitmap(const void* bytes, unsigned length);
    void* ConvertDIBToNSImage(void* dib);
    void* ConvertNSImageToDIB(void* image);
    void* ConvertNSImageToDIBInner(void* image, unsigned prefix, unsigned* dataOffset);
    // The DIB of a bitmap's samples, after prefix free bytes; touches no engine, so any thread
    // may make one. Null with the engine's error code in *error when it cannot be made.
    static void* ConvertBitmapToDIB(const kv::image::BitmapRepresentation& bitmap, unsigned prefix,
                                    unsigned* dataOffset, long* error);
    void* ConvertNSImageToBmpFile(void* image);
    bool IsDIB(const void* pointer);
    bool IsNSImage(const void* pointer);
    void InvertGray(void* image);
    bool GetBitmapInfoHeaderOnMac(short index, tagBITMAPINFOHEADER* out);
    bool SaveImage(void* block, const char* path, signed char copy);
    bool SaveImage(void* dib, void** out, unsigned* size);
    bool SaveAsTiff(const char* path, const short* indexes, short count, signed char append);
    bool SaveAsTiff(void** out, const short* indexes, short count, unsigned* size);
    bool SaveAsPDFInMemory(void** out, const short* indexes, short count, unsigned* size);
    bool CopyNSImageToClipBoard(void* image);
    bool PasteFromClipBoard();

    // ---- Image jobs: multi-page TIFF and PDF (ImageOperatorJobs*.cpp) ----
    // One job: the work, its arguments and its answer. Zeroed before it is filled; it lives on
    // the caller's stack for the call.
    struct SImageThreadData {
        int8_t m_bResult;
        int8_t m_bEncode;
        int8_t m_bToFile;
        char m_szJobName[2048];
        int (*m_pRoutine)(void* job);
        CImageOperator* m_pOperator;
        Plugin::EnumIdentifier m_nIdentifier;
        EnumTaskFrom m_nOrigin;
        const char* m_pszPath;
        int16_t m_nPage;
        uint32_t m_nLength;
        const unsigned char* m_pBytes;
        short* m_pIndexes;
        int16_t m_nCount;
        int32_t m_nTIFFCompression;
        // The replace flag (low byte) of TIFF file saves, the compression type of PDF saves.
        int32_t m_nReplaceOrPDFType;
        void** m_ppOutBlock;
        unsigned* m_pOutSize;
        SPDFInfo* m_pPDFInfo;
        int16_t m_nJPEGQuality;
        float m_fPDFResolution;
        int32_t m_nPDFConvertMode;
        char* m_pszPDFPassword;
    };
    // Runs a job on this thread under the busy flag, between the before and after
    // notifications; a second job while one runs fails with -1001.
    bool ThreadDo(void* job);
    static int EncodeDecodeMultipleTiffThread(void* job);
    static int EncodeDecodeMultiplePDFThread(void* job);
    // Page handlers: decoded pages and progress of the codecs, pages of the PDF rasteriser.
    void AddImageData(const void* data, unsigned size);
    void LoadPdfImageData(const void* data, unsigned size);
    // Progress of page index (from 0) of total, raised through AddImageData.
    void ReportPage(int total, int index, long result = 0);

    bool SaveAsTIFFFile(const char* path, short* indexes, short count, int compression, signed char replace);
    bool SaveAsTIFFFile(const char* path, short index, signed char replace, int compression);
    bool SaveAllAsMultiTIFFFile(const char* path, int compression);
    bool SaveAsTIFFInMemory(void** block, short* indexes, short count, unsigned* size, int compression,
                            signed char unused);
    // One DIB that is not in the buffer, as a one-page TIFF block.
    bool SaveAsTIFFInMemory(void* dib, void** block, unsigned* size, int compression);
    bool OpenTIFFFile(const char* path, short page);
    bool LoadTIFFFromBytes(unsigned length, const unsigned char* bytes, short page, EnumTaskFrom from,
                           const char* name);
    bool SaveAsTIFFFileInner(const char* path, short* indexes, short count, int compression, signed char replace);
    bool SaveAsTIFFInMemoryInner(void** out, short* indexes, short count, unsigned* size, int compression);
    bool OpenTIFFFileInnerInner(const char* path, short page, EnumTaskFrom from);
    bool LoadTIFFFromBytesInnerInner(unsigned length, const unsigned char* bytes, short page, EnumTaskFrom from);
    bool SaveTiffWithDll(const char* path, signed char newFile, short* indexes, short count, int compression);
    bool SaveTiffWithDll(void** out, unsigned* size, short* indexes, short count, int compression);
    bool LoadImageWithDll(const char* path);
    bool LoadImageWithDll(unsigned length, const unsigned char* bytes);

    bool SaveAsPDFFile(const char* path, short* indexes, short count, const SPDFInfo& info, int compression,
                       short quality);
    bool SaveAsPDFFile(const char* path, short index, const SPDFInfo& info, int compression, short quality);
    bool SaveAsPDFInMemory(void** block, short* indexes, short count, const SPDFInfo& info, unsigned* size,
                           int compression, short quality);
    bool OpenPDFFile(const char* path, short page, float resolution, int mode, char* password, SPDFInfo* info);
    bool ConvertPDFToImage(const char* path, short page, float resolution, int mode, char* password);
    bool LoadPDFFromBytes(unsigned length, const unsigned char* bytes, short page, SPDFInfo* info, float resolution,
                          int mode, char* password, const char* name);
    bool LoadPDFFromBytesInner(unsigned length, const unsigned char* bytes, short page, SPDFInfo* info,
                               const char* name);
    bool LoadPDFFileFromBytesInner(unsigned length, const unsigned char* bytes, short page, float resolution,
                                   int mode, char* password, SPDFInfo* info, const char* name);
    bool SaveAsPDFFileInner(const char* path, short* indexes, short count, const SPDFInfo& info, int type,
                            short quality);
    bool SaveAsPDFInMemoryInner(void** out, short* indexes, short count, const SPDFInfo& info, unsigned* size,
                                int type, short quality);
    bool OpenPDFFileInner(const char* path, short page, float resolution, int mode, char* password, SPDFInfo* info);
    bool OpenPDFImageInnerInner(const char* path, short page, SPDFInfo* info);
    bool ConvertPDFToImageInnerInner(const char* path, short page, float resolution, int mode, char* password);
    bool LoadPDFFromBytesInnerInner(unsigned length, const unsigned char* bytes, short page, SPDFInfo* info);
    bool SetPDFResolution(float resolution);
    bool SetPDFConvertMode(int mode);
    bool SetPDFPassword(const char* password);

    // The worker's OCR input: the listed images, or a rectangle of one, as a TIFF block.
    void* GetTIFFForOCR(short* indexes, short count, int left, int top, int right, int bottom);
    void* Copy(void* dib, int left, int top, int right, int bottom, int& code);
    // Set while the image classes offer a PDF they met to the PDF jobs: a job that fails then
    // raises no notification, since the pages are drawn next and that load raises the one.
    int8_t m_bHoldFailedPDFPostLoad = 0;
    // ---- end of the image jobs ----
    // What the PDF reader reads back when a page's image cannot be opened.
    int GetErrorCode() const override { return m_nErrorCode; }

    // ---- File panels and chosen paths (ImageOperatorPanels*.cpp) ----
    // Both front ends hand the panel to the worker as operation 417 when they can. The chosen
    // paths come back as file-selected notifications; ShowFileDialogEx also answers a panel
    // reply block (code, text, the paths joined by "|").
    bool ShowFileDialog(signed char save, const char* filter, long filterIndex, const char* defaultType,
                        const char* initialFolder, signed char multiple, signed char secondFlag, long flags,
                        void** paths, signed char quiet);
    bool ShowFileDialogEx(signed char save, const char* filter, int filterIndex, const char* defaultType,
                          const char* initialFolder, signed char multiple, signed char secondFlag, int flags,
                          void* answer, void** reply);
    // count -1 reports a failure: index is then the code and folder its text.
    void OnFileSelected(signed char save, long count, long index, const char* folder, const char* fileName);
    void RaiseOnGetFilePath(const CArray<SImageFileInfo, SImageFileInfo>& files);
    // The panels themselves, always shown from the main thread; a caller on another thread
    // waits until the panel has closed.
    bool GetOpenedPathOnMac(const char* filter, long filterIndex, const char* defaultType, const char* initialFolder,
                            signed char multiple, signed char secondFlag, long flags, short maxCount,
                            CArray<SImageFileInfo, SImageFileInfo>* files, signed char quiet);
    // path: a 1,024-byte buffer, in and out. Without the setting or force no panel is shown.
    bool GetSavedPathOnMac(const char* filter, long filterIndex, const char* defaultType, const char* initialFolder,
                           signed char multiple, signed char secondFlag, long flags, char* path, short type,
                           signed char force);
    // Appends one record per path; false (and nothing appended for it) for a path that does
    // not fit the record.
    bool BuildImageFileInfoArray(const std::vector<std::string>& items, CArray<SImageFileInfo, SImageFileInfo>& files);

    // ---- File, folder and page utilities (ImageOperatorUtilities*.cpp) ----
    // Each clears the error code and is handed to the worker first; the local branch runs in
    // the worker (or where the broker lets it run).
    bool BRVCopyFile(const char* source, const char* destination);
    bool BRVDeleteFile(const char* path);
    bool BRVDeleteFolder(const char* folder);
    bool FileExists(const char* path);
    bool FolderExists(const char* folder);
    // Replies: a file size reply (code, text, size text) and a file content reply (code, text,
    // length, bytes), each a new block the caller frees.
    bool GetFileSizeForIMB(const char* path, void** reply);
    bool EncodeAsBase64(const char* path, int value, void** reply);
    bool TiffPageCount(const char* path, int* count);
    bool SplitTiff(const char* source, int option, const char* folder, int* files);
    // sources: comma-separated. One name is copied, more are merged.
    bool MergeTiff(const char* sources, const char* destination);
    bool PDFPageCount(const char* path, const char* password, int* count);
    bool PDFType(const char* path, int* type);
    bool SplitPDF(const char* source, const char* password, int option, const char* folder, int* files);
    bool MergePDF(const char* sources, const char* passwords, const char* destination);
    bool SetOCRLanguage(const char* language);

    bool BRVCopyFileInner(const char* source, const char* destination);
    bool BRVDeleteFileInner(const char* path);
    bool BRVDeleteFolderInner(const char* folder);
    bool FileFolderExists(const char* path, signed char wantFile);
    bool GetFileSizeForIMBInner(const char* path, float* kilobytes);
    // block: a new memory block with exactly the file's bytes.
    bool GetFileContent(const char* path, int, float, int, char*, void** block);
    bool TiffPageCountWithDll(const char* path, int* count);
    bool SplitTiffWithDll(const char* source, int option, const char* folder, int* files);
    bool MergeTiffWithDll(const char** files, int count, const char* destination);
    bool PDFPageCountWithDll(const char* path, const char* password, int* count);
    bool PDFTypeWithDll(const char* path, const char* password, int* type);
    bool SplitPDFWithDll(const char* source, const char* password, int option, const char* folder, int* files);
    bool MergePDFWithDll(const char** files, const char** passwords, int count, const char* destination);
    // The file's size in bytes; 0 with error 16 when it cannot be opened.
    int64_t GetFileSize(const char* path);
    static void LeftChars(char* target, const char* text, int count);
    // A new memory block holding both texts; the caller frees it.
    static char* Join(const char* first, const char* second);
    static int TransferSystemErrorCodeToBrevantaErrorCode(unsigned n);

    // Members, in the order the engine declares them.
    CArray<SLoadedFile, SLoadedFile> m_aryLoadedFile;
    int8_t m_bEditorOption;
    int8_t m_bAsyncMode;
    int8_t m_bTiffMultiPage;
    STiffCustomTag m_aryTiffCustomTag[kTiffCustomTagCount];
    int8_t m_bHoldViewerUpdate;
    float m_fPDFResolution;
    int32_t m_nPDFConvertMode;
    char* m_pszPDFPassword;
    int8_t m_bInvertGray;
    int8_t m_bShowFileDialog;
    SPDFInfo m_PDFInfo;
    int16_t m_nJPEGQuality;
    int32_t m_nTIFFCompression;
    int32_t m_nPDFCompression;
    int8_t m_bDecodeThroughPlatform;
    int8_t m_bShowProgressBar;
    events::event2_base<void*, void*> m_evtLoad;
    events::event2_base<void*, void*> m_evtInputDIB;
    events::event2_base<void*, void*> m_evtStatus;
    void* m_pWorkerTask;
    int8_t m_bBusy;
    int8_t m_bSaveThroughPlatform;
    int32_t m_nSaveType;
    int32_t m_nLoadType;
    int8_t m_bNewSystem;

private:
    // An operation handed over and not yet answered: its token and the caller's variables,
    // which never leave this process.
    struct SPendingOperation {
        uint64_t m_nToken;
        int32_t m_nIdentifier;
        int32_t* m_pAnswer;
        void** m_pReply;
    };

    bool IsWorkerEngine() const { return m_pWorkerTask != nullptr; }
    // Page number (from 1) of total: the progress notifications, and the worker's status record.
    void ReportPageStatus(int number, int total);
    // A file load of one type: handed over, or the local reader and one post-load notification.
    bool OpenFileOfType(const char* path, int type, bool (CImageOperator::*inner)(const char*));
    // Bytes of one type: the platform decoder, else the codec, then one post-load notification.
    bool LoadBytesOfType(unsigned length, const unsigned char* bytes, EnumTaskFrom from, const char* name, int type,
                         bool (CImageOperator::*fallback)(unsigned, const unsigned char*, EnumTaskFrom));
    bool LoadJPEGFromBytesInner(unsigned length, const unsigned char* bytes, EnumTaskFrom from);
    bool SaveFileSteps(const char* path, short index, int type, bool removeReadOnly);
    bool AddDecodedImage(void* dib, EnumTaskFrom from);
    void TakeErrorReplyText(void* reply);
    bool FindPending(uint64_t token, int identifier, SPendingOperation* found);
    void RemovePending(uint64_t token);

    std::mutex m_PendingLock;
    std::vector<SPendingOperation> m_aryPending;
    std::atomic<uint32_t> m_nOperationSequence;
};
