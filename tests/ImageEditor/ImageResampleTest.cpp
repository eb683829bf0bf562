/*
 * Checks image scaling from single kernel values up to whole pictures. Small DIBs from the
 * fixtures pin down sampling, out-of-range coordinates, argument checks, resolution changes and
 * cancelling. Scaled pictures are then compared by PSNR with ones ImageMagick makes from the same
 * input. Flat pages serve as a stricter test, since a pixel that differs from the page colour
 * shows that the weights of its sampling area do not add up. The ImageMagick tests share files in
 * the temporary directory, written once by the fixture before its first test runs.
 */
#include <gtest/gtest.h>

#include "DibFixtures.h"

using namespace dibtest;

// The cubic kernels are 0 at distances 1 and 2 and 1 at 0, so a sample taken exactly on a pixel
// returns that pixel. The B-spline gives only 2/3 at distance 0, so it smooths even there; past
// distance 2 it has no weight left.
TEST(Kernels, KnownValues) {
    EXPECT_FLOAT_EQ(CImage::KernelGeneralizedCubic(1.0f, -0.5f), 0.0f);
    EXPECT_FLOAT_EQ(CImage::KernelCubic(1.0f), 0.0f);
    EXPECT_FLOAT_EQ(CImage::KernelCubic(0.0f), 1.0f);
    EXPECT_NEAR(CImage::KernelBSpline(0.0f), 0.6666667f, 1e-6);
    EXPECT_FLOAT_EQ(CImage::KernelBSpline(2.5f), 0.0f);
    EXPECT_FLOAT_EQ(CImage::KernelGeneralizedCubic(2.0f, -0.5f), 0.0f);
}

TEST(Sampling, BilinearAtAPixelCornerAveragesFourPixels) {
    void* dib = MakeDib(3, 3, 24);
    Set24(dib, 0, 0, 0, 0, 0);
    Set24(dib, 1, 0, 100, 100, 100);
    Set24(dib, 0, 1, 200, 200, 200);
    Set24(dib, 1, 1, 40, 40, 40);
    CImage image(dib, 0, 0);
    // Whole coordinates are pixel centres, so (0.5, 0.5) is the corner where four pixels meet.
    // Each gets weight 64 of 256: 340 * 64 / 256 = 85.
    tagRGBQUAD c = image.GetPixelColorInterpolated(0.5f, 0.5f, CImage::InterpolationBilinear, CImage::OverflowClamp, nullptr);
    EXPECT_EQ(c.rgbRed, (0 + 100 + 200 + 40) * 64 / 256);
    // Far outside with a background method gives the background; white when none is given.
    tagRGBQUAD back{1, 2, 3, 4};
    // The members of tagRGBQUAD run blue, green, red, reserved, so the red of {1, 2, 3, 4} is 3.
    EXPECT_EQ(image.GetPixelColorInterpolated(-9, 1, CImage::InterpolationKeys, CImage::OverflowColour, &back).rgbRed, 3);
    EXPECT_EQ(image.GetPixelColorWithOverflow(5, 5, CImage::OverflowColour, nullptr).rgbBlue, 255);
}

TEST(Sampling, OverflowCoordinates) {
    CImage image(MakeDib(10, 5, 8), 0, 0);
    // Expected results on a 10 by 5 image. Wrap takes the remainder: -3 becomes 7 and 23 becomes
    // 3. Mirror folds back at each edge: -3 becomes 3 around column 0, while past the far edge the
    // last pixel repeats, so 12 becomes 19 - 12 = 7 and row 5 becomes row 4. Colour leaves the
    // coordinates alone, so that the caller can still see they lie outside.
    struct { CImage::EnumOverflowMethod m; int x, y, wx, wy; } cases[] = {
        {CImage::OverflowWrap, -3, 7, 7, 2},   {CImage::OverflowWrap, 23, -5, 3, 0},
        {CImage::OverflowClamp, -3, 7, 0, 4},  {CImage::OverflowMirror, -3, 7, 3, 2},
        {CImage::OverflowMirror, 12, 5, 7, 4}, {CImage::OverflowColour, -3, 7, -3, 7},
        {CImage::OverflowWrap, 4, 4, 4, 4},
    };
    for (auto c : cases) {
        int x = c.x, y = c.y;
        image.OverflowCoordinates(x, y, c.m);
        EXPECT_EQ(x, c.wx) << c.m << " " << c.x;
        EXPECT_EQ(y, c.wy) << c.m << " " << c.y;
    }
}

