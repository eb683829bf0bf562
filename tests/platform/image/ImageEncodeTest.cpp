// What we write opens in the reference tools, with the pixels and resolution we wrote.
#include "ImageTestSupport.h"

#include "platform/image/ImageCodecs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace imagetest;
using kv::image::BitmapRepresentation;
using kv::image::ColourSpace;
using kv::image::ImageObject;
using kv::image::TiffCompression;

namespace {

std::shared_ptr<BitmapRepresentation> Decode(const TempFolder& folder, const std::string& make, const std::string& file) {
    if (RunTool(folder, make) != 0) return nullptr;
    kv::image::RepresentationList reps;
    Bytes bytes = ReadAll(folder.File(file));
    if (!kv::image::DecodeImage(bytes.data(), bytes.size(), reps, nullptr)) return nullptr;
    return std::static_pointer_cast<BitmapRepresentation>(reps.front());
}

TEST(EncodeTiff, PagesOpenInTiffinfoAndImageMagickWithTheirPixelsAndResolution) {
    TempFolder folder;
    auto colour = Decode(folder, "convert rose: -density 300 -units PixelsPerInch c.png", "c.png");
    auto bilevel = Decode(folder, "convert rose: -monochrome -compress Group4 m.tif", "m.tif");
    auto greyAlpha = Decode(folder, "convert rose: -colorspace Gray -alpha set -channel A -evaluate set 50% +channel g.png",
                            "g.png");
    ASSERT_TRUE(colour && bilevel && greyAlpha);
    ASSERT_EQ(bilevel->Space(), ColourSpace::GreyMinIsWhite);
    ASSERT_EQ(bilevel->BitsPerSample(), 1);
    ASSERT_TRUE(greyAlpha->HasAlpha());
    const BitmapRepresentation* pages[] = {colour.get(), bilevel.get(), greyAlpha.get()};
    for (TiffCompression compression : {TiffCompression::None, TiffCompression::Lzw, TiffCompression::PackBits}) {
        SCOPED_TRACE(int(compression));
        Bytes tiff;
        std::string why;
        ASSERT_TRUE(kv::image::EncodeTiff({pages[0], pages[1], pages[2]}, compression, tiff, &why)) << why;
        WriteAll(folder.File("out.tif"), tiff);
        int status = 0;
        std::string info = CaptureText(folder, "tiffinfo out.tif 2>&1", &status);
        EXPECT_EQ(status, 0) << info;
        EXPECT_EQ(info.find("Error"), std::string::npos) << info;
        EXPECT_EQ(CaptureText(folder, "identify out.tif | wc -l"), "3\n");
        // The PNG holds 11811 pixels per metre.
        EXPECT_NEAR(std::stod(CaptureText(folder, "identify -units PixelsPerInch -format '%x' out.tif[0]")), 300, 0.01);
        for (int i = 0; i < 3; ++i) {
            Bytes theirs = Capture(folder, "convert out.tif[" + std::to_string(i) + "] -alpha off -depth 8 rgb:-");
            EXPECT_EQ(theirs, pages[i]->ToRgb()) << "page " << i;
        }
    }
}

TEST(EncodeTiff, TheImageObjectsTiffRepresentationComesBackTheSame) {
    TempFolder folder;
    auto colour = Decode(folder, "convert rose: -density 150 -units PixelsPerInch c.png", "c.png");
    ASSERT_TRUE(colour);
    ImageHolder image(ImageObject::WithRepresentation(colour));
    Bytes tiff = image->TiffRepresentation();
    ASSERT_FALSE(tiff.empty());
    ImageHolder again(ImageObject::FromBytes(tiff.data(), tiff.size()));
    ASSERT_NE(again.image, nullptr);
    const auto* back = AsBitmap(again->FirstRepresentation());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->ToRgb(), colour->ToRgb());
    EXPECT_NEAR(back->Size().width, colour->Size().width, 0.01);
    EXPECT_NEAR(back->Size().height, 46 * 72.0 / 150, 0.01);

    ImageHolder empty(ImageObject::Create());
    std::string why;
    EXPECT_TRUE(empty->TiffRepresentation(&why).empty());
    EXPECT_FALSE(why.empty());
}

