#include "BrevantaBase/BrevantaBaseBase.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "Pub/FileCalls.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/ReaderWriterLock.h"

namespace {

constexpr long kInvalidValue = -1034;
constexpr long kTooBigForUpload = -2100;
constexpr unsigned kPathBlockSize = 1024;

using ReadGuard = CAutoReadLockT<CReaderWriterLock>;
using WriteGuard = CAutoWriteLockT<CReaderWriterLock>;

// Puts the file panel switch back however the preparation ends.
class CFileDialogSwitch {
public:
    explicit CFileDialogSwitch(int8_t& setting) : m_Setting(setting), m_nSaved(setting) {}
    ~CFileDialogSwitch() { m_Setting = m_nSaved; }
    CFileDialogSwitch(const CFileDialogSwitch&) = delete;
    CFileDialogSwitch& operator=(const CFileDialogSwitch&) = delete;

private:
    int8_t& m_Setting;
    int8_t m_nSaved;
};

}  // namespace

void STRHTTPFormField::Free() {
    std::free(m_pszName);
    std::free(m_pszValue);
    m_pszName = nullptr;
    m_pszValue = nullptr;
}

CBrevantaBaseBase::CBrevantaBaseBase(signed char showProgressBar)
    : CTwainOperateWrapper(showProgressBar),
      m_nHTTPFormFieldCount(0),
      m_nMaxInternetTransferThreads(1),
      m_szReserved{},
      m_nReserved1(0),
      m_nReserved2(0),
      m_pszCookie(nullptr),
      m_nHTTPStatus(0),
      m_szResponseText{},
      m_szContentType{},
      m_szFTPUserName{},
      m_szFTPPassword{},
      m_nFTPPort(21),
      m_szProxyServer{},
      m_szHTTPUserName{},
      m_szHTTPPassword{},
      m_nHTTPPort(80),
      m_bSSL(0),
      m_bPASVMode(1),
      m_bReserved(0),
      m_HTTPFormField{},
      m_szLocalFile{},
      m_bShowCancelDialog(1),
      m_bCancelTransfer(0),
      m_nMaxUploadImageSize(-1) {
    std::strcpy(m_szContentType, "application/octet-stream");
}

CBrevantaBaseBase::~CBrevantaBaseBase() {
    for (STRHTTPFormField& field : m_HTTPFormField) field.Free();
    // The passwords leave no copy in freed memory.
    explicit_bzero(m_szFTPPassword, sizeof m_szFTPPassword);
    explicit_bzero(m_szHTTPPassword, sizeof m_szHTTPPassword);
}

void* CBrevantaBaseBase::GetImageSize(short* indexes, short count, short type, long* size) {
    SetErrorCode(0);
    if (indexes == nullptr || count <= 0 || size == nullptr) {
        SetErrorCode(kInvalidValue);
        return nullptr;
    }
    *size = 0;
    EnumUploadDownloadType kind = static_cast<EnumUploadDownloadType>(type);
    return PrePareDataforTransfer(indexes, count, kind, 0, size);
}

bool CBrevantaBaseBase::GetImageSizeWithSpecifiedType(short index, short type, long* size) {
    long bytes = 0;
    void* data = GetImageSize(&index, 1, type, &bytes);
    if (size) *size = data ? bytes : 0;
    if (data == nullptr) return false;
    GlobalFree(data);
    return true;
}

bool CBrevantaBaseBase::CanSaveInMemory(short* indexes, short count) {
    if (!(m_MemoryCheck ? m_MemoryCheck() : MemoryIsEnough())) return false;
    if (indexes == nullptr || count <= 0) return true;
    // Read under the buffer lock, straight from the slots: looking images up by index would
    // leave an error code behind for every index that names none.
    ReadGuard guard(&m_BufferLock);
    const bool all = count == 1 && indexes[0] == -1;
    const int listed = all ? m_nImageCount : count;
    uint64_t sum = 0;
    for (int i = 0; i < listed; ++i) {
        const int index = all ? i : indexes[i];
        if (index < 0 || index >= m_nImageCount || m_ppCachedImage[index] == nullptr) continue;
        const tagBITMAPINFOHEADER header = m_ppCachedImage[index]->GetInfo();
        const uint64_t width = static_cast<uint64_t>(std::llabs(header.biWidth));
        const uint64_t height = static_cast<uint64_t>(std::llabs(header.biHeight));
        sum += (header.biBitCount * width + 31) / 32 * 4 * height;
        if (sum > kMaxInMemoryPixelBytes) return false;
    }
    return true;
}

