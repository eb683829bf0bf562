#include "ImageOperator/ImageOperator.h"

#include <cstring>

#include "ImageEditor/Image.h"
#include "MiniJPEG/MiniJpegDecoder.h"
#include "MultiImageTWAIN/CacheFile.h"
#include "PNGLib/PNG.h"
#include "Pub/FileCalls.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/Util.h"

namespace {

using ReadGuard = CAutoReadLockT<CReaderWriterLock>;

constexpr long kNoMemory = 2;
constexpr long kWriteError = 22;
constexpr long kInvalidIndex = -1033;
constexpr long kInvalidValue = -1034;
constexpr long kNoImage = -1035;
constexpr long kJPEGError = -1071;
constexpr long kPNGError = -1100;
constexpr unsigned kPathField = 1024;

// Copies at most capacity - 1 bytes and terminates.
void CopyCut(char* target, const char* source, size_t length, size_t capacity) {
    size_t kept = length < capacity - 1 ? length : capacity - 1;
    std::memcpy(target, source, kept);
    target[kept] = '\0';
}

}  // namespace

CImageOperator::CImageOperator(signed char showProgressBar)
    : m_bEditorOption(1), m_bAsyncMode(0), m_bTiffMultiPage(0), m_aryTiffCustomTag{}, m_bHoldViewerUpdate(0),
      m_fPDFResolution(200.0f), m_nPDFConvertMode(0), m_pszPDFPassword(nullptr), m_bInvertGray(0),
      m_bShowFileDialog(0), m_PDFInfo{}, m_nJPEGQuality(80), m_nTIFFCompression(0), m_nPDFCompression(0),
      m_bDecodeThroughPlatform(1), m_bShowProgressBar(showProgressBar), m_pWorkerTask(nullptr), m_bBusy(0),
      m_bSaveThroughPlatform(1), m_nSaveType(0), m_nLoadType(-1), m_bNewSystem(0), m_nOperationSequence(0) {
    MacInit();
}

CImageOperator::~CImageOperator() {
    const char* folder = GetImageCachingPath();
    if (folder != nullptr && folder[0] != '\0') DeleteFile(folder, 1, 0);
    if (m_pszPDFPassword) GlobalFree(m_pszPDFPassword);
    m_pszPDFPassword = nullptr;
    FreeTiffCustomTags(m_aryTiffCustomTag);
    // Files nobody took can no longer be reached by anyone; their blocks go with the list.
    for (int i = 0; i < m_aryLoadedFile.GetSize(); ++i) {
        if (m_aryLoadedFile[i].m_hData) GlobalFree(m_aryLoadedFile[i].m_hData);
    }
    m_aryLoadedFile.SetSize(0, -1);
}

// On Linux the engine behaves as on the newest system the images were made for.
void CImageOperator::MacInit() { m_bNewSystem = 1; }

// ---- slots of the buffer level ----

bool CImageOperator::EncodeImageInProcess(int id, void* block, const char* path, int level, signed char) {
    int error = 0;
    bool ok = CCacheFile::Encode(this, id, block, path, level, &error);
    if (error) SetErrorCode(error);
    return ok;
}

bool CImageOperator::DecodeImageInProcess(int id, const void* data, uint64_t length, signed char fromFile,
                                          uint64_t baseSize, signed char) {
    int error = 0;
    bool ok = CCacheFile::Decode(this, id, data, length, fromFile != 0, baseSize, &error);
    if (error) SetErrorCode(error);
    return ok;
}

void* CImageOperator::GetInputDIB(void* placeholder) {
    if (!IsWorkerEngine()) return nullptr;
    SOperationParam record;
    InitOperationParam(record);
    MakeInputRecord(record, static_cast<Plugin::EnumIdentifier>(0), placeholder);
    m_evtInputDIB(&record, m_pWorkerTask);
    // Unanswered, the record still names the placeholder, which is no image; an empty answer
    // means the service holds no image there either way.
    void* dib = record.m_pData == placeholder ? nullptr : record.m_pData;
    if (dib == nullptr) SetErrorCode(kNoImage);
    return dib;
}

void* CImageOperator::ConvertTo24BitBmp(void* bitmap) {
    if (bitmap == nullptr || CCachedImage::GetBitmapInfo(bitmap).biBitCount != 32) return bitmap;
    void* flat = CImage::ConvertTo24BitBmp(bitmap);
    if (flat == nullptr) {
        SetErrorCode(kNoMemory);
        return bitmap;
    }
    return flat;
}

