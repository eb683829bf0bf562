/*
 * Each edit borrows the edit copy of the image at an index, wraps it in a CImage, runs the pixel
 * work, and then either stores the result as a new block or gives the borrowed copy back.
 * EditCycle carries the plain edits along that path, while SetDPI and the reading operations walk
 * it by hand because they store nothing or only sometimes. The helpers share m_nErrorCode, and a
 * code set early in EditCycle survives to the caller. Copy stands apart: it needs no engine and
 * reports through its own code pointer.
 */
#include "ImageEditor/ImageEditor.h"

#include "ImageEditor/Image.h"
#include "Pub/MemoryBlocks.h"

namespace {

constexpr int kCancelled = 1;
constexpr int kNoMemory = 2;
constexpr int kPasteboardFailed = 4;
// CImage uses the same number itself for a width or a rotated size out of range.
constexpr int kInvalidValue = 5;

// Page rectangles count rows from the top, bitmaps from the bottom.
tagRECT ToBitmapRows(tagRECT const& rect, int height)
{
    // Top and bottom trade places so that top stays the smaller one: in an image 100 rows high,
    // page rows 10 to 30 become bitmap rows 70 to 90. Left and right pass through.
    tagRECT rows = rect;
    rows.top = height - rect.bottom;
    rows.bottom = height - rect.top;
    return rows;
}

// Blue sits in the third byte and red in the lowest: 0x00112233 gives blue 0x11, green 0x22 and
// red 0x33.
tagRGBQUAD ToQuad(unsigned colour)
{
    tagRGBQUAD quad{};
    quad.rgbBlue = static_cast<uint8_t>(colour >> 16);
    quad.rgbGreen = static_cast<uint8_t>(colour >> 8);
    quad.rgbRed = static_cast<uint8_t>(colour);
    quad.rgbReserved = 0;
    return quad;
}

// The cubic kernel of the page's numbering is drawn with the Keys kernel.
CImage::EnumInterpolationMethod ToMethod(int method)
{
    return static_cast<CImage::EnumInterpolationMethod>(method == CImage::InterpolationCubic ? CImage::InterpolationKeys
                                                                                               : method);
}

} // namespace

CImageEditor::SFetched CImageEditor::GetImageFromIndex(CEditorEngine* engine, short index)
{
    SFetched fetched;
    if (!engine) {
        m_nErrorCode = kInvalidValue;
        return fetched;
    }
    CEditorImage* image = engine->GetCachedImage(index);
    // No code is set here, because the engine has already recorded its own error.
    if (!image)
        return fetched;
    void* first = image->GetforEdit();
    // Counted as in use, the image stays in memory while the buffer makes room for the copies
    // this operation is about to make.
    image->Lock();
    const int64_t rows = image->GetDIBSize();
    const uint64_t used = image->GetMemoryUsed();
    int64_t needed;
    // The room asked for depends on what the image already holds. With 1000 bytes of rows, nothing
    // held asks for 2000, 3000 held asks for none, and 400 held asks for 1400.
    if (used == 0)
        needed = 2 * rows;
    else if (rows < static_cast<int64_t>(used))
        needed = 0;
    else
        needed = rows + used;
    if (needed != 0)
        engine->CollectMemoryIfExceedLimit(needed);
    image->Unlock();
    // A first request that came back null is tried once more, now that the buffer has had a chance
    // to free memory.
    void* dib = first ? first : image->GetforEdit();
    if (!dib) {
        // An image that held no memory is reported as a memory failure; one that did hold some
        // counts as cancelled.
        m_nErrorCode = used == 0 ? kNoMemory : kCancelled;
        return fetched;
    }
    fetched.image = image;
    fetched.dib = dib;
    return fetched;
}

void CImageEditor::ReturnImage(SFetched const& fetched)
{
    // An empty pair from a failed fetch passes through without effect, so callers need not test
    // it.
    if (fetched.image && fetched.dib)
        fetched.image->Return(fetched.dib, 0);
}

void CImageEditor::HandBackUnchanged(CEditorEngine* engine, short index, SFetched const& fetched)
{
    // The null bitmap leaves the image as it was but still tells the page it was touched.
    if (engine)
        engine->SetBitmap(index, nullptr, 0);
    else
        m_nErrorCode = kInvalidValue;
    ReturnImage(fetched);
}

