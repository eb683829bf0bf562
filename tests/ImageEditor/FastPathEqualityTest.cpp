// Each operation with a fast path gives, byte for byte, the DIB of its plain per-pixel form
// (ReferenceImage.cpp) on pages of every depth and odd widths.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "ReferenceImage.h"
#include "TestPages.h"

using namespace dibtest;

namespace {

// Runs `fast` and `reference` on two copies of each page and compares the resulting DIBs and
// return values.
void ExpectSameOnEveryPage(const std::function<bool(CImage&)>& fast, const std::function<bool(CReferenceImage&)>& reference,
                           const std::vector<PageSpec>& pages = EqualityPages()) {
    for (const PageSpec& spec : pages) {
        void* page = MakePage(spec);
        ASSERT_NE(page, nullptr);
        CImage ours(page, 1, 0);
        CReferenceImage theirs(page, 1, 0);
        GlobalFree(page);
        const bool a = fast(ours), b = reference(theirs);
        EXPECT_EQ(a, b) << Describe(spec);
        EXPECT_EQ(ours.GetErrorCode(), theirs.GetErrorCode()) << Describe(spec);
        EXPECT_TRUE(DibBytes(ours) == DibBytes(theirs)) << Describe(spec);
    }
}

// The pages without the two large ones, for the operations whose plain form is slow.
std::vector<PageSpec> SmallerPages() {
    std::vector<PageSpec> pages;
    for (const PageSpec& p : EqualityPages())
        if (static_cast<int64_t>(p.width) * p.height < 100000) pages.push_back(p);
    return pages;
}

}  // namespace

TEST(FastPaths, QuarterTurns) {
    ExpectSameOnEveryPage([](CImage& i) { return i.RotateRight(); },
                          [](CReferenceImage& i) { return i.QuarterTurnByPixel(true); });
    ExpectSameOnEveryPage([](CImage& i) { return i.RotateLeft(); },
                          [](CReferenceImage& i) { return i.QuarterTurnByPixel(false); });
}

TEST(FastPaths, Resample3NearestBoxAndAreaAtShrinkAndGrowSizes) {
    struct { double fx, fy; } factors[] = {{0.499, 0.499}, {0.5, 0.5}, {0.34, 0.71}, {1.7, 0.4}, {2.3, 1.9}};
    for (auto f : factors) {
        for (int method : {1, 3, 5}) {
            // Methods 3 and 4 have a fast path only as the box filter, when shrinking both ways.
            if (method == 3 && (f.fx >= 1 || f.fy >= 1)) continue;
            const auto m = static_cast<CImage::EnumInterpolationMethod>(method);
            auto size = [](int v, double k) { return std::max<long>(1, static_cast<long>(v * k)); };
            ExpectSameOnEveryPage(
                [&](CImage& i) { return i.Resample3(size(i.GetWidth(), f.fx), size(i.GetHeight(), f.fy), m); },
                [&](CReferenceImage& i) { return i.Resample3ByPixel(size(i.GetWidth(), f.fx), size(i.GetHeight(), f.fy), m); },
                SmallerPages());
        }
    }
}

// Resample2's area method turns a shrinking image to 24 bits first; the blank-page test scales
// its bi-level copy to 200 pixels wide by nearest sample.
TEST(FastPaths, Resample2AreaAndNearest) {
    ExpectSameOnEveryPage([](CImage& i) { return i.Resample2(std::max(1, i.GetWidth() / 3), std::max(1, i.GetHeight() / 2), CImage::InterpolationArea); },
                          [](CReferenceImage& i) {
                              if (std::max(1, i.GetWidth() / 3) == i.GetWidth() && std::max(1, i.GetHeight() / 2) == i.GetHeight()) return true;
                              return i.ChangeBitDepth(24, 0) &&
                                     i.Resample3ByPixel(std::max(1, i.GetWidth() / 3), std::max(1, i.GetHeight() / 2), CImage::InterpolationArea);
                          });
    ExpectSameOnEveryPage([](CImage& i) { return i.Resample2(200, 77, CImage::InterpolationNearest); },
                          [](CReferenceImage& i) { return i.Resample3ByPixel(200, 77, CImage::InterpolationNearest); });
}

