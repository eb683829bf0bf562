// The checks the image operator makes on pointers it is handed, the grey inversion and the
// first representation's pixels that stand in for a TIFF re-read.
#include "ImageTestSupport.h"

#include "platform/memory/MemoryRegistry.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace imagetest;
using kv::image::BitmapRepresentation;
using kv::image::ColourSpace;
using kv::image::ImageObject;
using kv::image::PointSize;

namespace {

// A 40-byte header with the given fields, then extra zero bytes.
std::vector<std::uint8_t> Header(std::uint32_t size, std::uint16_t planes, std::uint16_t depth,
                                 std::uint32_t compression, std::uint32_t coloursUsed, std::size_t extra) {
    std::vector<std::uint8_t> h(40 + extra, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(h.data() + at, &v, 4); };
    auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(h.data() + at, &v, 2); };
    put32(0, size);
    put32(4, 2);
    put32(8, 2);
    put16(12, planes);
    put16(14, depth);
    put32(16, compression);
    put32(32, coloursUsed);
    return h;
}

void* PointerBlock(const std::vector<std::uint8_t>& bytes) {
    void* block = kvmem::NewPointer(bytes.size(), false);
    std::memcpy(block, bytes.data(), bytes.size());
    return block;
}

TEST(ImageChecks, ADibIsTakenOnlyFromALiveBlockWithASoundHeader) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool dib;
    } cases[] = {
        {"24-bit", Header(40, 1, 24, 0, 0, 16), true},
        {"1-bit with its palette", Header(40, 1, 1, 0, 2, 16), true},
        {"32-bit, 256 colours", Header(40, 1, 32, 0, 256, 1), true},
        {"40 bytes only", Header(40, 1, 24, 0, 0, 0), false},
        {"header size 12", Header(12, 1, 24, 0, 0, 16), false},
        {"two planes", Header(40, 2, 24, 0, 0, 16), false},
        {"64 bits", Header(40, 1, 64, 0, 0, 16), false},
        {"RLE", Header(40, 1, 8, 1, 0, 16), false},
        {"257 colours", Header(40, 1, 8, 0, 257, 16), false},
    };
    for (const auto& c : cases) {
        void* block = PointerBlock(c.bytes);
        EXPECT_EQ(kv::image::IsDibBlock(block), c.dib) << c.what;
        char** handle = kvmem::NewHandle(c.bytes.size(), false);
        std::memcpy(*handle, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(kv::image::IsDibBlock(handle), c.dib) << c.what << " (handle)";
        kvmem::Dispose(block);
        kvmem::Dispose(handle);
        EXPECT_FALSE(kv::image::IsDibBlock(block)) << c.what << " (freed)";
    }
    // A sound header in memory the registry does not know is not read.
    auto plain = Header(40, 1, 24, 0, 0, 16);
    EXPECT_FALSE(kv::image::IsDibBlock(plain.data()));
    EXPECT_FALSE(kv::image::IsDibBlock(nullptr));
}

TEST(ImageChecks, AnImageObjectIsKnownWhileItLivesAndNothingElseIs) {
    ImageObject* image = ImageObject::Create(PointSize{4, 4});
    ImageObject* copy = image->Copy();
    EXPECT_TRUE(kv::image::IsLiveImageObject(image));
    EXPECT_TRUE(kv::image::IsLiveImageObject(copy));
    EXPECT_FALSE(kv::image::IsDibBlock(image));
    void* dib = PointerBlock(Header(40, 1, 24, 0, 0, 16));
    EXPECT_FALSE(kv::image::IsLiveImageObject(dib));
    int local = 0;
    EXPECT_FALSE(kv::image::IsLiveImageObject(&local));
    EXPECT_FALSE(kv::image::IsLiveImageObject(nullptr));
    const void* gone = image;
    image->Release();
    EXPECT_FALSE(kv::image::IsLiveImageObject(gone));
    EXPECT_TRUE(kv::image::IsLiveImageObject(copy));
    copy->Release();
    kvmem::Dispose(dib);
}

