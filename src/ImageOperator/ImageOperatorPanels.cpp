// The engine side of the file panels: the two front ends, the path question of the saves and
// the report of chosen paths as file-selected notifications.
#include <cstring>
#include <string>

#include "ImageOperator/ImageOperatorPanels.h"
#include "Pub/MemoryBlocks.h"

namespace {

constexpr long kNoMemory = 2;
constexpr long kInvalidValue = -1034;
// This size counts the terminator, so a path field holds at most 1023 bytes of text.
constexpr size_t kPathField = 1024;
constexpr short kOpenPanelMaxCount = 5000;

// Folder and file name of a chosen path, split at its last "/"; a path without one is all
// folder. Each part fits a path field.
void SplitChosenPath(const char* path, std::string& folder, std::string& fileName) {
    // A null path becomes empty text, which has no slash and so gives two empty parts.
    std::string text = path ? path : "";
    size_t slash = text.rfind('/');
    if (slash == std::string::npos) {
        folder = text;
        fileName.clear();
    } else {
        // "/scans/a.pdf" gives "/scans" and "a.pdf". A file directly under the root, such as
        // "/a.pdf", gives an empty folder, and the slash itself lands in neither part.
        folder = text.substr(0, slash);
        fileName = text.substr(slash + 1);
    }
    if (folder.size() >= kPathField) folder.resize(kPathField - 1);
    if (fileName.size() >= kPathField) fileName.resize(kPathField - 1);
}

// The chosen paths joined by "|", without a terminator, as a new block (empty for none).
void* BuildPathsBlock(const CArray<CImageOperator::SImageFileInfo, CImageOperator::SImageFileInfo>& files) {
    std::string joined;
    for (int i = 0; i < files.GetSize(); ++i) {
        // The separator stands only between paths: "/a/x.png" and "/a/y.png" become the 17 bytes
        // "/a/x.png|/a/y.png". With no terminator, the block's size is the only mark of its end.
        if (i > 0) joined += '|';
        joined += files[i].m_szPath;
    }
    void* block = GlobalAlloc(0, joined.size());
    if (block == nullptr) return nullptr;
    if (!joined.empty()) {
        void* bytes = GlobalLock(block);
        std::memcpy(bytes, joined.data(), joined.size());
        GlobalUnlock(block);
    }
    return block;
}

// A type without a case gives an empty text. GetSavedPathOnMac then falls back on the filter, and
// on its default types when the filter is empty too.
const char* ExtensionOfType(short type) {
    switch (type) {
    case 0: return "bmp";
    case 1: return "jpg";
    case 2: return "tif";
    case 3: return "png";
    case 4: return "pdf";
    case 6: return "gif";
    default: return "";
    }
}

}  // namespace

// Outside a worker the notification is raised directly; in a worker the same values are packed
// into a record for m_evtLoad. A count of -1 marks a failure: index is then the error code and
// folder carries the error text.
void CImageOperator::OnFileSelected(signed char save, long count, long index, const char* folder,
                                    const char* fileName) {
    if (!IsWorkerEngine()) {
        OnGetFilePath(save, static_cast<int>(count), static_cast<int>(index), folder, fileName);
        return;
    }
    // The record lives in this stack frame, so its address is valid only until m_evtLoad returns.
    SOperationParam record;
    InitOperationParam(record);
    MakeFileSelectedRecord(record, save, static_cast<int>(count), static_cast<int>(index), folder, fileName);
    m_evtLoad(&record, m_pWorkerTask);
}

// Raises one notification per file, each with the total and a zero-based index: three files arrive
// as (3, 0), (3, 1) and (3, 2). An empty list raises none.
void CImageOperator::RaiseOnGetFilePath(const CArray<SImageFileInfo, SImageFileInfo>& files) {
    const int count = files.GetSize();
    for (int i = 0; i < count; ++i) {
        std::string folder, fileName;
        SplitChosenPath(files[i].m_szPath, folder, fileName);
        OnFileSelected(0, count, i, folder.c_str(), fileName.c_str());
    }
}

