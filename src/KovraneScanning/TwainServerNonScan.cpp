// The worker's image and file operations: each forwarded operation runs on a fresh engine of
// its own, which holds the service side's buffer images only as placeholders and fetches their
// pixels when it reads them; the answer is the operation's result block (status 3).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "BrevantaService/KSLog.h"
#include "ImageOperator/AddOnPackage.h"
#include "KovraneScanning/TwainServer.h"
#include "MultiImageTWAIN/OperationNames.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/PlatformLayer.h"

namespace {

constexpr int kNoMemory = 2;
constexpr int kAddOnError = -2126;
constexpr int kRasteriserError = -1119;
constexpr int kPlainFile = 5000;
constexpr int kRenderPages = 0x1000;

// What a thread of its own gets: the worker, a copy of the request, the thread's handle.
struct SNonScanThreadBlock {
    CTwainServer* m_pServer;
    STask m_Task;
    void* m_hThread;
};

bool RunsOnItsOwnThread(int identifier)
{
    return identifier == Plugin::ShowFileDialog || identifier == Plugin::GetFileSize ||
           identifier == Plugin::EncodeAsBase64;
}

const char* TextOr(const char* text)
{
    return text != nullptr ? text : "";
}

// The failure's own text: for the add-on and rasteriser codes the reason their part stored.
void* CustomTextReply(CImageOperator& engine)
{
    return BuildErrorReply(engine.m_TwainError.GetErrorString(kAddOnError, 0));
}

// The answer of the count operations: the count on success, the add-on's reason for -2126.
void* CountOrAddOnReply(CImageOperator& engine, bool ok, int count)
{
    if (ok) return BuildCountReply(count);
    return engine.m_nErrorCode == kAddOnError ? CustomTextReply(engine) : nullptr;
}

// The answer of the merges: 0 on success, else the reason the merge stored (the code's text,
// or the add-on's, or the code's text with the path of the file it could not take).
void* MergeReply(CImageOperator& engine, bool ok)
{
    if (ok) return BuildCountReply(0);
    char text[1024] = "";
    engine.m_TwainError.GetErrorString(text, kAddOnError, 0);
    if (std::strcmp(text, "Unknown error.") == 0) engine.m_TwainError.GetErrorString(text, engine.m_nErrorCode, 0);
    return BuildErrorReply(text);
}

// One 4-byte block per listed index, each naming the service side's image; added while the
// engine is no worker engine, so the buffer keeps them.
bool AddPlaceholders(CTwainServer& engine, const SOperationParam& record)
{
    void* task = engine.m_pWorkerTask;
    engine.m_pWorkerTask = nullptr;
    bool added = true;
    for (int i = 0; i < record.m_nCount && added; ++i) {
        void* placeholder = GlobalAlloc(0, 4);
        if (placeholder == nullptr) {
            added = false;
            break;
        }
        int32_t index = record.m_pIndexes[i];
        std::memcpy(GlobalLock(placeholder), &index, sizeof index);
        GlobalUnlock(placeholder);
        if (!engine.CImageOperator::AddImage(placeholder, TaskFromDefault)) {
            GlobalFree(placeholder);
            added = false;
        }
    }
    engine.m_pWorkerTask = task;
    return added;
}

void* LoadFileOfType(CTwainServer& engine, SOperationParam& record, unsigned* length)
{
    const char* path = TextOr(record.m_pszPath);
    const float resolution = record.m_fPDFResolution;
    const int mode = record.m_nPDFConvertMode;
    char* password = record.m_pszPDFPassword;
    if (path[0] == '\0') {
        engine.CImageOperator::LoadImage(path, record.m_nType, resolution, mode, password);
        return nullptr;
    }
    switch (record.m_nType) {
    case 0:
        engine.OpenBMPFile(path);
        break;
    case 1:
        engine.OpenJPEGFile(path);
        break;
    case 2:
        engine.OpenTIFFFile(path, -1);
        break;
    case 3:
        engine.OpenPNGFile(path);
        break;
    case 4:
        engine.OpenPDFFile(path, -1, resolution, mode, password, &engine.m_PDFInfo);
        break;
    case kRenderPages:
        engine.CImageOperator::ConvertPDFToImage(path, -1, resolution, mode, password);
        break;
    case kPlainFile: {
        unsigned size = 0;
        void* bytes = engine.LoadFileToMemory(path, &size);
        *length = bytes != nullptr ? size : 0;
        return bytes;
    }
    default:
        engine.CImageOperator::LoadImage(path, record.m_nType, resolution, mode, password);
        break;
    }
    return nullptr;
}

void LoadBytesFromRecord(CTwainServer& engine, SOperationParam& record)
{
    const auto* bytes = static_cast<const unsigned char*>(record.m_pData);
    const unsigned length = record.m_nLength;
    if (bytes == nullptr || length == 0) return;
    const float resolution = record.m_fPDFResolution;
    const int mode = record.m_nPDFConvertMode;
    char* password = record.m_pszPDFPassword;
    switch (record.m_nType) {
    case 0:
        engine.LoadBMPFromBytes(length, bytes, TaskFromDefault, nullptr);
        break;
    case 1:
        engine.LoadJPEGFromBytes(length, bytes, TaskFromDefault, nullptr);
        break;
    case 2:
        engine.LoadTIFFFromBytes(length, bytes, -1, TaskFromDefault, nullptr);
        break;
    case 3:
        engine.LoadPNGFromBytes(length, bytes, TaskFromDefault, nullptr);
        break;
    case 4:
        engine.LoadPDFFromBytes(length, bytes, -1, &engine.m_PDFInfo, resolution, mode, password, nullptr);
        break;
    case kRenderPages:
        engine.LoadPDFFileFromBytesInner(length, bytes, -1, resolution, mode, password, &engine.m_PDFInfo, nullptr);
        break;
    default:
        break;
    }
}

} // namespace

