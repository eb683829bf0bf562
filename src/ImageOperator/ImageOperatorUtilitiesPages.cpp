// Page utilities of the image operator: TIFF page count, split and merge through the imaging
// add-on, PDF page count, content type, split and merge through the PDF rasteriser add-on,
// and the OCR language hand-over.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "BrevantaService/KSLog.h"
#include "ImageOperator/ImageOperatorUtilities.h"
#include "Imaging/Imaging.h"
#include "Imaging/PDFAddOn.h"
#include "Pub/Util.h"

namespace {

// With this answer the reason lies in the add-on's own GetErrorDescription text, so the code below
// fetches that text as the custom error text. Other codes are explained by the engine's own text
// for the number.
constexpr long kAddOnError = -2126;
constexpr long kRasteriserError = -1119;
constexpr long kFileNotFound = 18;
constexpr long kProtected = 16;
constexpr long kSourceEmpty = -2503;
constexpr long kDestinationEmpty = -2504;
constexpr long kNotAnImage = -2520;
constexpr long kNotATiff = -2508;
constexpr long kOnlyMergeTiff = -2527;
constexpr long kNotAPdf = -2700;
// Answers of the PDF add-on that are translated before they reach the engine's code: 403 becomes
// 16, and in a split 401 becomes -2700.
constexpr int kPasswordRefused = 403;
constexpr int kNotAPdfAnswer = 401;
constexpr int kMergeMode = 2;
constexpr unsigned short kMergeCompression = 5;

// True for an existing path that is not a directory; a null or empty path is refused before stat
// is asked. stat follows symbolic links, so a link to a directory is refused as well.
bool IsFile(const char* path) {
    struct stat info {};
    return path != nullptr && path[0] != '\0' && ::stat(path, &info) == 0 && !S_ISDIR(info.st_mode);
}

// The pieces of a comma-separated list, as owned strings.
std::vector<std::string> SplitList(const char* text) {
    // The pieces are copied before FreeSplitStringRet releases the array, so the result does not
    // depend on it. A null piece becomes an empty string and keeps its place, because MergePDF
    // pairs passwords with files by position.
    std::vector<std::string> pieces;
    char** parts = nullptr;
    unsigned count = 0;
    if (text != nullptr && CUtil::SplitString(text, ',', &parts, &count)) {
        for (unsigned i = 0; i < count; ++i) pieces.emplace_back(parts[i] ? parts[i] : "");
        CUtil::FreeSplitStringRet(parts, count);
    }
    return pieces;
}

// The pointers lead into the given strings. The vector of strings must outlive the result and must
// not be resized or changed while the pointers are in use.
std::vector<const char*> Pointers(const std::vector<std::string>& texts) {
    std::vector<const char*> pointers;
    for (const std::string& text : texts) pointers.push_back(text.c_str());
    return pointers;
}

// An add-on's answer as the engine's code: -2126 carries the add-on's own reason.
bool TakeAddOnAnswer(CImageOperator& engine, const CAddOnBase& addOn, int answer) {
    // Success leaves the engine's code as it was, so the front ends set it to 0 before they start.
    // A caller that goes straight to a local branch should read the returned value, not an older
    // code.
    if (answer == 0) return true;
    if (answer == kAddOnError) engine.m_TwainError.SetErrorString(addOn.GetErrorDescription());
    engine.SetErrorCode(answer);
    return false;
}

// The folders a written file needs; false (with the system error and the caller's log line)
// when they cannot be made.
bool MakeFoldersFor(CImageOperator& engine, const char* path, const char* logLine) {
    // errno is cleared first, so that a number left by an earlier call is not taken for the reason
    // of this failure. If none is set, EIO stands in for it.
    errno = 0;
    if (CUtil::CreateDirectory(path)) return true;
    int number = errno != 0 ? errno : EIO;
    LogErr(logLine, number);
    // Logging may change errno, and SetSystemError reads it, so the saved number is put back
    // between the two. The log line needs one %d for that number.
    errno = number;
    utilities::SetSystemError(engine);
    return false;
}

// Steps a merge makes before the add-on runs: a list, no empty name before the first missing
// one, a destination with its folders. Each failure also becomes the custom text, as every
// failed merge's reason does.
bool CheckMergeArguments(CImageOperator& engine, const char** files, int count, const char* destination,
                         const char* logLine) {
    long code = 0;
    if (files == nullptr || count <= 0) {
        code = kFileNotFound;
    } else {
        // The first missing file ends the loop with code still 0, which leaves that file for the
        // add-on to report. For "a.tif", an empty name and "c.tif" the result is -2503 if a.tif
        // exists; if a.tif is missing, the loop stops before the empty name and the check goes on
        // to the destination.
        for (int i = 0; i < count; ++i) {
            if (files[i] == nullptr || files[i][0] == '\0') {
                code = kSourceEmpty;
                break;
            }
            if (!IsFile(files[i])) break;
        }
    }
    if (code == 0 && (destination == nullptr || destination[0] == '\0')) code = kDestinationEmpty;
    if (code != 0) {
        engine.SetErrorCode(code);
    } else if (!MakeFoldersFor(engine, destination, logLine)) {
        // MakeFoldersFor has already stored the system error in the engine, so it is only copied
        // here to make the check fail and to have its text set below.
        code = engine.m_nErrorCode;
    }
    if (code != 0) utilities::SetCodeTextAsCustomText(engine);
    return code == 0;
}

}  // namespace

