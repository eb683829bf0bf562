#include <gtest/gtest.h>

#include <cstring>

#include "DibFixtures.h"
#include "platform/memory/MemoryRegistry.h"

using namespace dibtest;

namespace {

tagBITMAPINFOHEADER Header(int w, int h, int bits, uint32_t used) {
    tagBITMAPINFOHEADER hd{};
    hd.biSize = 40;
    hd.biWidth = w;
    hd.biHeight = h;
    hd.biPlanes = 1;
    hd.biBitCount = static_cast<uint16_t>(bits);
    hd.biClrUsed = used;
    return hd;
}

// Exposes the rectangle rule for a table of cases.
class RectProbe : public CImage {
public:
    using CImage::CImage;
    using CImage::SSpan;
    bool Span(tagRECT r, SSpan& s) { return NormalizeRect(r, s); }
};

}  // namespace

TEST(DibRules, PaletteStrideAndSize) {
    EXPECT_EQ(DibPixelOffset(Header(10, 10, 8, 0)), 1064);
    EXPECT_EQ(DibPixelOffset(Header(10, 10, 8, 10)), 80);
    EXPECT_EQ(DibSize(Header(2, 2, 24, 3)), 40 + 12 + 8 * 2);
    EXPECT_EQ(DibStride(1, 1), 4);
    EXPECT_EQ(DibStride(3, 24), 12);
    EXPECT_EQ(DibPaletteCount(Header(1, 1, 24, 0)), 0u);
    // Sizes that cannot be held in 32 bits are not wrapped.
    EXPECT_EQ(DibSize(Header(100000, 100000, 24, 0)), 40 + 300000LL * 100000);
    // Nor those that pass 64 bits: they saturate, and the block check refuses them.
    tagBITMAPINFOHEADER huge = Header(0x7FFFFFFF, 0x7FFFFFFF, 32, 0);
    EXPECT_EQ(DibSize(huge), INT64_MAX);
    EXPECT_EQ(DibCheck(&huge, -1), DIB_NO_MEMORY);
}

TEST(DibRules, ResolutionConversions) {
    struct { int32_t ppm; int dpi; } reads[] = {{0, 96}, {-5, 96}, {3780, 96}, {11811, 300}, {7874, 200}};
    for (auto c : reads) EXPECT_EQ(DibDpiFromPpm(c.ppm), c.dpi) << c.ppm;
    struct { int dpi; int32_t ppm; } writes[] = {{0, 3780}, {-1, 3780}, {96, 3780}, {300, 11811}, {200, 7874}};
    for (auto c : writes) EXPECT_EQ(DibPpmFromDpi(c.dpi), c.ppm) << c.dpi;
}

TEST(ImageCore, FlattensDeepPixelsOntoWhite) {
    void* dib = DibCreate(3, 1, 32, 0, 0, 0);
    uint8_t* p = DibPixels(dib);
    const uint8_t px[12] = {0, 0, 255, 128, 10, 20, 30, 0, 10, 20, 30, 255};
    std::memcpy(p, px, sizeof px);
    const size_t live = kvmem::LiveBlockCount();
    {
        CImage image(dib, 0, 0);  // handed over: the deep block is freed at once
        ASSERT_TRUE(image.IsValid());
        EXPECT_EQ(GlobalSize(dib), 0u);
        EXPECT_EQ(image.GetBpp(), 24);
        const uint8_t want[3][3] = {{127, 127, 255}, {255, 255, 255}, {10, 20, 30}};
        for (int x = 0; x < 3; ++x) {
            tagRGBQUAD c = image.GetPixelColor(x, 0);
            EXPECT_EQ(c.rgbBlue, want[x][0]);
            EXPECT_EQ(c.rgbGreen, want[x][1]);
            EXPECT_EQ(c.rgbRed, want[x][2]);
        }
        EXPECT_EQ(image.GetXDPI(), 96);  // resolution 0 reads as 96
    }
    EXPECT_EQ(kvmem::LiveBlockCount(), live - 1);
}