void CImageOperator::OnBeforeAddImage(void* bitmap, signed char& add, EnumTaskFrom from) {
    if (!IsWorkerEngine()) {
        add = 1;
        return;
    }
    SOperationParam record;
    InitOperationParam(record);
    MakeAddImageRecord(record, Plugin::LoadFile, bitmap, from);
    m_evtLoad(&record, m_pWorkerTask);
    add = 0;
}

// ---- slots of this level ----

unsigned char CImageOperator::DoNonScanOperationInNewProcess(int, signed char, void* block) {
    if (block) GlobalFree(block);
    return 3;
}

void CImageOperator::OnEncodeDecode(int, int) {}
void CImageOperator::OnBeforeOperate(int, const char*) {}
void CImageOperator::OnOperateStatus(const char*, int) {}
void CImageOperator::OnAfterOperate(int, const char*, signed char, const char*) {}
void CImageOperator::OnAfterOperateEx(int, int, const char*, const char*, int, const char*, const char*, const char*,
                                      const char*, const char*) {}
void CImageOperator::OnPostLoad(const char*, const char*, int) {}
void CImageOperator::OnGetFilePath(signed char, int, int, const char*, const char*) {}
// A drawn page of kind 0 is a block that its receiver owns; with nobody here to add it to the
// buffer it is let go, not lost.
void CImageOperator::LoadPdfPageImage(const unsigned char* bytes, int64_t, int dataKind, int, int, int) {
    if (dataKind == 0 && bytes != nullptr) GlobalFree(const_cast<unsigned char*>(bytes));
}

bool CImageOperator::DeleteFile(const char* path, signed char, signed char second) {
    if (second) return false;
    if (path != nullptr && path[0] != '\0') DeleteFileOrDir(path);
    return true;
}

// ---- saving ----

bool CImageOperator::SaveFileSteps(const char* path, short index, int type, bool removeReadOnly) {
    if (path == nullptr) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    // A longer path is refused, not cut: the cut one would name another file.
    size_t length = std::strlen(path);
    if (length >= kPathField) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    char buffer[kPathField];
    std::memcpy(buffer, path, length + 1);
    if (!GetSavedFilePath(buffer, static_cast<short>(type))) return false;
    if (removeReadOnly && !CUtil::RemoveFileReadOnlyAttribute(buffer)) {
        SetErrorCode(kWriteError);
        return false;
    }
    if (type == ImageTypePNG) return SaveAsPNGFileInner(buffer, index);
    CUtil::CreateDirectory(buffer);
    m_nSaveType = type;
    return SaveImage(buffer, index);
}

bool CImageOperator::SaveAsBMPFile(const char* path, short index) {
    SetErrorCode(0);
    signed char ok = 0;
    if (DoOperationInProcess(Plugin::SaveAsBMP, path, &index, 1, m_nTIFFCompression, m_nJPEGQuality, 1, ok)) return ok;
    return SaveFileSteps(path, index, ImageTypeBMP, true);
}

bool CImageOperator::SaveAsJPEGFile(const char* path, short index, short quality) {
    SetErrorCode(0);
    signed char ok = 0;
    if (DoOperationInProcess(Plugin::SaveAsJPEG, path, &index, 1, m_nTIFFCompression, quality, 1, ok)) return ok;
    m_nJPEGQuality = quality;
    return SaveFileSteps(path, index, ImageTypeJPEG, false);
}

bool CImageOperator::SaveAsPNGFile(const char* path, short index) {
    SetErrorCode(0);
    signed char ok = 0;
    if (DoOperationInProcess(Plugin::SaveAsPNG, path, &index, 1, m_nTIFFCompression, m_nJPEGQuality, 1, ok)) return ok;
    return SaveFileSteps(path, index, ImageTypePNG, false);
}

bool CImageOperator::SaveAsPNGFileInner(const char* path, short index) {
    if (path == nullptr) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    CUtil::CreateDirectory(path);
    m_nSaveType = ImageTypePNG;
    return SaveImage(path, index);
}

bool CImageOperator::SaveAsGIFFile(const char* path, short index) {
    SetErrorCode(0);
    short count = GetHowManyImages();
    if (count <= 0) {
        SetErrorCode(kNoImage);
        return false;
    }
    // An index equal to the count names no image either.
    if (index < 0 || index >= count) {
        SetErrorCode(kInvalidIndex);
        return false;
    }
    signed char ok = 0;
    if (DoOperationInProcess(Plugin::SaveAsGIF, path, &index, 1, m_nTIFFCompression, m_nJPEGQuality, 1, ok)) return ok;
    return SaveFileSteps(path, index, ImageTypeGIF, true);
}

bool CImageOperator::SaveAsBMPInMemory(void** block, short index, unsigned* size) {
    m_nSaveType = ImageTypeBMP;
    return SaveImage(block, index, size);
}