CImageEditor::EStored CImageEditor::StoreResult(CEditorEngine* engine, short index, CImage& image,
                                                SFetched const& fetched)
{
    // The block belongs to this method until SetBitmap answers true; both refusals below must free
    // it.
    void* block = image.SaveImage();
    if (!block) {
        m_nErrorCode = kNoMemory;
        return EStored::NoResult;
    }
    if (!engine) {
        m_nErrorCode = kInvalidValue;
        GlobalFree(block);
        // Without an engine nothing was lent, so there is no copy to return on this path.
        return EStored::Refused;
    }
    if (engine->SetBitmap(index, block, 0))
        return EStored::Stored;  // the buffer took the block and the lent copy back
    GlobalFree(block);
    // The image went away meanwhile; its copy is still lent and goes back.
    ReturnImage(fetched);
    return EStored::Refused;
}

// A failed fetch has no exit of its own: work still runs on the CImage, and its false answer leads
// to the hand-back below. Work must therefore cope with an image that has no bitmap.
template <class Work>
bool CImageEditor::EditCycle(CEditorEngine* engine, int index, Work work)
{
    const short slot = static_cast<short>(index);
    SFetched fetched = GetImageFromIndex(engine, slot);
    CImage image(fetched.dib);
    if (work(image)) {
        EStored stored = StoreResult(engine, slot, image, fetched);
        // Stored and Refused have both settled the lent copy, so going on would return it twice.
        // NoResult leaves it lent and falls through.
        if (stored != EStored::NoResult)
            return stored == EStored::Stored;
    }
    HandBackUnchanged(engine, slot, fetched);
    // An earlier code wins, such as a failed fetch, a missing block or a refused pasteboard; the
    // image's code only fills a gap.
    if (m_nErrorCode == 0)
        m_nErrorCode = image.GetErrorCode();
    return false;
}

bool CImageEditor::RotateLeft(CEditorEngine* engine, int index)
{
    return EditCycle(engine, index, [](CImage& image) { return image.RotateLeft(); });
}

bool CImageEditor::RotateRight(CEditorEngine* engine, int index)
{
    return EditCycle(engine, index, [](CImage& image) { return image.RotateRight(); });
}

bool CImageEditor::Flip(CEditorEngine* engine, int index)
{
    return EditCycle(engine, index, [](CImage& image) { return image.Flip(); });
}

bool CImageEditor::Mirror(CEditorEngine* engine, int index)
{
    return EditCycle(engine, index, [](CImage& image) { return image.Mirror(); });
}

bool CImageEditor::Crop(CEditorEngine* engine, int index, tagRECT const& rect)
{
    // The row conversion needs the image's height, so it has to wait until the cycle has opened
    // the image.
    return EditCycle(engine, index,
                     [&](CImage& image) { return image.Crop(ToBitmapRows(rect, image.GetHeight())); });
}

bool CImageEditor::Erase(CEditorEngine* engine, int index, tagRECT const& rect, unsigned colour)
{
    return EditCycle(engine, index, [&](CImage& image) {
        return image.Erase(ToBitmapRows(rect, image.GetHeight()), ToQuad(colour));
    });
}

bool CImageEditor::Cut(CEditorEngine* engine, int index, tagRECT const& rect, unsigned colour)
{
    return EditCycle(engine, index, [&](CImage& image) {
        // Converted once, so that the region copied and the region erased are the same.
        const tagRECT rows = ToBitmapRows(rect, image.GetHeight());
        void* copy = image.CopySelection(rows);
        if (!copy)
            return false;  // the image's own code says why
        const bool copied = engine->CopyDIBToClipBoard(copy);
        // The pasteboard took a copy of its own, so this one is freed whether or not that worked.
        GlobalFree(copy);
        if (!copied) {
            // Set before answering false, so EditCycle keeps it instead of asking the image.
            m_nErrorCode = kPasteboardFailed;
            return false;
        }
        return image.Cut(rows, ToQuad(colour));
    });
}

bool CImageEditor::Rotate(CEditorEngine* engine, int index, float angle, int method, unsigned colour,
                          signed char keepSize)
{
    return EditCycle(engine, index, [&](CImage& image) {
        tagRGBQUAD background = ToQuad(colour);
        return image.Rotate(angle, ToMethod(method), CImage::OverflowBackground, &background, keepSize);
    });
}

bool CImageEditor::ChangeImageSize(CEditorEngine* engine, int index, int width, int height, int method)
{
    return EditCycle(engine, index, [&](CImage& image) { return image.Resample2(width, height, ToMethod(method)); });
}

bool CImageEditor::ChangeBitDepth(CEditorEngine* engine, int index, short bits, signed char quantize)
{
    return EditCycle(engine, index, [&](CImage& image) { return image.ChangeBitDepth(bits, quantize); });
}

