// The image-class half of the image operator: conversions, loads of tool-made files, saves
// opened by the reference tools, the pasteboard across processes and text on buffer images.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "BrevantaService/KSConfig.h"
#include "platform/image/ImageObject.h"
#include "platform/pasteboard/Pasteboard.h"
#include "tests/ImageOperator/OperatorTestSupport.h"

using namespace optest;
using kv::image::BitmapRepresentation;
using kv::image::ColourSpace;
using kv::image::ImageObject;
using kv::image::PointSize;

namespace {

// An RGB image whose pixels come from a function of x and y.
template <class F>
ImageObject* RgbImage(int w, int h, F colour, int samples = 3) {
    // The fourth sample is alpha, so the bitmap is declared with alpha only when four samples are
    // asked for.
    auto b = BitmapRepresentation::Create(w, h, samples, 8, ColourSpace::Rgb, samples == 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::array<uint8_t, 4> c = colour(x, y);
            // The colour function returns four bytes regardless; with three samples the copy stops
            // before the alpha byte.
            std::copy(c.begin(), c.begin() + samples, b->Row(y) + x * samples);
        }
    return ImageObject::WithRepresentation(b);
}

// Owns a block returned by the engine and frees it at the end of the scope. The bytes are copied
// once at construction, so the readers below work on that copy. A null block leaves them empty,
// and Header must not be called then.
struct Dib {
    explicit Dib(void* b) : block(b), bytes(b ? BlockBytes(b) : std::vector<uint8_t>{}) {}
    ~Dib() {
        if (block) GlobalFree(block);
    }
    // A copy would free the same block a second time.
    Dib(const Dib&) = delete;
    Dib& operator=(const Dib&) = delete;
    tagBITMAPINFOHEADER Header() const {
        tagBITMAPINFOHEADER h{};
        std::memcpy(&h, bytes.data(), sizeof h);
        return h;
    }
    std::array<uint8_t, 3> Palette(int i) const {  // red, green, blue
        // Palette entries follow the 40-byte header as blue, green, red and a spare byte, so they
        // are read backwards.
        const uint8_t* p = bytes.data() + 40 + 4 * i;
        return {p[2], p[1], p[0]};
    }
    // The index or (for 24 bits) the packed colour of pixel (x, y), y from the top.
    uint32_t Pixel(int x, int y) const {
        tagBITMAPINFOHEADER h = Header();
        // Rounds a row up to whole 32-bit words: 37 pixels of 4 bits are 148 bits, which take 5
        // words or 20 bytes.
        size_t stride = ((h.biBitCount * h.biWidth + 31) / 32) * 4;
        // The palette length is taken from biClrUsed alone, so this finds the pixels only if the
        // header states the count even for a full palette. Rows are stored bottom first, hence the
        // flipped y.
        const uint8_t* row = bytes.data() + 40 + 4 * h.biClrUsed + stride * size_t(h.biHeight - 1 - y);
        switch (h.biBitCount) {
        case 1: return (row[x / 8] >> (7 - x % 8)) & 1;
        case 4: return x % 2 ? row[x / 2] & 15 : row[x / 2] >> 4;
        case 8: return row[x];
        // Red goes into the low byte, then green, then blue; Colour unpacks in the same order.
        default: return row[x * 3 + 2] | row[x * 3 + 1] << 8 | row[x * 3] << 16;
        }
    }
    // The colour of a pixel through the palette.
    std::array<uint8_t, 3> Colour(int x, int y) const {
        uint32_t v = Pixel(x, y);
        if (Header().biBitCount == 24) return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)};
        return Palette(int(v));
    }
    void* block;
    std::vector<uint8_t> bytes;
};

using C = std::array<uint8_t, 4>;

