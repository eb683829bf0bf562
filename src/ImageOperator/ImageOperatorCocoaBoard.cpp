// The pasteboard calls and text drawn onto buffer images.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BrevantaService/KSConfig.h"
#include "ImageOperator/ImageOperator.h"
#include "PDFLib/PDFImageBuffer.h"
#include "Pub/MemoryBlocks.h"
#include "platform/image/Canvas.h"
#include "platform/image/ImageCodecs.h"
#include "platform/image/ImageObject.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/runloop/RefCounted.h"
#include "platform/text/TextDrawing.h"

using kv::image::ImageObject;
using kv::pasteboard::EntryType;
using kv::pasteboard::Pasteboard;

namespace {

// Puts a page image on the pasteboard, loads what the pasteboard offers into the buffer, and draws
// a line of text onto a buffer image. Copying turns a DIB into an image object and stores its TIFF
// form; pasting hands file names or raw bytes to the loading overloads of the same class. Text
// goes the long way round: DIB to bitmap, bitmap to canvas, canvas back to DIB, and the buffer
// entry is replaced at the very end. Failures are reported through SetErrorCode and a false
// result.
constexpr long kNoMemory = 2;
constexpr long kInvalidValue = -1034;
// Cocoa's size for a font asked at size 0.
constexpr double kDefaultTextSize = 12;

// The user's board: a private folder of the work folder, which the service and its workers
// share.
std::unique_ptr<Pasteboard> OpenBoard() {
    // A null board stands for both a failed set-up and an empty work path, so callers have to test
    // it before use.
    if (!InitProgramInfo() || g_work_path.empty()) return nullptr;
    // No separator is added here, so the folder lands inside the work folder just when g_work_path
    // ends with one.
    return Pasteboard::Open(g_work_path + "pasteboard");
}

// Red sits in the low byte: 0x00FF8000 gives red 0, green 128, blue 255. The top byte is dropped
// and the result is opaque.
kv::image::Colour ColourOf(unsigned bgr) {
    return kv::image::Colour{uint8_t(bgr & 0xFF), uint8_t(bgr >> 8 & 0xFF), uint8_t(bgr >> 16 & 0xFF), 255};
}

}  // namespace

bool CImageOperator::CopyNSImageToClipBoard(void* image) {
    if (!IsNSImage(image)) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    auto board = OpenBoard();
    std::vector<uint8_t> tiff = static_cast<ImageObject*>(image)->TiffRepresentation();
    // The null test has to stay first, because the calls after it go through the board. The type
    // is declared before its data is set.
    if (!board || tiff.empty() || !board->DeclareTypes({EntryType::Tiff}) ||
        !board->SetData(EntryType::Tiff, tiff.data(), tiff.size())) {
        SetErrorCode(kNoMemory);
        return false;
    }
    return true;
}

bool CImageOperator::CopyDIBToClipBoard(void* dib) {
    // The Ref adopts the new object and releases it on return; the DIB stays with the caller.
    kv::Ref<ImageObject> image = kv::Ref<ImageObject>::Adopt(static_cast<ImageObject*>(ConvertDIBToNSImage(dib)));
    if (!image) return false;
    return CopyNSImageToClipBoard(image.get());
}

bool CImageOperator::PasteFromClipBoard() {
    auto board = OpenBoard();
    if (!board) {
        SetErrorCode(kNoMemory);
        return false;
    }
    std::vector<EntryType> types = board->Types();
    auto offers = [&](EntryType t) { return std::find(types.begin(), types.end(), t) != types.end(); };
    std::vector<uint8_t> data;
    // File names win over image data. Once they are offered, a list that cannot be read or is
    // empty ends the paste instead of falling back to TIFF or PDF.
    if (offers(EntryType::FileNames)) {
        std::vector<std::string> paths;
        if (!board->GetData(EntryType::FileNames, data) ||
            !kv::pasteboard::FileNamesFromPropertyList(data.data(), data.size(), paths) || paths.empty()) {
            SetErrorCode(kInvalidValue);
            return false;
        }
        return LoadImages(paths);
    }
    for (EntryType type : {EntryType::Tiff, EntryType::Pdf}) {
        if (!offers(type)) continue;
        // An entry that is offered but unreadable or empty ends the search, so a bad TIFF is not
        // followed by a try at the PDF.
        if (!board->GetData(type, data) || data.empty()) break;
        return OpenImage(&data);
    }
    SetErrorCode(kInvalidValue);
    return false;
}