TEST(Resampling, ArgumentsAndDepths) {
    CImage image(MakeDib(1000, 800, 8), 0, 0);
    // Area is a method of Resample2 and not of Resample, which must refuse it with error 5. An
    // overflow method outside the enum and a width of 0 must fail as well.
    EXPECT_FALSE(image.Resample(10, 10, CImage::InterpolationArea, CImage::OverflowClamp, 0));
    EXPECT_EQ(image.GetErrorCode(), 5);
    EXPECT_FALSE(image.Resample(10, 10, CImage::InterpolationKeys, static_cast<CImage::EnumOverflowMethod>(7), 0));
    EXPECT_FALSE(image.Resample2(0, 10, CImage::InterpolationNearest));
    ASSERT_TRUE(image.Resample2(500, 400, CImage::InterpolationArea));
    // This 8-bit page comes back from area averaging at 24 bits, whereas the small one enlarged
    // below has to stay at 8.
    EXPECT_EQ(image.GetBpp(), 24);

    CImage small(MakeDib(100, 80, 8), 0, 0);
    ASSERT_TRUE(small.Resample2(200, 160, CImage::InterpolationArea));
    EXPECT_EQ(small.GetBpp(), 8);
    EXPECT_EQ(small.GetWidth(), 200);
    for (int bits : {1, 4, 8, 24}) {
        for (int method = 1; method <= 4; ++method) {
            CImage each(MakeDib(30, 20, bits), 0, 0);
            ASSERT_TRUE(each.Resample(13, 41, static_cast<CImage::EnumInterpolationMethod>(method), CImage::OverflowClamp, 0));
            // Resample3 works on the result of Resample, going from 13 by 41 to 20 by 9, so it
            // widens and flattens in one call. The depth has to survive both steps.
            ASSERT_TRUE(each.Resample3(20, 9, static_cast<CImage::EnumInterpolationMethod>(method)));
            EXPECT_EQ(each.GetBpp(), bits);
            EXPECT_EQ(each.GetHeight(), 9);
        }
    }
}

TEST(Resampling, SetDpiKeepsThePhysicalSize) {
    // 3780 pixels per metre is 96 dpi, so the page is 10 by 5 inches. At 200 dpi that takes 2000
    // by 1000 pixels, and 200 / 0.0254 gives 7874 pixels per metre.
    CImage image(MakeDib(960, 480, 1, 3780), 0, 0);
    ASSERT_TRUE(image.SetDPI(200, 200, 1, CImage::InterpolationNearest));
    EXPECT_EQ(image.GetWidth(), 2000);
    EXPECT_EQ(image.GetHeight(), 1000);
    EXPECT_EQ(image.GetInfo().m_Header.biXPelsPerMeter, 7874);
    // The resolution is read from the image's info as well as from the DIB block, because both
    // have to carry the new value.
    EXPECT_EQ(DibHeader(image.GetDIB())->biYPelsPerMeter, 7874);
    EXPECT_FALSE(image.SetDPI(0, 200, 1, CImage::InterpolationKeys));
    EXPECT_EQ(image.GetErrorCode(), 5);
    // A refused call must not touch the resolution set before it.
    EXPECT_EQ(image.GetXDPI(), 200);
}

TEST(Resampling, CancelLeavesTheImageAsItWas) {
    CImage image(MakeDib(50, 50, 24), 0, 0);
    void* before = image.GetDIB();
    // The cancel request is made before the work starts, and Resample still has to notice it. The
    // unchanged block pointer shows that no partly filled result was put in place.
    image.Cancel();
    EXPECT_FALSE(image.Resample(20, 20, CImage::InterpolationBilinear, CImage::OverflowClamp, 0));
    EXPECT_EQ(image.GetErrorCode(), 1);
    EXPECT_EQ(image.GetDIB(), before);
}