bool CImageOperator::SaveAsJPEGInMemory(void** block, short index, unsigned* size, short quality) {
    m_nJPEGQuality = quality;
    m_nSaveType = ImageTypeJPEG;
    return SaveImage(block, index, size);
}

bool CImageOperator::SaveAsPNGInMemory(void** block, short index, unsigned* size) {
    m_nSaveType = ImageTypePNG;
    return SaveImage(block, index, size);
}

bool CImageOperator::SaveAsPNGInMemoryInner(void* dib, void** out, unsigned* size, int level) {
    if (dib == nullptr || out == nullptr || size == nullptr) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    *out = nullptr;
    CPNG png;
    int result = png.SaveBMPAsPNGInMemory(dib, size, level);
    if (result != 0) {
        long code = MatchPNGErrorCode(result);
        SetErrorCode(code != 0 ? code : kPNGError);
        return false;
    }
    *out = png.GetPNGMemoryHandle();
    return *out != nullptr;
}

// ---- loading ----

void CImageOperator::RaiseOnPostLoad(const char* path, int type) {
    char folder[kPathField] = "";
    char fileName[kPathField] = "";
    const char* slash = path ? std::strrchr(path, '/') : nullptr;
    if (slash != nullptr) {
        CopyCut(folder, path, static_cast<size_t>(slash - path), sizeof folder);
        CopyCut(fileName, slash + 1, std::strlen(slash + 1), sizeof fileName);
    }
    if (!IsWorkerEngine()) {
        OnPostLoad(folder, fileName, type);
        return;
    }
    char text[kPathField] = "";
    m_TwainError.GetErrorString(text, m_nErrorCode, 0);
    SOperationParam record;
    InitOperationParam(record);
    MakePostLoadRecord(record, Plugin::LoadFile, type, folder, fileName, m_nErrorCode, text);
    m_evtLoad(&record, m_pWorkerTask);
}

bool CImageOperator::AddDecodedImage(void* dib, EnumTaskFrom from) {
    if (AddImage(dib, from)) return true;
    GlobalFree(dib);
    return false;
}

bool CImageOperator::OpenFileOfType(const char* path, int type, bool (CImageOperator::*inner)(const char*)) {
    SetErrorCode(0);
    signed char ok = 0;
    if (DoOperationInProcess(Plugin::LoadFile, path, type, ok, m_nPDFConvertMode, m_pszPDFPassword)) return ok;
    bool loaded = (this->*inner)(path);
    RaiseOnPostLoad(path, type);
    return loaded;
}

bool CImageOperator::OpenBMPFile(const char* path) { return OpenFileOfType(path, ImageTypeBMP, &CImageOperator::OpenBMPFileInner); }

bool CImageOperator::OpenBMPFileInner(const char* path) {
    void* dib = nullptr;
    long code = ReadBMPFile(path, &dib);
    if (code != 0) {
        SetErrorCode(code);
        return false;
    }
    return AddDecodedImage(dib, TaskFromDefault);
}

bool CImageOperator::OpenJPEGFile(const char* path) { return OpenFileOfType(path, ImageTypeJPEG, &CImageOperator::OpenJPEGFileInner); }

bool CImageOperator::OpenJPEGFileInner(const char* path) { return OpenImage(path, false); }

bool CImageOperator::OpenPNGFile(const char* path) { return OpenFileOfType(path, ImageTypePNG, &CImageOperator::OpenPNGFileInner); }

bool CImageOperator::OpenPNGFileInner(const char* path) { return OpenImage(path, false); }

bool CImageOperator::LoadImage(const char* path, int type, float, int, char*) {
    SetErrorCode(0);
    signed char ok = 0;
    if (DoOperationInProcess(Plugin::LoadFile, path, type, ok, m_nPDFConvertMode, m_pszPDFPassword)) return ok;
    return LoadImageOnMac(path, type);
}

void* CImageOperator::GetBMPFromBytes(unsigned length, const unsigned char* bytes) {
    void* dib = nullptr;
    long code = BMPBytesToDIB(bytes, length, &dib);
    if (code != 0) SetErrorCode(code);
    return dib;
}

bool CImageOperator::LoadBMPFromBytesInner(unsigned length, const unsigned char* bytes, EnumTaskFrom from) {
    void* dib = GetBMPFromBytes(length, bytes);
    return dib != nullptr && AddDecodedImage(dib, from);
}

bool CImageOperator::LoadBMPFromBytes(unsigned length, const unsigned char* bytes, EnumTaskFrom from,
                                      const char* name) {
    SetErrorCode(0);
    bool loaded = LoadBMPFromBytesInner(length, bytes, from);
    RaiseOnPostLoad(name, ImageTypeBMP);
    return loaded;
}

