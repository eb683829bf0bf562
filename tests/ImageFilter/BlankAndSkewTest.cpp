#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "../ImageEditor/DibFixtures.h"
#include "../ImageEditor/TestPages.h"
#include "ReferenceDeskew.h"
#include "ImageFilter/ImageDeskew.h"
#include "ImageFilter/ImageFilter.h"

using namespace dibtest;

namespace {

const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

void* WhitePage(int w, int h, int bits) {
    void* dib = MakeDib(w, h, bits);
    CImage page(dib, 0, 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) page.SetPixelColor(x, y, tagRGBQUAD{255, 255, 255, 0});
    return dib;
}

void FillRect(void* dib, int x0, int y0, int x1, int y1, tagRGBQUAD c) {
    CImage page(dib, 0, 1);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) page.SetPixelColor(x, y, c);
}

// A 300-dpi page of text lines drawn by ImageMagick, turned by `angle` degrees clockwise.
void* TextPage(double angle, int lines) {
    char name[64];
    std::snprintf(name, sizeof name, "/page_%d_%+.1f.ppm", lines, angle);
    const std::string path = TempDir() + name;
    static const char* texts[] = {"The quick brown fox jumps over the lazy dog 0123",
                                  "Scanned pages carry lines of text like these ones",
                                  "Measuring skew needs many dark top edges per row",
                                  "so each line is written with plenty of letters.",
                                  "Pack my box with five dozen liquor jugs, twice.",
                                  "Sphinx of black quartz, judge my vow; again now."};
    std::string cmd = Convert() + " -size 1500x1000 xc:white -font " + kFont + " -pointsize 10 -density 300 -fill black";
    for (int i = 0; i < lines; ++i)
        cmd += " -annotate +80+" + std::to_string(150 * (i + 1) + (lines == 1 ? 350 : 0)) + " '" + texts[i % 6] + "'";
    char rotate[64];
    std::snprintf(rotate, sizeof rotate, " -background white -rotate %.2f", angle);
    cmd += rotate;
    cmd += " -depth 8 " + path;
    if (RunTool(cmd) != 0) return nullptr;
    return ReadPnm(path);
}

// A bi-level page of scattered dark pixels: each is white with odds `whiteQuarters` in 4.
void* NoisePage(int w, int h, uint32_t seed, int whiteQuarters) {
    void* dib = WhitePage(w, h, 1);
    CImage page(dib, 0, 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            if (static_cast<int>(seed >> 30) >= whiteQuarters) page.SetPixelColor(x, y, tagRGBQUAD{0, 0, 0, 0});
        }
    return dib;
}

}  // namespace

TEST(BlankPage, WhitePageIsBlankInEveryMode) {
    void* dib = WhitePage(400, 500, 24);
    const auto before = Bytes(dib);
    struct { signed char useRect, fast; tagRECT r; } modes[] = {
        {0, 0, {0, 0, 0, 0}}, {1, 0, {10, 10, 200, 300}}, {0, 1, {0, 0, 0, 0}}, {1, 1, {10, 10, 200, 300}},
        {0, 1, {-10, -10, -10, -10}}};
    for (auto m : modes) {
        CImageFilter filter;
        double deviation = -1;
        EXPECT_TRUE(filter.IsBlankImage(dib, 128, 0.0f, m.r, m.useRect, m.fast, &deviation));
        EXPECT_EQ(deviation, 0.0);
        EXPECT_EQ(filter.GetErrorCode(), 0);
    }
    EXPECT_EQ(Bytes(dib), before);
    CImageFilter filter;
    EXPECT_EQ(filter.GetSkewAngle(dib, 0, 0, -1, -1), 0.0);
    GlobalFree(dib);
}

