// Files made by independent tools decode to the representations they hold, pixel for pixel as
// ImageMagick reads them.
#include "ImageTestSupport.h"

#include "platform/image/ImageCodecs.h"
#include "platform/image/PdfRepresentation.h"

#include <gtest/gtest.h>

using namespace imagetest;
using kv::image::ColourSpace;
using kv::image::ImageObject;
using kv::image::RepresentationKind;

namespace {

struct DecodeCase {
    const char* name;
    const char* make;   // shell command that writes the file named next
    const char* file;
    int pages;
    ColourSpace space;
    int bits;
    bool alpha;
    double dpi;         // resolution the size in points must show
    int tolerance;      // largest sample difference allowed against ImageMagick
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

const DecodeCase kCases[] = {
    {"PngRgb", "convert rose: a.png", "a.png", 1, ColourSpace::Rgb, 8, false, 72, 0},
    {"PngGrey", "convert rose: -colorspace Gray a.png", "a.png", 1, ColourSpace::Grey, 8, false, 72, 0},
    {"PngPalette", "convert rose: -colors 16 PNG8:a.png", "a.png", 1, ColourSpace::Rgb, 8, false, 72, 0},
    {"PngAlpha", "convert rose: -alpha set -channel A -evaluate set 40% +channel PNG32:a.png", "a.png", 1,
     ColourSpace::Rgb, 8, true, 72, 0},
    {"PngOneBit", "convert rose: -monochrome a.png", "a.png", 1, ColourSpace::Grey, 8, false, 72, 0},
    {"PngSixteenBit", "convert rose: -depth 16 PNG48:a.png", "a.png", 1, ColourSpace::Rgb, 8, false, 72, 1},
    {"PngInterlaced", "convert rose: -interlace PNG -density 200 -units PixelsPerInch a.png", "a.png", 1,
     ColourSpace::Rgb, 8, false, 200, 0},
    {"JpegBaseline", "convert rose: a.ppm && cjpeg -quality 90 a.ppm > a.jpg", "a.jpg", 1, ColourSpace::Rgb, 8, false,
     72, 0},
    {"JpegGrey", "convert rose: a.ppm && cjpeg -grayscale a.ppm > a.jpg", "a.jpg", 1, ColourSpace::Grey, 8, false, 72, 0},
    {"JpegProgressive", "convert rose: a.ppm && cjpeg -progressive a.ppm > a.jpg", "a.jpg", 1, ColourSpace::Rgb, 8,
     false, 72, 0},
    {"JpegDensity", "convert rose: -density 300 -units PixelsPerInch a.jpg", "a.jpg", 1, ColourSpace::Rgb, 8, false, 300, 0},
    {"TiffLzw", "convert rose: -compress lzw -density 150 -units PixelsPerInch a.tif", "a.tif", 1, ColourSpace::Rgb, 8,
     false, 150, 0},
    {"TiffPackBits", "convert rose: b.tif && tiffcp -c packbits b.tif a.tif", "a.tif", 1, ColourSpace::Rgb, 8, false, 72, 0},
    {"TiffGroup4", "convert rose: -monochrome -compress Group4 a.tif", "a.tif", 1, ColourSpace::GreyMinIsWhite, 1,
     false, 72, 0},
    {"TiffGreyDeflate", "convert rose: -colorspace Gray -compress zip a.tif", "a.tif", 1, ColourSpace::Grey, 8, false, 72, 0},
    {"TiffFourBitGrey", "convert rose: -colorspace Gray -depth 4 a.tif", "a.tif", 1, ColourSpace::Grey, 8, false, 72, 0},
    {"TiffJpegYCbCr", "convert rose: -compress jpeg a.tif", "a.tif", 1, ColourSpace::Rgb, 8, false, 72, 2},
    // libtiff takes the high byte of 16-bit palette entries, ImageMagick rounds.
    {"TiffPalette", "convert rose: -colors 16 -type Palette a.tif", "a.tif", 1, ColourSpace::Rgb, 8, false, 72, 1},
    {"TiffTiled", "convert rose: b.tif && tiffcp -t -w 16 -l 16 b.tif a.tif", "a.tif", 1, ColourSpace::Rgb, 8, false, 72, 0},
    // Strips that do not divide the page, decoded straight into the bitmap.
    {"TiffStripsOfThreeRows", "convert rose: b.tif && tiffcp -r 3 b.tif a.tif", "a.tif", 1, ColourSpace::Rgb, 8, false,
     72, 0},
    {"TiffGreyLzwPredictorStrips", "convert rose: -colorspace Gray b.tif && tiffcp -c lzw:2 -r 5 b.tif a.tif", "a.tif",
     1, ColourSpace::Grey, 8, false, 72, 0},
    {"TiffOneBitLowBitFirstStrips",
     "convert rose: -monochrome -depth 1 -type bilevel -compress None b.tif && tiffcp -f lsb2msb -r 4 b.tif a.tif",
     "a.tif", 1, ColourSpace::Grey, 1, false, 72, 0},
    {"TiffSeparatePlanes", "convert rose: b.tif && tiffcp -p separate b.tif a.tif", "a.tif", 1, ColourSpace::Rgb, 8,
     false, 72, 0},
    {"TiffAlpha", "convert rose: -alpha set -channel A -evaluate set 40% +channel a.tif", "a.tif", 1, ColourSpace::Rgb, 8,
     true, 72, 0},
    {"TiffCmyk", "convert rose: -colorspace CMYK a.tif", "a.tif", 1, ColourSpace::Rgb, 8, false, 72, 1},
    {"TiffThreePages",
     "convert rose: r.tif && convert rose: -negate n.tif && convert rose: -monochrome -compress Group4 m.tif && "
     "tiffcp r.tif n.tif m.tif a.tif",
     "a.tif", 3, ColourSpace::Rgb, 8, false, 72, 0},
    {"Gif", "convert rose: a.gif", "a.gif", 1, ColourSpace::Rgb, 8, false, 72, 0},
    {"GifInterlaced", "convert rose: -interlace GIF a.gif", "a.gif", 1, ColourSpace::Rgb, 8, false, 72, 0},
    {"GifAnimatedFirstFrame", "convert rose: \\( rose: -negate \\) -loop 0 a.gif", "a.gif", 1, ColourSpace::Rgb, 8,
     false, 72, 0},
    {"BmpV5", "convert rose: -density 96 -units PixelsPerInch BMP:a.bmp", "a.bmp", 1, ColourSpace::Rgb, 8, false, 96, 1},
    {"BmpV3", "convert rose: BMP3:a.bmp", "a.bmp", 1, ColourSpace::Rgb, 8, false, 72, 0},
    {"BmpOs2Core", "convert rose: BMP2:a.bmp", "a.bmp", 1, ColourSpace::Rgb, 8, false, 72, 0},
    {"BmpEightBit", "convert rose: -type Palette BMP3:a.bmp", "a.bmp", 1, ColourSpace::Rgb, 8, false, 72, 0},
    {"BmpFourBit", "convert rose: -colors 16 -type Palette BMP3:a.bmp", "a.bmp", 1, ColourSpace::Rgb, 8, false, 72, 0},
    {"BmpOneBit", "convert rose: -monochrome BMP3:a.bmp", "a.bmp", 1, ColourSpace::Rgb, 8, false, 72, 0},
    {"BmpRle8", "convert rose: -type Palette -compress RLE BMP3:a.bmp", "a.bmp", 1, ColourSpace::Rgb, 8, false, 72, 0},
    {"BmpRgb565", "convert rose: -define bmp:subtype=RGB565 BMP:a.bmp", "a.bmp", 1, ColourSpace::Rgb, 8, false, 72, 1},
    {"BmpRgb555", "convert rose: -define bmp:subtype=RGB555 BMP:a.bmp", "a.bmp", 1, ColourSpace::Rgb, 8, false, 72, 1},
    {"BmpArgb1555", "convert rose: -alpha set -define bmp:subtype=ARGB1555 BMP:a.bmp", "a.bmp", 1, ColourSpace::Rgb, 8,
     true, 72, 1},
    // Four-bit samples: we stretch 15 to 255, ImageMagick shifts it to 240.
    {"BmpArgb4444",
     "convert rose: -alpha set -channel A -evaluate set 50% +channel -define bmp:subtype=ARGB4444 BMP:a.bmp", "a.bmp", 1,
     ColourSpace::Rgb, 8, true, 72, 17},
    {"BmpAlpha32", "convert rose: -alpha set -channel A -evaluate set 40% +channel BMP:a.bmp", "a.bmp", 1,
     ColourSpace::Rgb, 8, true, 72, 0},
};

class DecodeFromTools : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeFromTools, GivesTheExpectedRepresentationsAndPixels) {
    const DecodeCase& c = GetParam();
    TempFolder folder;
    ASSERT_EQ(RunTool(folder, c.make), 0) << c.make;
    std::string why;
    ImageHolder image(ImageObject::FromFile(folder.File(c.file), &why));
    ASSERT_NE(image.image, nullptr) << why;
    ASSERT_EQ(int(image->Representations().size()), c.pages);
    for (int page = 0; page < c.pages; ++page) {
        SCOPED_TRACE("page " + std::to_string(page));
        const auto* bitmap = AsBitmap(image->Representations()[std::size_t(page)].get());
        ASSERT_NE(bitmap, nullptr);
        std::string dims = CaptureText(folder, std::string("identify -format '%w %h' '") + c.file + "[" +
                                                   std::to_string(page) + "]'");
        EXPECT_EQ(dims, std::to_string(bitmap->PixelsWide()) + " " + std::to_string(bitmap->PixelsHigh()));
        if (page == 0) {
            EXPECT_EQ(bitmap->Space(), c.space);
            EXPECT_EQ(bitmap->BitsPerSample(), c.bits);
            EXPECT_EQ(bitmap->HasAlpha(), c.alpha);
            EXPECT_NEAR(bitmap->Size().width, bitmap->PixelsWide() * 72.0 / c.dpi, 0.05);
            EXPECT_NEAR(bitmap->Size().height, bitmap->PixelsHigh() * 72.0 / c.dpi, 0.05);
        }
        int status = 0;
        Bytes expected = Capture(folder, std::string("convert '") + c.file + "[" + std::to_string(page) +
                                             "]' -alpha off -depth 8 rgb:-", &status);
        ASSERT_EQ(status, 0);
        EXPECT_LE(MaxDifference(bitmap->ToRgb(), expected), c.tolerance);
    }
    // The image's own size is its first page's.
    EXPECT_EQ(image->Size().width, image->FirstRepresentation()->Size().width);
}

INSTANTIATE_TEST_SUITE_P(Files, DecodeFromTools, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(DecodeFromTools, AMultiPageTiffGivesOneRepresentationPerPageInOrder) {
    TempFolder folder;
    ASSERT_EQ(RunTool(folder, "convert -size 8x4 xc:red r.tif && convert -size 6x3 xc:lime g.tif && "
                          "convert -size 5x2 xc:blue b.tif && tiffcp r.tif g.tif b.tif all.tif"),
              0);
    ImageHolder image(ImageObject::FromFile(folder.File("all.tif")));
    ASSERT_NE(image.image, nullptr);
    ASSERT_EQ(image->Representations().size(), 3u);
    const int widths[3] = {8, 6, 5};
    const std::uint8_t colours[3][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    for (int i = 0; i < 3; ++i) {
        const auto* bitmap = AsBitmap(image->Representations()[std::size_t(i)].get());
        ASSERT_NE(bitmap, nullptr);
        EXPECT_EQ(bitmap->PixelsWide(), widths[i]);
        std::uint8_t px[4];
        bitmap->Rgba(1, 1, px);
        EXPECT_EQ(px[0], colours[i][0]);
        EXPECT_EQ(px[1], colours[i][1]);
        EXPECT_EQ(px[2], colours[i][2]);
    }
}

TEST(DecodeFromTools, AGifWithATransparentColourGivesAlpha) {
    TempFolder folder;
    ASSERT_EQ(RunTool(folder, "convert -size 4x4 xc:red -fill none -draw 'color 0,0 point' -transparent none t.gif"), 0);
    ImageHolder image(ImageObject::FromFile(folder.File("t.gif")));
    ASSERT_NE(image.image, nullptr);
    const auto* bitmap = AsBitmap(image->FirstRepresentation());
    ASSERT_NE(bitmap, nullptr);
    ASSERT_TRUE(bitmap->HasAlpha());
    std::uint8_t px[4];
    bitmap->Rgba(0, 0, px);
    EXPECT_EQ(px[3], 0);
    bitmap->Rgba(2, 2, px);
    EXPECT_EQ(px[3], 255);
    EXPECT_EQ(px[0], 255);
}

TEST(DecodeFromTools, APdfPageIsOneRepresentationWithItsPagesAndBounds) {
    TempFolder folder;
    ASSERT_EQ(RunTool(folder, "convert -size 40x30 xc:red r.png && convert -size 30x40 xc:blue b.png && "
                          "img2pdf --pagesize Letter r.png -o letter.pdf && img2pdf --pagesize A4 r.png b.png -o two.pdf"),
              0);
    ImageHolder letter(ImageObject::FromFile(folder.File("letter.pdf")));
    ASSERT_NE(letter.image, nullptr);
    ASSERT_EQ(letter->Representations().size(), 1u);
    ASSERT_EQ(letter->FirstRepresentation()->Kind(), RepresentationKind::Pdf);
    auto* pdf = static_cast<kv::image::PdfRepresentation*>(letter->FirstRepresentation());
    EXPECT_EQ(pdf->PageCount(), 1);
    EXPECT_NEAR(pdf->Bounds().width, 612, 0.01);
    EXPECT_NEAR(pdf->Bounds().height, 792, 0.01);
    EXPECT_NEAR(letter->Size().height, 792, 0.01);

    // 612 x 792 points at 200 dpi.
    auto page = pdf->Render(int(pdf->Bounds().width * 200 / 72), int(pdf->Bounds().height * 200 / 72));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->PixelsWide(), 1700);
    EXPECT_EQ(page->PixelsHigh(), 2200);
    EXPECT_NEAR(page->Size().width, 612, 0.01);
    std::uint8_t px[4];
    page->Rgba(850, 1100, px); // the middle of the picture, which fills the page's width
    EXPECT_GT(px[0], 240);
    EXPECT_LT(px[1], 20);
    EXPECT_LT(px[2], 20);

    ImageHolder two(ImageObject::FromFile(folder.File("two.pdf")));
    ASSERT_NE(two.image, nullptr);
    auto* doc = static_cast<kv::image::PdfRepresentation*>(two->FirstRepresentation());
    EXPECT_EQ(doc->PageCount(), 2);
    EXPECT_TRUE(doc->SetCurrentPage(1));
    EXPECT_EQ(doc->CurrentPage(), 1);
    EXPECT_NEAR(doc->Bounds().width, 595.28, 0.5);
    EXPECT_NEAR(doc->Bounds().height, 841.89, 0.5);
    EXPECT_FALSE(doc->SetCurrentPage(2));
    EXPECT_FALSE(doc->SetCurrentPage(-1));
    EXPECT_EQ(doc->CurrentPage(), 1);
    auto blue = doc->Render(60, 80);
    ASSERT_NE(blue, nullptr);
    blue->Rgba(30, 40, px);
    EXPECT_LT(px[0], 20);
    EXPECT_GT(px[2], 240);
}

TEST(DecodeFromTools, TheFormatIsToldByTheFirstBytes) {
    using kv::image::ImageFormat;
    using kv::image::SniffFormat;
    struct {
        const char* bytes;
        std::size_t length;
        ImageFormat format;
    } cases[] = {
        {"\xFF\xD8\xFF\xE0", 4, ImageFormat::Jpeg},   {"\x89PNG\r\n\x1a\n", 8, ImageFormat::Png},
        {"II*\0", 4, ImageFormat::Tiff},              {"MM\0*", 4, ImageFormat::Tiff},
        {"GIF89a", 6, ImageFormat::Gif},              {"BM\0\0\0\0", 6, ImageFormat::Bmp},
        {"%PDF-1.4", 8, ImageFormat::Pdf},            {"\n\n%PDF-1.7", 10, ImageFormat::Pdf},
        {"PICT", 4, ImageFormat::Unknown},            {"BM", 2, ImageFormat::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(SniffFormat(c.bytes, c.length), c.format) << c.bytes;
    std::string why;
    EXPECT_EQ(ImageObject::FromBytes("PICT....", 8, &why), nullptr);
    EXPECT_FALSE(why.empty());
}

} // namespace