bool CImageOperator::LoadBytesOfType(unsigned length, const unsigned char* bytes, EnumTaskFrom from,
                                     const char* name, int type,
                                     bool (CImageOperator::*fallback)(unsigned, const unsigned char*, EnumTaskFrom)) {
    SetErrorCode(0);
    bool loaded = false;
    if (bytes == nullptr) {
        SetErrorCode(kInvalidValue);
    } else if (!(loaded = OpenImage(bytes, length, 1))) {
        SetErrorCode(0);
        loaded = (this->*fallback)(length, bytes, from);
    }
    RaiseOnPostLoad(name, type);
    return loaded;
}

bool CImageOperator::LoadJPEGFromBytesInner(unsigned length, const unsigned char* bytes, EnumTaskFrom from) {
    CMiniJpegDecoder decoder;
    int result = decoder.JpgMemoryToDibHandle(const_cast<unsigned char*>(bytes), static_cast<long>(length));
    void* dib = result == 0 ? decoder.GetDIBHandle() : nullptr;
    if (dib == nullptr) {
        long code = MatchJPEGErrorCode(result);
        SetErrorCode(code != 0 ? code : kJPEGError);
        return false;
    }
    return AddDecodedImage(dib, from);
}

bool CImageOperator::LoadJPEGFromBytes(unsigned length, const unsigned char* bytes, EnumTaskFrom from,
                                       const char* name) {
    return LoadBytesOfType(length, bytes, from, name, ImageTypeJPEG, &CImageOperator::LoadJPEGFromBytesInner);
}

bool CImageOperator::LoadPNGFromBytesInner(unsigned length, const unsigned char* bytes, EnumTaskFrom from) {
    CPNG png;
    unsigned size = 0;
    long code = MatchPNGErrorCode(png.DecodePNG(length, bytes, &size));
    void* dib = code == 0 ? png.GetBMPMemoryHandle() : nullptr;
    if (dib == nullptr) {
        SetErrorCode(code != 0 ? code : kPNGError);
        return false;
    }
    return AddDecodedImage(dib, from);
}

bool CImageOperator::LoadPNGFromBytes(unsigned length, const unsigned char* bytes, EnumTaskFrom from,
                                      const char* name) {
    return LoadBytesOfType(length, bytes, from, name, ImageTypePNG, &CImageOperator::LoadPNGFromBytesInner);
}

bool CImageOperator::LoadGIFFromBytes(unsigned, const unsigned char*) {
    SetErrorCode(0);
    RaiseOnPostLoad("", ImageTypeGIF);
    return false;
}

// ---- accessors ----

bool CImageOperator::GetBitmapInfoHeader(short index, tagBITMAPINFOHEADER* out) {
    SetErrorCode(0);
    if (out == nullptr) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    CCachedImage* image = GetCachedImage(index);
    if (image == nullptr) return false;
    *out = image->GetInfo();
    return true;
}

bool CImageOperator::GetTransferImageType(const char* path, short* type) {
    SetErrorCode(0);
    long code = ImageTypeOfPath(path, type);
    if (code != 0) SetErrorCode(code);
    return code == 0;
}

void* CImageOperator::GetPng(short index, int mode, int width, int height) {
    SetErrorCode(0);
    CCachedImage* image = nullptr;
    {
        // Found and referenced under the buffer lock, so a removal cannot take it in between.
        ReadGuard guard(&m_BufferLock);
        image = GetCachedImage(index);
        if (image != nullptr) image->GetRef();
    }
    if (image == nullptr) return nullptr;
    // Room is made before the image's lock is taken: the collection takes the buffer lock and
    // other images' locks, which a thread holding the buffer lock may be waiting on.
    if (image->GetMemoryUsed() == 0) CollectMemoryIfExceedLimit(image->GetDIBSize());
    image->AddReaderLock();
    if (mode == 1) {
        image->Undo();
    } else if (mode == 2) {
        image->Save();
    } else if (mode != 0) {
        image->Return(nullptr, 0);
        image->RemoveReaderLock();
        return nullptr;
    }
    tagBITMAPINFOHEADER info = image->GetInfo();
    int shownWidth = width == -1 ? info.biWidth : width;
    int shownHeight = height == -1 ? info.biHeight : height;
    void* shown = image->GetforDisplay(image, nullptr, shownWidth, shownHeight);
    void* png = nullptr;
    unsigned size = 0;
    if (shown != nullptr) SaveAsPNGInMemoryInner(shown, &png, &size, 1);
    image->Return(shown, 0);
    image->RemoveDisplay(image, nullptr);
    image->Hide(image, nullptr);
    image->RemoveReaderLock();
    return png;
}
