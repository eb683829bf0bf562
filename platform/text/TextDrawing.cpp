/*
 * Lays out UTF-8 text in an installed face with FreeType, then measures it or blends it onto an
 * 8-bit RGB bitmap. Measuring and drawing share MakeLayout, so the measured width and line box are
 * the ones drawn. Each call opens its own FreeType library and face and frees them on return; only
 * the fontconfig lookup is shared between threads, under a process-wide lock. Callers give y
 * upwards from the bottom edge, while the drawing helpers work in rows counted down from the top.
 */
#include "platform/text/TextDrawing.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H
#include FT_STROKER_H
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace kv::text {

using kv::image::BitmapRepresentation;
using kv::image::Colour;
using kv::image::ColourSpace;

namespace {

// A size this large would only make FreeType render glyphs bigger than any page.
constexpr double kMaxSize = 20000;

// Lets a caller set the reason and return in one statement; a null why is allowed.
TextResult Fail(std::string* why, const char* text, TextResult result = TextResult::Failed) {
    if (why) *why = text;
    return result;
}

// Ignores case for ASCII only; other bytes must match exactly, so no UTF-8 sequence is altered.
// Both names must end together: "Sans" does not match "Sans Mono".
bool SameName(const char* a, const std::string& b) {
    std::size_t i = 0;
    for (; a[i] && i < b.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x < 0x80 && y < 0x80 ? std::tolower(x) != std::tolower(y) : x != y) return false;
    }
    return a[i] == '\0' && i == b.size();
}

// Code points of UTF-8 text; a byte that starts no well-formed sequence (overlong forms,
// surrogates and values past U+10FFFF included) stands for U+FFFD.
std::vector<char32_t> DecodeUtf8(const std::string& text) {
    std::vector<char32_t> out;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size(), i = 0;
    while (i < n) {
        unsigned char b = s[i];
        // C0 and C1 could only start overlong forms and F5 upwards only values past U+10FFFF, so
        // they get length 0, as do stray continuation bytes.
        int length = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
        char32_t cp = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
        // A sequence cut off by the end of the text fails here, before its missing bytes would be
        // read.
        bool ok = length > 0 && i + std::size_t(length) <= n;
        for (int k = 1; ok && k < length; ++k) {
            unsigned char c = s[i + std::size_t(k)];
            if ((c & 0xC0) != 0x80) ok = false;
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            cp = (cp << 6) | (c & 0x3F);
        }
        if (ok && length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok && length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ok = false;
        if (!ok) {
            out.push_back(0xFFFD);
            // Skips one byte only, so that a good character after a broken start is kept: E2 82 41
            // gives U+FFFD twice and then "A".
            ++i;
            continue;
        }
        out.push_back(cp);
        i += std::size_t(length);
    }
    return out;
}

// A local static is made on first use, safely across threads, so the lock exists even for calls
// during static initialisation.
std::mutex& FontconfigLock() {
    static std::mutex lock;
    return lock;
}

// These deleters let early returns free FreeType objects. unique_ptr does not call them for null.
struct FreeTypeDeleter {
    void operator()(FT_Library library) const { FT_Done_FreeType(library); }
};
struct FaceDeleter {
    void operator()(FT_Face face) const { FT_Done_Face(face); }
};
struct StrokerDeleter {
    void operator()(FT_Stroker stroker) const { FT_Stroker_Done(stroker); }
};
struct GlyphDeleter {
    void operator()(FT_Glyph glyph) const { FT_Done_Glyph(glyph); }
};
using LibraryPtr = std::unique_ptr<std::remove_pointer_t<FT_Library>, FreeTypeDeleter>;
using FacePtr = std::unique_ptr<std::remove_pointer_t<FT_Face>, FaceDeleter>;
using StrokerPtr = std::unique_ptr<std::remove_pointer_t<FT_Stroker>, StrokerDeleter>;
using GlyphPtr = std::unique_ptr<std::remove_pointer_t<FT_Glyph>, GlyphDeleter>;

struct PlacedGlyph {
    // 0 is the face's missing-glyph shape, which is laid out and drawn like the others.
    FT_UInt index;
    double x; // pen position from the start of the text
};

// A face at a size with the text laid out on it.
struct Layout {
    // Must stay the first member: members are destroyed in reverse, and closing the library also
    // frees its faces, so the face has to go before it.
    LibraryPtr library;
    FacePtr face;
    std::vector<PlacedGlyph> glyphs;
    TextExtent extent;
};

// Expects a fresh layout. TextResult::Drawn here just means success, as no pixel is touched; after
// a failure the layout may be half filled. Empty text succeeds with width 0 and the face's usual
// ascent and descent.
TextResult MakeLayout(const std::string& utf8, const TextStyle& style, Layout& layout, std::string* why) {
    // Written as a negated comparison so that NaN is refused as well; infinity fails the upper
    // limit.
    if (!(style.size > 0) || style.size > kMaxSize) return Fail(why, "the text size is out of range");
    if (!std::isfinite(style.strokeWidth) || std::fabs(style.strokeWidth) > 1000)
        return Fail(why, "the stroke width is out of range");
    std::string file;
    int index = 0;
    if (!FindFace(style.face.empty() ? kDefaultFace : style.face, &file, &index))
        return Fail(why, "no face of that family is installed", TextResult::UnknownFace);
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) return Fail(why, "FreeType cannot start");
    layout.library.reset(library);
    FT_Face face = nullptr;
    if (FT_New_Face(library, file.c_str(), index, &face) != 0) return Fail(why, "the face cannot be read");
    layout.face.reset(face);
    // The metrics below are scaled from design units, which mean nothing for a face of fixed
    // bitmaps.
    if (!FT_IS_SCALABLE(face)) return Fail(why, "the face is not scalable");
    // FreeType takes the size in 64ths of a point, so 12 becomes 768. At 72 dpi a point is one
    // pixel, which makes the style's size a pixel size.
    if (FT_Set_Char_Size(face, 0, FT_F26Dot6(std::lround(style.size * 64)), 72, 72) != 0)
        return Fail(why, "the face cannot be set to that size");
    // The line box comes from the face's design metrics, unrounded, so that it scales with
    // the size exactly.
    double scale = style.size / face->units_per_EM;
    layout.extent.ascent = face->ascender * scale;
    // FreeType's descender is normally negative, below the baseline; the extent keeps it as a
    // positive distance. With 1000 units per em at size 12 the scale is 0.012, so -200 becomes
    // 2.4.
    layout.extent.descent = -face->descender * scale;
    double pen = 0;
    FT_UInt previous = 0;
    bool kerning = FT_HAS_KERNING(face);
    for (char32_t cp : DecodeUtf8(utf8)) {
        FT_UInt glyph = FT_Get_Char_Index(face, cp);
        // Index 0 stands both for the start of the text and for a missing glyph, and neither is
        // kerned.
        if (kerning && previous && glyph) {
            FT_Vector delta;
            // Unscaled kerning is in design units, so it takes the same scale as the line box: -50
            // at 0.012 moves the pen back 0.6 pixels.
            if (FT_Get_Kerning(face, previous, glyph, FT_KERNING_UNSCALED, &delta) == 0) pen += delta.x * scale;
        }
        if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0)
            return Fail(why, "a glyph cannot be loaded");
        layout.glyphs.push_back(PlacedGlyph{glyph, pen});
        // The unhinted advance is in 16.16 fixed point: 491520 is 7.5 pixels. Keeping the fraction
        // stops rounding errors from adding up along the line.
        pen += face->glyph->linearHoriAdvance / 65536.0;
        previous = glyph;
    }
    layout.extent.width = pen;
    return TextResult::Drawn;
}

