#include "ImageTestSupport.h"

#include "platform/image/CameraFrameRepresentation.h"
#include "platform/image/Canvas.h"

#include <gtest/gtest.h>

using namespace imagetest;
using kv::image::BitmapRepresentation;
using kv::image::CacheMode;
using kv::image::CameraFrame;
using kv::image::Canvas;
using kv::image::Colour;
using kv::image::ColourSpace;
using kv::image::FramePixelFormat;
using kv::image::ImageObject;
using kv::image::PixelRect;
using kv::image::PointSize;

namespace {

std::shared_ptr<BitmapRepresentation> Rgb(int w, int h, std::initializer_list<std::uint8_t> samples) {
    auto b = BitmapRepresentation::Create(w, h, 3, 8, ColourSpace::Rgb, false);
    std::copy(samples.begin(), samples.end(), b->Data());
    return b;
}

TEST(BitmapRepresentation, RefusesLayoutsItDoesNotHoldAndHugeSizes) {
    std::string why;
    EXPECT_EQ(BitmapRepresentation::Create(0, 5, 3, 8, ColourSpace::Rgb, false, &why), nullptr);
    EXPECT_EQ(BitmapRepresentation::Create(5, 5, 2, 8, ColourSpace::Rgb, false), nullptr);
    EXPECT_EQ(BitmapRepresentation::Create(5, 5, 3, 1, ColourSpace::Rgb, false), nullptr);
    EXPECT_EQ(BitmapRepresentation::Create(5, 5, 3, 16, ColourSpace::Rgb, false), nullptr);
    EXPECT_EQ(BitmapRepresentation::Create(100000, 100000, 3, 8, ColourSpace::Rgb, false, &why), nullptr);
    EXPECT_EQ(why, "bitmap too large");
    auto bilevel = BitmapRepresentation::Create(10, 2, 1, 1, ColourSpace::GreyMinIsWhite, false);
    ASSERT_NE(bilevel, nullptr);
    EXPECT_EQ(bilevel->BytesPerRow(), 2u);
    bilevel->Row(1)[0] = 0x40; // pixel 1 of the second row: ink
    std::uint8_t px[4];
    bilevel->Rgba(1, 1, px);
    EXPECT_EQ(px[0], 0);
    bilevel->Rgba(0, 1, px);
    EXPECT_EQ(px[0], 255);
}

// Samples handed over whole become the bitmap's rows; a count that does not fill the layout
// exactly, or a layout the class does not hold, is refused.
TEST(BitmapRepresentation, TakesOverSamplesThatFillItExactly) {
    std::vector<std::uint8_t> grey(3 * 2);
    for (size_t i = 0; i < grey.size(); ++i) grey[i] = std::uint8_t(10 * i);
    auto page = BitmapRepresentation::Adopt(3, 2, 1, 8, ColourSpace::Grey, false, std::move(grey));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->Row(1)[2], 50);
    EXPECT_EQ(page->Size().width, 3);
    std::vector<std::uint8_t> bilevel(2 * 4, 0xF0);
    auto ink = BitmapRepresentation::Adopt(10, 4, 1, 1, ColourSpace::GreyMinIsWhite, false, std::move(bilevel));
    ASSERT_NE(ink, nullptr);
    std::uint8_t px[4];
    ink->Rgba(3, 3, px);
    EXPECT_EQ(px[0], 0);
    ink->Rgba(4, 3, px);
    EXPECT_EQ(px[0], 255);
    std::string why;
    EXPECT_EQ(BitmapRepresentation::Adopt(3, 2, 1, 8, ColourSpace::Grey, false, std::vector<std::uint8_t>(5), &why),
              nullptr);
    EXPECT_EQ(why, "the samples do not fill the bitmap");
    EXPECT_EQ(BitmapRepresentation::Adopt(3, 2, 1, 8, ColourSpace::Grey, false, std::vector<std::uint8_t>(7)), nullptr);
    EXPECT_EQ(BitmapRepresentation::Adopt(3, 2, 2, 8, ColourSpace::Rgb, false, std::vector<std::uint8_t>(12)), nullptr);
}

TEST(ImageObject, KeepsRepresentationsInOrderAndCopiesThemIndependently) {
    ImageHolder image(ImageObject::Create(PointSize{10, 20}));
    EXPECT_EQ(image->FirstRepresentation(), nullptr);
    EXPECT_EQ(image->Size().width, 10);
    auto a = Rgb(1, 1, {1, 2, 3});
    auto b = Rgb(1, 1, {4, 5, 6});
    image->AddRepresentation(a);
    image->AddRepresentation(b);
    image->SetCacheMode(CacheMode::Never);
    ASSERT_EQ(image->Representations().size(), 2u);
    EXPECT_EQ(image->FirstRepresentation(), a.get());

    ImageHolder copy(image->Copy());
    ASSERT_EQ(copy->Representations().size(), 2u);
    EXPECT_EQ(copy->GetCacheMode(), CacheMode::Never);
    EXPECT_EQ(copy->Size().height, 20);
    auto* copied = const_cast<BitmapRepresentation*>(AsBitmap(copy->FirstRepresentation()));
    copied->Data()[0] = 99;
    EXPECT_EQ(a->Data()[0], 1);

    EXPECT_TRUE(image->RemoveRepresentation(a.get()));
    EXPECT_FALSE(image->RemoveRepresentation(a.get()));
    EXPECT_EQ(image->FirstRepresentation(), b.get());
    EXPECT_EQ(image->RetainCount(), 1);
}

