#include "Barcode/BarcodeReader.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Imaging/AddOnApi.h"
#include "Imaging/AddOnCall.h"
#include "ImageOperator/ImageOperator.h"
#include "PDFLib/PDFImageBuffer.h"
#include "Pub/MemoryBlocks.h"

namespace {

// The code for a call without an image to read.
constexpr int kNoImage = -1035;
constexpr int kGeneralFailure = -1001;

// Holds the DIB until the temporary buffer takes it, and frees it when nobody did.
class COwnedBlock {
public:
    explicit COwnedBlock(void* block) : m_pBlock(block) {}
    ~COwnedBlock()
    {
        if (m_pBlock)
            GlobalFree(m_pBlock);
    }
    COwnedBlock(const COwnedBlock&) = delete;
    COwnedBlock& operator=(const COwnedBlock&) = delete;
    void* Get() const { return m_pBlock; }
    void Release() { m_pBlock = nullptr; }

private:
    void* m_pBlock;
};

}  // namespace

CBarcodeReader::CBarcodeReader(void* host) : CAddOnBase(AddOn_BarcodeReader, host) {}

CBarcodeReader::~CBarcodeReader() = default;

int CBarcodeReader::ReadBarcode(void* dib, unsigned long, EnumFileType type, int left, int top, int right,
                                int bottom, int formats, int option, float, int, const char*, void** out)
{
    COwnedBlock image(dib);
    CAddOnCall call(*this);
    if (!call.Loaded()) {
        SetError("Failed to load dylib %s. The dylib is missing.", call.Path());
        return 0;
    }
    auto search = reinterpret_cast<PFN_Search>(call.Entry("Search", "Failed to GetProcAddress %s"));
    if (!search)
        return 0;
    if (!image.Get())
        return kNoImage;

    // The image goes through a buffer of its own, as every buffered image does, so that the
    // library sees the DIB the engine would keep (32-bit pages flattened, for one).
    CImageOperator buffer(0);
    if (!buffer.AddImage(image.Get(), EnumTaskFrom(0))) {
        const int code = buffer.m_nErrorCode;
        return code < 0 ? code : kGeneralFailure;
    }
    image.Release();

    const int searchOption = option == kDefaultOption ? BARCODE_OPTION_DEFAULT : option;
    int answer = 1;
    for (short i = 0; i < buffer.GetHowManyImages() && answer == 1; ++i) {
        CCachedImageforRead borrowed(buffer.GetCachedImage(i), 0);
        void* held = borrowed.GetDIB();
        const unsigned long size = held ? GlobalSize(held) : 0;
        void* bytes = held ? GlobalLock(held) : nullptr;
        if (!bytes || size == 0 || size > UINT32_MAX) {
            if (bytes)
                GlobalUnlock(held);
            SetError("%s", "The image cannot be read.");
            answer = 0;
            break;
        }
        int32_t length = 0;
        void* found = search(bytes, uint32_t(size), type, left, top, right, bottom, formats, &length, searchOption);
        GlobalUnlock(held);
        if (!found) {
            SetError("%s", "Nothing found");
            continue;
        }
        // The library allocated its answer with malloc; it is released here on every path.
        if (length <= 0) {
            SetError("%s", static_cast<const char*>(found));
            std::free(found);
            answer = 0;
            break;
        }
        void* block = GlobalAlloc(GMEM_ZEROINIT_FLAG, static_cast<unsigned long>(length));
        if (!block) {
            std::free(found);
            SetError("%s", "Not enough memory to perform operation.");
            answer = 0;
            break;
        }
        std::memcpy(GlobalLock(block), found, static_cast<size_t>(length));
        GlobalUnlock(block);
        std::free(found);
        if (out) {
            if (*out)
                GlobalFree(*out);
            *out = block;
        } else {
            GlobalFree(block);
        }
    }
    return answer;
}