// Puts a colour over a pixel by a coverage of 0 to 255.
inline void Blend(std::uint8_t* dst, bool alpha, Colour colour, unsigned coverage) {
    // Coverage and the colour's own alpha multiply: 128 and 128 give 64. A result of 0 leaves the
    // pixel alone, which also keeps the division by out below from being by zero.
    unsigned a = coverage * colour.alpha / 255;
    if (a == 0) return;
    const std::uint8_t src[3] = {colour.red, colour.green, colour.blue};
    if (!alpha) {
        for (int c = 0; c < 3; ++c) dst[c] = std::uint8_t((src[c] * a + dst[c] * (255 - a) + 127) / 255);
        return;
    }
    // Colours are stored without alpha multiplied in, so old and new are averaged by the weight
    // each has in the result. Over a fully transparent pixel keep is 0 and the new colour is taken
    // as it is.
    unsigned keep = dst[3] * (255 - a) / 255;
    unsigned out = a + keep;
    for (int c = 0; c < 3; ++c) dst[c] = std::uint8_t((src[c] * a + dst[c] * keep + out / 2) / out);
    dst[3] = std::uint8_t(out);
}

// Fills the pixels whose centres lie in [left, right) x [top, bottom) (top-down rows).
void FillRect(BitmapRepresentation& target, double left, double top, double right, double bottom, Colour colour) {
    // Edges from 2.4 to 5.7 become 2 and 6, which fills pixels 2 to 5. Clamping while still a
    // double keeps far-off edges within the range of int.
    auto clampTo = [](double v, int limit) { return int(std::clamp(std::floor(v + 0.5), 0.0, double(limit))); };
    int x0 = clampTo(left, target.PixelsWide()), x1 = clampTo(right, target.PixelsWide());
    int y0 = clampTo(top, target.PixelsHigh()), y1 = clampTo(bottom, target.PixelsHigh());
    bool alpha = target.HasAlpha();
    std::size_t step = std::size_t(target.SamplesPerPixel());
    for (int y = y0; y < y1; ++y) {
        std::uint8_t* row = target.Row(y);
        for (int x = x0; x < x1; ++x) Blend(row + std::size_t(x) * step, alpha, colour, 255);
    }
}

