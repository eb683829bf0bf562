// The editing, font, skew and pasteboard front ends: one editor or filter per call on the
// image at an index, with the facade's fill colour and font.
#include "BrowserAddOn/BrowserAddOnBase.h"

#include <cstring>
#include <memory>
#include <new>

#include "ImageEditor/ImageEditor.h"
#include "ImageFilter/ImageFilter.h"
#include "MultiImageTWAIN/CachedImage.h"
#include "Pub/MemoryBlocks.h"
#include "platform/text/TextDrawing.h"

namespace {

// Edits, measures and copies images held by the engine, reporting through a return value and the
// engine's error code. Rotation, cropping, resizing and similar edits hand a lambda to RunEditor,
// which makes a fresh editor, runs the lambda and, on failure, converts the editor's code through
// EditorErrorCode. The fill colour and the text font are members read at the time of the edit, so
// a new font takes effect in AddText only after CreateTextFont has succeeded. Skew detection and
// copying by index bypass the editor: they borrow the latest bitmap from the cached image and hand
// it back with Return.
constexpr long kOutOfMemory = 2;
constexpr long kInvalidIndex = -1033;
constexpr long kInvalidValue = -1034;

// The aggregate is filled by position, so this relies on tagRECT declaring left, top, right,
// bottom in that order. Nothing is swapped or clamped; the editor receives the caller's numbers as
// given.
tagRECT Rect(int left, int top, int right, int bottom) { return tagRECT{left, top, right, bottom}; }

} // namespace

// Turns an editor's code into the one to report. Codes 4 and 6 yield the present m_nErrorCode, so
// RunEditor writes back the value already there; 1, 3 and 5 go through the lookup; any other
// number passes unchanged, so 2 stays 2.
long CBrowserAddOnBase::EditorErrorCode(int editorCode) {
    // The pasteboard and text steps left the engine's own code, which says more.
    if (editorCode == 4 || editorCode == 6) return m_nErrorCode;
    if (editorCode == 1 || editorCode == 3 || editorCode == 5) return MatchImageEditorErrorCode(editorCode);
    return editorCode;
}

// The code is cleared first, so what is found afterwards belongs to this call. The editor lives
// only for the call, and its code is read before it is destroyed, and only when the lambda returns
// false. If the editor can't be allocated, the lambda never runs and the result is false with code
// 2.
template <class Call>
bool CBrowserAddOnBase::RunEditor(Call call) {
    SetErrorCode(0);
    std::unique_ptr<CImageEditor> editor(new (std::nothrow) CImageEditor);
    if (!editor) {
        SetErrorCode(kOutOfMemory);
        return false;
    }
    bool done = call(*editor);
    if (!done) SetErrorCode(EditorErrorCode(editor->GetErrorCode()));
    return done;
}

bool CBrowserAddOnBase::RotateLeft(short index) {
    return RunEditor([&](CImageEditor& e) { return e.RotateLeft(this, index); });
}

bool CBrowserAddOnBase::RotateRight(short index) {
    return RunEditor([&](CImageEditor& e) { return e.RotateRight(this, index); });
}

bool CBrowserAddOnBase::Flip(short index) {
    return RunEditor([&](CImageEditor& e) { return e.Flip(this, index); });
}

bool CBrowserAddOnBase::Mirror(short index) {
    return RunEditor([&](CImageEditor& e) { return e.Mirror(this, index); });
}

bool CBrowserAddOnBase::Crop(short index, int left, int top, int right, int bottom) {
    return RunEditor([&](CImageEditor& e) { return e.Crop(this, index, Rect(left, top, right, bottom)); });
}

bool CBrowserAddOnBase::CropToClipboard(short index, int left, int top, int right, int bottom) {
    return RunEditor([&](CImageEditor& e) { return e.CropToClipboard(this, index, Rect(left, top, right, bottom)); });
}

