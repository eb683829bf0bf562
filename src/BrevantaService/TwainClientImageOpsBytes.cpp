// The client's methods that take or hand back image data as bytes: uploaded files and chunks,
// Base64 text, encoded buffer images and the prepared selection, and barcode results.
#include <cstring>

#include "Barcode/BarcodeReader.h"
#include "Base64/Base64.h"
#include "BrevantaService/TwainClient.h"
#include "BrevantaService/TwainClientImageOpsSupport.h"
#include "Pub/MemBuffer.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/Util.h"

using namespace image_ops;

namespace {

// Image types of uploaded bytes.
enum EBytesType : int {
    // These numbers are matched against what GetSupportedImageType returns, so they can't be
    // renumbered freely. The gap at 5 is real: such a type matches no case in LoadImageFromBytes
    // and ends as kUnknownExtension.
    BytesBMP = 0,
    BytesJPEG = 1,
    BytesTIFF = 2,
    BytesPNG = 3,
    BytesPDF = 4,
    BytesGIF = 6,
    // 101 has no name of its own, but IsPackage accepts it as part of the range 100 to 102.
    BytesPackage = 100,
    BytesPackageLast = 102,
    // Set inside LoadImageFromBytes when a path is given. Passed in by a caller it has no effect,
    // since a type that isn't a package is worked out afresh there.
    BytesLocalFile = 0x7fff,
};
// What the worker's decode of uploaded bytes calls a PDF drawn by the rasteriser.
constexpr int kRasterisedPDF = 4096;
// Every page of a multi-page file.
constexpr short kAllPages = -1;
// The index of SaveSelectedImagesToBytes that stands for the selection.
constexpr short kSelection = -2;
// 512 KB, given to the buffer in which ReadBarcode builds its answer.
constexpr unsigned kBarcodeBufferStep = 524288;

bool IsPackage(int type) { return type >= BytesPackage && type <= BytesPackageLast; }

// The percent of a chunked upload done after this chunk, in single precision and truncated.
int UploadPercent(unsigned position, unsigned length, unsigned total) {
    // Added in 64 bits, because two 32-bit values can wrap: 4,000,000,000 + 500,000,000 would come
    // out as 205,032,704.
    uint64_t done = uint64_t{position} + length;
    // A total of 0 means the bytes aren't a chunk of a larger file, so they count as complete.
    // Leaving here also keeps the division below from dividing by zero.
    if (total == 0 || done >= total) return 100;
    float ratio = static_cast<float>(done) / static_cast<float>(total);
    // The cast cuts off the fraction: 200 of 300 bytes gives 66, not 67.
    return static_cast<int>(ratio * 100.0f);
}

}  // namespace