// Renders one glyph (filled or outlined) with its origin at (originX, baseline) in top-down
// pixel coordinates and blends it onto the target.
bool DrawGlyph(BitmapRepresentation& target, FT_Face face, FT_UInt index, FT_Stroker stroker, double originX,
               double baseline, Colour colour) {
    // Loaded again because the face has a single glyph slot, which holds only the last glyph
    // loaded.
    if (FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return false;
    FT_Glyph raw = nullptr;
    if (FT_Get_Glyph(face->glyph, &raw) != 0) return false;
    GlyphPtr glyph(raw);
    if (stroker) {
        // The stroke straddles the outline, as a pen drawn along it would.
        if (FT_Glyph_Stroke(&raw, stroker, 1) != 0) return false;
        // FT_Glyph_Stroke has already freed the old glyph and put the new one in raw, so the owner
        // must let go without freeing. On failure the old glyph is still owned and freed on
        // return.
        glyph.release();
        glyph.reset(raw);
    }
    // The whole pixels place the bitmap and the fraction moves the outline before rendering, so
    // spacing stays exact below a pixel: 10.25 gives column 10 and a shift of 16 / 64.
    double fx = std::floor(originX), fy = std::floor(baseline);
    // FreeType's y axis points up; a baseline lower on the page is a negative shift.
    FT_Vector shift{FT_Pos(std::lround((originX - fx) * 64)), FT_Pos(-std::lround((baseline - fy) * 64))};
    if (FT_Glyph_Transform(raw, nullptr, &shift) != 0) return false;
    if (FT_Glyph_To_Bitmap(&raw, FT_RENDER_MODE_NORMAL, nullptr, 1) != 0) return false;
    // The conversion replaced and freed the outline glyph, so ownership moves as it did after
    // stroking.
    glyph.release();
    glyph.reset(raw);
    auto* bitmapGlyph = reinterpret_cast<FT_BitmapGlyph>(raw);
    const FT_Bitmap& bitmap = bitmapGlyph->bitmap;
    // A glyph without pixels counts as drawn; one with pixels in another format is a failure, as
    // the loop below reads one coverage byte per pixel.
    if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) return bitmap.rows == 0 || bitmap.width == 0;
    long left = long(fx) + bitmapGlyph->left;
    // The glyph's top is measured up from the baseline, so it is subtracted: baseline row 20 and
    // top 9 start at row 11.
    long top = long(fy) - bitmapGlyph->top;
    bool alpha = target.HasAlpha();
    std::size_t step = std::size_t(target.SamplesPerPixel());
    for (unsigned r = 0; r < bitmap.rows; ++r) {
        long y = top + long(r);
        if (y < 0 || y >= target.PixelsHigh()) continue;
        // The pitch is signed and may be negative; the cast keeps the product from being worked
        // out unsigned.
        const unsigned char* src = bitmap.buffer + std::ptrdiff_t(r) * bitmap.pitch;
        std::uint8_t* row = target.Row(int(y));
        for (unsigned c = 0; c < bitmap.width; ++c) {
            long x = left + long(c);
            // Clips pixel by pixel, so text may hang over an edge of the bitmap.
            if (x < 0 || x >= target.PixelsWide() || src[c] == 0) continue;
            Blend(row + std::size_t(x) * step, alpha, colour, src[c]);
        }
    }
    return true;
}

} // namespace