bool CBrowserAddOnBase::CutFrameToClipboard(short index, int left, int top, int right, int bottom) {
    return RunEditor([&](CImageEditor& e) {
        // Unlike CropToClipboard, cutting also needs the fill colour, read from the member when
        // the lambda runs.
        return e.Cut(this, index, Rect(left, top, right, bottom), m_crBackgroundFillColor);
    });
}

bool CBrowserAddOnBase::Erase(short index, int left, int top, int right, int bottom) {
    return RunEditor([&](CImageEditor& e) {
        return e.Erase(this, index, Rect(left, top, right, bottom), m_crBackgroundFillColor);
    });
}

bool CBrowserAddOnBase::RotateEx(short index, float degrees, signed char keepSize, short method) {
    return RunEditor([&](CImageEditor& e) {
        // The editor takes method, colour and keepSize in a different order from this method's own
        // parameters. Both keepSize and method are integer types, so swapping them would still
        // compile.
        return e.Rotate(this, index, degrees, method, m_crBackgroundFillColor, keepSize);
    });
}

bool CBrowserAddOnBase::ChangeImageSize(short index, int width, int height, short method) {
    return RunEditor([&](CImageEditor& e) { return e.ChangeImageSize(this, index, width, height, method); });
}

int64_t CBrowserAddOnBase::GetImageSize(short index, int width, int height) {
    // Starts at -1 so that a failed editor allocation, where the lambda never runs, reports the
    // same value as a failed size query.
    int64_t size = -1;
    RunEditor([&](CImageEditor& e) {
        size = e.GetImageSize(this, index, width, height);
        // RunEditor only understands true and false, so -1 is turned into false here; that is what
        // makes it fetch the editor's error code.
        return size != -1;
    });
    return size;
}

bool CBrowserAddOnBase::GetDPI(short index, int& x, int& y) {
    return RunEditor([&](CImageEditor& e) { return e.GetDPI(this, index, x, y); });
}

bool CBrowserAddOnBase::SetDPI(short index, int x, int y, signed char resample, int method) {
    return RunEditor([&](CImageEditor& e) { return e.SetDPI(this, index, x, y, resample, method); });
}

bool CBrowserAddOnBase::ChangeBitDepth(short index, short bits, signed char dither) {
    return RunEditor([&](CImageEditor& e) { return e.ChangeBitDepth(this, index, bits, dither); });
}

bool CBrowserAddOnBase::GrayScale(short index) {
    return RunEditor([&](CImageEditor& e) { return e.GrayScale(this, index); });
}

bool CBrowserAddOnBase::SetImageWidth(short index, int width) {
    // Takes the fill colour and no method, whereas ChangeImageSize takes a method and no colour.
    return RunEditor([&](CImageEditor& e) { return e.SetImageWidth(this, index, width, m_crBackgroundFillColor); });
}

bool CBrowserAddOnBase::AddText(short index, int x, int y, const char* text, unsigned textColor, unsigned backColor,
                                float textOpacity, float backOpacity) {
    return RunEditor([&](CImageEditor& e) {
        // The font is passed by address from the member, so one successful CreateTextFont serves
        // every later text until another replaces it.
        return e.AddText(this, index, x, y, text, textColor, backColor, textOpacity, backOpacity, &m_TextFont);
    });
}

bool CBrowserAddOnBase::OverlayRectangle(short, int, int, int, int, unsigned, float opacity) {
    SetErrorCode(0);
    if (opacity <= 0) return true;
    SetErrorCode(kInvalidIndex);
    return false;
}