TEST(CocoaConversion, DepthAndPaletteByTheColoursFound) {
    OperatorEngine engine;
    struct Case {
        const char* name;
        ImageObject* image;
        int depth;
    };
    auto blackWhite = [](int x, int) { return x % 2 ? C{255, 255, 255, 255} : C{0, 0, 0, 255}; };
    auto redWhite = [](int x, int) { return x % 3 ? C{255, 255, 255, 255} : C{255, 0, 0, 255}; };
    // Ten distinct colours, from (200, 0, 0) at k = 0 to (20, 63, 225) at k = 9; more than 2 and
    // at most 16, so 4 bits are expected.
    auto ten = [](int x, int y) { int k = (x + y) % 10; return C{uint8_t(200 - k * 20), uint8_t(k * 7), uint8_t(k * 25), 255}; };
    auto greys = [](int x, int) { uint8_t g = uint8_t(x * 4); return C{g, g, g, 255}; };
    // The shifted green byte tells x = 256 from x = 0, whose red bytes are both 0. That makes 257
    // colours in one row, one more than an 8-bit palette can hold.
    auto many = [](int x, int y) { return C{uint8_t(x), uint8_t(x >> 8), uint8_t(y + 7), 255}; };
    Case cases[] = {
        {"black and white", RgbImage(16, 3, blackWhite), 1},
        {"red on white", RgbImage(16, 3, redWhite), 1},
        {"ten colours", RgbImage(20, 5, ten), 4},
        {"grey only", RgbImage(50, 2, greys), 8},
        {"257 colours", RgbImage(257, 1, many), 24},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dib dib(engine.ConvertNSImageToDIB(c.image));
        ASSERT_NE(dib.block, nullptr);
        tagBITMAPINFOHEADER h = dib.Header();
        EXPECT_EQ(h.biBitCount, c.depth);
        // The header gives the full palette size for the depth and not the number of colours
        // found: ten colours still report 16 entries.
        EXPECT_EQ(h.biClrUsed, c.depth == 24 ? 0u : 1u << c.depth);
        // Every pixel keeps its own colour.
        auto* rep = static_cast<BitmapRepresentation*>(c.image->FirstRepresentation());
        for (int y = 0; y < h.biHeight; ++y)
            for (int x = 0; x < h.biWidth; ++x) {
                uint8_t px[4];
                rep->Rgba(x, y, px);
                ASSERT_EQ(dib.Colour(x, y), (std::array<uint8_t, 3>{px[0], px[1], px[2]})) << x << "," << y;
            }
        if (c.depth == 1 || c.depth == 4) {
            // Sorted by blue, green, red.
            unsigned used = 0;
            // The number of distinct indexes tells how many palette entries are in use. Ten
            // colours fill 10 of 16 entries, and only those ten are compared for order.
            std::set<uint32_t> distinct;
            for (int y = 0; y < h.biHeight; ++y)
                for (int x = 0; x < h.biWidth; ++x) distinct.insert(dib.Pixel(x, y));
            used = unsigned(distinct.size());
            for (unsigned i = 1; i < used; ++i) {
                auto a = dib.Palette(int(i - 1)), b = dib.Palette(int(i));
                // The key puts blue highest and red lowest. Pure red gives 255 and white 16777215,
                // which is why red takes index 0 in the red and white image below.
                EXPECT_LT(a[2] * 65536 + a[1] * 256 + a[0], b[2] * 65536 + b[1] * 256 + b[0]) << i;
            }
        }
        c.image->Release();
    }
    // Black and white keep black, white; red on white keeps red and white.
    Dib bw(engine.ConvertNSImageToDIB(RgbImage(8, 1, blackWhite)));
    EXPECT_EQ(bw.Palette(0), (std::array<uint8_t, 3>{0, 0, 0}));
    EXPECT_EQ(bw.Palette(1), (std::array<uint8_t, 3>{255, 255, 255}));
    Dib rw(engine.ConvertNSImageToDIB(RgbImage(8, 1, redWhite)));
    EXPECT_EQ(rw.Palette(0), (std::array<uint8_t, 3>{255, 0, 0}));
    EXPECT_EQ(rw.Palette(1), (std::array<uint8_t, 3>{255, 255, 255}));
    EXPECT_EQ(rw.Pixel(0, 0), 0u);
    EXPECT_EQ(rw.Pixel(1, 0), 1u);
    // Grey only: the whole ramp.
    Dib ramp(engine.ConvertNSImageToDIB(RgbImage(50, 1, greys)));
    // Entry i must be grey i although the image holds only 50 greys; the step of 51 samples
    // entries 0, 51, 102, 153, 204 and 255.
    for (int i = 0; i < 256; i += 51) EXPECT_EQ(ramp.Palette(i), (std::array<uint8_t, 3>{uint8_t(i), uint8_t(i), uint8_t(i)}));
}

// Grey bitmaps as scanners and decoders give them: one sample or grey with alpha (which is not
// stored), black as zero or as full. Each pixel's grey survives at the depth its levels need.
TEST(CocoaConversion, GreyBitmapsKeepEachPixelsGrey) {
    OperatorEngine engine;
    struct Case {
        const char* name;
        ColourSpace space;
        bool alpha;
        int levels;
        int depth;
    } cases[] = {
        {"two levels", ColourSpace::Grey, false, 2, 1},
        {"ten levels", ColourSpace::Grey, false, 10, 4},
        {"two hundred levels", ColourSpace::Grey, false, 200, 8},
        {"all levels", ColourSpace::Grey, false, 256, 8},
        {"ten levels, black is full", ColourSpace::GreyMinIsWhite, false, 10, 4},
        {"two hundred levels, black is full", ColourSpace::GreyMinIsWhite, false, 200, 8},
        {"grey and alpha", ColourSpace::Grey, true, 200, 8},
        {"two levels and alpha, black is full", ColourSpace::GreyMinIsWhite, true, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int w = 37, h = 29, samples = c.alpha ? 2 : 1;
        auto b = BitmapRepresentation::Create(w, h, samples, 8, c.space, c.alpha);
        ASSERT_NE(b, nullptr);
        // Levels spread over the whole range, met in no particular order.
        auto level = [&](int x, int y) { return uint8_t(((x * 7 + y * 13) % c.levels) * 255 / (c.levels - 1)); };
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                b->Row(y)[x * samples] = level(x, y);
                // Alpha runs from 0 to 180 here, yet the expected grey below ignores it. This
                // differs from the RGB case in the next test, where a clear pixel turns white.
                if (c.alpha) b->Row(y)[x * samples + 1] = uint8_t(x * 5);
            }
        ImageObject* image = ImageObject::WithRepresentation(b);
        Dib dib(engine.ConvertNSImageToDIB(image));
        // The image can go before the comparison because the expected greys are computed again
        // from level and the DIB holds its own bytes.
        image->Release();
        ASSERT_NE(dib.block, nullptr);
        EXPECT_EQ(dib.Header().biBitCount, c.depth);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t stored = level(x, y);
                // Where black is full, the stored value is an amount of ink: a stored 113 must
                // come out as grey 142.
                const uint8_t grey = c.space == ColourSpace::GreyMinIsWhite ? uint8_t(255 - stored) : stored;
                ASSERT_EQ(dib.Colour(x, y), (std::array<uint8_t, 3>{grey, grey, grey})) << x << "," << y;
            }
    }
}