// Looks for the family by name and does not fall back to a similar font. Both outputs may be null,
// and they are left untouched when nothing is found.
bool FindFace(const std::string& family, std::string* file, int* index) {
    if (family.empty()) return false;
    std::lock_guard<std::mutex> hold(FontconfigLock());
    if (!FcInit()) return false;
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_FILE, FC_INDEX, FC_WEIGHT, FC_SLANT, FC_WIDTH,
                                            FC_SCALABLE, nullptr);
    FcFontSet* fonts = pattern && objects ? FcFontList(nullptr, pattern, objects) : nullptr;
    bool found = false;
    int best = 0;
    for (int i = 0; fonts && i < fonts->nfont; ++i) {
        FcPattern* font = fonts->fonts[i];
        bool named = false;
        FcChar8* name = nullptr;
        // A font can carry several family names, for instance in different languages, and a match
        // on one is enough.
        for (int k = 0; !named && FcPatternGetString(font, FC_FAMILY, k, &name) == FcResultMatch; ++k)
            named = SameName(reinterpret_cast<const char*>(name), family);
        FcBool scalable = FcFalse;
        FcChar8* path = nullptr;
        if (!named || FcPatternGetBool(font, FC_SCALABLE, 0, &scalable) != FcResultMatch || !scalable ||
            FcPatternGetString(font, FC_FILE, 0, &path) != FcResultMatch)
            continue;
        // These values stand when a font does not give the property, so it is then ranked as
        // regular.
        int weight = FC_WEIGHT_REGULAR, slant = FC_SLANT_ROMAN, width = FC_WIDTH_NORMAL, faceIndex = 0;
        FcPatternGetInteger(font, FC_WEIGHT, 0, &weight);
        FcPatternGetInteger(font, FC_SLANT, 0, &slant);
        FcPatternGetInteger(font, FC_WIDTH, 0, &width);
        FcPatternGetInteger(font, FC_INDEX, 0, &faceIndex);
        // The smallest distance from regular wins. Slant costs 1000, more than weight and width
        // can add up to, so an upright bold (200 - 80 = 120) is preferred to a regular italic
        // (1000).
        int distance = std::abs(weight - FC_WEIGHT_REGULAR) + 1000 * (slant != FC_SLANT_ROMAN) +
                       std::abs(width - FC_WIDTH_NORMAL);
        // On a tie the font listed first stays.
        if (found && distance >= best) continue;
        found = true;
        best = distance;
        // The path belongs to the font set, so it is copied before the set is destroyed below.
        if (file) *file = reinterpret_cast<const char*>(path);
        if (index) *index = faceIndex;
    }
    if (fonts) FcFontSetDestroy(fonts);
    if (objects) FcObjectSetDestroy(objects);
    if (pattern) FcPatternDestroy(pattern);
    return found;
}

