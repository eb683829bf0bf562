// Text drawn onto a bitmap in one line, in a face found by its family name.
//
// Every unit is a pixel of the target: the size is the em height, the point is the lower-left
// corner of the line box (the descent included) in bottom-up coordinates, x to the right and
// y up from the bitmap's bottom edge. The line box is as high as the face's ascent plus its
// descent at that size and as wide as the text's advance.
#pragma once

#include "platform/image/Canvas.h"
#include "platform/image/ImageObject.h"

#include <string>

namespace kv::text {

// The family drawn when a style names none.
constexpr const char* kDefaultFace = "DejaVu Sans";

struct TextStyle {
    // A family name, matched exactly (letter case aside); no other family stands in for it.
    std::string face;
    double size = 12;
    kv::image::Colour foreground{0, 0, 0, 255};
    bool hasBackground = false;
    kv::image::Colour background{255, 255, 255, 255};
    bool underline = false;
    // In percent of the size: 0 fills the glyphs; a positive width draws their outlines only;
    // a negative one fills them and draws the outline as well.
    double strokeWidth = 0;
};

struct TextExtent {
    double width = 0;
    double ascent = 0;
    double descent = 0;
    double LineHeight() const { return ascent + descent; }
};

enum class TextResult { Drawn, UnknownFace, Failed };

// The file and face index of the regular face of a family (the one closest to regular
// weight, upright and normal width); false when no installed face has that family name.
bool FindFace(const std::string& family, std::string* file, int* index);

// The text's line box (UTF-8; ill-formed bytes count as U+FFFD).
TextResult MeasureText(const std::string& utf8, const TextStyle& style, TextExtent* extent,
                       std::string* why = nullptr);

// Draws the text onto an 8-bit RGB or RGBA bitmap: the background (when asked) fills the line
// box, then the glyphs and the underline go on in the foreground colour, blended by their
// coverage. What falls outside the bitmap is cut off.
TextResult DrawText(kv::image::BitmapRepresentation& target, double x, double y, const std::string& utf8,
                    const TextStyle& style, std::string* why = nullptr);

} // namespace kv::text