TEST(Canvas, FillsAndDrawsScaledWithBlending) {
    auto canvas = Canvas::Create(4, 4);
    ASSERT_NE(canvas, nullptr);
    EXPECT_EQ(canvas->Surface().HasAlpha(), true);
    // Nothing drawn: fully transparent, so the bitmap keeps its alpha.
    EXPECT_TRUE(canvas->MakeBitmap(PointSize{4, 4})->HasAlpha());

    canvas->FillAll(Colour{255, 255, 255, 255});
    auto two = Rgb(2, 2, {255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0});
    ASSERT_TRUE(canvas->Draw(*two, PixelRect{0, 0, 4, 4}));
    auto out = canvas->MakeBitmap(PointSize{2, 2});
    ASSERT_NE(out, nullptr);
    EXPECT_FALSE(out->HasAlpha());
    EXPECT_EQ(out->Size().width, 2);
    Bytes expected;
    const std::uint8_t quads[2][2][3] = {{{255, 0, 0}, {0, 255, 0}}, {{0, 0, 255}, {0, 0, 0}}};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) expected.insert(expected.end(), quads[y / 2][x / 2], quads[y / 2][x / 2] + 3);
    EXPECT_EQ(out->ToRgb(), expected);

    // Half-transparent black over white gives mid grey; drawing outside is clipped.
    auto shade = BitmapRepresentation::Create(1, 1, 2, 8, ColourSpace::Grey, true);
    shade->Data()[1] = 128;
    canvas->FillAll(Colour{255, 255, 255, 255});
    ASSERT_TRUE(canvas->Draw(*shade, PixelRect{2, 2, 10, 10}));
    std::uint8_t px[4];
    canvas->Surface().Rgba(3, 3, px);
    EXPECT_NEAR(px[0], 127, 1);
    EXPECT_EQ(px[3], 255);
    canvas->Surface().Rgba(1, 1, px);
    EXPECT_EQ(px[0], 255);
    EXPECT_EQ(Canvas::Create(0, 10), nullptr);
}

TEST(CameraFrame, FormatsConvertToTheSameRgb) {
    // Two pixels, red and blue, in each format (YUYV values are BT.601 studio range).
    const std::uint8_t rgb[] = {255, 0, 0, 0, 0, 255, 0xEE, 0xEE};     // rows padded to 8 bytes
    const std::uint8_t bgr[] = {0, 0, 255, 255, 0, 0};
    CameraFrame frame;
    frame.width = 2;
    frame.height = 1;
    frame.format = FramePixelFormat::Rgb24;
    frame.data = rgb;
    frame.length = sizeof rgb;
    frame.bytesPerRow = 8;
    ImageHolder a(kv::image::ImageFromCameraFrame(frame));
    frame.format = FramePixelFormat::Bgr24;
    frame.data = bgr;
    frame.length = sizeof bgr;
    frame.bytesPerRow = 0;
    ImageHolder b(kv::image::ImageFromCameraFrame(frame));
    ASSERT_NE(a.image, nullptr);
    ASSERT_NE(b.image, nullptr);
    auto* rep = static_cast<kv::image::CameraFrameRepresentation*>(a->FirstRepresentation());
    EXPECT_EQ(rep->Kind(), kv::image::RepresentationKind::CameraFrame);
    EXPECT_EQ(rep->Size().width, 2);
    Bytes expected = {255, 0, 0, 0, 0, 255};
    EXPECT_EQ(rep->ToBitmap()->ToRgb(), expected);
    EXPECT_EQ(static_cast<kv::image::CameraFrameRepresentation*>(b->FirstRepresentation())->ToBitmap()->ToRgb(), expected);

    const std::uint8_t yuyv[] = {235, 128, 16, 128}; // white, then black
    frame.format = FramePixelFormat::Yuyv;
    frame.data = yuyv;
    frame.length = sizeof yuyv;
    ImageHolder c(kv::image::ImageFromCameraFrame(frame));
    ASSERT_NE(c.image, nullptr);
    Bytes whiteBlack = {255, 255, 255, 0, 0, 0};
    EXPECT_EQ(static_cast<kv::image::CameraFrameRepresentation*>(c->FirstRepresentation())->ToBitmap()->ToRgb(),
              whiteBlack);

    // Data shorter than the frame is refused.
    frame.length = 3;
    std::string why;
    EXPECT_EQ(kv::image::ImageFromCameraFrame(frame, &why), nullptr);
    EXPECT_FALSE(why.empty());
}

} // namespace