bool CImageEditor::GrayScale(CEditorEngine* engine, int index)
{
    return EditCycle(engine, index, [](CImage& image) {
        // The same form that CImage::Crop takes to mean the whole image.
        const tagRECT whole{0, 0, -1, -1};
        return image.GrayScale(whole, nullptr);
    });
}

bool CImageEditor::SetImageWidth(CEditorEngine* engine, int index, int width, unsigned colour)
{
    // The colour goes on unconverted because CImage::SetImageWidth unpacks the same byte order
    // itself.
    return EditCycle(engine, index, [&](CImage& image) { return image.SetImageWidth(width, colour); });
}

bool CImageEditor::AddText(CEditorEngine* engine, int index, int x, int y, char const* text, unsigned textColour,
                           unsigned backgroundColour, float textOpacity, float backgroundOpacity,
                           tagLOGFONT const* font)
{
    // On this path no edit copy is borrowed here, and a failure inside the engine leaves this
    // editor's code as it was. Null text and empty text both take the box path.
    if (text && text[0] != '\0') {
        if (!engine) {
            m_nErrorCode = kInvalidValue;
            return false;
        }
        return engine->AddText(static_cast<short>(index), x, y, text, textColour, backgroundColour, textOpacity,
                               backgroundOpacity, font);
    }
    return EditCycle(engine, index, [&](CImage& image) {
        return image.AddText(x, y, "", textColour, backgroundColour, textOpacity, backgroundOpacity, font);
    });
}

bool CImageEditor::SetDPI(CEditorEngine* engine, int index, int xdpi, int ydpi, signed char resample, int method)
{
    const short slot = static_cast<short>(index);
    SFetched fetched = GetImageFromIndex(engine, slot);
    // Without resampling only the header's resolution changes, written into the lent copy.
    const signed char copy = resample ? 1 : 0;
    // The two flags are opposites: 1 and 0 when resampling, 0 and 1 when only the header changes.
    CImage image(fetched.dib, copy, static_cast<signed char>(!copy));
    const bool done = image.SetDPI(xdpi, ydpi, resample, ToMethod(method));
    bool noResult = false;
    // A header-only change already sits in the lent copy, so there is no new block to store and
    // only the touched report follows.
    if (done && resample) {
        EStored stored = StoreResult(engine, slot, image, fetched);
        if (stored != EStored::NoResult)
            return stored == EStored::Stored;
        noResult = true;
    }
    if (engine)
        engine->SetBitmap(slot, nullptr, 0);
    else
        m_nErrorCode = kInvalidValue;
    m_nErrorCode = noResult ? kNoMemory : image.GetErrorCode();
    ReturnImage(fetched);
    return done && !noResult;
}

bool CImageEditor::CropToClipboard(CEditorEngine* engine, int index, tagRECT const& rect)
{
    SFetched fetched = GetImageFromIndex(engine, static_cast<short>(index));
    CImage image(fetched.dib);
    image.CopySelectionToClipboard(ToBitmapRows(rect, image.GetHeight()));
    m_nErrorCode = image.GetErrorCode();
    ReturnImage(fetched);
    return false;
}

bool CImageEditor::GetDPI(CEditorEngine* engine, int index, int& xdpi, int& ydpi)
{
    SFetched fetched = GetImageFromIndex(engine, static_cast<short>(index));
    CImage image(fetched.dib);
    xdpi = image.GetXDPI();
    ydpi = image.GetYDPI();
    m_nErrorCode = image.GetErrorCode();
    // The reading operations skip the SetBitmap call of the edits, so the page is not reported as
    // touched.
    ReturnImage(fetched);
    return m_nErrorCode == 0;
}

long long CImageEditor::GetImageSize(CEditorEngine* engine, int index, int width, int height)
{
    SFetched fetched = GetImageFromIndex(engine, static_cast<short>(index));
    CImage image(fetched.dib);
    const long long size = image.GetImageSize(width, height);
    m_nErrorCode = image.GetErrorCode();
    ReturnImage(fetched);
    return size;
}

// The rectangle is in page coordinates, as in the edits. On success code is left unwritten, so the
// caller should judge by the returned pointer.
void* CImageEditor::Copy(void* dib, tagRECT const* rect, int* code)
{
    CImage image(dib);
    void* result = nullptr;
    if (rect && image.Crop(ToBitmapRows(*rect, image.GetHeight())))
        result = image.SaveImage();
    if (!result && code) {
        int failure = image.GetErrorCode();
        // The image may have recorded nothing: a null rectangle then counts as an invalid value,
        // and a failure with a rectangle as lack of memory.
        if (failure == 0)
            failure = rect ? kNoMemory : kInvalidValue;
        *code = failure;
    }
    return result;
}