// The same input scaled by ImageMagick with the kernel that matches ours.
class AgainstImageMagick : public ::testing::Test {
protected:
    // GoogleTest runs this once before the first test of the fixture. The output name holds only
    // the filter, so a second spec with the same filter would overwrite the first one's picture.
    static void SetUpTestSuite() {
        const std::string in = TempDir() + "/resample_in.ppm";
        const std::string cmd = Convert() + " -size 240x180 radial-gradient:white-navy -fill orange -draw 'circle 80,90 80,130'"
                                " -fill green -draw 'rectangle 150,20 220,60' -depth 8 " + in;
        ASSERT_EQ(RunTool(cmd), 0);
        for (const char* spec : {"box:50%", "triangle:200%"}) {
            std::string s(spec);
            const std::string filter = s.substr(0, s.find(':')), scale = s.substr(s.find(':') + 1);
            const std::string out = TempDir() + "/resample_" + filter + ".ppm";
            ASSERT_EQ(RunTool(Convert() + " " + in + " -filter " + filter + " -resize " + scale + " -depth 8 " + out), 0);
        }
    }
    // Reads the file again at each call, because a resample changes the image it is called on and
    // each case needs untouched input.
    static void* Input() { return ReadPnm(TempDir() + "/resample_in.ppm"); }
    static void* Reference(const char* filter) { return ReadPnm(TempDir() + "/resample_" + filter + ".ppm"); }
};

TEST_F(AgainstImageMagick, HalvingWithTheBoxFilterAndAreaAveraging) {
    CImage reference(Reference("box"), 0, 0);
    ASSERT_TRUE(reference.IsValid());
    // The kind numbers only select the call below. At exactly half size an output pixel covers 2
    // by 2 source pixels, so all three routes should come close to the same plain average.
    struct { const char* name; int kind; } cases[] = {{"Resample3 box", 3}, {"Resample2 area", 5}, {"Resample area sampling", 0}};
    for (auto c : cases) {
        CImage ours(Input(), 0, 0);
        ASSERT_TRUE(ours.IsValid());
        if (c.kind == 0) ASSERT_TRUE(ours.Resample(120, 90, CImage::InterpolationBilinear, CImage::OverflowClamp, 0));
        else if (c.kind == 3) ASSERT_TRUE(ours.Resample3(120, 90, CImage::InterpolationCubic));
        else ASSERT_TRUE(ours.Resample2(120, 90, CImage::InterpolationArea));
        const double psnr = Psnr(ours, reference);
        // With a peak of 255, 45 dB is a root mean square error of about 1.4 levels, which leaves
        // room for rounding differences only.
        EXPECT_GT(psnr, 45.0) << c.name;
        std::printf("%s vs ImageMagick box 50%%: PSNR %.1f dB\n", c.name, psnr);
    }
}

TEST_F(AgainstImageMagick, DoublingBilinear) {
    CImage reference(Reference("triangle"), 0, 0);
    CImage ours(Input(), 0, 0);
    ASSERT_TRUE(ours.Resample(480, 360, CImage::InterpolationBilinear, CImage::OverflowClamp, 0));
    const double psnr = Psnr(ours, reference);
    EXPECT_GT(psnr, 40.0);
    std::printf("Resample bilinear vs ImageMagick triangle 200%%: PSNR %.1f dB\n", psnr);
}

namespace {

// A 24-bit page of one colour.
void* FlatPage(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
    void* dib = MakeDib(width, height, 24);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) Set24(dib, x, y, r, g, b);
    return dib;
}

// The first pixel that differs from the colour, as "x,y r g b", or empty when the image is flat.
std::string FirstOff(CImage& image, uint8_t r, uint8_t g, uint8_t b) {
    // Returns text and not a flag, so that a failed comparison prints the position and colour of
    // the first wrong pixel.
    for (int y = 0; y < image.GetHeight(); ++y) {
        for (int x = 0; x < image.GetWidth(); ++x) {
            const tagRGBQUAD c = image.GetPixelColor(x, y);
            if (c.rgbRed != r || c.rgbGreen != g || c.rgbBlue != b)
                return std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(c.rgbRed) + " " +
                       std::to_string(c.rgbGreen) + " " + std::to_string(c.rgbBlue);
        }
    }
    return "";
}

}  // namespace

// Area sampling must keep a flat page flat whatever the factor, including the factors at which
// a sampling area's edge falls exactly on a pixel boundary (3:2, 5:4 ...).
TEST(AreaSampling, FlatPagesStayFlatAtEveryShrinkSize) {
    // White can show only a loss, since no byte exceeds 255. The second colour has room on both
    // sides and three different channels, so a gain or a channel mix-up shows too.
    struct { uint8_t r, g, b; } colours[] = {{255, 255, 255}, {200, 120, 40}};
    for (auto c : colours) {
        int off = 0;
        std::string first;
        // Failures are counted over all widths and not asserted one by one, so one run shows how
        // widespread they are. Width 240 is the 3:2 case and 288 the 5:4 case; the height always
        // shrinks 3:2, from 30 to 20.
        for (int width = 1; width < 360; ++width) {
            CImage image(FlatPage(360, 30, c.r, c.g, c.b), 0, 0);
            ASSERT_TRUE(image.Resample(width, 20, CImage::InterpolationBilinear, CImage::OverflowClamp, 0));
            const std::string where = FirstOff(image, c.r, c.g, c.b);
            if (!where.empty()) {
                ++off;
                if (first.empty()) first = std::to_string(width) + " wide: " + where;
            }
        }
        EXPECT_EQ(off, 0) << "shrink sizes that leave the page non-flat; first " << first;
    }
}