TEST(CocoaConversion, AlphaMinIsWhiteAndResolution) {
    OperatorEngine engine;
    // Two pixels of the same colour, the first fully clear and the second opaque, so a difference
    // in the result can only come from alpha.
    ImageObject* clear = RgbImage(2, 1, [](int x, int) { return C{10, 20, 30, uint8_t(x ? 255 : 0)}; }, 4);
    Dib alpha(engine.ConvertNSImageToDIB(clear));
    EXPECT_EQ(alpha.Colour(0, 0), (std::array<uint8_t, 3>{255, 255, 255}));
    EXPECT_EQ(alpha.Colour(1, 0), (std::array<uint8_t, 3>{10, 20, 30}));
    clear->Release();

    auto grey = BitmapRepresentation::Create(40, 1, 1, 8, ColourSpace::GreyMinIsWhite, false);
    // Forty stored values from 0 to 234 are too many for 4 bits. Each must come out inverted: x =
    // 10 stores 60 and is expected as 195.
    for (int x = 0; x < 40; ++x) grey->Data()[x] = uint8_t(x * 6);
    ImageObject* ink = ImageObject::WithRepresentation(grey);
    Dib inverted(engine.ConvertNSImageToDIB(ink));
    EXPECT_EQ(inverted.Header().biBitCount, 8);
    for (int x = 0; x < 40; ++x) EXPECT_EQ(inverted.Colour(x, 0)[0], 255 - x * 6) << x;
    ink->Release();

    // The bitmap is 300 pixels wide. Over 72 points, which is one inch, that is 300 dpi or 11811
    // pixels per metre; over 300 points it is 72 dpi or 2835. A size of zero, NaN or less than
    // zero gives the same 2835.
    struct Res {
        double points;
        int32_t ppm;
    } resolutions[] = {{72, 11811}, {300, 2835}, {0, 2835}, {NAN, 2835}, {-5, 2835}};
    for (auto r : resolutions) {
        auto b = BitmapRepresentation::Create(300, 300, 3, 8, ColourSpace::Rgb, false);
        b->SetSize(PointSize{r.points, r.points});
        ImageObject* image = ImageObject::WithRepresentation(b);
        Dib dib(engine.ConvertNSImageToDIB(image));
        EXPECT_EQ(dib.Header().biXPelsPerMeter, r.ppm) << r.points;
        EXPECT_EQ(dib.Header().biYPelsPerMeter, r.ppm) << r.points;
        image->Release();
    }
}

TEST(CocoaConversion, DibsPassThroughAndStrayPointersAreRefused) {
    OperatorEngine engine;
    ImageObject* image = RgbImage(5, 5, [](int x, int) { return C{uint8_t(x * 40), 0, 0, 255}; });
    Dib dib(engine.ConvertNSImageToDIB(image));
    image->Release();
    EXPECT_TRUE(engine.IsDIB(dib.block));
    EXPECT_FALSE(engine.IsNSImage(dib.block));
    unsigned offset = 0;
    // The 14 asks for that many free bytes in front of the header, the size of a BMP file header.
    // A DIB given as the source must arrive behind them byte for byte.
    Dib copy(engine.ConvertNSImageToDIBInner(dib.block, 14, &offset));
    ASSERT_EQ(copy.bytes.size(), dib.bytes.size() + 14);
    EXPECT_TRUE(std::equal(dib.bytes.begin(), dib.bytes.end(), copy.bytes.begin() + 14));
    // The offset counts from the start of the block to the first pixel, so it includes the
    // reserved bytes: with a 16-entry palette it is 14 + 40 + 64 = 118.
    EXPECT_EQ(offset, 14u + 40u + 4u * dib.Header().biClrUsed);
    // A BMP file of it reads back in ImageMagick with the same size.
    Dib file(engine.ConvertNSImageToBmpFile(dib.block));
    WriteBytes(TempPath("passthrough.bmp"), file.bytes);
    EXPECT_EQ(Shell("identify -format '%w %h' " + TempPath("passthrough.bmp")).out, "5 5");
    // The address of a local variable is neither an image object nor a DIB block, and must be
    // answered with null and an error code.
    int local = 0;
    EXPECT_EQ(engine.ConvertNSImageToDIB(&local), nullptr);
    EXPECT_EQ(engine.m_nErrorCode, -1034);
    // One byte less than the 40-byte header.
    EXPECT_EQ(engine.ConvertDIBToBitmap(dib.bytes.data(), 39), nullptr);
    EXPECT_EQ(engine.m_nErrorCode, -1090);
}