// Pages written straight to a file go out in large pieces; the file holds the bytes that the
// same pages make in memory, also where a file takes several pieces.
TEST(EncodeTiff, AFileHoldsWhatTheSamePagesMakeInMemory) {
    TempFolder folder;
    auto grey = BitmapRepresentation::Create(944, 1181, 1, 8, ColourSpace::Grey, false);
    auto colour = BitmapRepresentation::Create(500, 400, 3, 8, ColourSpace::Rgb, false);
    auto bilevel = BitmapRepresentation::Create(1001, 33, 1, 1, ColourSpace::GreyMinIsWhite, false);
    for (auto* page : {grey.get(), colour.get(), bilevel.get()}) {
        for (size_t i = 0; i < page->DataSize(); ++i) page->Data()[i] = uint8_t(i * 7 + i / 997);
        page->SetSize({page->PixelsWide() * 72.0 / 300, page->PixelsHigh() * 72.0 / 300});
    }
    for (TiffCompression compression : {TiffCompression::None, TiffCompression::Lzw, TiffCompression::PackBits}) {
        SCOPED_TRACE(int(compression));
        Bytes memory;
        ASSERT_TRUE(kv::image::EncodeTiff({grey.get(), colour.get(), bilevel.get()}, compression, memory, nullptr));
        int fd = open(folder.File("out.tif").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::string why;
        EXPECT_TRUE(kv::image::EncodeTiffToFile(fd, {grey.get(), colour.get(), bilevel.get()}, compression, &why)) << why;
        close(fd);
        EXPECT_TRUE(ReadAll(folder.File("out.tif")) == memory);
    }
}

// A file that takes none of the data fails the write, whether the pages fit in one piece or
// take several.
TEST(EncodeTiff, AFileThatTakesNothingIsAFailedWrite) {
    auto small = BitmapRepresentation::Create(40, 20, 1, 8, ColourSpace::Grey, false);
    auto large = BitmapRepresentation::Create(944, 1181, 1, 8, ColourSpace::Grey, false);
    for (auto* page : {small.get(), large.get()}) {
        SCOPED_TRACE(page->PixelsWide());
        int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string why;
        EXPECT_FALSE(kv::image::EncodeTiffToFile(fd, {page}, TiffCompression::None, &why));
        EXPECT_FALSE(why.empty());
        close(fd);
    }
}

TEST(EncodeGif, AFewColoursAreKeptExactly) {
    TempFolder folder;
    auto few = Decode(folder, "convert rose: -colors 50 -type TrueColor f.png", "f.png");
    ASSERT_TRUE(few);
    Bytes gif;
    std::string why;
    ASSERT_TRUE(kv::image::EncodeGif(*few, gif, &why)) << why;
    WriteAll(folder.File("f.gif"), gif);
    int status = 0;
    EXPECT_EQ(CaptureText(folder, "identify -format '%m %w %h' f.gif", &status), "GIF 70 46");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Capture(folder, "convert f.gif -depth 8 rgb:-"), few->ToRgb());
}

TEST(EncodeGif, ManyColoursAreQuantisedToAPalette) {
    TempFolder folder;
    auto rose = Decode(folder, "convert rose: r.png", "r.png");
    ASSERT_TRUE(rose);
    ASSERT_GT(std::stoi(CaptureText(folder, "identify -format '%k' r.png")), 256);
    Bytes gif;
    ASSERT_TRUE(kv::image::EncodeGif(*rose, gif, nullptr));
    WriteAll(folder.File("r.gif"), gif);
    EXPECT_EQ(CaptureText(folder, "identify -format '%m %w %h' r.gif"), "GIF 70 46");
    EXPECT_LE(std::stoi(CaptureText(folder, "identify -format '%k' r.gif")), 256);
    // A palette of 256 stays close to the picture.
    Bytes theirs = Capture(folder, "convert r.gif -depth 8 rgb:-");
    Bytes ours = rose->ToRgb();
    ASSERT_EQ(theirs.size(), ours.size());
    double total = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) total += std::abs(int(theirs[i]) - int(ours[i]));
    EXPECT_LT(total / double(ours.size()), 8.0);
}

TEST(EncodeGif, MostlyTransparentPixelsBecomeTheTransparentColour) {
    auto bitmap = BitmapRepresentation::Create(3, 1, 4, 8, ColourSpace::Rgb, true);
    ASSERT_TRUE(bitmap);
    const std::uint8_t px[] = {255, 0, 0, 255, 0, 0, 255, 40, 0, 255, 0, 200};
    std::copy(std::begin(px), std::end(px), bitmap->Data());
    Bytes gif;
    ASSERT_TRUE(kv::image::EncodeGif(*bitmap, gif, nullptr));
    TempFolder folder;
    WriteAll(folder.File("t.gif"), gif);
    EXPECT_EQ(CaptureText(folder, "convert t.gif -format '%[fx:p{1,0}.a] %[fx:p{2,0}.a] %[fx:p{2,0}.g]' info:"),
              "0 1 1");
    ImageHolder back(ImageObject::FromBytes(gif.data(), gif.size()));
    ASSERT_NE(back.image, nullptr);
    std::uint8_t out[4];
    AsBitmap(back->FirstRepresentation())->Rgba(0, 0, out);
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(out[3], 255);
    AsBitmap(back->FirstRepresentation())->Rgba(1, 0, out);
    EXPECT_EQ(out[3], 0);
}

} // namespace