// Lower depths with the standard palettes and with octree palettes and error diffusion, from
// every depth, borrowed (the caller's block left alone) and owned.
TEST(FastPaths, DepthReduction) {
    for (short bits : {8, 4, 1}) {
        for (signed char quantize : {0, 1}) {
            ExpectSameOnEveryPage([&](CImage& i) { return i.ChangeBitDepth(bits, quantize); },
                                  [&](CReferenceImage& i) { return i.ChangeBitDepthByPixel(bits, quantize); }, SmallerPages());
        }
    }
    for (signed char quantize : {0, 1}) {
        void* page = MakePage({1001, 301, PageKind::Colour24});
        const std::vector<uint8_t> before = DibBytes(*std::make_unique<CImage>(page, 0, 1));
        CImage ours(page, 0, 1);
        CReferenceImage theirs(page, 1, 0);
        ASSERT_TRUE(ours.ChangeBitDepth(8, quantize));
        ASSERT_TRUE(theirs.ChangeBitDepthByPixel(8, quantize));
        EXPECT_TRUE(DibBytes(ours) == DibBytes(theirs));
        CImage unchanged(page, 0, 1);
        EXPECT_TRUE(DibBytes(unchanged) == before);
        GlobalFree(page);
    }
}

// The blank-page test's steps: thresholding (a rectangle or the whole page), the smoothing
// filter and the spread measure.
TEST(FastPaths, ThresholdFilterAndSpread) {
    const tagRECT rects[] = {{0, 0, -1, -1}, {3, 2, 900, 60}, {1, 0, 6, 1}};
    for (const tagRECT& rect : rects) {
        for (int level : {0, 128, 250}) {
            ExpectSameOnEveryPage([&](CImage& i) { return i.Threshold(rect, level); },
                                  [&](CReferenceImage& i) { return i.ThresholdByPixel(rect, level); });
        }
        for (const PageSpec& spec : EqualityPages()) {
            void* page = MakePage(spec);
            CImage ours(page, 0, 1);
            CReferenceImage theirs(page, 0, 1);
            EXPECT_EQ(ours.GetStdDev(rect), theirs.GetStdDevByPixel(rect)) << Describe(spec);
            EXPECT_EQ(ours.GetErrorCode(), theirs.GetErrorCode()) << Describe(spec);
            GlobalFree(page);
        }
    }
    int smooth[9] = {1, 2, 1, 2, 4, 2, 1, 2, 1};
    int edges[9] = {-1, -1, -1, -1, 8, -1, -1, -1, -1};
    int wide[25] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 2, 4, 2, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1, 1};
    struct { int* kernel; int size, divisor, offset; } filters[] = {{smooth, 3, 16, 0}, {edges, 3, 0, 128}, {smooth, 3, 9, -20}, {wide, 5, 36, 0}};
    for (auto f : filters) {
        ExpectSameOnEveryPage([&](CImage& i) { return i.Filter(f.kernel, f.size, f.divisor, f.offset); },
                              [&](CReferenceImage& i) { return i.FilterByPixel(f.kernel, f.size, f.divisor, f.offset); },
                              SmallerPages());
    }
}

// Free rotation, enlarged and in place, with the bilinear blend that has the fast path.
TEST(FastPaths, FreeRotation) {
    tagRGBQUAD grey{128, 128, 128, 0};
    struct { float angle; int method, overflow; signed char keep; tagRGBQUAD* back; } cases[] = {
        {3.0f, 2, 2, 0, nullptr}, {-17.5f, 2, 5, 0, &grey}, {33.0f, 2, 1, 1, nullptr}, {1.25f, 2, 6, 1, nullptr}};
    for (auto c : cases) {
        const auto m = static_cast<CImage::EnumInterpolationMethod>(c.method);
        const auto o = static_cast<CImage::EnumOverflowMethod>(c.overflow);
        ExpectSameOnEveryPage([&](CImage& i) { return i.Rotate(c.angle, m, o, c.back, c.keep); },
                              [&](CReferenceImage& i) { return i.RotateByPixel(c.angle, m, o, c.back, c.keep); },
                              SmallerPages());
    }
}