using utilities::NewRecord;
using utilities::TakeReplyText;

// ---- local branches ----

bool CImageOperator::TiffPageCountWithDll(const char* path, int* count) {
    CImaging imaging(nullptr);
    int pages = 0;
    int answer = imaging.TiffPageCount(path, &pages);
    // The caller gets a count even when the add-on fails, and it is not below 0.
    if (pages < 0) pages = 0;
    if (count) *count = pages;
    return TakeAddOnAnswer(*this, imaging, answer);
}

bool CImageOperator::SplitTiffWithDll(const char* source, int option, const char* folder, int* files) {
    if (files) *files = 0;
    // The source is checked before the folders are made, so a missing source leaves no new folders
    // behind.
    if (!IsFile(source)) {
        SetErrorCode(kFileNotFound);
        return false;
    }
    if (!MakeFoldersFor(*this, folder, "CImageOperator::SplitTiffWithDll cannot create destination folder %d\r\n"))
        return false;
    CImaging imaging(nullptr);
    int written = 0;
    int answer = imaging.SplitTiff(source, option, folder, &written);
    // The number is passed on before the answer is judged, so a split that fails midway still
    // reports what the add-on counted.
    if (files) *files = written;
    return TakeAddOnAnswer(*this, imaging, answer);
}

bool CImageOperator::MergeTiffWithDll(const char** files, int count, const char* destination) {
    if (!CheckMergeArguments(*this, files, count, destination,
                             "CImageOperator::MergeTiffWithDll cannot create destination folder %d\r\n"))
        return false;
    CImaging imaging(nullptr);
    // One result per file, all starting at 0, so that a non-zero entry after the call marks a file
    // the add-on objected to. CheckMergeArguments has ensured that count is above 0, which makes
    // the cast to size_t sound.
    std::vector<int> results(static_cast<size_t>(count), 0);
    int answer = imaging.MergeTiff(destination, kMergeMode, files, results.data(), static_cast<unsigned long>(count),
                                   kMergeCompression, 0);
    // Both refusals of a source's format are reported as the one merge code -2527. This comes
    // before SetErrorCode because the text below is looked up from m_nErrorCode.
    if (answer == kNotAnImage || answer == kNotATiff) answer = kOnlyMergeTiff;
    SetErrorCode(answer);
    if (answer == 0) return true;
    if (answer == kAddOnError) {
        m_TwainError.SetErrorString(imaging.GetErrorDescription());
        return false;
    }
    char text[1024] = "";
    m_TwainError.GetErrorString(text, m_nErrorCode, 0);
    std::string reason = text;
    // Only the first file with a non-zero result is named. With results 0, -2508, 0 the code's
    // text is followed by the second file's name in brackets; with zeros throughout, the text
    // stays without a name.
    for (int i = 0; i < count; ++i) {
        if (results[static_cast<size_t>(i)] != 0) {
            reason += "(" + std::string(files[i]) + ")";
            break;
        }
    }
    m_TwainError.SetErrorString(reason.c_str());
    return false;
}

// The caller's count pointer goes to the add-on as it is; unlike the TIFF count, nothing here sets
// or limits the number.
bool CImageOperator::PDFPageCountWithDll(const char* path, const char* password, int* count) {
    CPDFAddOn pdf;
    return TakeAddOnAnswer(*this, pdf, pdf.PDFPageCount(path, password, count));
}

bool CImageOperator::PDFTypeWithDll(const char* path, const char* password, int* type) {
    CPDFAddOn pdf;
    return TakeAddOnAnswer(*this, pdf, pdf.PDFType(path, password, type));
}