bool CImageOperator::AddText(short index, int x, int y, char const* text, unsigned textColour,
                             unsigned backgroundColour, float, float backgroundOpacity, tagLOGFONT const* font) {
    if (text == nullptr || font == nullptr) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    CCachedImage* cached = GetCachedImage(index);
    if (cached == nullptr) return false;
    std::shared_ptr<kv::image::BitmapRepresentation> page;
    {
        // The read access lasts for this block, just long enough to take the pixels, and is over
        // before SetBitmap replaces the same entry.
        CCachedImageforRead read(cached, 0);
        kv::Ref<ImageObject> image =
            kv::Ref<ImageObject>::Adopt(static_cast<ImageObject*>(ConvertDIBToNSImage(read.GetDIB())));
        if (!image) return false;
        page = kv::image::FirstRepresentationPixels(*image);
    }
    if (!page) {
        SetErrorCode(kNoMemory);
        return false;
    }
    // y counts from the top; the text layer takes the line box's corner from the bottom. Every
    // unit is a pixel of the image, so a 300-dpi page is drawn on its own grid.
    double pointY = y;
    tagBITMAPINFOHEADER header;
    // On a page 100 pixels high, y = 30 becomes 70. The height may be negative, so its size is
    // used; without a header y is passed on unchanged.
    if (GetBitmapInfoHeaderOnMac(index, &header)) pointY = double(header.biHeight < 0 ? -header.biHeight : header.biHeight) - y;

    kv::text::TextStyle style;
    // One byte longer than the field and zeroed, so a face name that fills the whole field still
    // ends in a null.
    char face[sizeof font->lfFaceName + 1] = {};
    std::memcpy(face, font->lfFaceName, sizeof font->lfFaceName);
    style.face = face;
    // The sign of the height is dropped: 16 and -16 both ask for size 16.
    style.size = font->lfHeight == 0 ? kDefaultTextSize : std::abs(double(font->lfHeight));
    style.foreground = ColourOf(textColour);
    // Opacity just switches the background on or off, since ColourOf makes an opaque colour: 0.3
    // and 1 draw alike.
    style.hasBackground = backgroundOpacity > 0;
    style.background = ColourOf(backgroundColour);
    style.underline = font->lfUnderline != 0;
    style.strokeWidth = font->lfStrikeOut;

    auto canvas = kv::image::Canvas::Create(page->PixelsWide(), page->PixelsHigh());
    if (!canvas || !canvas->Draw(*page, kv::image::PixelRect{0, 0, page->PixelsWide(), page->PixelsHigh()})) {
        SetErrorCode(kNoMemory);
        return false;
    }
    kv::text::TextResult drawn = kv::text::DrawText(canvas->Surface(), x, pointY, text, style);
    if (drawn != kv::text::TextResult::Drawn) {
        // A face that is not installed is refused, never drawn in another.
        SetErrorCode(drawn == kv::text::TextResult::UnknownFace ? kInvalidValue : kNoMemory);
        return false;
    }
    // The page's size in points is carried over, so the resolution worked out from it for the new
    // DIB stays that of the page.
    auto result = canvas->MakeBitmap(page->Size());
    if (!result) {
        SetErrorCode(kNoMemory);
        return false;
    }
    kv::Ref<ImageObject> drawnImage = kv::Ref<ImageObject>::Adopt(ImageObject::WithRepresentation(result));
    // Depth is chosen afresh from the colours now on the page, so a black-and-white page with red
    // text comes back deeper than 1 bit.
    void* dib = ConvertNSImageToDIB(drawnImage.get());
    if (dib == nullptr) {
        SetErrorCode(kNoMemory);
        return false;
    }
    // On success the buffer owns the DIB; a refused one is still ours and has to be freed.
    if (SetBitmap(index, dib, 0)) return true;
    GlobalFree(dib);
    return false;
}