std::string ToolFiles() {
    // The initialiser of a static runs once, so the first caller makes the files and later tests
    // in the same process reuse the folder. The pages of three.tif differ from each other, and the
    // PDFs from img2pdf wrap whole JPEG images.
    static std::string folder = [] {
        std::string f = TempPath("cocoa-tools");
        std::filesystem::create_directories(f);
        ShellRun made =
            Shell("cd " + f + " && convert -size 40x30 gradient:red-blue -type truecolor BMP3:page.bmp && "
                  "convert page.bmp page.jpg && convert page.bmp page.png && convert page.bmp -flop page2.jpg && "
                  "convert page.bmp p1.tif && convert page.bmp -negate p2.tif && convert page.bmp -flip p3.tif && "
                  "tiffcp p1.tif p2.tif p3.tif three.tif && convert page.bmp anim.gif && "
                  "img2pdf --pagesize 612ptx792pt page.jpg -o page.pdf && img2pdf page.jpg page2.jpg -o two.pdf && "
                  "printf 'not a png' > bad.png && printf 'BMnot' > bad.bmp");
        // The lambda returns a value, so a fatal ASSERT cannot be used here. After a failure the
        // folder is still returned, and tests that need a file in it fail on their own.
        EXPECT_EQ(made.status, 0) << made.out;
        WriteDrawnPdf(f + "/drawn.pdf", 1, 612, 792);
        return f;
    }();
    return folder;
}

TEST(CocoaLoading, ToolMadeFilesAndTheirPages) {
    AsWorkerProcess local;
    const std::string f = ToolFiles();
    struct Case {
        std::string file;
        bool loaded;
        int images;
        long code;
    } cases[] = {
        {"three.tif", true, 3, 0},  {"anim.gif", true, 1, 0}, {"page.jpg", true, 1, 0}, {"page.png", true, 1, 0},
        {"page.bmp", true, 1, 0},   {"bad.bmp", false, 0, -1090}, {"bad.png", false, 0, -1002},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // A new engine for each file keeps the error code, the image count and the notifications
        // of one case out of the next.
        OperatorEngine engine;
        EXPECT_EQ(engine.LoadImageOnMac((f + "/" + c.file).c_str(), -1), c.loaded);
        EXPECT_EQ(engine.m_nErrorCode, c.code);  // read first: the count's getter clears it
        EXPECT_EQ(engine.GetHowManyImages(), c.images);
        EXPECT_EQ(engine.postLoads.size(), 1u);  // one per file
    }
    // An image-only PDF gives its image as the PDF codec finds it, with one notification.
    OperatorEngine image;
    ASSERT_TRUE(image.LoadImageOnMac((f + "/page.pdf").c_str(), -1));
    ASSERT_EQ(image.GetHowManyImages(), 1);
    tagBITMAPINFOHEADER h{};
    ASSERT_TRUE(image.GetBitmapInfoHeaderOnMac(0, &h));
    EXPECT_EQ(h.biWidth, 40);
    EXPECT_EQ(h.biHeight, 30);
    EXPECT_EQ(image.postLoads, (std::vector<PostLoad>{{f, "page.pdf", 4}}));
    // A drawn PDF page of 612 x 792 points at 200 dpi.
    OperatorEngine engine;
    ASSERT_TRUE(engine.LoadImageOnMac((f + "/drawn.pdf").c_str(), -1));
    ASSERT_EQ(engine.GetHowManyImages(), 1);
    // The codec finds no image in it; only the drawing's notification reaches the page.
    EXPECT_EQ(engine.postLoads, (std::vector<PostLoad>{{f, "drawn.pdf", 4}}));
    ASSERT_TRUE(engine.GetBitmapInfoHeaderOnMac(0, &h));
    // 612 points at 200 dpi are 612 * 200 / 72 = 1700 pixels, and 792 points are 2200. The
    // resolution of 7874 pixels per metre is 200 / 0.0254.
    EXPECT_EQ(h.biWidth, 1700);
    EXPECT_EQ(h.biHeight, 2200);
    EXPECT_EQ(h.biXPelsPerMeter, 7874);
    EXPECT_EQ(h.biYPelsPerMeter, 7874);
    // The drawn PDF gave one image, so index 1 is already out of range.
    EXPECT_FALSE(engine.GetBitmapInfoHeaderOnMac(1, &h));
    // Load type 4096: every page drawn, no notification raised here.
    OperatorEngine pages;
    // The load type has to be set before the file is opened, since it changes how the PDF pages
    // are taken in.
    pages.m_nLoadType = 4096;
    std::vector<uint8_t> pdf = ReadBytes(f + "/two.pdf");
    EXPECT_TRUE(pages.OpenImage(pdf.data(), unsigned(pdf.size()), 1));
    EXPECT_EQ(pages.GetHowManyImages(), 2);
    // The second open takes a path where the first took bytes. It adds to the buffer and does not
    // replace it, so two more pages make four.
    EXPECT_TRUE(pages.OpenImage((f + "/two.pdf").c_str(), true));
    EXPECT_EQ(pages.GetHowManyImages(), 4);
    EXPECT_TRUE(pages.postLoads.empty());
}