bool CImageOperator::SplitPDFWithDll(const char* source, const char* password, int option, const char* folder,
                                     int* files) {
    if (files) *files = 0;
    if (!IsFile(source)) {
        SetErrorCode(kFileNotFound);
        return false;
    }
    if (!MakeFoldersFor(*this, folder, "CImageOperator::SplitPDFWithDll cannot create destination folder %d\r\n"))
        return false;
    CPDFAddOn pdf;
    int answer = pdf.SplitPDF(source, password, option, folder, files);
    // The translation has to come before TakeAddOnAnswer, which stores whatever number it is given
    // as the engine's code.
    if (answer == kPasswordRefused) answer = kProtected;
    else if (answer == kNotAPdfAnswer) answer = kNotAPdf;
    return TakeAddOnAnswer(*this, pdf, answer);
}

bool CImageOperator::MergePDFWithDll(const char** files, const char** passwords, int count,
                                     const char* destination) {
    if (!CheckMergeArguments(*this, files, count, destination,
                             "CImageOperator::MergePDFWithDll cannot create destination folder %d\r\n"))
        return false;
    CPDFAddOn pdf;
    int answer = pdf.MergePDF(destination, files, passwords, count);
    if (answer == kPasswordRefused) answer = kProtected;
    SetErrorCode(answer);
    if (answer == 0) return true;
    if (answer == kAddOnError) m_TwainError.SetErrorString(pdf.GetErrorDescription());
    else utilities::SetCodeTextAsCustomText(*this);
    return false;
}

// ---- front ends ----

bool CImageOperator::TiffPageCount(const char* path, int* count) {
    // The front ends share one pattern: reset the code, fill a record and offer it to
    // DoOperationInProcess. True means the operation was handed over and m_nErrorCode holds its
    // outcome; false means it has to run here through the local branch.
    SetErrorCode(0);
    void* reply = nullptr;
    SOperationParam record = NewRecord(*this, Plugin::TiffPageCount);
    // The record only borrows the caller's pointers; const is cast away because its fields are
    // plain char pointers. Such a record must not go to FreeParameter, which would free them.
    record.m_pszPath = const_cast<char*>(path);
    record.m_pAnswer = count;
    record.m_pReply = &reply;
    if (DoOperationInProcess(record)) {
        // The reply has to pass through here even when its text is not wanted, because
        // TakeReplyText also frees it.
        TakeReplyText(*this, reply, m_nErrorCode == kAddOnError);
        return m_nErrorCode == 0;
    }
    return TiffPageCountWithDll(path, count);
}

bool CImageOperator::SplitTiff(const char* source, int option, const char* folder, int* files) {
    SetErrorCode(0);
    void* reply = nullptr;
    SOperationParam record = NewRecord(*this, Plugin::SplitTiff);
    record.m_pszSource = const_cast<char*>(source);
    record.m_nPageOption = static_cast<int16_t>(option);
    record.m_pszDestination = const_cast<char*>(folder);
    record.m_pAnswer = files;
    record.m_pReply = &reply;
    if (DoOperationInProcess(record)) {
        TakeReplyText(*this, reply, m_nErrorCode == kAddOnError);
        return m_nErrorCode == 0;
    }
    return SplitTiffWithDll(source, option, folder, files);
}

bool CImageOperator::MergeTiff(const char* sources, const char* destination) {
    SetErrorCode(0);
    // A merge's reason is read back as the custom text: none is left from an earlier call.
    m_TwainError.SetErrorString(nullptr);
    void* reply = nullptr;
    // This only gives the hand-over a place for its answer; the outcome is read from m_nErrorCode.
    int32_t answer = 0;
    SOperationParam record = NewRecord(*this, Plugin::MergeTiff);
    record.m_pszSource = const_cast<char*>(sources);
    record.m_pszDestination = const_cast<char*>(destination);
    record.m_pszPDFPassword = m_pszPDFPassword;
    record.m_pAnswer = &answer;
    record.m_pReply = &reply;
    if (DoOperationInProcess(record)) {
        // Any failure takes the reply's text here, not just -2126, because a merge's reason can
        // name the file that caused it.
        TakeReplyText(*this, reply, m_nErrorCode != 0);
        return m_nErrorCode == 0;
    }
    std::vector<std::string> names = SplitList(sources);
    // A single source is copied instead of merged, so neither CheckMergeArguments nor the TIFF
    // add-on runs for it.
    if (names.size() == 1) {
        if (!BRVCopyFileInner(names[0].c_str(), destination)) utilities::SetCodeTextAsCustomText(*this);
    } else {
        std::vector<const char*> files = Pointers(names);
        // An empty list goes on as a null pointer with count 0, which CheckMergeArguments answers
        // with code 18. The returned bool can be ignored because a failure is also kept in
        // m_nErrorCode, which is tested below.
        MergeTiffWithDll(files.empty() ? nullptr : files.data(), static_cast<int>(files.size()), destination);
    }
    return m_nErrorCode == 0;
}

