// Text drawn onto bitmaps, checked pixel by pixel.
#include "platform/text/TextDrawing.h"

#include <gtest/gtest.h>

#include <cmath>

using kv::image::BitmapRepresentation;
using kv::image::Colour;
using kv::image::ColourSpace;
using kv::text::DrawText;
using kv::text::MeasureText;
using kv::text::TextExtent;
using kv::text::TextResult;
using kv::text::TextStyle;

namespace {

std::shared_ptr<BitmapRepresentation> White(int width, int height, bool alpha = false) {
    auto b = BitmapRepresentation::Create(width, height, alpha ? 4 : 3, 8, ColourSpace::Rgb, alpha);
    std::fill(b->Data(), b->Data() + b->DataSize(), std::uint8_t(255));
    return b;
}

bool IsWhite(const BitmapRepresentation& b, int x, int y) {
    const std::uint8_t* p = b.Row(y) + std::size_t(x) * std::size_t(b.SamplesPerPixel());
    return p[0] == 255 && p[1] == 255 && p[2] == 255;
}

bool Is(const BitmapRepresentation& b, int x, int y, Colour c) {
    const std::uint8_t* p = b.Row(y) + std::size_t(x) * std::size_t(b.SamplesPerPixel());
    return p[0] == c.red && p[1] == c.green && p[2] == c.blue;
}

// The bounds (top-down rows, columns) of the pixels that are not white; false when none are.
struct Ink {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
    int count = 0;
};
Ink FindInk(const BitmapRepresentation& b) {
    Ink ink;
    for (int y = 0; y < b.PixelsHigh(); ++y)
        for (int x = 0; x < b.PixelsWide(); ++x)
            if (!IsWhite(b, x, y)) {
                ++ink.count;
                ink.left = std::min(ink.left, x);
                ink.right = std::max(ink.right, x);
                ink.top = std::min(ink.top, y);
                ink.bottom = std::max(ink.bottom, y);
            }
    return ink;
}

TextStyle Style(double size) {
    TextStyle s;
    s.size = size;
    return s;
}

TEST(TextDrawing, TheInkLiesInTheLineBoxAboveThePoint) {
    TextStyle style = Style(40);
    TextExtent extent;
    ASSERT_EQ(MeasureText("Hgjy", style, &extent), TextResult::Drawn);
    // DejaVu Sans: ascent 1901 and descent 483 of 2048 units.
    EXPECT_NEAR(extent.ascent, 40.0 * 1901 / 2048, 0.01);
    EXPECT_NEAR(extent.descent, 40.0 * 483 / 2048, 0.01);
    EXPECT_GT(extent.width, 40);

    struct Case {
        double x, y;
    } cases[] = {{5, 0}, {20, 37.5}, {0, 100 - extent.LineHeight()}};
    for (const auto& c : cases) {
        auto b = White(300, 100);
        ASSERT_EQ(DrawText(*b, c.x, c.y, "Hgjy", style), TextResult::Drawn);
        Ink ink = FindInk(*b);
        ASSERT_GT(ink.count, 0) << c.y;
        double boxBottom = 100 - c.y, boxTop = boxBottom - extent.LineHeight();
        EXPECT_GE(ink.top, int(std::floor(boxTop))) << c.y;
        EXPECT_LE(ink.bottom, int(std::ceil(boxBottom)) - 1) << c.y;
        EXPECT_GE(ink.left, int(std::floor(c.x))) << c.y;
        EXPECT_LE(ink.right, int(std::ceil(c.x + extent.width))) << c.y;
        // "g", "j" and "y" reach well below the baseline, into the descent.
        EXPECT_GT(ink.bottom, boxBottom - extent.descent + extent.descent / 2) << c.y;
    }
}

TEST(TextDrawing, TextAboveTheTopEdgeOrPastTheSidesChangesNothing) {
    for (double y : {100.0, 150.0, -60.0}) {
        auto b = White(200, 100);
        ASSERT_EQ(DrawText(*b, 5, y, "Hello", Style(40)), TextResult::Drawn);
        EXPECT_EQ(FindInk(*b).count, 0) << y;
    }
    auto b = White(200, 100);
    ASSERT_EQ(DrawText(*b, 400, 10, "Hello", Style(40)), TextResult::Drawn);
    EXPECT_EQ(FindInk(*b).count, 0);
}

TEST(TextDrawing, TheForegroundColourAndTheBackgroundFillingTheLineBox) {
    TextStyle style = Style(30);
    style.foreground = Colour{10, 200, 30, 255};
    style.hasBackground = true;
    style.background = Colour{200, 0, 0, 255};
    TextExtent extent;
    ASSERT_EQ(MeasureText("a b", style, &extent), TextResult::Drawn);
    auto b = White(200, 80);
    const double x = 10, y = 20;
    ASSERT_EQ(DrawText(*b, x, y, "a b", style), TextResult::Drawn);
    int top = int(std::lround(80 - y - extent.LineHeight())), bottom = int(std::lround(80 - y));
    int left = int(std::lround(x)), right = int(std::lround(x + extent.width));
    int foreground = 0;
    for (int row = 0; row < 80; ++row)
        for (int col = 0; col < 200; ++col) {
            bool inside = row >= top && row < bottom && col >= left && col < right;
            if (!inside) {
                EXPECT_TRUE(IsWhite(*b, col, row)) << col << "," << row;
                continue;
            }
            EXPECT_FALSE(IsWhite(*b, col, row)) << col << "," << row;
            if (Is(*b, col, row, style.foreground)) ++foreground;
        }
    EXPECT_GT(foreground, 20); // glyph interiors are wholly covered
    // The space between the letters and the box's corners show the background.
    for (auto [col, row] : {std::pair{left, top}, std::pair{right - 1, bottom - 1}, std::pair{left, bottom - 1}})
        EXPECT_TRUE(Is(*b, col, row, style.background)) << col << "," << row;
}

TEST(TextDrawing, AFaceMustMatchAFamilyExactly) {
    TextExtent extent;
    for (const char* face : {"DejaVu Sans", "dejavu sans", "DejaVu Serif", "DejaVu Sans Mono", ""}) {
        TextStyle style = Style(20);
        style.face = face;
        EXPECT_EQ(MeasureText("x", style, &extent), TextResult::Drawn) << face;
    }
    for (const char* face : {"No Such Face Of Kovrane", "DejaVu", "DejaVu Sans X", " DejaVu Sans", "DejaVuSans"}) {
        TextStyle style = Style(20);
        style.face = face;
        std::string why;
        EXPECT_EQ(MeasureText("x", style, &extent, &why), TextResult::UnknownFace) << face;
        auto b = White(50, 50);
        EXPECT_EQ(DrawText(*b, 0, 0, "x", style), TextResult::UnknownFace) << face;
        EXPECT_EQ(FindInk(*b).count, 0) << face;
    }
    std::string file;
    int index = -1;
    ASSERT_TRUE(kv::text::FindFace("DejaVu Sans", &file, &index));
    EXPECT_NE(file.find("DejaVuSans.ttf"), std::string::npos) << file; // the regular face
    // Mono and Serif differ from Sans: the family chosen is the one asked for.
    TextStyle mono = Style(20), sans = Style(20);
    mono.face = "DejaVu Sans Mono";
    TextExtent a, b;
    MeasureText("iiii", mono, &a);
    MeasureText("iiii", sans, &b);
    EXPECT_GT(a.width, b.width);
}

TEST(TextDrawing, APositiveStrokeOutlinesWithoutFilling) {
    // U+25A0, a black square: its middle is ink when filled, paper when outlined.
    const std::string square = "\xE2\x96\xA0";
    struct Case {
        double stroke;
        bool middleInked;
    } cases[] = {{0, true}, {3, false}, {-3, true}};
    for (const auto& c : cases) {
        TextStyle style = Style(100);
        style.strokeWidth = c.stroke;
        auto b = White(150, 150);
        ASSERT_EQ(DrawText(*b, 10, 10, square, style), TextResult::Drawn);
        Ink ink = FindInk(*b);
        ASSERT_GT(ink.count, 0);
        int mx = (ink.left + ink.right) / 2, my = (ink.top + ink.bottom) / 2;
        EXPECT_EQ(!IsWhite(*b, mx, my), c.middleInked) << c.stroke;
        // The edges are inked either way.
        EXPECT_FALSE(IsWhite(*b, ink.left + 1, my)) << c.stroke;
        if (c.stroke > 0) {
            // Only a ring of about 3 pixels: far fewer pixels than the filled square.
            EXPECT_LT(ink.count, (ink.right - ink.left) * (ink.bottom - ink.top) / 4) << c.stroke;
        }
    }
}

TEST(TextDrawing, AnUnderlineIsOneLineBelowTheBaseline) {
    TextStyle style = Style(40);
    style.underline = true;
    TextExtent extent;
    ASSERT_EQ(MeasureText("   ", style, &extent), TextResult::Drawn);
    auto b = White(200, 100);
    ASSERT_EQ(DrawText(*b, 10, 20, "   ", style), TextResult::Drawn);
    Ink ink = FindInk(*b);
    ASSERT_GT(ink.count, 0);
    double baseline = 100 - 20 - extent.descent;
    EXPECT_GT(ink.top, baseline);               // below the baseline
    EXPECT_LE(ink.bottom - ink.top + 1, 4);     // one thin line
    EXPECT_NEAR(ink.right - ink.left + 1, extent.width, 1.5);
    EXPECT_EQ(ink.count, (ink.right - ink.left + 1) * (ink.bottom - ink.top + 1)); // solid
    // Without the underline spaces leave nothing.
    auto plain = White(200, 100);
    ASSERT_EQ(DrawText(*plain, 10, 20, "   ", Style(40)), TextResult::Drawn);
    EXPECT_EQ(FindInk(*plain).count, 0);
}

TEST(TextDrawing, Utf8TextAndIllFormedBytes) {
    TextStyle style = Style(20);
    TextExtent one, two;
    // "é" as two bytes is one glyph, as wide as its precomposed form in Latin-1 is not.
    ASSERT_EQ(MeasureText("\xC3\xA9", style, &one), TextResult::Drawn);
    ASSERT_EQ(MeasureText("e", style, &two), TextResult::Drawn);
    EXPECT_NEAR(one.width, two.width, 0.01);
    // Ill-formed bytes each draw one replacement glyph; nothing is read past the end.
    for (std::string bad : {std::string("\xFF"), std::string("\xC3"), std::string("\xE2\x96"),
                            std::string("\xED\xA0\x80"), std::string("\xC0\xAF"), std::string("a\0b", 3)}) {
        TextExtent e;
        ASSERT_EQ(MeasureText(bad, style, &e), TextResult::Drawn);
        EXPECT_GT(e.width, 0);
        auto b = White(100, 40);
        EXPECT_EQ(DrawText(*b, 2, 2, bad, style), TextResult::Drawn);
    }
    TextExtent empty;
    ASSERT_EQ(MeasureText("", style, &empty), TextResult::Drawn);
    EXPECT_EQ(empty.width, 0);
}

TEST(TextDrawing, DrawsOntoRgbaAndRefusesOtherTargetsAndSizes) {
    auto rgba = White(60, 40, true);
    ASSERT_EQ(DrawText(*rgba, 2, 2, "W", Style(30)), TextResult::Drawn);
    EXPECT_GT(FindInk(*rgba).count, 0);
    auto grey = BitmapRepresentation::Create(10, 10, 1, 8, ColourSpace::Grey, false);
    EXPECT_EQ(DrawText(*grey, 0, 0, "W", Style(10)), TextResult::Failed);
    auto b = White(10, 10);
    for (double size : {0.0, -5.0, double(NAN), 1e9}) EXPECT_EQ(DrawText(*b, 0, 0, "W", Style(size)), TextResult::Failed) << size;
    EXPECT_EQ(DrawText(*b, NAN, 0, "W", Style(10)), TextResult::Failed);
}

} // namespace