TEST(CocoaLoading, ListsCountTheirFailuresAndStopAtAFullBuffer) {
    AsWorkerProcess local;
    const std::string f = ToolFiles();
    OperatorEngine some;
    // The bad file stands in the middle to show that a failure does not end the list: the PNG
    // after it is still loaded, and each of the three files raises its notification.
    EXPECT_FALSE(some.LoadImages(std::vector<std::string>{f + "/page.jpg", f + "/bad.png", f + "/page.png"}));
    EXPECT_EQ(some.m_nErrorCode, -2116);
    EXPECT_EQ(some.GetHowManyImages(), 2);
    EXPECT_EQ(some.postLoads.size(), 3u);
    OperatorEngine all;
    EXPECT_FALSE(all.LoadImages(std::vector<std::string>{f + "/bad.png", f + "/bad.bmp"}));
    // When nothing loads, the code is that of the last file and not the -2116 of a partly loaded
    // list, so the order of the two bad files matters here.
    EXPECT_EQ(all.m_nErrorCode, -1090);  // the last failure's
    OperatorEngine full;
    ASSERT_TRUE(full.SetMaxImages(1));
    // The first file fills the only place. The second is refused with -1010, and the image already
    // loaded stays.
    EXPECT_FALSE(full.LoadImages(std::vector<std::string>{f + "/page.jpg", f + "/page.png"}));
    EXPECT_EQ(full.m_nErrorCode, -1010);
    EXPECT_EQ(full.GetHowManyImages(), 1);
    // Image objects handed to slot 6 are converted; DIBs go in as they are.
    OperatorEngine slot;
    slot.OnBitmapAcquired(RgbImage(3, 3, [](int, int) { return C{1, 2, 3, 255}; }), TaskFromDefault);
    EXPECT_EQ(slot.GetHowManyImages(), 1);
    std::vector<uint8_t> bmp = ReadBytes(f + "/page.bmp");
    // A DIB starts at the info header, so the 14 bytes of the BMP file header are skipped in both
    // pointer and size.
    EXPECT_TRUE(slot.AddDIB(bmp.data() + 14, unsigned(bmp.size() - 14)));
    EXPECT_EQ(slot.GetHowManyImages(), 2);
}