TEST(AreaSampling, SetDpiOfAWhitePageAtNonIntegerFactors) {
    struct { int from, to; } cases[] = {{300, 200}, {300, 240}, {300, 100}, {600, 250}};
    for (auto c : cases) {
        void* page = FlatPage(300, 210, 255, 255, 255);
        DibHeader(page)->biXPelsPerMeter = DibHeader(page)->biYPelsPerMeter = DibPpmFromDpi(c.from);
        CImage image(page, 0, 0);
        ASSERT_TRUE(image.SetDPI(c.to, c.to, 1, CImage::InterpolationKeys));
        // The widths are 200, 240, 100 and 125. Only the width is checked, since the last case
        // would need a height of 87.5.
        EXPECT_EQ(image.GetWidth(), 300 * c.to / c.from);
        EXPECT_EQ(FirstOff(image, 255, 255, 255), "") << c.from << " to " << c.to << " dpi";
    }
}

// A drawn page shrunk by area sampling beside ImageMagick's box filter at the factors where the
// sampling areas meet pixel boundaries.
TEST_F(AgainstImageMagick, AreaSamplingAtNonIntegerFactors) {
    const std::string in = TempDir() + "/area_in.ppm";
    ASSERT_EQ(RunTool(Convert() + " -size 600x450 radial-gradient:white-navy -fill orange -draw 'circle 200,220 200,330'"
                                  " -fill green -draw 'rectangle 380,50 550,150' -depth 8 " + in), 0);
    // The factors are 3:2, 5:4 and one just above 1, where each sampling area is only slightly
    // wider than a pixel.
    struct { int width, height; } cases[] = {{400, 300}, {480, 360}, {599, 449}};
    for (auto c : cases) {
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        const std::string out = TempDir() + "/area_" + size + ".ppm";
        // The exclamation mark makes ImageMagick use exactly this size. Without it the aspect
        // ratio would be kept, and 599 by 449 is not quite 4:3.
        ASSERT_EQ(RunTool(Convert() + " " + in + " -filter box -resize " + size + "! -depth 8 " + out), 0);
        CImage reference(ReadPnm(out), 0, 0);
        CImage ours(ReadPnm(in), 0, 0);
        ASSERT_TRUE(reference.IsValid());
        ASSERT_TRUE(ours.Resample(c.width, c.height, CImage::InterpolationBilinear, CImage::OverflowClamp, 0));
        const double psnr = Psnr(ours, reference);
        EXPECT_GT(psnr, 38.0) << size;
        std::printf("Resample area sampling to %s vs ImageMagick box: PSNR %.1f dB\n", size.c_str(), psnr);
    }
}

TEST(AreaSampling, TouchingRectanglesMeetInALineThatKeepsItsLength) {
    const CRect2 area(0.5f, 0.0f, 2.5f, 3.0f);
    // The two rectangles share only the edge x = 2.5, from y = 1 to 2. The result must have width
    // 0 but keep height 1, which sets it apart from the empty result for the rectangle starting at
    // 2.6.
    const CRect2 touching = area.CrossSection(CRect2(2.5f, 1.0f, 3.5f, 2.0f));
    EXPECT_FLOAT_EQ(touching.Width(), 0.0f);
    EXPECT_FLOAT_EQ(touching.Height(), 1.0f);
    const CRect2 apart = area.CrossSection(CRect2(2.6f, 1.0f, 3.5f, 2.0f));
    EXPECT_FLOAT_EQ(apart.Height(), 0.0f);
    // The overlap runs from 1 to 2 across and from 1 to 3 up, so its surface is 1 * 2.
    EXPECT_FLOAT_EQ(area.CrossSection(CRect2(1.0f, 1.0f, 2.0f, 4.0f)).Surface(), 2.0f);
}