bool CBrowserAddOnBase::CreateTextFont(int height, int width, int escapement, int orientation, int weight,
                                       unsigned char italic, unsigned char underline, unsigned char strikeOut,
                                       unsigned char charSet, unsigned char outPrecision, unsigned char clipPrecision,
                                       unsigned char quality, unsigned char pitchAndFamily, const char* faceName) {
    SetErrorCode(0);
    // Zeroing the record leaves the face name empty when faceName is null, and keeps a terminator
    // in place because the copy below fills at most one byte less than the field. With a 32-byte
    // field, a 40-byte name is cut to 31 bytes.
    tagLOGFONT font{};
    font.lfHeight = height;
    font.lfWidth = width;
    font.lfEscapement = escapement;
    font.lfOrientation = orientation;
    font.lfWeight = weight;
    font.lfItalic = italic;
    font.lfUnderline = underline;
    font.lfStrikeOut = strikeOut;
    font.lfCharSet = charSet;
    font.lfOutPrecision = outPrecision;
    font.lfClipPrecision = clipPrecision;
    font.lfQuality = quality;
    font.lfPitchAndFamily = pitchAndFamily;
    if (faceName) std::strncpy(font.lfFaceName, faceName, sizeof font.lfFaceName - 1);
    // The face is looked for as it will be drawn: cut to the record's field. An empty name
    // names no face.
    std::string file;
    int faceIndex = 0;
    // The lookup serves only as a test that the face exists; the file and index it finds are
    // dropped.
    if (font.lfFaceName[0] == 0 || !kv::text::FindFace(font.lfFaceName, &file, &faceIndex)) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    // Assigned only after the face was found, so a rejected request leaves the previous font in
    // use.
    m_TextFont = font;
    return true;
}

// Zero is returned for a missing image or bitmap as well as for a level one, so the angle alone
// does not show that a measurement took place.
double CBrowserAddOnBase::GetSkewAngle(short index, int left, int top, int right, int bottom) {
    SetErrorCode(0);
    CCachedImage* image = GetCachedImage(index);
    if (!image) return 0;
    void* latest = image->GetLatest();
    if (!latest) {
        image->Return(nullptr, 0);
        return 0;
    }
    CImageFilter filter;
    double angle = filter.GetSkewAngle(latest, left, top, right, bottom);
    // The bitmap is given back only after the filter has finished with it. The null case above
    // calls Return too, so each GetLatest here has its matching Return.
    image->Return(latest, 0);
    return angle;
}

// Pasteboard.

void* CBrowserAddOnBase::LatestAsDIB(short index) {
    // Produces a separate DIB that the caller must release with GlobalFree, as CopyToClipboard
    // does.
    CCachedImage* image = GetCachedImage(index);
    if (!image) return nullptr;
    void* latest = image->GetLatest();
    void* dib = nullptr;
    if (latest) {
        SetErrorCode(0);
        dib = ConvertNSImageToDIB(latest);
        // Drops whatever code the conversion set, so a failed conversion shows only as a null
        // result.
        SetErrorCode(0);
    }
    image->Return(latest, 0);
    return dib;
}

bool CBrowserAddOnBase::CopyToClipboard(short index) {
    SetErrorCode(0);
    void* dib = LatestAsDIB(index);
    if (!dib) return false;
    bool copied = CopyDIBToClipBoard(dib);
    // The DIB made for this copy is still owned here after the clipboard call, so it is freed
    // whether or not copying worked.
    GlobalFree(dib);
    return copied;
}

bool CBrowserAddOnBase::CutToClipboard(short index) {
    // The image is removed only once its copy is on the clipboard; a failed copy leaves it in the
    // buffer.
    if (!CopyToClipboard(index)) return false;
    return RemoveImage(index);
}

// The block stays the caller's: unlike the overload taking an index, this one does not free it.
bool CBrowserAddOnBase::CopyToClipboard(void* dib) { return CopyDIBToClipBoard(dib); }

void* CBrowserAddOnBase::CopyDIB(void* image) {
    SetErrorCode(0);
    void* dib = ConvertNSImageToDIB(image);
    SetErrorCode(0);
    return dib;
}

bool CBrowserAddOnBase::LoadDibFromClipboard() {
    SetErrorCode(0);
    return PasteFromClipBoard();
}