// Offers the panel to the worker first and shows it here only if that is declined. On the worker
// route, and on the early failures before the panel, *paths is not written, so the caller sets it
// beforehand.
bool CImageOperator::ShowFileDialog(signed char save, const char* filter, long filterIndex, const char* defaultType,
                                    const char* initialFolder, signed char multiple, signed char secondFlag,
                                    long flags, void** paths, signed char quiet) {
    SetErrorCode(0);
    SOperationParam record;
    InitOperationParam(record);
    record.m_nIdentifier = Plugin::ShowFileDialog;
    record.m_bSaveFlag = save;
    record.m_pszFilter = const_cast<char*>(filter);
    record.m_nFilterIndex = static_cast<int32_t>(filterIndex);
    record.m_pszDefaultType = const_cast<char*>(defaultType);
    record.m_pszInitialFolder = const_cast<char*>(initialFolder);
    record.m_bMultiple = multiple;
    record.m_bSecondFlag = secondFlag;
    record.m_nFlags = static_cast<int32_t>(flags);
    record.m_bSendFlag = 0;
    record.m_fPDFResolution = m_fPDFResolution;
    record.m_nPDFConvertMode = m_nPDFConvertMode;
    // The worker reports the chosen paths as file-selected callbacks; no paths come back here.
    if (DoOperationInProcess(record)) return true;

    // Needs SetErrorCode to have run already, because both the text and the reported number come
    // from m_nErrorCode.
    auto reportFailure = [this](signed char saveFlag) {
        char text[kPathField] = "";
        m_TwainError.GetErrorString(text, m_nErrorCode, 0);
        OnFileSelected(saveFlag, -1, m_nErrorCode, text, "");
        return false;
    };
    char path[kPathField] = "";
    if (initialFolder != nullptr) {
        // A folder that does not fit is refused, not cut to another folder's name.
        size_t length = std::strlen(initialFolder);
        // A folder of 1023 bytes still fits with its terminator; 1024 is refused.
        if (length >= kPathField) {
            SetErrorCode(kInvalidValue);
            return reportFailure(save);
        }
        std::memcpy(path, initialFolder, length + 1);
    }
    // Only the part of the filter before its first "|" counts.
    size_t filterLength = filter ? std::strlen(filter) : 0;
    // The two extra zero bytes end the text and leave one more zero after it, so the loop below
    // stops inside the block even when the filter ends in "|".
    char* filterCopy = static_cast<char*>(GlobalAlloc(GMEM_ZEROINIT_FLAG, filterLength + 2));
    if (filterCopy == nullptr) {
        SetErrorCode(kNoMemory);
        return reportFailure(0);
    }
    if (filterLength > 0) std::memcpy(filterCopy, filter, filterLength);
    // The step after a replacement moves past the new zero, so later bars are replaced too. A
    // filter "png,jpg|bmp" is then read as "png,jpg", since its reader stops at the first zero
    // byte.
    for (char* c = filterCopy; *c; ++c)
        if (*c == '|') *c = '\0';

    bool answered = false;
    CArray<SImageFileInfo, SImageFileInfo> files;
    if (save) {
        // The last argument forces the panel even when the show-file-dialog setting is off. This
        // method only fills path or sets the error code, so both outcomes are notified here.
        answered = GetSavedPathOnMac(filterCopy, filterIndex, defaultType, initialFolder, multiple, secondFlag, flags,
                                     path, 0, 1);
        if (answered) {
            std::string folder, fileName;
            SplitChosenPath(path, folder, fileName);
            OnFileSelected(1, 1, 0, folder.c_str(), fileName.c_str());
        } else {
            reportFailure(1);
        }
    } else {
        // GetOpenedPathOnMac notifies its own failures, and its choices unless quiet, so reporting
        // again here would notify twice.
        answered = GetOpenedPathOnMac(filterCopy, filterIndex, defaultType, initialFolder, multiple, secondFlag, flags,
                                      kOpenPanelMaxCount, &files, quiet);
    }
    GlobalFree(filterCopy);
    void* block = BuildPathsBlock(files);
    // The block passes to the caller, who frees it with GlobalFree; without a place to put it, it
    // is freed here.
    if (paths != nullptr) *paths = block;
    else if (block != nullptr) GlobalFree(block);
    return answered;
}

// Packs the error code, its text and the chosen paths into one reply block. The local call is
// quiet, so opened files arrive in the reply and not as notifications.
bool CImageOperator::ShowFileDialogEx(signed char save, const char* filter, int filterIndex, const char* defaultType,
                                      const char* initialFolder, signed char multiple, signed char secondFlag,
                                      int flags, void* answer, void** reply) {
    SetErrorCode(0);
    SOperationParam record;
    InitOperationParam(record);
    record.m_nIdentifier = Plugin::ShowFileDialog;
    record.m_bSaveFlag = save;
    record.m_pszFilter = const_cast<char*>(filter);
    record.m_nFilterIndex = filterIndex;
    record.m_pszDefaultType = const_cast<char*>(defaultType);
    record.m_pszInitialFolder = const_cast<char*>(initialFolder);
    record.m_bMultiple = multiple;
    record.m_bSecondFlag = secondFlag;
    record.m_nFlags = flags;
    record.m_bQuiet = 1;
    record.m_bSendFlag = 0;
    record.m_fPDFResolution = m_fPDFResolution;
    record.m_nPDFConvertMode = m_nPDFConvertMode;
    record.m_pAnswer = static_cast<int32_t*>(answer);
    record.m_pReply = reply;
    // The worker's panel reply, with the panel's own code, has reached reply by now.
    if (DoOperationInProcess(record)) return m_nErrorCode == 0;

    void* paths = nullptr;
    bool answered = ShowFileDialog(save, filter, filterIndex, defaultType, initialFolder, multiple, secondFlag, flags,
                                   &paths, 1);
    char text[kPathField] = "";
    m_TwainError.GetErrorString(text, m_nErrorCode, 0);
    void* block = nullptr;
    if (answered && paths != nullptr) {
        // The joined paths have no terminator, so their length must come from the block and be
        // passed along.
        unsigned length = static_cast<unsigned>(GlobalSize(paths));
        void* bytes = GlobalLock(paths);
        block = BuildFilePanelReply(m_nErrorCode, text, static_cast<const char*>(bytes), length);
        GlobalUnlock(paths);
    } else {
        block = BuildFilePanelReply(m_nErrorCode, text, nullptr, 0);
    }
    if (paths != nullptr) GlobalFree(paths);
    if (reply != nullptr) *reply = block;
    else if (block != nullptr) GlobalFree(block);
    return answered;
}

// The buffer is both input and output: its folder opens the panel and the chosen path overwrites
// it. It must hold 1024 bytes, as up to 1023 plus the terminator are copied in.
bool CImageOperator::GetSavedFilePath(char* path, short type) {
    std::string folder;
    if (path != nullptr) {
        const char* slash = std::strrchr(path, '/');
        if (slash != nullptr) folder.assign(path, static_cast<size_t>(slash - path));
    }
    // Types 0 to 4 map to filters 2 to 6, so type 3 asks for filter 5 with "png"; the others use
    // filter 1.
    long filterIndex = type >= 0 && type <= 4 ? type + 2 : 1;
    // Shown only with the show-file-dialog setting (no force); the chosen path then replaces
    // the buffer.
    return GetSavedPathOnMac("", filterIndex, ExtensionOfType(type), folder.c_str(), 0, 1, 0, path, type, 0);
}