bool CTwainServer::ProcessNonScanTask(STask& request)
{
    // The engine of this one operation: no window, channel or reader of its own.
    CTwainServer* engine = new (std::nothrow) CTwainServer(nullptr, nullptr, nullptr, nullptr, false, m_szArg3, m_szArg4);
    if (engine == nullptr) return SendErrorBack(request, kNoMemory);
    engine->SetMaxImages(0x7fff);
    engine->m_bShowProgressBar = 0;
    SetErrorCode(0);

    STask current = m_pTaskManager->GetTask(request.m_nSequenceId, request.m_nIdentifier);
    if (current.m_nSequenceId == -1) current = request;
    SOperationParam record;
    InitOperationParam(record);
    void* payload = TaskHandlePointer(current.m_pPayload);
    const bool loaded =
        payload != nullptr && engine->LoadOperationParam(payload, current.m_nPayloadLength, record, nullptr);
    FreeStoredPayload(current);
    current.m_pPayload = 0;
    current.m_nPayloadLength = 0;
    if (!loaded) {
        // The failure's own code: a record without one would read as success over there.
        const int code = engine->m_nErrorCode != 0 ? engine->m_nErrorCode : kNoMemory;
        delete engine;
        FreeParameter(&record);
        SendErrorBack(current, code);
        if (g_enumLogLevel) Log(0, "CTwainServer::ProcessNonScanTask.LoadOperationParam failed\r\n");
        return false;
    }

    engine->m_pWorkerTask = &current;
    engine->m_evtLoad += events::delegate2<CTwainServer, CTwainServer, void*, void*>(this, &CTwainServer::OnLoadImage);
    engine->m_evtInputDIB +=
        events::delegate2<CTwainServer, CTwainServer, void*, void*>(this, &CTwainServer::OnGetInputDIB);
    engine->m_evtStatus += events::delegate2<CTwainServer, CTwainServer, void*, void*>(this, &CTwainServer::OnStatus);
    engine->SetTWAINWindowHandle(static_cast<HWND__*>(GetTwainWnd()), m_hInstance);
    const bool front = engine->m_bShowFileDialog || current.m_nIdentifier == Plugin::ShowFileDialog;
    if (front) ChangeZOrder(1, nullptr, 0);

    unsigned length = 0;
    void* data = RunNonScanOperation(*engine, current, record, &length);

    if (front) ChangeZOrder(0, nullptr, 0);
    engine->m_evtLoad.Clear();
    engine->m_evtInputDIB.Clear();
    engine->m_evtStatus.Clear();
    if (record.m_bOwnsData && record.m_pData != nullptr) {
        GlobalFree(record.m_pData);
        record.m_pData = nullptr;
    }

    void* block = engine->SaveOperationResult(current.m_nSequenceId, record.m_nImageIndex,
                                              HasPDFInfo(engine->m_PDFInfo) ? 1 : 0, record.m_pszPath, data, length,
                                              nullptr, record.m_nAnswerToken, record.m_nReplyToken);
    const int operationCode = engine->m_nErrorCode;
    if (data != nullptr) GlobalFree(data);

    bool sent = false;
    STask answer = m_pTaskManager->GetTask(current.m_nSequenceId, current.m_nIdentifier);
    if (answer.m_nSequenceId == -1) {
        // A failed exchange on the way has answered the request already.
        LogErr("CTwainServer: task=%s seq=%d was answered before its result", Plugin::GetIdentifierName(current.m_nIdentifier),
               current.m_nSequenceId);
    } else {
        answer.m_nEvent = BROKER_EVENT_NONE;
        answer.m_nIndex = -1;
        answer.m_pPayload = 0;
        // The block carries the operation's code; the record's own field stays 0, since the
        // service side ends the worker on any code there.
        answer.m_nErrorCode = 0;
        if (block != nullptr) {
            answer.m_nStatus = TASK_STATUS_RESULT;
            answer.m_nPayloadLength = static_cast<uint32_t>(GlobalSize(block));
        } else {
            answer.m_nStatus = TASK_STATUS_ERROR;
            answer.m_nPayloadLength = 0;
            answer.m_nErrorCode = operationCode != 0 ? operationCode : kNoMemory;
        }
        m_pTaskManager->UpdateTask(answer);
        sent = Send(answer, block, answer.m_nPayloadLength);
        if (!sent) SendErrorBack(answer, m_nErrorCode);
        RemoveTaskAndResources(answer);
    }
    if (block != nullptr) GlobalFree(block);
    FreeParameter(&record);
    delete engine;
    return sent;
}