void CTwainClient::LoadImageFromBytes(unsigned length, unsigned char* buffer, unsigned offset, int type,
                                      const char* path, signed char* out, unsigned position, unsigned total,
                                      uint64_t available) {
    // For BytesPackageLast the status goes out only with the first chunk of a known total, so
    // later chunks don't announce the decoding again.
    if (!(type == BytesPackageLast && (position != 0 || total == 0))) OnOperateStatus("Decoding...", -1);
    SetErrorCode(0);
    // The answer is false from the start, so the refusal below needs to set only the code.
    Answer(out, false);

    // The span must lie within what was handed in, and a chunk within its file: a page names
    // the length and offset, and they would otherwise read past the attachment.
    unsigned char* bytes = nullptr;
    bool locked = false;
    // With kBytesOfBlock the buffer is a global memory handle and not an address: its size comes
    // from GlobalSize, and it must be locked before its bytes can be read. An empty block leaves
    // bytes null and is refused by the bounds check.
    if (buffer && available == kBytesOfBlock) {
        available = GlobalSize(buffer);
        if (available > 0) {
            bytes = static_cast<unsigned char*>(GlobalLock(buffer));
            locked = true;
        }
    } else {
        bytes = buffer;
    }
    // The sums are made in 64 bits so that they can't wrap. With 1000 bytes available, offset 900
    // and length 100 pass, while length 101 is refused. A length of 0 at the very end also passes,
    // which LoadImageFromBase64Binary relies on when it has no bytes.
    bool inBounds = bytes != nullptr && uint64_t{offset} + length <= available &&
                    (total == 0 || uint64_t{position} + length <= total);
    if (!inBounds) {
        SetErrorCode(kInvalidValue);
    } else {
        unsigned char* data = bytes + offset;
        bool named = path != nullptr && *path != '\0';
        // Only a package keeps the caller's type. Otherwise a given path means the bytes are
        // written to that file, and without one the type is read from the data itself.
        if (!IsPackage(type)) type = named ? BytesLocalFile : CUtil::GetSupportedImageType(data, length);
        bool ok = false;
        switch (type) {
        case BytesBMP:
            ok = LoadBMPFromBytes(length, data, TaskFromDefault, nullptr);
            break;
        case BytesJPEG:
            ok = LoadJPEGFromBytes(length, data, TaskFromDefault, nullptr);
            break;
        case BytesPNG:
            ok = LoadPNGFromBytes(length, data, TaskFromDefault, nullptr);
            break;
        case BytesTIFF:
            ok = LoadTIFFFromBytes(length, data, kAllPages, TaskFromDefault, nullptr);
            break;
        case BytesGIF:
            ok = LoadGIFFromBytes(length, data);
            break;
        case BytesPDF:
            // The convert mode chooses the route for a PDF: any nonzero mode sends it through the
            // decode as kRasterisedPDF, while 0 loads its pages directly with m_PDFInfo.
            if (m_nPDFConvertMode != 0) {
                signed char decoded = 0;
                LoadImageFromBytesInProcess(length, data, kRasterisedPDF, decoded);
                ok = decoded != 0;
            } else {
                ok = LoadPDFFromBytesInner(length, data, kAllPages, &m_PDFInfo, nullptr);
            }
            break;
        case BytesLocalFile:
            // The access check runs first, and a refusal skips the write. SaveDataToFileEx reports
            // success as 0, hence the comparison.
            ok = GetIfAllowAccessFile(0) && SaveDataToFileEx(path, data, length, type, position, total) == 0;
            break;
        default:
            if (IsPackage(type))
                ok = SaveDataToFileEx(path ? path : "", data, length, type, position, total) == 0;
            else
                SetErrorCode(kUnknownExtension);
            break;
        }
        Answer(out, ok);
    }
    // Unlocking takes the handle, not the locked address, and happens on the refused path too.
    if (locked) GlobalUnlock(buffer);
    // The closing status is sent after failures as well, so the progress text set at the start
    // doesn't stay up.
    OnOperateStatus("", UploadPercent(position, length, total));
}

void CTwainClient::LoadImageFromBase64Binary(const char* base64, int type, signed char* out) {
    OnOperateStatus("Loading...", -1);
    CBase64 decoder;
    unsigned length = 0;
    unsigned char* bytes = nullptr;
    if (base64) {
        // The decoder stays in scope until the load has finished, and the decoded bytes are not
        // freed here.
        length = decoder.Decode(const_cast<char*>(base64));
        bytes = decoder.DecodedMessage();
    }
    if (!bytes) length = 0;
    // Stands in for missing bytes: LoadImageFromBytes refuses a null buffer as out of bounds, but
    // lets a real address with length 0 go on to type detection.
    static unsigned char none = 0;
    LoadImageFromBytes(length, bytes ? bytes : &none, 0, type, "", out, 0, 0, length);
}

void CTwainClient::GetImageSizeWithSpecifiedType(short index, int type, int* size) {
    SetErrorCode(0);
    long bytes = 0;
    bool encoded = CBrevantaBaseBase::GetImageSizeWithSpecifiedType(index, static_cast<short>(type), &bytes);
    if (size) *size = encoded ? static_cast<int>(bytes) : 0;
}

// Encodes the selection once and keeps the block with its size and type in the client. The client
// owns that block until the next call here frees it.
void CTwainClient::GetSelectedImagesSize(int type, unsigned* size) {
    SetErrorCode(0);
    if (size) *size = 0;
    if (m_hSelectedImagesData) GlobalFree(m_hSelectedImagesData);
    // The fields are reset before the new encoding, so a failure leaves no pointer to the freed
    // block and no size or type from the last one.
    m_hSelectedImagesData = nullptr;
    m_nSelectedImagesDataSize = 0;
    m_nSelectedImagesDataType = -1;
    std::vector<short> list = GetSelectedIndexList();
    long bytes = 0;
    void* block = CBrevantaBaseBase::GetImageSize(list.data(), static_cast<short>(list.size()),
                                                  static_cast<short>(type), &bytes);
    if (!block) return;
    m_hSelectedImagesData = block;
    m_nSelectedImagesDataSize = static_cast<uint32_t>(bytes);
    m_nSelectedImagesDataType = type;
    if (size) *size = static_cast<unsigned>(bytes);
}