TEST(ImageCore, OwnershipOfHandedOverBorrowedAndCopiedBlocks) {
    const size_t live = kvmem::LiveBlockCount();
    void* handed = MakeDib(4, 4, 8);
    { CImage image(handed, 0, 0); }
    EXPECT_EQ(kvmem::LiveBlockCount(), live);

    void* kept = MakeDib(4, 4, 24);
    const auto before = Bytes(kept);
    {
        CImage image(kept, 0, 1);
        ASSERT_TRUE(image.Resample2(2, 2, CImage::InterpolationArea));
        EXPECT_NE(image.GetDIB(), kept);
        EXPECT_FALSE(image.IsBorrowed());
        void* saved = image.SaveImage();
        EXPECT_EQ(GlobalSize(saved), image.GetInfo().m_uDIBSize);
        GlobalFree(saved);
    }
    EXPECT_EQ(Bytes(kept), before);
    GlobalFree(kept);

    // A movable block handed over is read through its lock and released.
    void* movable = GlobalAlloc(GMEM_MOVEABLE_FLAG | GMEM_ZEROINIT_FLAG, 40 + 12 * 2);
    auto* hd = static_cast<tagBITMAPINFOHEADER*>(GlobalLock(movable));
    *hd = Header(4, 2, 24, 0);
    GlobalUnlock(movable);
    {
        CImage image(movable, 0, 0);
        EXPECT_TRUE(image.IsValid());
    }
    EXPECT_EQ(kvmem::LiveBlockCount(), live);
}

TEST(ImageCore, RefusesBlocksThatDoNotHoldWhatTheirHeaderSays) {
    struct Case {
        tagBITMAPINFOHEADER header;
        unsigned long blockSize;
        int code;
    } cases[] = {
        {Header(100000, 100000, 24, 0), 4096, 2},   // larger than any DIB can be
        {Header(100, 100, 24, 0), 40 + 100, 3},     // rows missing
        {Header(10, 10, 8, 5000000), 4096, 3},      // palette count past the block
        {Header(4, 4, 16, 0), 4096, 3},             // a depth the operations cannot read
        {Header(0, 4, 8, 0), 4096, 3},
        {Header(4, -4, 8, 0), 4096, 3},
        {[] { auto h = Header(4, 4, 8, 0); h.biSize = 124; return h; }(), 4096, 3},  // another header form
    };
    for (const auto& c : cases) {
        void* block = GlobalAlloc(GMEM_ZEROINIT_FLAG, c.blockSize);
        std::memcpy(block, &c.header, sizeof c.header);
        CImage image(block, 0, 1);
        EXPECT_EQ(image.GetDIB(), nullptr);
        EXPECT_EQ(image.GetErrorCode(), c.code) << c.header.biWidth << "x" << c.header.biHeight;
        GlobalFree(block);
    }
    void* tiny = GlobalAlloc(GMEM_ZEROINIT_FLAG, 12);
    CImage image(tiny, 0, 1);
    EXPECT_EQ(image.GetErrorCode(), 3);
    EXPECT_EQ(CImage::ConvertTo24BitBmp(tiny), nullptr);
    GlobalFree(tiny);
}

TEST(ImageCore, SizesChosenByACallerAreRefusedNotWrapped) {
    CImage image(MakeDib(8, 8, 24), 0, 0);
    EXPECT_FALSE(image.Resample2(70000, 70000, CImage::InterpolationNearest));
    EXPECT_EQ(image.GetErrorCode(), 2);
    EXPECT_EQ(image.GetWidth(), 8);
    EXPECT_EQ(image.GetImageSize(70000, 70000), 210000LL * 70000);
    EXPECT_EQ(image.GetImageSize(-2, 4), -1);
    EXPECT_EQ(image.GetErrorCode(), 5);
}

TEST(ImageCore, PixelAccessAtEveryDepth) {
    for (int bits : {1, 4, 8, 24}) {
        CImage image(MakeDib(5, 3, bits), 0, 0);
        const tagRGBQUAD white{255, 255, 255, 0};
        image.SetPixelColor(4, 2, white);
        EXPECT_EQ(image.GetPixelColor(4, 2).rgbGreen, 255) << bits;
        EXPECT_EQ(image.GetPixelColor(3, 2).rgbGreen, 0) << bits;
        image.SetPixelColor(0, 0, white);
        EXPECT_EQ(image.GetPixelColor(-1, 7).rgbRed, 255) << "outside reads the bottom-left pixel at " << bits;
        if (bits <= 8) {
            EXPECT_EQ(image.GetPixelIndex(4, 2), (1 << bits) - 1);
        }
    }
}

