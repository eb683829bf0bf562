#include "Barcode/BarcodeReader.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Imaging/AddOnApi.h"
#include "Imaging/AddOnCall.h"
#include "Pub/MemoryBlocks.h"

namespace {

// The code for a call without an image to read.
constexpr int kNoImage = -1035;

// Frees the DIB however the reading ends.
class COwnedBlock {
public:
    explicit COwnedBlock(void* block) : m_pBlock(block) {}
    ~COwnedBlock()
    {
        if (m_pBytes)
            GlobalUnlock(m_pBlock);
        if (m_pBlock)
            GlobalFree(m_pBlock);
    }
    COwnedBlock(const COwnedBlock&) = delete;
    COwnedBlock& operator=(const COwnedBlock&) = delete;
    void* Lock()
    {
        if (!m_pBytes && m_pBlock)
            m_pBytes = GlobalLock(m_pBlock);
        return m_pBytes;
    }

private:
    void* m_pBlock;
    void* m_pBytes = nullptr;
};

}  // namespace

CBarcodeReader::CBarcodeReader(void* host) : CAddOnBase(AddOn_BarcodeReader, host) {}

CBarcodeReader::~CBarcodeReader() = default;

int CBarcodeReader::ReadBarcode(void* dib, unsigned long dibSize, EnumFileType type, int left, int top, int right,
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

    // The library reads no further than the block holds, whatever size the caller names.
    const unsigned long blockSize = dib ? GlobalSize(dib) : 0;
    void* bytes = image.Lock();
    if (!bytes || blockSize == 0)
        return kNoImage;
    if (dibSize == 0 || dibSize > blockSize)
        dibSize = blockSize;
    if (dibSize > UINT32_MAX)
        dibSize = UINT32_MAX;

    int32_t length = 0;
    void* answer = search(bytes, uint32_t(dibSize), type, left, top, right, bottom, formats, &length,
                          option == kDefaultOption ? BARCODE_OPTION_DEFAULT : option);
    if (!answer) {
        SetError("%s", "Nothing found");
        return 1;
    }
    // The library allocated the answer with malloc; it is released here on every path.
    if (length <= 0) {
        SetError("%s", static_cast<const char*>(answer));
        std::free(answer);
        return 0;
    }
    void* block = GlobalAlloc(GMEM_ZEROINIT_FLAG, static_cast<unsigned long>(length));
    if (!block) {
        std::free(answer);
        SetError("%s", "Not enough memory to perform operation.");
        return 0;
    }
    void* target = GlobalLock(block);
    std::memcpy(target, answer, static_cast<size_t>(length));
    GlobalUnlock(block);
    std::free(answer);
    if (out)
        *out = block;
    else
        GlobalFree(block);
    return 1;
}
