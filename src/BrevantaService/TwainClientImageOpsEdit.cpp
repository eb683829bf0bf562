// The client's edit methods, which work in this process through the facade's editing front
// ends, the blank-page tests, and the settings of edits, TIFF tags, the local cache and add-on
// versions.
#include "BrevantaService/TwainClient.h"
#include "BrevantaService/TwainClientImageOpsSupport.h"
#include "Pub/MemoryBlocks.h"

using namespace image_ops;

namespace {

// The interpolation that Rotate uses.
constexpr short kRotateInterpolation = 3;

}  // namespace

// Like most edits here, this one only turns the base's result into the caller's out byte. The base
// must be named because the client's method of the same name hides it. No error code is reset at
// this level, unlike in the buffer methods.
void CTwainClient::RotateLeft(short index, signed char* out) { Answer(out, CBrowserAddOnBase::RotateLeft(index)); }

void CTwainClient::RotateRight(short index, signed char* out) { Answer(out, CBrowserAddOnBase::RotateRight(index)); }

void CTwainClient::Flip(short index, signed char* out) { Answer(out, CBrowserAddOnBase::Flip(index)); }

void CTwainClient::Mirror(short index, signed char* out) { Answer(out, CBrowserAddOnBase::Mirror(index)); }

// The rectangle goes to the base as given; this method neither orders nor clips its sides.
void CTwainClient::Crop(short index, int left, int top, int right, int bottom, signed char* out) {
    Answer(out, CBrowserAddOnBase::Crop(index, left, top, right, bottom));
}

// Takes the same rectangle arguments as Crop, but calls the clipboard variant of the base.
void CTwainClient::CropToClipboard(short index, int left, int top, int right, int bottom, signed char* out) {
    Answer(out, CBrowserAddOnBase::CropToClipboard(index, left, top, right, bottom));
}

// Works on the image as a whole; CutFrameToClipboard below is the variant that takes a rectangle.
void CTwainClient::CutToClipboard(short index, signed char* out) {
    Answer(out, CBrowserAddOnBase::CutToClipboard(index));
}

void CTwainClient::CopyToClipboard(short index, signed char* out) {
    Answer(out, CBrowserAddOnBase::CopyToClipboard(index));
}

void CTwainClient::CutFrameToClipboard(short index, int left, int top, int right, int bottom, signed char* out) {
    Answer(out, CBrowserAddOnBase::CutFrameToClipboard(index, left, top, right, bottom));
}

void CTwainClient::Erase(short index, int left, int top, int right, int bottom, signed char* out) {
    Answer(out, CBrowserAddOnBase::Erase(index, left, top, right, bottom));
}

// Colour and opacity are handed on unchanged, so their accepted ranges are the base's to decide.
void CTwainClient::OverlayRectangle(short index, int left, int top, int right, int bottom, unsigned colour,
                                    float opacity, signed char* out) {
    Answer(out, CBrowserAddOnBase::OverlayRectangle(index, left, top, right, bottom, colour, opacity));
}

void CTwainClient::ChangeImageSize(short index, int width, int height, short interpolation, signed char* out) {
    Answer(out, CBrowserAddOnBase::ChangeImageSize(index, width, height, interpolation));
}

void CTwainClient::GetImageSize(short index, int width, int height, long* size) {
    int64_t bytes = CBrowserAddOnBase::GetImageSize(index, width, height);
    // The size is worked out in any case; a null pointer only drops the result.
    if (size) *size = static_cast<long>(bytes);
}

// The edit behind both rotations by angle: keepSize and interpolation reach the base exactly as
// passed, without being reduced to 0 or 1.
void CTwainClient::RotateEx(short index, float angle, signed char keepSize, short interpolation, signed char* out) {
    Answer(out, CBrowserAddOnBase::RotateEx(index, angle, keepSize, interpolation));
}

void CTwainClient::Rotate(short index, float angle, signed char keepSize, signed char* out) {
    // Goes through RotateEx with a fixed interpolation of 3, so a change made there applies to
    // both methods.
    RotateEx(index, angle, keepSize, kRotateInterpolation, out);
}

// Text and background each have their own colour and opacity. The font isn't among the arguments.
void CTwainClient::AddText(short index, int x, int y, const char* text, unsigned textColour,
                           unsigned backgroundColour, float textOpacity, float backgroundOpacity, signed char* out) {
    Answer(out, CBrowserAddOnBase::AddText(index, x, y, text, textColour, backgroundColour, textOpacity,
                                           backgroundOpacity));
}