void CTwainClient::SaveSelectedImagesToBase64Binary(char** text) {
    SetErrorCode(0);
    if (!text) {
        SetErrorCode(kInvalidValue);
        return;
    }
    *text = nullptr;
    CBase64 encoder;
    // If the encoding fails, *text stays null, which is how the caller can tell.
    if (SaveSelectedImagesToBase64BinaryInner(&encoder)) GenString(reinterpret_cast<void**>(text),
                                                                   encoder.EncodedMessage(), 0);
}

// Hands back a memory block, either a file's content when a path is given or encoded images. Null
// means a refusal or a failure; the closing status is sent for the failure but not for the
// refusal.
void* CTwainClient::SaveSelectedImagesToBytes(int type, short index, const char* path) {
    bool named = path != nullptr && *path != '\0';
    // A refused read sends no status: the page learns nothing about the file.
    if (named && !GetIfAllowAccessFile(0)) return nullptr;
    OnOperateStatus(named ? "Loading..." : "Encoding...", -1);
    SetErrorCode(0);
    void* block = nullptr;
    if (named) {
        unsigned size = 0;
        block = LoadFileToMemory(path, &size);
    } else {
        // With index -2 the whole selection is encoded; another value becomes a list of that one
        // index, so both cases share the call below.
        std::vector<short> list = index != kSelection ? std::vector<short>{index} : GetSelectedIndexList();
        long size = 0;
        block = CBrevantaBaseBase::GetImageSize(list.data(), static_cast<short>(list.size()),
                                                static_cast<short>(type), &size);
    }
    OnOperateStatus("", 100);
    return block;
}

bool CTwainClient::ReadBarcode(short index, int left, int top, int right, int bottom, int formats, void** result) {
    m_TwainError.SetErrorString(nullptr);
    if (result) *result = nullptr;
    CCachedImage* image = GetCachedImage(index);
    if (!image) return false;
    void* latest = image->GetLatest();
    // The read works on a copy, so the cached image can be returned before the recognition starts.
    void* dib = latest ? CopyDIB(latest) : nullptr;
    image->Return(latest, 0);
    if (!dib) return false;

    CBarcodeReader reader(m_hInstance);
    void* found = nullptr;
    int answer = reader.ReadBarcode(dib, GlobalSize(dib), FileType_DIB, left, top, right, bottom, formats,
                                    CBarcodeReader::kDefaultOption, m_fPDFResolution, m_nPDFConvertMode,
                                    m_pszPDFPassword, &found);
    // The reader's answer has three cases: 0 becomes kBarcodeFailed, a negative answer is itself
    // the error code, and a positive one leaves the code alone.
    if (answer == 0)
        SetErrorCode(kBarcodeFailed);
    else if (answer < 0)
        SetErrorCode(answer);

    // The answer block holds a 32-bit code, then the error text, then either the reader's result
    // or a 32-bit 0. Whoever parses the block depends on this order.
    CMemBuffer buffer(kBarcodeBufferStep);
    int32_t code = m_nErrorCode;
    buffer.Write(&code, sizeof code);
    // Only the reader can explain its own failure; for other codes, or when it has no description,
    // the text comes from m_TwainError.
    const char* reason = code == kBarcodeFailed ? reader.GetErrorDescription() : nullptr;
    std::string text = reason ? reason : m_TwainError.GetErrorString(code, m_nHTTPStatus);
    buffer.WriteString(text.c_str());
    unsigned long foundSize = found ? GlobalSize(found) : 0;
    if (answer == 1 && found && foundSize > 0 && foundSize <= 0xFFFFFFFFul) {
        buffer.Write(GlobalLock(found), static_cast<unsigned>(foundSize));
        GlobalUnlock(found);
    } else {
        int32_t none = 0;
        buffer.Write(&none, sizeof none);
    }
    if (found) GlobalFree(found);
    void* block = buffer.DetachEx();
    if (!block) {
        SetErrorCode(2);
        return false;
    }
    // The caller takes over the block; if it gave no place for it, the block is freed here.
    if (result)
        *result = block;
    else
        GlobalFree(block);
    // True means that an answer block was built, not that a barcode was found: the code inside the
    // block tells the rest.
    return true;
}