TEST(ImageCore, ShortPaletteIndexesReadAsBlack) {
    void* dib = DibCreate(2, 1, 8, 0, 0, 2);
    DibPalette(dib)[1] = tagRGBQUAD{9, 9, 9, 0};
    DibPixels(dib)[0] = 200;
    DibPixels(dib)[1] = 1;
    CImage image(dib, 0, 0);
    EXPECT_EQ(image.GetPixelColor(0, 0).rgbRed, 0);
    EXPECT_EQ(image.GetPixelColor(1, 0).rgbRed, 9);
}

TEST(ImageCore, NearestIndexPrefersLowerEntryAndCachesIt) {
    CImage image(MakeDib(2, 2, 4), 0, 0);
    image.SetPaletteColor(3, 10, 20, 30);
    image.SetPaletteColor(7, 10, 20, 30);
    const tagRGBQUAD c{30, 20, 10, 0};
    EXPECT_EQ(image.GetNearestIndex(c), 3);
    EXPECT_EQ(image.GetNearestIndex(tagRGBQUAD{29, 21, 10, 0}), 3);
    EXPECT_EQ(image.GetNearestIndex(tagRGBQUAD{255, 255, 255, 0}), 15);
    image.SetGrayPalette();
    EXPECT_EQ(image.GetPaletteColor(1).rgbRed, 17);
    EXPECT_EQ(image.GetPaletteColor(16).rgbRed, 0);  // past the palette
}

TEST(ImageCore, RectangleNormalisation) {
    RectProbe image(MakeDib(100, 100, 8), 0, 0);
    struct Case {
        tagRECT r;
        bool ok;
        int x0, y0, x1, y1;
    } cases[] = {
        {{0, 0, -1, -1}, true, 0, 0, 100, 100},
        {{50, 90, 10, 10}, true, 10, 10, 50, 90},
        {{10, 5, 10, 50}, false, 0, 0, 0, 0},
        {{-20, 130, 30, -1}, true, 0, 0, 30, 100},
        {{7, 3, -1, 40}, true, 0, 3, 100, 40},
    };
    for (const auto& c : cases) {
        CImage::SImageInfo& info = image.GetInfo();
        info.m_iErrorCode = 0;
        RectProbe::SSpan s{};
        EXPECT_EQ(image.Span(c.r, s), c.ok);
        if (c.ok) {
            EXPECT_EQ(s.x0, c.x0);
            EXPECT_EQ(s.y0, c.y0);
            EXPECT_EQ(s.x1, c.x1);
            EXPECT_EQ(s.y1, c.y1);
        } else {
            EXPECT_EQ(info.m_iErrorCode, 5);
        }
    }
}

TEST(ImageCore, CreateBmpRoundsDepthAndKeepsTemplateResolution) {
    CImage model(MakeDib(3, 3, 4, 11811), 0, 0);
    model.SetPaletteColor(2, 1, 2, 3);
    struct { unsigned short bits; int depth; uint32_t colours; } cases[] = {
        {0, 4, 16}, {1, 1, 2}, {2, 4, 16}, {6, 8, 256}, {16, 24, 0}, {32, 24, 0}};
    for (auto c : cases) {
        CImage blank;
        ASSERT_NE(blank.CreateBMP(7, 5, model.GetInfo(), c.bits), nullptr);
        EXPECT_EQ(blank.GetBpp(), c.depth);
        EXPECT_EQ(blank.GetNumColors(), c.colours);
        EXPECT_EQ(blank.GetXDPI(), 300);
        if (c.colours >= 16) {
            EXPECT_EQ(blank.GetPaletteColor(2).rgbBlue, 3);
        }
    }
    CImage blank;
    EXPECT_EQ(blank.CreateBMP(0, 5, model.GetInfo(), 8), nullptr);
    EXPECT_EQ(blank.GetErrorCode(), 3);
}

TEST(ImageCore, SetDpiWithoutResamplingWritesTheHeaderBack) {
    void* dib = MakeDib(4, 4, 24, 0);
    CImage image(dib, 0, 1);
    EXPECT_EQ(image.GetXDPI(), 96);
    ASSERT_TRUE(image.SetDPI(300, 0, 0));
    EXPECT_EQ(DibHeader(dib)->biXPelsPerMeter, 11811);
    EXPECT_EQ(DibHeader(dib)->biYPelsPerMeter, 3780);
    GlobalFree(dib);
}