TEST(CocoaSaving, FilesAndBlocksOpenInTheReferenceTools) {
    AsWorkerProcess local;
    const std::string f = ToolFiles();
    OperatorEngine engine;
    ASSERT_TRUE(engine.LoadImageOnMac((f + "/page.bmp").c_str(), -1));
    struct Case {
        int type;
        const char* ext;
        std::string check;  // a command whose output holds the size
    } cases[] = {
        {0, "bmp", "identify -format '%w %h %z' "},
        {1, "jpg", "djpeg -pnm < "},
        {3, "png", "pngcheck -v "},
        {6, "gif", "identify -format '%w %h %z' "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext);
        engine.m_nSaveType = c.type;
        std::string path = TempPath(std::string("saved.") + c.ext);
        ASSERT_TRUE(engine.SaveImage(path.c_str(), 0)) << engine.m_nErrorCode;
        // The JPEG is decoded to a PNM whose text header holds the size; cutting the output at 20
        // bytes keeps nearly all of the binary pixels out of the string.
        ShellRun run = Shell(c.check + path + (c.type == 1 ? " | head -c 20" : ""));
        EXPECT_EQ(run.status, 0) << run.out;
        if (c.type == 0 || c.type == 6) {
            EXPECT_EQ(run.out, "40 30 8");
        } else {
            // The PNM header writes the size as "40 30", while pngcheck writes "40 x 30".
            EXPECT_NE(run.out.find(c.type == 1 ? "40 30" : "40 x 30"), std::string::npos) << run.out;
        }
        // The GIF case ends with the file form; types 0, 1 and 3 go on to be saved into a memory
        // block as well.
        if (c.type == 6) continue;
        void* block = nullptr;
        unsigned size = 0;
        ASSERT_TRUE(engine.SaveImage(&block, 0, &size));
        // The reported size must be that of the whole block, because BlockBytes writes out the
        // block without being told a length. The caller frees the block afterwards.
        EXPECT_EQ(size, GlobalSize(block));
        std::string memory = TempPath(std::string("memory.") + c.ext);
        WriteBytes(memory, BlockBytes(block));
        GlobalFree(block);
        EXPECT_EQ(Shell(c.check + memory + " > /dev/null").status, 0);
    }
    // SaveImage has to refuse these types with -1111; the multi-page TIFF and PDF forms are
    // reached through their own methods in the next test.
    for (int type : {2, 4, 5, 7}) {
        engine.m_nSaveType = type;
        EXPECT_FALSE(engine.SaveImage(TempPath("nothing").c_str(), 0));
        EXPECT_EQ(engine.m_nErrorCode, -1111);
    }
    // A write that fails leaves no file, and no part of one, behind.
    for (int type : {0, 6}) {
        engine.m_nSaveType = type;
        std::string folder = TempPath("no-such-folder");
        // The parent folder does not exist, so the write must fail, and the save must not create
        // the folder to make it succeed.
        EXPECT_FALSE(engine.SaveImage((folder + "/x.img").c_str(), 0));
        EXPECT_EQ(engine.m_nErrorCode, -1022);
        EXPECT_FALSE(std::filesystem::exists(folder));
    }
    std::filesystem::create_directories(TempPath("kept"));
    engine.m_nSaveType = 0;
    ASSERT_TRUE(engine.SaveImage(TempPath("kept/x.bmp").c_str(), 0));
    size_t entries = 0;
    // A directory iterator leaves out the dot entries and its paths are not empty, so this adds
    // one per entry; a total of 1 means that x.bmp stands alone.
    for (auto& e : std::filesystem::directory_iterator(TempPath("kept"))) entries += !e.path().empty();
    EXPECT_EQ(entries, 1u);  // no temporary file stays
}

TEST(CocoaSaving, ThreePageTiffsWithTheCustomTag) {
    AsWorkerProcess local;
    const std::string f = ToolFiles();
    OperatorEngine engine;
    ASSERT_TRUE(engine.LoadImageOnMac((f + "/three.tif").c_str(), -1));
    ASSERT_EQ(engine.GetHowManyImages(), 3);
    const char text[] = "Kovrane custom tag";
    // The size of the array includes the closing zero, so the block holds 19 bytes: 18 characters
    // and the terminator.
    void* tag = NewBlock(std::vector<uint8_t>(text, text + sizeof text));
    // The tag is set once on the engine, in the first slot, and is expected in each saved page;
    // hence the count of three below.
    engine.m_aryTiffCustomTag[0] = STiffCustomTag{tag, 65000};
    short indexes[] = {0, 1, 2};
    std::string path = TempPath("three-saved.tif");
    // Starting without a file makes sure that the three directories counted below come from this
    // save alone.
    std::filesystem::remove(path);
    ASSERT_TRUE(engine.SaveAsTiff(path.c_str(), indexes, 3, 0)) << engine.m_nErrorCode;
    void* block = nullptr;
    unsigned size = 0;
    ASSERT_TRUE(engine.SaveAsTiff(&block, indexes, 3, &size)) << engine.m_nErrorCode;
    EXPECT_EQ(size, GlobalSize(block));
    std::string memory = TempPath("three-memory.tif");
    WriteBytes(memory, BlockBytes(block));
    GlobalFree(block);
    for (const std::string& file : {path, memory}) {
        SCOPED_TRACE(file);
        // The error stream is joined to the output so that messages tiffinfo writes there about a
        // tag are searched too.
        ShellRun info = Shell("tiffinfo " + file + " 2>&1");
        auto count = [&](const std::string& what) {
            size_t n = 0;
            // Stepping one character past each hit lets find move on; without the step it would
            // return the same position for ever.
            for (size_t at = 0; (at = info.out.find(what, at)) != std::string::npos; ++at) ++n;
            return n;
        };
        EXPECT_EQ(count("TIFF Directory at offset"), 3u) << info.out;
        EXPECT_EQ(count("Compression Scheme:"), 3u);
        EXPECT_EQ(count("Kovrane custom tag"), 3u) << info.out;
        // ImageMagick prints one line for each page, so a second reader has to agree on three
        // pages.
        EXPECT_EQ(Shell("identify " + file + " | wc -l").out, "3\n");
    }
    // A PDF of two pages in memory.
    ASSERT_TRUE(engine.SaveAsPDFInMemory(&block, indexes, 2, &size));
    WriteBytes(TempPath("two.pdf"), BlockBytes(block));
    GlobalFree(block);
    std::string info = Shell("pdfinfo " + TempPath("two.pdf")).out;
    size_t pages = info.find("Pages:");
    ASSERT_NE(pages, std::string::npos) << info;
    // The 6 skips the text "Pages:", and atoi passes over the blanks before the number.
    EXPECT_EQ(std::atoi(info.c_str() + pages + 6), 2) << info;
    EXPECT_FALSE(engine.SaveAsPDFInMemory(&block, indexes, 0, &size));
    EXPECT_EQ(engine.m_nErrorCode, -1034);
}

