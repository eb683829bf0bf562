// File and folder utilities of the image operator: copy, delete, existence, size and content.
// Each front end hands its operation to the worker first; the local branch runs where the
// broker lets it run.
#include "ImageOperator/ImageOperatorUtilities.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BrevantaService/KSLog.h"
#include "Pub/MemBuffer.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/Util.h"

namespace {

constexpr long kFileNotFound = -3002;
constexpr long kPathNotFound = -3003;
constexpr long kFileExists = -1017;
constexpr long kFolderExists = -2418;
constexpr long kDestinationIsFolder = -2416;
constexpr long kDestinationEmpty = -2504;
constexpr long kEmptyFile = -2005;
constexpr long kInvalidValue = -1034;
constexpr long kCannotOpen = 16;
constexpr size_t kPathField = 1024;
constexpr size_t kCopyChunk = 256 * 1024;

enum class Kind { Missing, File, Folder };

// What lies at the path; errno tells why when it is missing.
Kind KindOf(const char* path) {
    struct stat info {};
    if (path == nullptr || path[0] == '\0') {
        // No system call is made for an empty path, so errno is set by hand for callers that go on
        // to SetSystemError.
        errno = ENOENT;
        return Kind::Missing;
    }
    if (::stat(path, &info) != 0) return Kind::Missing;
    // stat follows symbolic links, so a link to a folder counts as a folder and a dangling link as
    // missing. Whatever is not a folder, devices and pipes included, counts as a file.
    return S_ISDIR(info.st_mode) ? Kind::Folder : Kind::File;
}

bool WriteAll(int descriptor, const unsigned char* bytes, size_t length) {
    while (length > 0) {
        // write may take fewer bytes than asked, so the loop moves on by what was taken. An
        // interrupted call is simply repeated.
        ssize_t put = ::write(descriptor, bytes, length);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += put;
        length -= static_cast<size_t>(put);
    }
    return true;
}

// Copies source over target: the copy is written beside the target under a temporary name
// and renamed over it only when complete, so a failed copy leaves any earlier target whole
// (and a file copied onto itself keeps its content). errno tells why on failure.
bool CopyReplacing(const char* source, const char* target) {
    int in = ::open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat info {};
    if (::fstat(in, &info) != 0) {
        ::close(in);
        return false;
    }
    // The temporary name shares the target's folder because rename cannot cross file systems.
    // mkostemp replaces the X's with a unique suffix.
    std::string temporary = std::string(target) + ".kvcopy-XXXXXX";
    int out = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (out < 0) {
        // close may change errno, so the reason for the failure is kept across it.
        int saved = errno;
        ::close(in);
        errno = saved;
        return false;
    }
    // mkostemp creates the file for its owner only, so the source's permission bits are applied.
    // The mask drops the set-user, set-group and sticky bits. A failure here also skips the copy
    // loop.
    bool ok = ::fchmod(out, info.st_mode & 0777) == 0;
    unsigned char* chunk = static_cast<unsigned char*>(std::malloc(kCopyChunk));
    if (chunk == nullptr) {
        errno = ENOMEM;
        ok = false;
    }
    while (ok) {
        ssize_t got = ::read(in, chunk, kCopyChunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        // Zero means the end of the file and leaves ok true; a negative count has already cleared
        // ok.
        if (got <= 0) break;
        ok = WriteAll(out, chunk, static_cast<size_t>(got));
    }
    std::free(chunk);
    int saved = errno;
    // close can report a write error that was held back until now, so it must succeed before the
    // rename may replace the target.
    if (::close(out) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    ::close(in);
    if (ok && ::rename(temporary.c_str(), target) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        errno = saved;
    }
    return ok;
}

// The size text of a file size reply: whole kilobytes without decimals.
std::string SizeText(float kilobytes) {
    char text[64];
    // 2 gives "2KB" and 1.5 gives "1.50KB".
    if (kilobytes == std::floor(kilobytes)) {
        std::snprintf(text, sizeof text, "%" PRId64 "KB", static_cast<int64_t>(kilobytes));
    } else {
        std::snprintf(text, sizeof text, "%.2fKB", static_cast<double>(kilobytes));
    }
    return text;
}

}  // namespace

// ---- shared with the page utilities ----

namespace utilities {

SOperationParam NewRecord(const CImageOperator& engine, Plugin::EnumIdentifier identifier) {
    SOperationParam record;
    InitOperationParam(record);
    record.m_nIdentifier = identifier;
    record.m_fPDFResolution = engine.m_fPDFResolution;
    record.m_nPDFConvertMode = engine.m_nPDFConvertMode;
    return record;
}

// Takes over the reply and frees it whether or not the text is wanted, so the caller must not use
// it afterwards. With take set, the reply's text becomes the engine's custom error text.
void TakeReplyText(CImageOperator& engine, void* reply, bool take) {
    if (reply == nullptr) return;
    if (take) {
        char text[kPathField];
        void* bytes = GlobalLock(reply);
        ReadErrorReply(bytes ? bytes : reply, static_cast<unsigned>(GlobalSize(reply)), text, sizeof text);
        if (bytes) GlobalUnlock(reply);
        engine.m_TwainError.SetErrorString(text);
    }
    GlobalFree(reply);
}

// Reads errno, so it must run before another call can change it. A zero errno is turned into EIO,
// so that a failure is not translated from "no error".
void SetSystemError(CImageOperator& engine) {
    int number = errno != 0 ? errno : EIO;
    engine.SetErrorCode(CImageOperator::TransferSystemErrorCodeToBrevantaErrorCode(static_cast<unsigned>(number)));
}

// Fixes the text of the current error code as the custom text, so the code must be set first.
void SetCodeTextAsCustomText(CImageOperator& engine) {
    char text[kPathField] = "";
    engine.m_TwainError.GetErrorString(text, engine.m_nErrorCode, 0);
    engine.m_TwainError.SetErrorString(text);
}

}  // namespace utilities

using utilities::NewRecord;
using utilities::SetSystemError;

int CImageOperator::TransferSystemErrorCodeToBrevantaErrorCode(unsigned n) {
    return CUtil::TransferSystemErrorCodeToBrevantaErrorCode(n);
}

// Copies at most count characters and then adds a terminator, so target needs room for count + 1.
// With a count of 3, "abcdef" becomes "abc"; a null text gives an empty string.
void CImageOperator::LeftChars(char* target, const char* text, int count) {
    if (target == nullptr) return;
    int n = 0;
    if (text != nullptr)
        for (; n < count && text[n] != '\0'; ++n) target[n] = text[n];
    target[n] = '\0';
}

// Null parts count as empty, and the zeroed block supplies the terminator. The caller frees the
// result with GlobalFree.
char* CImageOperator::Join(const char* first, const char* second) {
    size_t a = first ? std::strlen(first) : 0;
    size_t b = second ? std::strlen(second) : 0;
    char* joined = static_cast<char*>(GlobalAlloc(GMEM_ZEROINIT_FLAG, a + b + 1));
    if (joined == nullptr) return nullptr;
    if (a) std::memcpy(joined, first, a);
    if (b) std::memcpy(joined + a, second, b);
    return joined;
}

// Returns 0 both for an empty file and for a failure, so only the error code tells them apart.
// Success leaves the code untouched. The file must open for reading, not merely exist.
int64_t CImageOperator::GetFileSize(const char* path) {
    // The real size: a 32-bit size would wrap at 4 GiB and let a large file pass a limit.
    int descriptor = path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
    struct stat info {};
    bool ok = descriptor >= 0 && ::fstat(descriptor, &info) == 0 && !S_ISDIR(info.st_mode);
    if (descriptor >= 0) ::close(descriptor);
    if (!ok) {
        SetErrorCode(kCannotOpen);
        return 0;
    }
    return static_cast<int64_t>(info.st_size);
}

// ---- local branches ----

bool CImageOperator::BRVCopyFileInner(const char* source, const char* destination) {
    if (source == nullptr || source[0] == '\0') {
        SetErrorCode(kFileNotFound);
        return false;
    }
    Kind kind = KindOf(source);
    if (kind == Kind::Missing) {
        // KindOf has just left the reason in errno, so nothing may come between the two.
        SetSystemError(*this);
        return false;
    }
    if (kind == Kind::Folder) {
        SetErrorCode(kFileNotFound);
        return false;
    }
    if (destination == nullptr || destination[0] == '\0') {
        SetErrorCode(kDestinationEmpty);
        return false;
    }
    // A bare file name goes beside the source.
    std::string target = destination;
    // With source "/a/b.txt", the destination "c.txt" becomes "/a/c.txt". A destination containing
    // a slash is used as given.
    if (std::strchr(destination, '/') == nullptr) {
        const char* cut = std::strrchr(source, '/');
        // A backslash counts as the separator only when the source has no slash. With neither, the
        // folder stays empty and the target is relative to the working directory.
        if (cut == nullptr) cut = std::strrchr(source, '\\');
        char folder[kPathField] = "";
        if (cut != nullptr) {
            // The extra one keeps the separator, so Join needs to add none.
            size_t length = static_cast<size_t>(cut - source) + 1;
            if (length >= kPathField) {
                SetErrorCode(kInvalidValue);
                return false;
            }
            LeftChars(folder, source, static_cast<int>(length));
        }
        char* joined = Join(folder, destination);
        if (joined == nullptr) {
            SetErrorCode(2);
            return false;
        }
        target = joined;
        GlobalFree(joined);
    }
    if (!CUtil::CreateDirectory(target.c_str())) {
        // Logging may change errno, so it is kept before the call and put back for SetSystemError.
        int number = errno != 0 ? errno : EIO;
        LogErr("CImageOperator::CopyFile cannot create destination folder %d\r\n", number);
        errno = number;
        SetSystemError(*this);
        return false;
    }
    // Tested on the resolved target, so a bare name that matches a folder beside the source is
    // caught too.
    if (KindOf(target.c_str()) == Kind::Folder) {
        SetErrorCode(kDestinationIsFolder);
        return false;
    }
    if (!CopyReplacing(source, target.c_str())) {
        SetSystemError(*this);
        return false;
    }
    SetErrorCode(0);
    return true;
}

bool CImageOperator::BRVDeleteFileInner(const char* path) {
    Kind kind = KindOf(path);
    // KindOf accepts a null path and calls it missing, so this test comes first to give such a
    // path the file-not-found code instead of a translated system error.
    if (path == nullptr || path[0] == '\0' || kind == Kind::Folder) {
        SetErrorCode(kFileNotFound);
        return false;
    }
    if (kind == Kind::Missing) {
        SetSystemError(*this);
        return false;
    }
    CUtil::RemoveFileReadOnlyAttribute(path);
    // For a symbolic link, KindOf judged what it points to, but unlink removes the link itself.
    if (::unlink(path) != 0) {
        SetSystemError(*this);
        return false;
    }
    return true;
}

bool CImageOperator::BRVDeleteFolderInner(const char* folder) {
    // A missing path and a plain file get the same code here.
    if (KindOf(folder) != Kind::Folder) {
        SetErrorCode(kPathNotFound);
        return false;
    }
    // Cleared so that an older errno is not reported; if the deletion fails without setting one,
    // SetSystemError falls back on EIO.
    errno = 0;
    if (!CUtil::DeleteDirectory(folder)) {
        SetSystemError(*this);
        return false;
    }
    return true;
}

// wantFile selects which kind counts as success. The wrong kind gets a code of its own, distinct
// from a missing path. A path that stat cannot reach, for example for lack of permission, also
// counts as missing.
bool CImageOperator::FileFolderExists(const char* path, signed char wantFile) {
    Kind kind = KindOf(path);
    if (kind == Kind::Missing) {
        SetErrorCode(wantFile ? kFileNotFound : kPathNotFound);
        return false;
    }
    if (wantFile && kind == Kind::Folder) {
        SetErrorCode(kFolderExists);
        return false;
    }
    if (!wantFile && kind == Kind::File) {
        SetErrorCode(kFileExists);
        return false;
    }
    return true;
}

bool CImageOperator::GetFileSizeForIMBInner(const char* path, float* kilobytes) {
    // Set first, so that each failure below leaves the caller with 0.
    if (kilobytes) *kilobytes = 0;
    struct stat info {};
    if (path == nullptr || path[0] == '\0') {
        SetErrorCode(kFileNotFound);
        return false;
    }
    if (::stat(path, &info) != 0) {
        SetSystemError(*this);
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        SetErrorCode(kFileNotFound);
        return false;
    }
    // Kilobytes cut to two decimals, in whole numbers first.
    int64_t hundredths = static_cast<int64_t>(info.st_size) * 100 / 1024;
    // 1500 bytes give 146 hundredths and so 1.46; the rest is cut, not rounded.
    float size = static_cast<float>(hundredths / 100) + static_cast<float>(hundredths % 100) / 100.0f;
    // A file with content is reported as at least 1 KB: 500 bytes give 0.48, raised to 1. An empty
    // file stays at 0.
    if (info.st_size > 0 && size < 1) size = 1;
    if (kilobytes) *kilobytes = size;
    return true;
}

bool CImageOperator::GetFileContent(const char* path, int, float, int, char*, void** block) {
    // Cleared first, so a caller that finds a null block after a failure has nothing to free.
    if (block) *block = nullptr;
    Kind kind = KindOf(path);
    if (path == nullptr || path[0] == '\0' || kind == Kind::Folder) {
        SetErrorCode(kFileNotFound);
        return false;
    }
    if (kind == Kind::Missing) {
        SetSystemError(*this);
        return false;
    }
    unsigned char* bytes = nullptr;
    int length = 0;
    // Cleared so that the test after a failed read can tell a system error from a refusal by the
    // reader.
    errno = 0;
    if (!CUtil::ReadFileByName(path, &bytes, &length)) {
        // The reader refuses files beyond its length without a system error.
        if (errno == 0) errno = EFBIG;
        SetSystemError(*this);
        return false;
    }
    // An empty file is an error here, not an empty block.
    if (length <= 0) {
        std::free(bytes);
        SetErrorCode(kEmptyFile);
        return false;
    }
    void* content = GlobalAlloc(0, static_cast<unsigned long>(length));
    if (content == nullptr) {
        std::free(bytes);
        SetErrorCode(2);
        return false;
    }
    void* target = GlobalLock(content);
    // The content moves from the reader's buffer, released with free, to a block released with
    // GlobalFree; the two must not be mixed up. The block also carries its length, which
    // EncodeAsBase64 reads back.
    std::memcpy(target, bytes, static_cast<size_t>(length));
    GlobalUnlock(content);
    std::free(bytes);
    // On success the caller owns the block.
    if (block) *block = content;
    else GlobalFree(content);
    return true;
}

// ---- front ends ----

bool CImageOperator::BRVCopyFile(const char* source, const char* destination) {
    // The code is cleared first because it decides the result when DoOperationInProcess returns
    // true: the operation was then taken over, and a code still at 0 means success. Only when it
    // returns false does the local branch run. The other front ends follow the same order.
    SetErrorCode(0);
    SOperationParam record = NewRecord(*this, Plugin::BRVCopyFile);
    record.m_pszSource = const_cast<char*>(source);
    record.m_pszDestination = const_cast<char*>(destination);
    if (DoOperationInProcess(record)) return m_nErrorCode == 0;
    return BRVCopyFileInner(source, destination);
}

bool CImageOperator::BRVDeleteFile(const char* path) {
    SetErrorCode(0);
    SOperationParam record = NewRecord(*this, Plugin::BRVDeleteFile);
    record.m_pszPath = const_cast<char*>(path);
    if (DoOperationInProcess(record)) return m_nErrorCode == 0;
    return BRVDeleteFileInner(path);
}

bool CImageOperator::BRVDeleteFolder(const char* folder) {
    SetErrorCode(0);
    SOperationParam record = NewRecord(*this, Plugin::BRVDeleteFolder);
    record.m_pszFolder = const_cast<char*>(folder);
    if (DoOperationInProcess(record)) return m_nErrorCode == 0;
    return BRVDeleteFolderInner(folder);
}

bool CImageOperator::FileExists(const char* path) {
    SetErrorCode(0);
    SOperationParam record = NewRecord(*this, Plugin::FileExists);
    record.m_pszPath = const_cast<char*>(path);
    if (DoOperationInProcess(record)) return m_nErrorCode == 0;
    // Passing 1 asks for a file; FolderExists passes 0 to the same check.
    return FileFolderExists(path, 1);
}

bool CImageOperator::FolderExists(const char* folder) {
    SetErrorCode(0);
    SOperationParam record = NewRecord(*this, Plugin::FolderExists);
    record.m_pszFolder = const_cast<char*>(folder);
    if (DoOperationInProcess(record)) return m_nErrorCode == 0;
    return FileFolderExists(folder, 0);
}

// The local branch returns true even when the size could not be read. The failure then shows only
// in the reply, as the code and its text beside a size of "0KB".
bool CImageOperator::GetFileSizeForIMB(const char* path, void** reply) {
    SetErrorCode(0);
    SOperationParam record = NewRecord(*this, Plugin::GetFileSize);
    record.m_pszPath = const_cast<char*>(path);
    record.m_pReply = reply;
    // The worker's code travels in the reply.
    if (DoOperationInProcess(record)) return m_nErrorCode == 0;
    float kilobytes = 0;
    bool ok = GetFileSizeForIMBInner(path, &kilobytes);
    char text[kPathField] = "";
    // Read after the size call, so that the text matches the code it may have set.
    m_TwainError.GetErrorString(text, m_nErrorCode, 0);
    void* block = BuildFileSizeReply(m_nErrorCode, text, SizeText(ok ? kilobytes : 0).c_str());
    if (reply) *reply = block;
    else if (block) GlobalFree(block);
    return true;
}

// The local branch passes the raw file bytes to BuildFileContentReply. A failure still produces a
// reply, with code and text but no content, and unlike GetFileSizeForIMB it also returns false.
bool CImageOperator::EncodeAsBase64(const char* path, int value, void** reply) {
    SetErrorCode(0);
    SOperationParam record = NewRecord(*this, Plugin::EncodeAsBase64);
    record.m_pszPath = const_cast<char*>(path);
    record.m_nSecondValue = value;
    // The record borrows the engine's password pointer and does not own it.
    record.m_pszPDFPassword = m_pszPDFPassword;
    record.m_pReply = reply;
    if (DoOperationInProcess(record)) return m_nErrorCode == 0;
    void* content = nullptr;
    bool ok = GetFileContent(path, value, m_fPDFResolution, m_nPDFConvertMode, m_pszPDFPassword, &content);
    char text[kPathField] = "";
    m_TwainError.GetErrorString(text, m_nErrorCode, 0);
    void* block = nullptr;
    if (ok && content != nullptr) {
        void* bytes = GlobalLock(content);
        // The content stays locked while the reply is built from it and is freed only afterwards.
        block = BuildFileContentReply(m_nErrorCode, text, bytes, static_cast<unsigned>(GlobalSize(content)));
        GlobalUnlock(content);
    } else {
        block = BuildFileContentReply(m_nErrorCode, text, nullptr, 0);
    }
    if (content) GlobalFree(content);
    // The reply passes to the caller, who frees it; with nowhere to put it, it is freed here.
    if (reply) *reply = block;
    else if (block) GlobalFree(block);
    return ok;
}