void CBrevantaBaseBase::SetMemoryCheck(std::function<bool()> check) { m_MemoryCheck = std::move(check); }

void* CBrevantaBaseBase::PrePareDataforTransfer(short* indexes, short count, EnumUploadDownloadType& type,
                                                signed char allowFile, long* size) {
    WriteGuard guard(&m_TransferLock);
    long bytes = 0;
    if (size) *size = 0;
    if (indexes == nullptr || count <= 0) {
        SetErrorCode(kInvalidValue);
        return nullptr;
    }
    const EnumUploadDownloadType asked = type;
    const bool toFile = allowFile && (asked == UploadDownloadLocalFile || !CanSaveInMemory(indexes, count));
    CFileDialogSwitch dialogSwitch(m_bShowFileDialog);

    void* block = nullptr;
    bool saved = false;
    if (!toFile) {
        unsigned length = 0;
        const short first = indexes[0];
        switch (asked) {
            case UploadDownloadBMP: saved = SaveAsBMPInMemory(&block, first, &length); break;
            case UploadDownloadJPEG: saved = SaveAsJPEGInMemory(&block, first, &length, m_nJPEGQuality); break;
            case UploadDownloadTIFF:
                saved = SaveAsTIFFInMemory(&block, indexes, count, &length, m_nTIFFCompression, 0);
                break;
            case UploadDownloadPNG: saved = SaveAsPNGInMemory(&block, first, &length); break;
            case UploadDownloadPDF:
                saved = SaveAsPDFInMemory(&block, indexes, count, m_PDFInfo, &length, m_nPDFCompression,
                                          m_nJPEGQuality);
                break;
            case UploadDownloadLocalFile: saved = true; break;  // nothing to encode
            default: break;
        }
        bytes = length;
    } else {
        m_bShowFileDialog = 0;
        block = GlobalAlloc(GMEM_ZEROINIT_FLAG, kPathBlockSize);
        if (block == nullptr) {
            SetErrorCode(2);
            return nullptr;
        }
        char* path = static_cast<char*>(block);
        if (asked == UploadDownloadLocalFile) {
            // A path that does not fit is refused: cut, it would name another file.
            const char* named = reinterpret_cast<const char*>(indexes);
            if (std::strlen(named) >= kPathBlockSize) {
                GlobalFree(block);
                SetErrorCode(kInvalidValue);
                return nullptr;
            }
            std::strcpy(path, named);
            saved = true;
        } else {
            type = UploadDownloadTempFile;
            GenTempFile(path);
            const short first = indexes[0];
            switch (asked) {
                case UploadDownloadBMP: saved = SaveAsBMPFile(path, first); break;
                case UploadDownloadJPEG: saved = SaveAsJPEGFile(path, first, m_nJPEGQuality); break;
                case UploadDownloadTIFF: saved = SaveAsTIFFFile(path, indexes, count, m_nTIFFCompression, 1); break;
                case UploadDownloadPNG: saved = SaveAsPNGFile(path, first); break;
                case UploadDownloadPDF:
                    saved = SaveAsPDFFile(path, indexes, count, m_PDFInfo, m_nPDFCompression, m_nJPEGQuality);
                    break;
                default: break;
            }
            // A failed save may leave part of a file in the cache folder.
            if (!saved) ::DeleteFile(path);
        }
        if (saved) bytes = static_cast<long>(GetFileSize(path));
    }

    if (!saved) {
        if (block) GlobalFree(block);
        type = asked;
        return nullptr;
    }
    if (allowFile && m_nMaxUploadImageSize != -1 && bytes >= m_nMaxUploadImageSize) {
        if (type == UploadDownloadTempFile) ::DeleteFile(static_cast<char*>(block));
        if (block) GlobalFree(block);
        SetErrorCode(kTooBigForUpload);
        return nullptr;
    }
    if (size) *size = bytes;
    return block;
}