// The board lives in the work folder that this process and its children share.
void UseTestWorkFolder() {
    // Runs once per process, whichever pasteboard test comes first.
    static bool set = [] {
        // The variable must be set before InitProgramInfo runs, and processes started later
        // through Shell inherit it. That is how the probe comes to the same board.
        setenv("KOVRANE_WORK_FOLDER", TempPath("cocoa-work").c_str(), 1);
        return InitProgramInfo();
    }();
    ASSERT_TRUE(set);
}

TEST(CocoaPasteboard, ACopyInOneProcessIsPastedInAnother) {
    AsWorkerProcess local;
    UseTestWorkFolder();
    const std::string f = ToolFiles();
    // The probe copies the page; this process pastes it.
    ASSERT_EQ(Shell(std::string(KV_BOARD_PROBE) + " copy " + f + "/page.bmp").status, 0);
    OperatorEngine engine;
    ASSERT_TRUE(engine.PasteFromClipBoard()) << engine.m_nErrorCode;
    ASSERT_EQ(engine.GetHowManyImages(), 1);
    engine.m_nSaveType = 0;
    ASSERT_TRUE(engine.SaveImage(TempPath("pasted.bmp").c_str(), 0));
    // The AE metric counts the differing pixels and is printed on the error stream, hence the
    // redirection; "0" means that the pictures are equal.
    EXPECT_EQ(Shell("compare -metric AE " + f + "/page.bmp " + TempPath("pasted.bmp") + " null: 2>&1").out, "0");
    // The entry itself is a TIFF that tiffinfo reads.
    auto board = kv::pasteboard::Pasteboard::Open(g_work_path + "pasteboard");
    ASSERT_NE(board, nullptr);
    std::vector<uint8_t> tiff;
    ASSERT_TRUE(board->GetData(kv::pasteboard::EntryType::Tiff, tiff));
    WriteBytes(TempPath("board.tif"), tiff);
    EXPECT_EQ(Shell("tiffinfo " + TempPath("board.tif") + " > /dev/null 2>&1").status, 0);
    // This process copies; the probe pastes and saves.
    ASSERT_TRUE(engine.LoadImageOnMac((f + "/page.jpg").c_str(), -1));
    {
        // The pasted image has index 0, so the JPEG just loaded is at index 1. The inner block
        // ends the read object before the same image is saved below.
        CCachedImage* image = engine.GetCachedImage(1);
        CCachedImageforRead read(image, 0);
        ASSERT_TRUE(engine.CopyDIBToClipBoard(read.GetDIB()));
    }
    engine.m_nSaveType = 0;
    // The reference is this engine's own save of the JPEG and not the JPEG itself, so differences
    // between JPEG decoders cannot affect the comparison.
    ASSERT_TRUE(engine.SaveImage(TempPath("copied.bmp").c_str(), 1));
    ASSERT_EQ(Shell(std::string(KV_BOARD_PROBE) + " paste " + TempPath("probe-pasted.bmp")).status, 0);
    EXPECT_EQ(Shell("compare -metric AE " + TempPath("copied.bmp") + " " + TempPath("probe-pasted.bmp") + " null: 2>&1").out,
              "0");
}