// The arguments stand in the order of the Windows CreateFont function. Several neighbours share a
// type, so two swapped ones would still compile.
void CTwainClient::CreateTextFont(int height, int width, int escapement, int orientation, int weight,
                                  unsigned char italic, unsigned char underline, unsigned char strikeOut,
                                  unsigned char charSet, unsigned char outPrecision, unsigned char clipPrecision,
                                  unsigned char quality, unsigned char pitchAndFamily, const char* faceName,
                                  signed char* out) {
    Answer(out, CBrowserAddOnBase::CreateTextFont(height, width, escapement, orientation, weight, italic, underline,
                                                  strikeOut, charSet, outPrecision, clipPrecision, quality,
                                                  pitchAndFamily, faceName));
}

// Both resolutions are set in one call, and resample and method are passed on as given.
void CTwainClient::SetDPI(short index, int x, int y, signed char resample, int method, signed char* out) {
    Answer(out, CBrowserAddOnBase::SetDPI(index, x, y, resample, method));
}

void CTwainClient::ChangeBitDepth(short index, short depth, signed char highQuality, signed char* out) {
    Answer(out, CBrowserAddOnBase::ChangeBitDepth(index, depth, highQuality));
}

void CTwainClient::GrayScale(short index, signed char* out) { Answer(out, CBrowserAddOnBase::GrayScale(index)); }

void CTwainClient::SetImageWidth(short index, int width, signed char* out) {
    Answer(out, CBrowserAddOnBase::SetImageWidth(index, width));
}

void CTwainClient::GetSkewAngle(short index, int left, int top, int right, int bottom, double* angle) {
    double measured = CBrowserAddOnBase::GetSkewAngle(index, left, top, right, bottom);
    // The angle comes back through the pointer alone, so a caller gets no separate sign of success
    // from this method.
    if (angle) *angle = measured;
}

void CTwainClient::SetTiffCustomTag(int tag, const char* value, signed char isBase64, signed char* out) {
    // The flag reaches the base as exactly 1 or 0, unlike the bytes that RotateEx or SetDPI pass
    // on raw.
    Answer(out, CBrowserAddOnBase::SetTiffCustomTag(tag, value, IsOne(isBase64) ? 1 : 0));
}

void CTwainClient::GetIfAllowLocalCache(signed char* out) { Answer(out, CBrowserAddOnBase::GetIfAllowLocalCache()); }

void CTwainClient::SetIfAllowLocalCache(signed char allow) {
    // Reduced to 1 or 0 before it is stored, as with the TIFF tag's flag.
    CBrowserAddOnBase::SetIfAllowLocalCache(IsOne(allow) ? 1 : 0);
}

// Unlike the edits above, this one clears the error code itself before it calls the base.
void CTwainClient::GetAddOnVersion(const char* addOn, char** text) {
    SetErrorCode(0);
    CBrowserAddOnBase::GetAddOnVersion(addOn, reinterpret_cast<void**>(text));
}

// A shortcut for one fixed add-on name; clearing the code and producing the text are left to
// GetAddOnVersion.
void CTwainClient::GetBarcodeVersion(char** text) { GetAddOnVersion("barcode", text); }

// Blank-page tests. Negative values on all four sides are margins; (0, 0, -1, -1) is the whole
// image.

void CTwainClient::IsBlankImage(short index, signed char ignoreMargin, signed char* out) {
    // Set before the test, so that the operation is already recorded while the base call runs.
    m_nCurOperation = Plugin::IsBlankImage;
    // Any nonzero ignoreMargin chooses the margins, here 5 on each side; 0 tests the whole image.
    signed char blank = ignoreMargin != 0 ? CBrowserAddOnBase::IsBlankImageEx(index, -5, -5, -5, -5, 0, 0)
                                            : CBrowserAddOnBase::IsBlankImageEx(index, 0, 0, -1, -1, 0, 0);
    Answer(out, blank != 0);
}

// The general form, in which the caller gives the rectangle or margins itself. Passing -5 for all
// four sides and 0 for both flags makes the same base call as IsBlankImage with ignoreMargin set.
void CTwainClient::IsBlankImageEx(short index, int left, int top, int right, int bottom, signed char useRect,
                                  signed char unused, signed char* out) {
    m_nCurOperation = Plugin::IsBlankImageEx;
    // Despite its name, the last flag is passed on to the base.
    Answer(out, CBrowserAddOnBase::IsBlankImageEx(index, left, top, right, bottom, useRect, unused) != 0);
}