TEST(BlankPage, HalfBlackPageAndSpecks) {
    void* dib = WhitePage(300, 200, 8);
    FillRect(dib, 0, 0, 300, 100, tagRGBQUAD{0, 0, 0, 0});
    CImageFilter filter;
    double d = 0;
    EXPECT_FALSE(filter.IsBlankImage(dib, 128, 50.0f, tagRECT{0, 0, -1, -1}, 0, 0, &d));
    EXPECT_NEAR(d, 83.9, 0.5);
    GlobalFree(dib);

    // A few lone specks are smoothed away; a black frame in the margin is ignored in margin mode.
    void* specks = WhitePage(400, 500, 24);
    for (int k = 0; k < 5; ++k) FillRect(specks, 50 + 60 * k, 200, 51 + 60 * k, 201, tagRGBQUAD{0, 0, 0, 0});
    EXPECT_TRUE(filter.IsBlankImage(specks, 128, 0.0f, tagRECT{0, 0, -1, -1}, 0, 0, &d));
    FillRect(specks, 0, 0, 400, 8, tagRGBQUAD{0, 0, 0, 0});
    EXPECT_TRUE(filter.IsBlankImage(specks, 128, 0.0f, tagRECT{-10, -10, -10, -10}, 0, 1, &d));
    EXPECT_FALSE(filter.IsBlankImage(specks, 128, 1.0f, tagRECT{0, 0, 0, 0}, 0, 1, &d));
    GlobalFree(specks);
}

TEST(BlankPage, RawColoursInsideARectangle) {
    void* dib = WhitePage(100, 100, 24);
    FillRect(dib, 0, 50, 100, 100, tagRGBQUAD{40, 90, 200, 0});  // the top half, a uniform colour
    CImageFilter filter;
    double d = -1;
    EXPECT_TRUE(filter.IsBlankImage(dib, 128, 0.0f, tagRECT{10, 10, 90, 40}, 1, 0, &d));
    EXPECT_EQ(d, 0.0);
    EXPECT_FALSE(filter.IsBlankImage(dib, 128, 1.0f, tagRECT{10, 30, 90, 70}, 1, 0, &d));
    GlobalFree(dib);
}