TEST(CocoaPasteboard, FileNamesAreLoadedAndAnEmptyBoardIsRefused) {
    AsWorkerProcess local;
    UseTestWorkFolder();
    const std::string f = ToolFiles();
    auto board = kv::pasteboard::Pasteboard::Open(g_work_path + "pasteboard");
    ASSERT_NE(board, nullptr);
    std::string list = kv::pasteboard::FileNamesToPropertyList({f + "/page.png", f + "/three.tif"});
    // Both types are declared but only the file names get data, so the four images must come from
    // the files: one from the PNG and three from the TIFF.
    ASSERT_TRUE(board->DeclareTypes({kv::pasteboard::EntryType::FileNames, kv::pasteboard::EntryType::Tiff}));
    ASSERT_TRUE(board->SetData(kv::pasteboard::EntryType::FileNames, list.data(), list.size()));
    OperatorEngine engine;
    EXPECT_TRUE(engine.PasteFromClipBoard());
    EXPECT_EQ(engine.GetHowManyImages(), 4);
    // Declaring an empty list drops what the board held, which leaves the paste nothing to read.
    ASSERT_TRUE(board->DeclareTypes({}));
    EXPECT_FALSE(engine.PasteFromClipBoard());
    EXPECT_EQ(engine.m_nErrorCode, -1034);
    ASSERT_TRUE(board->DeclareTypes({kv::pasteboard::EntryType::Pdf}));  // declared, no data
    EXPECT_FALSE(engine.PasteFromClipBoard());
    EXPECT_EQ(engine.m_nErrorCode, -1034);
    // A pasted PDF is read for its image pages by the PDF job; a drawn one is not drawn.
    struct Case {
        std::string file;
        bool pasted;
        int images;
        long code;
    } cases[] = {{"two.pdf", true, 2, 0}, {"drawn.pdf", false, 0, -1200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<uint8_t> pdf = ReadBytes(f + "/" + c.file);
        // Declaring the type again replaces the previous contents, so the second case cannot
        // succeed on the PDF of the first.
        ASSERT_TRUE(board->DeclareTypes({kv::pasteboard::EntryType::Pdf}));
        ASSERT_TRUE(board->SetData(kv::pasteboard::EntryType::Pdf, pdf.data(), pdf.size()));
        // The drawn PDF has no image page and fails with -1200 here, whereas loading the same file
        // by path draws it.
        OperatorEngine pasting;
        EXPECT_EQ(pasting.PasteFromClipBoard(), c.pasted);
        EXPECT_EQ(pasting.m_nErrorCode, c.code);
        EXPECT_EQ(pasting.GetHowManyImages(), c.images);
    }
}

tagLOGFONT Font(const char* face, int height) {
    // Fields not set below stay zero. The bounded snprintf cuts a face name that is too long and
    // still terminates it.
    tagLOGFONT font{};
    std::snprintf(font.lfFaceName, sizeof font.lfFaceName, "%s", face);
    font.lfHeight = height;
    return font;
}

TEST(CocoaText, TextLandsInTheLineBoxFromTheTop) {
    AsWorkerProcess local;
    auto white = [](int, int) { return C{255, 255, 255, 255}; };
    struct Case {
        int y;
        bool inked;
    } cases[] = {{60, true}, {0, false}, {30, true}};
    // The y given is the lower edge of the line box, counted from the top of the 60-pixel image.
    // At 60 the text stands on the bottom edge, at 30 it lies in the upper half, and at 0 the
    // whole box is above the image, so nothing is inked.
    for (auto c : cases) {
        SCOPED_TRACE(c.y);
        OperatorEngine engine;
        engine.OnBitmapAcquired(RgbImage(120, 60, white), TaskFromDefault);
        tagLOGFONT font = Font("DejaVu Sans", 20);
        // Colours carry red in the low byte, so 0x0000FF is red ink. Smoothed edges mix it with
        // the white ground, which is why the check below compares red with blue and does not ask
        // for pure red.
        ASSERT_TRUE(engine.AddText(0, 5, c.y, "Hg", 0x0000FF, 0xFFFFFF, 1, 0, &font)) << engine.m_nErrorCode;
        CCachedImage* image = engine.GetCachedImage(0);
        CCachedImageforRead read(image, 0);
        // With no bytes reserved and no offset wanted, this makes a plain copy, which Dib may free
        // without touching the block that the engine still holds.
        Dib dib(engine.ConvertNSImageToDIBInner(read.GetDIB(), 0, nullptr));
        // Starting values beyond the image: bottom stays at -1 if no pixel differs from white, and
        // that is the test for ink below.
        int top = 1000, bottom = -1;
        for (int y = 0; y < 60; ++y)
            for (int x = 0; x < 120; ++x)
                if (dib.Colour(x, y) != std::array<uint8_t, 3>{255, 255, 255}) {
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                    auto px = dib.Colour(x, y);
                    EXPECT_GE(px[0], px[2]);  // red ink
                }
        EXPECT_EQ(bottom >= 0, c.inked);
        if (c.inked) {
            // The line box of DejaVu Sans at 20 pixels is about 23 pixels high, above the point.
            EXPECT_GE(top, c.y - 24);
            EXPECT_LT(bottom, c.y);
        }
    }
    OperatorEngine engine;
    engine.OnBitmapAcquired(RgbImage(20, 20, white), TaskFromDefault);
    // A named face that cannot be found is an error and is not replaced by the default; only the
    // empty name below selects the default.
    tagLOGFONT unknown = Font("No Such Face Of Kovrane", 12);
    EXPECT_FALSE(engine.AddText(0, 0, 10, "x", 0, 0, 1, 0, &unknown));
    EXPECT_EQ(engine.m_nErrorCode, -1034);
    tagLOGFONT blank = Font("", 0);  // a fresh engine's record: the default face and size
    EXPECT_TRUE(engine.AddText(0, 0, 15, "x", 0, 0, 1, 0, &blank));
    // The engine holds a single image, so index 5 must be refused even though the same font has
    // just worked.
    EXPECT_FALSE(engine.AddText(5, 0, 15, "x", 0, 0, 1, 0, &blank));
}

}  // namespace