bool CTwainServer::StartNonScanThread(const STask& task)
{
    if (!RunsOnItsOwnThread(task.m_nIdentifier)) return false;
    auto* block = new (std::nothrow) SNonScanThreadBlock{this, task, nullptr};
    if (block == nullptr) return false;
    void* thread = CreateThread(nullptr, 0, &CTwainServer::ThreadProcessNonScanTask, block, 0, nullptr, nullptr);
    if (thread == nullptr) {
        delete block;
        return false;
    }
    // Nobody joins it: the count of image operations tells when it has ended.
    CloseThread(thread);
    return true;
}

void* CTwainServer::ThreadProcessNonScanTask(void* argument)
{
    auto* block = static_cast<SNonScanThreadBlock*>(argument);
    CTwainServer* server = block->m_pServer;
    server->ProcessNonScanTask(block->m_Task);
    delete block;
    --server->m_iImageOperating;
    return nullptr;
}

void* CTwainServer::RunNonScanOperation(CTwainServer& engine, const STask& task, SOperationParam& record,
                                        unsigned* length)
{
    *length = 0;
    void* data = nullptr;
    const char* path = TextOr(record.m_pszPath);
    const int identifier = task.m_nIdentifier;
    short all = -1;

    if (IsBufferSaveOperation(identifier)) {
        if (!AddPlaceholders(engine, record)) {
            engine.SetErrorCode(kNoMemory);
            return nullptr;
        }
    }
    switch (identifier) {
    case Plugin::SaveAsBMP:
        engine.SaveAsBMPFile(path, 0);
        break;
    case Plugin::SaveAsPNG:
        engine.SaveAsPNGFile(path, 0);
        break;
    case Plugin::SaveAsTIFF:
        // The caller's replace flag decides between a new file and pages appended to the one
        // there; the multi-page setting alone would overwrite a file the caller appends to.
        engine.SaveAsTIFFFile(path, &all, 1, record.m_nValue, record.m_bReplace);
        break;
    case Plugin::SaveAsJPEG:
        engine.SaveAsJPEGFile(path, 0, record.m_nQuality);
        break;
    case Plugin::SaveAsPDF:
        engine.SaveAsPDFFile(path, &all, 1, engine.m_PDFInfo, record.m_nValue, record.m_nQuality);
        break;
    case Plugin::SaveAsGIF:
        engine.SaveAsGIFFile(path, 0);
        break;
    case Plugin::LoadFile:
    case Plugin::LoadImageFromBytesInProcess:
        if (identifier == Plugin::LoadFile)
            data = LoadFileOfType(engine, record, length);
        else
            LoadBytesFromRecord(engine, record);
        if (engine.m_nErrorCode == kAddOnError || engine.m_nErrorCode == kRasteriserError) {
            if (data != nullptr) GlobalFree(data);
            data = CustomTextReply(engine);
        }
        break;
    case Plugin::ShowFileDialog: {
        void* paths = nullptr;
        engine.CImageOperator::ShowFileDialog(record.m_bSaveFlag, record.m_pszFilter, record.m_nFilterIndex,
                                              record.m_pszDefaultType, record.m_pszInitialFolder, record.m_bMultiple,
                                              record.m_bSecondFlag, record.m_nFlags, &paths, record.m_bQuiet);
        char text[1024] = "";
        engine.m_TwainError.GetErrorString(text, engine.m_nErrorCode, 0);
        void* bytes = paths != nullptr ? GlobalLock(paths) : nullptr;
        data = BuildFilePanelReply(engine.m_nErrorCode, text, static_cast<const char*>(bytes),
                                   bytes != nullptr ? static_cast<unsigned>(GlobalSize(paths)) : 0);
        if (bytes != nullptr) GlobalUnlock(paths);
        if (paths != nullptr) GlobalFree(paths);
        break;
    }
    case Plugin::SaveFile:
        if (AddOnPackage::IsPackageType(record.m_nType)) {
            // The same checked installer as the service's: listed digests only, unpacked
            // inside the target folder.
            engine.SaveDataToFileEx(path, static_cast<unsigned char*>(record.m_pData), record.m_nLength,
                                    record.m_nType, 0, 0);
            // The code alone would not say why: a refused digest and a broken archive are both
            // -2126.
            if (engine.m_nErrorCode == kAddOnError) data = CustomTextReply(engine);
        } else {
            int code = engine.SaveDataToFileEx(path, static_cast<unsigned char*>(record.m_pData), record.m_nLength,
                                               kPlainFile, 0, 0);
            engine.SetErrorCode(code);
        }
        break;
    case Plugin::BRVCopyFile:
        engine.BRVCopyFileInner(TextOr(record.m_pszSource), TextOr(record.m_pszDestination));
        break;
    case Plugin::GetFileSize:
        // The front end runs its local branch here: the size and the file size reply.
        engine.GetFileSizeForIMB(path, &data);
        break;
    case Plugin::EncodeAsBase64: {
        CImageOperator plain(0);
        plain.EncodeAsBase64(path, record.m_nSecondValue, &data);
        break;
    }
    case Plugin::BRVDeleteFile:
        engine.BRVDeleteFileInner(path);
        break;
    case Plugin::BRVDeleteFolder:
        engine.BRVDeleteFolderInner(TextOr(record.m_pszFolder));
        break;
    case Plugin::TiffPageCount:
    case Plugin::PDFPageCount:
    case Plugin::PDFType:
        if (engine.FileFolderExists(path, 1)) {
            int count = 0;
            bool ok = identifier == Plugin::TiffPageCount ? engine.TiffPageCountWithDll(path, &count)
                      : identifier == Plugin::PDFPageCount
                          ? engine.PDFPageCountWithDll(path, TextOr(record.m_pszFilter), &count)
                          : engine.PDFTypeWithDll(path, TextOr(record.m_pszFilter), &count);
            data = CountOrAddOnReply(engine, ok, count);
        }
        SetErrorCode(engine.m_nErrorCode);
        break;
    case Plugin::SplitTiff:
    case Plugin::SplitPDF: {
        int files = 0;
        bool ok = identifier == Plugin::SplitTiff
                      ? engine.SplitTiffWithDll(TextOr(record.m_pszSource), record.m_nPageOption,
                                                TextOr(record.m_pszDestination), &files)
                      : engine.SplitPDFWithDll(TextOr(record.m_pszSource), TextOr(record.m_pszFilter),
                                               record.m_nPageOption, TextOr(record.m_pszDestination), &files);
        data = CountOrAddOnReply(engine, ok, files);
        SetErrorCode(engine.m_nErrorCode);
        break;
    }
    case Plugin::MergeTiff:
    case Plugin::MergePDF: {
        // The local branches split the lists; one TIFF name is copied.
        bool ok = identifier == Plugin::MergeTiff
                      ? engine.CImageOperator::MergeTiff(TextOr(record.m_pszSource), TextOr(record.m_pszDestination))
                      : engine.CImageOperator::MergePDF(TextOr(record.m_pszSource), TextOr(record.m_pszFilter),
                                                         TextOr(record.m_pszDestination));
        data = MergeReply(engine, ok);
        SetErrorCode(engine.m_nErrorCode);
        break;
    }
    case Plugin::FolderExists:
        engine.FileFolderExists(TextOr(record.m_pszFolder), 0);
        break;
    case Plugin::FileExists:
        engine.FileFolderExists(path, 1);
        break;
    case Plugin::SetOCRLanguage:
        CBrowserAddOnBase::SetOCRLanguage(record.m_pszOCRLanguage);
        break;
    default:
        break;
    }
    if (data != nullptr && *length == 0) *length = static_cast<unsigned>(GlobalSize(data));
    return data;
}