TEST(BlankPage, APageThatCannotBeMeasuredIsNeverBlank) {
    CImageFilter filter;
    double d = 0;
    struct { signed char useRect, fast; } modes[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (auto m : modes) {
        EXPECT_FALSE(filter.IsBlankImage(nullptr, 128, 100.0f, tagRECT{0, 0, 10, 10}, m.useRect, m.fast, &d));
        EXPECT_EQ(filter.GetErrorCode(), 3);
    }
    void* dib = WhitePage(50, 50, 24);
    EXPECT_FALSE(filter.IsBlankImage(dib, 128, 100.0f, tagRECT{20, 10, 20, 40}, 1, 0, &d));
    EXPECT_EQ(filter.GetErrorCode(), 5);
    EXPECT_FALSE(filter.IsBlankImage(dib, 128, 100.0f, tagRECT{20, 10, 20, 40}, 1, 1, &d));
    EXPECT_EQ(filter.GetErrorCode(), 5);
    GlobalFree(dib);
}

TEST(BlankPage, OneTextLineIsNotBlank) {
    void* dib = TextPage(0.0, 1);
    ASSERT_NE(dib, nullptr);
    CImageFilter filter;
    double d = 0;
    EXPECT_FALSE(filter.IsBlankImage(dib, 128, 5.0f, tagRECT{0, 0, -1, -1}, 0, 0, &d));
    EXPECT_GT(d, 5.0);
    EXPECT_FALSE(filter.IsBlankImage(dib, 128, 5.0f, tagRECT{0, 0, -1, -1}, 0, 1, &d));
    GlobalFree(dib);
}

TEST(Skew, SyntheticLinesAndRectangles) {
    // Lines rising by one pixel every twenty (2.86 degrees) and level lines.
    struct { int rise; double expect, tolerance; } cases[] = {{0, 0.0, 0.2}, {1, 2.9, 0.3}, {-1, -2.9, 0.3}};
    for (auto c : cases) {
        void* dib = WhitePage(800, 600, 1);
        CImage page(dib, 0, 1);
        for (int line = 0; line < 12; ++line)
            for (int x = 40; x < 760; ++x) {
                const int y = 60 + line * 40 + (c.rise * (x - 400)) / 20;
                for (int t = 0; t < 3; ++t) page.SetPixelColor(x, y + t, tagRGBQUAD{0, 0, 0, 0});
            }
        CImageDeskew deskew;
        EXPECT_NEAR(deskew.GetSkewAngle(dib), c.expect, c.tolerance) << c.rise;
        CImageFilter filter;
        EXPECT_NEAR(filter.GetSkewAngle(dib, 100, 100, 700, 500), c.expect, c.tolerance) << "part of the page";
        GlobalFree(dib);
    }
}

TEST(Skew, ImageMagickPagesAt300Dpi) {
    // ImageMagick turns clockwise for a positive angle, so the lines fall to the right and the
    // measure should come out near minus that angle. The errors are printed per angle.
    const double angles[] = {-10, -7, -5, -3, -2, -1, -0.5, 0, 0.5, 1, 2, 3, 5, 7, 10};
    double worst = 0;
    for (double a : angles) {
        void* dib = TextPage(a, 6);
        ASSERT_NE(dib, nullptr) << a;
        CImageFilter filter;
        const double measured = filter.GetSkewAngle(dib, 0, 0, -1, -1);
        const double error = measured + a;
        worst = std::max(worst, std::fabs(error));
        std::printf("skew page turned %+5.1f deg: measured %+7.3f, error %+6.3f%s\n", a, measured, error,
                    std::fabs(error) <= 0.2 ? "" : "  (misses 0.2)");
        EXPECT_LE(std::fabs(error), 0.2) << a;
        GlobalFree(dib);
    }
    std::printf("worst skew error %.3f deg\n", worst);
}

// The fast voting gives the very angle and strongest cells of the per-pixel form, with each vector
// width, on text pages at several turns, on pages of every depth and odd widths, whole and in part,
// on a striped page with more voters than one counting pass takes, and on blank, one-line and
// noise pages.
TEST(Skew, SameAngleAsThePerPixelMeasure) {
    std::vector<void*> pages;
    for (double a : {-3.0, 0.0, 1.5, 6.5}) pages.push_back(TextPage(a, 6));
    for (const PageSpec& spec : EqualityPages()) pages.push_back(MakePage(spec));
    void* stripes = WhitePage(700, 640, 1);
    FillRect(stripes, 0, 0, 700, 640, tagRGBQUAD{0, 0, 0, 0});
    for (int y = 0; y < 640; y += 2) FillRect(stripes, 0, y, 700, y + 1, tagRGBQUAD{255, 255, 255, 0});
    for (int x = 0; x < 700; x += 37) FillRect(stripes, x, 0, x + 3, 640, tagRGBQUAD{255, 255, 255, 0});
    pages.push_back(stripes);
    // Neighbouring voters are counted together when they share a distance: pages where that
    // happens everywhere (a blank page, one level line of text, a few turned lines) and nowhere
    // (scattered dots, half of them dark).
    pages.push_back(WhitePage(640, 480, 1));
    for (double a : {0.0, -1.2, 9.0}) pages.push_back(TextPage(a, 1));
    pages.push_back(NoisePage(1001, 700, 12345, 2));
    const tagRECT rects[] = {{0, 0, -1, -1}, {5, 3, 800, 250}};
    for (void* dib : pages) {
        ASSERT_NE(dib, nullptr);
        for (const tagRECT& r : rects) {
            std::vector<std::pair<int32_t, int64_t>> strongest;
            const double theirs = skewref::SkewAngleByPixel(dib, r.left, r.top, r.right, r.bottom, &strongest);
            for (int level = 2; level >= 0; --level) {
                if (deskewvector::ForceLevel(level) != level) continue;
                CImageDeskew deskew;
                const double ours = deskew.GetSkewAngle(dib, r.left, r.top, r.right, r.bottom);
                CHoughLine lines[CImageDeskew::kTop];
                deskew.GetTop(CImageDeskew::kTop, lines);
                const tagBITMAPINFOHEADER& h = *DibHeader(dib);
                EXPECT_EQ(ours, theirs) << h.biWidth << "x" << h.biHeight << " at " << h.biBitCount << " bits, level " << level;
                for (int k = 0; k < CImageDeskew::kTop; ++k) {
                    EXPECT_EQ(lines[k].m_iCount, strongest[static_cast<size_t>(k)].first) << k;
                    if (lines[k].m_iCount) {
                        EXPECT_EQ(lines[k].m_iIndex, strongest[static_cast<size_t>(k)].second) << k;
                    }
                }
            }
        }
        GlobalFree(dib);
    }
    deskewvector::ForceLevel(2);
}

// Votes cast one at a time after a measure reach rows that the measure never used: they start
// from 0 and their cells are found by the search for the strongest lines. On a white page every
// cell of the point holds the same count, so the strongest are its twenty lowest cell indexes.
TEST(Skew, SingleVotesAfterAMeasureCountFromZero) {
    void* dib = WhitePage(300, 200, 1);
    CImageDeskew deskew;
    EXPECT_EQ(deskew.GetSkewAngle(dib), 0.0);
    const int x = 37, y = 191, votes = 3;
    for (int k = 0; k < votes; ++k) deskew.Calc(x, y);
    std::vector<int64_t> cells;
    for (int i = 0; i < CImageDeskew::kAngles; ++i) {
        const double alpha = (-45.0 + 0.2 * i) * 3.14159265354 / 180.0;
        cells.push_back(i + CImageDeskew::kAngles * static_cast<int64_t>(y * std::cos(alpha) - x * std::sin(alpha) + 300));
    }
    std::sort(cells.begin(), cells.end());
    CHoughLine lines[CImageDeskew::kTop];
    deskew.GetTop(CImageDeskew::kTop, lines);
    for (int k = 0; k < CImageDeskew::kTop; ++k) {
        EXPECT_EQ(lines[k].m_iCount, votes) << k;
        EXPECT_EQ(lines[k].m_iIndex, cells[static_cast<size_t>(k)]) << k;
    }
    GlobalFree(dib);
}

// The measure counts only the angles whose bound can reach its twentieth strongest cell, so each
// bound must hold the strongest count of its angle exactly as cast, with every vector width: on
// text pages, on thin lines where the bound is tight (one pixel high, level and turned, near the
// top and bottom of the voting rows, far from the middle where the bound's chords bend most),
// on dots that give many equal counts, on noise and on a blank page. On text the bounds must also
// leave few angles to count, or the measure would lose its speed without failing any result.
TEST(Skew, AngleBoundsHoldEveryAnglesStrongestCount) {
    struct Case { void* dib; bool text; };
    std::vector<Case> pages;
    for (double a : {-3.0, 0.0, 1.5, 6.5}) pages.push_back({TextPage(a, 6), true});
    for (const PageSpec& spec : EqualityPages()) pages.push_back({MakePage(spec), false});
    // Rises per 1000 pixels: level, 1/1000 (under one angle step), and steep ones.
    for (int rise : {0, 1, -7, 52, -350, 990}) {
        void* dib = WhitePage(1400, 900, 1);
        CImage page(dib, 0, 1);
        for (int base : {230, 450, 670})
            for (int x = 0; x < 1400; ++x) {
                const int y = base + static_cast<int>(std::floor(rise * (x - 700) / 1000.0));
                if (y >= 0 && y < 900) page.SetPixelColor(x, y, tagRGBQUAD{0, 0, 0, 0});
            }
        pages.push_back({dib, false});
    }
    void* dots = WhitePage(600, 600, 1);
    for (int y = 0; y < 600; y += 6)
        for (int x = 0; x < 600; x += 6) FillRect(dots, x, y, x + 2, y + 2, tagRGBQUAD{0, 0, 0, 0});
    pages.push_back({dots, false});
    pages.push_back({NoisePage(503, 401, 777, 3), false});
    pages.push_back({WhitePage(320, 240, 1), false});
    for (const Case& c : pages) {
        ASSERT_NE(c.dib, nullptr);
        const tagBITMAPINFOHEADER& h = *DibHeader(c.dib);
        std::vector<int32_t> xs, ys;
        skewref::VotersByPixel(c.dib, xs, ys);
        const std::vector<int32_t> strongest = skewref::StrongestPerAngle(xs, ys, h.biWidth, std::abs(h.biHeight));
        std::vector<std::pair<int32_t, int64_t>> top;
        skewref::SkewAngleByPixel(c.dib, 0, 0, -1, -1, &top);
        for (int level = 2; level >= 0; --level) {
            if (deskewvector::ForceLevel(level) != level) continue;
            int32_t bounds[CImageDeskew::kAngles];
            deskewbound::AngleBounds(xs.data(), ys.data(), xs.size(), h.biWidth, bounds);
            int counted = 0;
            for (int i = 0; i < CImageDeskew::kAngles; ++i) {
                EXPECT_GE(bounds[i], strongest[static_cast<size_t>(i)])
                    << "angle " << i << ", " << h.biWidth << "x" << h.biHeight << " at " << h.biBitCount << " bits, level " << level;
                if (bounds[i] >= top.back().first) ++counted;
            }
            if (c.text) {
                EXPECT_LT(counted, 60) << "level " << level;
            }
        }
        GlobalFree(c.dib);
    }
    deskewvector::ForceLevel(2);
}

// Angles that a measure passed over read 0 until counted; votes cast one at a time afterwards
// must find them counted. Many votes at one point lift that point's cell of every angle above the
// page's own lines, so the strongest twenty are decided by the page's counts in those cells.
TEST(Skew, SingleVotesAfterAMeasureFindEveryAngleCounted) {
    void* dib = TextPage(1.5, 6);
    ASSERT_NE(dib, nullptr);
    const tagBITMAPINFOHEADER& h = *DibHeader(dib);
    const int width = h.biWidth, height = std::abs(h.biHeight);
    std::vector<int32_t> xs, ys;
    skewref::VotersByPixel(dib, xs, ys);
    ASSERT_FALSE(xs.empty());
    // A point in the margin between two lines: lines through it at the page's own angle meet
    // little text, steep ones cross several lines, and those are the angles passed over.
    const int x = 3, y = ys[ys.size() / 2] + 60, votes = 400;
    const int64_t rows = 2LL * height + 2LL * width;
    std::vector<int32_t> cells(static_cast<size_t>(rows * CImageDeskew::kAngles), 0);
    for (int i = 0; i < CImageDeskew::kAngles; ++i) {
        const double alpha = (-45.0 + 0.2 * i) * 3.14159265354 / 180.0, s = std::sin(alpha), c = std::cos(alpha);
        for (size_t k = 0; k < xs.size(); ++k)
            ++cells[static_cast<size_t>(i + CImageDeskew::kAngles * static_cast<int64_t>(ys[k] * c - xs[k] * s + width))];
        cells[static_cast<size_t>(i + CImageDeskew::kAngles * static_cast<int64_t>(y * c - x * s + width))] += votes;
    }
    std::vector<std::pair<int32_t, int64_t>> order;
    for (int64_t cell = 0; cell < static_cast<int64_t>(cells.size()); ++cell)
        if (cells[static_cast<size_t>(cell)]) order.push_back({-cells[static_cast<size_t>(cell)], cell});
    std::partial_sort(order.begin(), order.begin() + CImageDeskew::kTop, order.end());
    CImageDeskew deskew;
    deskew.GetSkewAngle(dib);
    for (int k = 0; k < votes; ++k) deskew.Calc(x, y);
    CHoughLine lines[CImageDeskew::kTop];
    deskew.GetTop(CImageDeskew::kTop, lines);
    for (int k = 0; k < CImageDeskew::kTop; ++k) {
        EXPECT_EQ(lines[k].m_iCount, -order[static_cast<size_t>(k)].first) << k;
        EXPECT_EQ(lines[k].m_iIndex, order[static_cast<size_t>(k)].second) << k;
    }
    GlobalFree(dib);
}