TextResult MeasureText(const std::string& utf8, const TextStyle& style, TextExtent* extent, std::string* why) {
    Layout layout;
    TextResult result = MakeLayout(utf8, style, layout, why);
    // The extent is written on success only; with a null extent the call just checks that the text
    // can be laid out.
    if (result == TextResult::Drawn && extent) *extent = layout.extent;
    return result;
}

TextResult DrawText(BitmapRepresentation& target, double x, double y, const std::string& utf8, const TextStyle& style,
                    std::string* why) {
    if (target.Space() != ColourSpace::Rgb || target.BitsPerSample() != 8)
        return Fail(why, "text is drawn only onto 8-bit colour bitmaps");
    // The limit also keeps the later conversions of pixel positions to whole numbers in range.
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 1e7 || std::fabs(y) > 1e7)
        return Fail(why, "the point is out of range");
    Layout layout;
    TextResult result = MakeLayout(utf8, style, layout, why);
    if (result != TextResult::Drawn) return result;
    const TextExtent& e = layout.extent;
    // Top-down coordinates of the line box and the baseline.
    double boxBottom = target.PixelsHigh() - y;
    double boxTop = boxBottom - e.LineHeight();
    // In a bitmap 100 high, y 10 puts the bottom of the box at 90, and a descent of 2.4 puts the
    // baseline at 87.6.
    double baseline = boxBottom - e.descent;
    // Filled before the glyphs, which would otherwise be covered.
    if (style.hasBackground) FillRect(target, x, boxTop, x + e.width, boxBottom, style.background);

    FT_Face face = layout.face.get();
    // Declared after the layout so that it is freed first, while the library it was made from is
    // still open.
    StrokerPtr stroker;
    if (style.strokeWidth != 0) {
        FT_Stroker raw = nullptr;
        if (FT_Stroker_New(layout.library.get(), &raw) != 0) return Fail(why, "the stroker cannot be made");
        stroker.reset(raw);
        // The stroke width is a percentage of the text size: 3 at size 20 is 0.6 pixels wide, a
        // radius of 0.3, passed on as 19 / 64.
        double radius = std::fabs(style.strokeWidth) * style.size / 100 / 2;
        FT_Stroker_Set(raw, FT_Fixed(std::lround(radius * 64)), FT_STROKER_LINECAP_ROUND, FT_STROKER_LINEJOIN_ROUND, 0);
    }
    // Zero fills only, a negative width fills and outlines, and a positive one outlines only.
    bool fill = style.strokeWidth <= 0;
    for (const PlacedGlyph& g : layout.glyphs) {
        // A failure here or below leaves the background and earlier glyphs on the target.
        if (fill && !DrawGlyph(target, face, g.index, nullptr, x + g.x, baseline, style.foreground))
            return Fail(why, "a glyph cannot be rendered");
        if (stroker && !DrawGlyph(target, face, g.index, stroker.get(), x + g.x, baseline, style.foreground))
            return Fail(why, "a glyph cannot be outlined");
    }
    if (style.underline) {
        double scale = style.size / face->units_per_EM;
        // At least one pixel, since a thinner line could fall between pixel centres and vanish.
        double thickness = std::max(1.0, face->underline_thickness * scale);
        // The face gives the middle of the line, below the baseline when negative.
        double middle = baseline - face->underline_position * scale;
        // With the baseline at 87.6, a position of -100 and a scale of 0.012, the middle is 88.8;
        // one pixel thick, it runs from 88.3 to 89.3 and fills row 88.
        FillRect(target, x, middle - thickness / 2, x + e.width, middle + thickness / 2, style.foreground);
    }
    return TextResult::Drawn;
}

} // namespace kv::text