bool CImageOperator::PDFPageCount(const char* path, const char* password, int* count) {
    SetErrorCode(0);
    void* reply = nullptr;
    SOperationParam record = NewRecord(*this, Plugin::PDFPageCount);
    record.m_pszPath = const_cast<char*>(path);
    // The password for this operation travels in m_pszFilter, and the same field carries the
    // password list in MergePDF.
    record.m_pszFilter = const_cast<char*>(password);
    record.m_pAnswer = count;
    record.m_pReply = &reply;
    if (DoOperationInProcess(record)) {
        TakeReplyText(*this, reply, m_nErrorCode == kAddOnError);
        return m_nErrorCode == 0;
    }
    // Where it runs, the count is the add-on's: without this branch the worker would answer
    // success with no count at all.
    return PDFPageCountWithDll(path, password, count);
}

bool CImageOperator::PDFType(const char* path, int* type) {
    SetErrorCode(0);
    void* reply = nullptr;
    SOperationParam record = NewRecord(*this, Plugin::PDFType);
    record.m_pszPath = const_cast<char*>(path);
    // The caller gives no password here; the engine's own m_pszPDFPassword is used both in the
    // record and in the local branch.
    record.m_pszFilter = m_pszPDFPassword;
    record.m_pAnswer = type;
    record.m_pReply = &reply;
    if (DoOperationInProcess(record)) {
        TakeReplyText(*this, reply, m_nErrorCode == kAddOnError);
        return m_nErrorCode == 0;
    }
    return PDFTypeWithDll(path, m_pszPDFPassword, type);
}

bool CImageOperator::SplitPDF(const char* source, const char* password, int option, const char* folder,
                              int* files) {
    SetErrorCode(0);
    void* reply = nullptr;
    SOperationParam record = NewRecord(*this, Plugin::SplitPDF);
    record.m_pszSource = const_cast<char*>(source);
    record.m_pszFilter = const_cast<char*>(password);
    record.m_nPageOption = static_cast<int16_t>(option);
    record.m_pszDestination = const_cast<char*>(folder);
    record.m_pAnswer = files;
    record.m_pReply = &reply;
    if (DoOperationInProcess(record)) {
        TakeReplyText(*this, reply, m_nErrorCode == kAddOnError);
        return m_nErrorCode == 0;
    }
    return SplitPDFWithDll(source, password, option, folder, files);
}

bool CImageOperator::MergePDF(const char* sources, const char* passwords, const char* destination) {
    SetErrorCode(0);
    void* reply = nullptr;
    int32_t answer = 0;
    SOperationParam record = NewRecord(*this, Plugin::MergePDF);
    record.m_pszSource = const_cast<char*>(sources);
    record.m_pszFilter = const_cast<char*>(passwords);
    record.m_pszDestination = const_cast<char*>(destination);
    record.m_pszPDFPassword = m_pszPDFPassword;
    record.m_pAnswer = &answer;
    record.m_pReply = &reply;
    if (DoOperationInProcess(record)) {
        TakeReplyText(*this, reply, m_nErrorCode == kAddOnError || m_nErrorCode == kRasteriserError);
        return m_nErrorCode == 0;
    }
    std::vector<std::string> names = SplitList(sources);
    std::vector<std::string> keys = SplitList(passwords);
    // One password per file; a file without one gets none.
    keys.resize(names.size());
    // The pointers are taken only after the resize, which may move the strings. Three files with
    // two passwords give a third entry that is an empty string, not a null pointer; surplus
    // passwords have been dropped.
    std::vector<const char*> files = Pointers(names);
    std::vector<const char*> secrets = Pointers(keys);
    return MergePDFWithDll(files.empty() ? nullptr : files.data(), secrets.empty() ? nullptr : secrets.data(),
                           static_cast<int>(files.size()), destination);
}

bool CImageOperator::SetOCRLanguage(const char* language) {
    SetErrorCode(0);
    SOperationParam record = NewRecord(*this, Plugin::SetOCRLanguage);
    record.m_pszOCRLanguage = const_cast<char*>(language);
    // The OCR reader sits above this level; here the language can only be handed over.
    return DoOperationInProcess(record) && m_nErrorCode == 0;
}