TEST(ImageChecks, InvertGreyTurnsOneSampleBitmapsRoundOnly) {
    auto grey = BitmapRepresentation::Create(3, 1, 1, 8, ColourSpace::Grey, false);
    grey->Data()[0] = 0;
    grey->Data()[1] = 10;
    grey->Data()[2] = 255;
    ImageHolder g(ImageObject::WithRepresentation(grey));
    kv::image::InvertGrey(*g.image);
    EXPECT_EQ(grey->Data()[0], 255);
    EXPECT_EQ(grey->Data()[1], 245);
    EXPECT_EQ(grey->Data()[2], 0);

    auto bilevel = BitmapRepresentation::Create(10, 1, 1, 1, ColourSpace::Grey, false);
    bilevel->Data()[0] = 0x80;
    ImageHolder b(ImageObject::WithRepresentation(bilevel));
    kv::image::InvertGrey(*b.image);
    EXPECT_EQ(bilevel->Sample(0, 0, 0), 0);
    for (int x = 1; x < 10; ++x) EXPECT_EQ(bilevel->Sample(x, 0, 0), 255) << x;

    auto colour = BitmapRepresentation::Create(1, 1, 3, 8, ColourSpace::Rgb, false);
    colour->Data()[0] = 7;
    ImageHolder c(ImageObject::WithRepresentation(colour));
    kv::image::InvertGrey(*c.image);
    EXPECT_EQ(colour->Data()[0], 7);
    ImageHolder empty(ImageObject::Create());
    kv::image::InvertGrey(*empty.image);
}

// The internal copy must give what a re-read of the image's TIFF representation gives.
TEST(ImageChecks, FirstRepresentationPixelsMatchATiffReRead) {
    auto colour = BitmapRepresentation::Create(5, 3, 3, 8, ColourSpace::Rgb, false);
    auto grey = BitmapRepresentation::Create(9, 2, 1, 8, ColourSpace::GreyMinIsWhite, false);
    auto bilevel = BitmapRepresentation::Create(11, 3, 1, 1, ColourSpace::GreyMinIsWhite, false);
    auto alpha = BitmapRepresentation::Create(2, 2, 4, 8, ColourSpace::Rgb, true);
    for (auto* rep : {colour.get(), grey.get(), bilevel.get(), alpha.get()})
        for (std::size_t i = 0; i < rep->DataSize(); ++i) rep->Data()[i] = std::uint8_t(i * 37 + 11);
    colour->SetSize(PointSize{1.2, 0.72});
    for (const auto& rep : {colour, grey, bilevel, alpha}) {
        ImageHolder image(ImageObject::WithRepresentation(rep));
        auto pixels = kv::image::FirstRepresentationPixels(*image.image);
        ASSERT_NE(pixels, nullptr);
        EXPECT_NE(pixels.get(), rep.get());
        auto tiff = image->TiffRepresentation();
        ImageHolder reread(ImageObject::FromBytes(tiff.data(), tiff.size()));
        ASSERT_NE(reread.image, nullptr);
        const BitmapRepresentation* first = AsBitmap(reread->FirstRepresentation());
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(pixels->PixelsWide(), first->PixelsWide());
        EXPECT_EQ(pixels->PixelsHigh(), first->PixelsHigh());
        EXPECT_EQ(pixels->SamplesPerPixel(), first->SamplesPerPixel());
        EXPECT_EQ(pixels->Space(), first->Space());
        EXPECT_EQ(pixels->ToRgb(), first->ToRgb());
        EXPECT_NEAR(pixels->Size().width, first->Size().width, 0.01);
        EXPECT_NEAR(pixels->Size().height, first->Size().height, 0.01);
    }
    ImageHolder empty(ImageObject::Create());
    std::string why;
    EXPECT_EQ(kv::image::FirstRepresentationPixels(*empty.image, &why), nullptr);
    EXPECT_FALSE(why.empty());
}

} // namespace
