// The BMP reader, from files and from bytes: ImageMagick's files load with the pixels of its
// own PPM of the same picture, and every malformed header or short file is refused with
// -1090 before anything is allocated.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ImageEditor/Dib.h"
#include "ImageOperator/ImageFormats.h"
#include "tests/ImageOperator/ImageOperatorTestSupport.h"

using namespace optest;

namespace {

// Common form for comparing a tool's file with a DIB: three bytes per pixel, red first, with no
// padding between rows, so that two pictures are equal when size and bytes are.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // top row first
};

// An 8-bit binary PPM as ImageMagick writes it (no comments).
Picture ReadPPM(std::string const& path) {
    std::vector<uint8_t> bytes = ReadBytes(path);
    Picture p;
    // The copy gives sscanf a terminated string, and the limit of 64 bytes keeps most of the pixel
    // data out of it; a shorter file just gives a shorter string.
    std::string head(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 64));
    int maxval = 0, used = 0;
    // The %n conversion stores the characters read but is not counted in the result, so 3 means a
    // full match. A failed parse returns an empty picture, whose width of 0 stops the calling
    // test.
    if (std::sscanf(head.c_str(), "P6 %d %d %d%n", &p.width, &p.height, &maxval, &used) != 3 || maxval != 255) return {};
    // One whitespace byte separates the header from the pixels. For "P6", "37 11" and "255" on
    // three lines, used is 12 and the pixels begin at byte 13.
    size_t start = static_cast<size_t>(used) + 1;
    p.rgb.assign(bytes.begin() + static_cast<long>(start), bytes.end());
    return p;
}

// The DIB's pixels as RGB, top row first.
Picture DibPicture(void* dib) {
    auto* bytes = static_cast<uint8_t*>(GlobalLock(dib));
    tagBITMAPINFOHEADER h = *DibHeader(bytes);
    Picture p{h.biWidth, h.biHeight, {}};
    int64_t stride = DibStride(h.biWidth, h.biBitCount);
    tagRGBQUAD const* palette = DibPalette(bytes);
    uint8_t const* pixels = DibPixels(bytes);
    // DIB rows are stored bottom first, so counting down from the last stored row yields the top
    // row first, as in the PPM.
    for (int y = h.biHeight - 1; y >= 0; --y) {
        uint8_t const* row = pixels + y * stride;
        for (int x = 0; x < h.biWidth; ++x) {
            tagRGBQUAD c{};
            switch (h.biBitCount) {
            // The leftmost pixel sits in the highest bit: x = 10 reads byte 1 shifted right by 5.
            case 1: c = palette[(row[x / 8] >> (7 - x % 8)) & 1]; break;
            // An even x takes the high half of its byte, an odd x the low half.
            case 4: c = palette[(row[x / 2] >> (x % 2 ? 0 : 4)) & 15]; break;
            case 8: c = palette[row[x]]; break;
            // Stored pixels are blue, green, red, which is also the field order of tagRGBQUAD; the
            // red-first order is made when the colour is appended.
            default: c = tagRGBQUAD{row[3 * x], row[3 * x + 1], row[3 * x + 2], 0}; break;
            }
            p.rgb.insert(p.rgb.end(), {c.rgbRed, c.rgbGreen, c.rgbBlue});
        }
    }
    GlobalUnlock(dib);
    return p;
}

// A BMP3 file of ImageMagick's at the given depth, with its PPM beside it.
std::string MakeBmp(int bits) {
    std::string const base = TempPath("im" + std::to_string(bits));
    // 200 colours are too many for 4 bits, so the palette file has to come out with 8.
    std::string colours = bits == 24 ? "-type truecolor" : "-colors " + std::to_string(bits == 1 ? 2 : bits == 4 ? 16 : 200) + " -type palette";
    // A width of 37 leaves padding at each depth: rows of 5, 19, 37 and 111 bytes are stored as 8,
    // 20, 40 and 112, so a wrong stride shows up as wrong pixels.
    ShellRun made = Shell("convert -seed 7 -size 37x11 plasma:fractal " + colours + " -compress none BMP3:" + base + ".bmp && convert " +
                          base + ".bmp -depth 8 PPM:" + base + ".ppm");
    EXPECT_EQ(made.status, 0) << made.out;
    return base;
}

}  // namespace

TEST(BmpReader, ImageMagickFilesLoadWithTheirPixels) {
    for (int bits : {1, 4, 8, 24}) {
        SCOPED_TRACE(bits);
        std::string const base = MakeBmp(bits);
        std::vector<uint8_t> file = ReadBytes(base + ".bmp");
        // Byte 28 is the low byte of the bit count: 14 bytes of file header plus offset 14 in the
        // info header.
        ASSERT_EQ(file[28], bits) << "ImageMagick chose another depth";
        Picture expected = ReadPPM(base + ".ppm");
        ASSERT_EQ(expected.width, 37);

        void* fromFile = nullptr;
        ASSERT_EQ(ReadBMPFile((base + ".bmp").c_str(), &fromFile), 0);
        BlockGuard g1(fromFile);
        EXPECT_EQ(DibCheckBlock(fromFile), DIB_OK);
        Picture got = DibPicture(fromFile);
        EXPECT_EQ(got.width, expected.width);
        EXPECT_EQ(got.height, expected.height);
        EXPECT_EQ(got.rgb, expected.rgb);

        void* fromBytes = nullptr;
        ASSERT_EQ(BMPBytesToDIB(file.data(), file.size(), &fromBytes), 0);
        BlockGuard g2(fromBytes);
        // Both entry points must build the same block, header and palette included, and not just
        // the same picture.
        EXPECT_EQ(BlockBytes(fromBytes), BlockBytes(fromFile));
        EXPECT_EQ(static_cast<int64_t>(GlobalSize(fromBytes)), DIBSizeOfHeader(*DibHeader(fromBytes)));
    }
}

TEST(BmpReader, MalformedFilesAndBytesAreRefused) {
    std::vector<uint8_t> const good24 = ReadBytes(MakeBmp(24) + ".bmp");
    std::vector<uint8_t> const good8 = ReadBytes(MakeBmp(8) + ".bmp");
    // The bytes are taken by value, so each case patches its own copy and the good file stays
    // intact for the next one.
    auto with = [](std::vector<uint8_t> b, size_t at, std::vector<uint8_t> const& patch) {
        std::copy(patch.begin(), patch.end(), b.begin() + static_cast<long>(at));
        return b;
    };
    struct Case {
        char const* name;
        std::vector<uint8_t> bytes;
    };
    // The patches are little-endian and aim at fixed offsets: 14 header size, 18 width, 22 height,
    // 28 depth, 30 compression, 46 colours used. So {0, 0, 1, 0} is 65536, and the top-down case
    // is -11, the picture's own height negated.
    std::vector<Case> const cases = {
        {"core header", with(good24, 14, {12, 0, 0, 0})},
        {"RLE8", with(good8, 30, {1, 0, 0, 0})},
        {"file header only", std::vector<uint8_t>(good24.begin(), good24.begin() + 14)},
        {"53 bytes", std::vector<uint8_t>(good24.begin(), good24.begin() + 53)},
        {"last row short", std::vector<uint8_t>(good24.begin(), good24.end() - 1)},
        {"rows beyond the end", with(good24, 22, {0, 0, 1, 0})},
        {"height of 2^30", with(good24, 22, {0, 0, 0, 0x40})},
        {"width 0", with(good24, 18, {0, 0, 0, 0})},
        {"depth 7", with(good24, 28, {7, 0})},
        {"top-down rows", with(good24, 22, {0xF5, 0xFF, 0xFF, 0xFF})},
        {"not BM", with(good24, 0, {'B', 'A'})},
        {"palette beyond the end", with(good8, 46, {0, 0, 1, 0})},
        {"V5 header", with(good24, 14, {124, 0, 0, 0})},
        {"rows times height past 64 bits", with(with(good24, 18, {0xFF, 0xFF, 0xFF, 0x7F}), 22, {0xFF, 0xFF, 0xFF, 0x7F})},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from a non-null value proves that the reader itself clears the result when it
        // refuses the input.
        void* dib = reinterpret_cast<void*>(1);
        EXPECT_EQ(BMPBytesToDIB(c.bytes.data(), c.bytes.size(), &dib), -1090);
        EXPECT_EQ(dib, nullptr);
        std::string const path = TempPath("bad.bmp");
        WriteBytes(path, c.bytes);
        dib = reinterpret_cast<void*>(1);
        EXPECT_EQ(ReadBMPFile(path.c_str(), &dib), -1090);
        EXPECT_EQ(dib, nullptr);
    }
}

TEST(BmpReader, MissingInputs) {
    void* dib = nullptr;
    EXPECT_EQ(ReadBMPFile(nullptr, &dib), -1034);
    EXPECT_EQ(BMPBytesToDIB(nullptr, 100, &dib), -1034);
    EXPECT_EQ(ReadBMPFile(TempPath("absent.bmp").c_str(), &dib), -1036);
    // A folder is refused with the same code as an absent file.
    EXPECT_EQ(ReadBMPFile(TempDir().c_str(), &dib), -1036);
    EXPECT_EQ(dib, nullptr);
}

TEST(BmpReader, DIBSizeFollowsTheHeaderRule) {
    struct Case {
        int32_t width, height;
        uint16_t bits;
        uint32_t colours;
        int64_t size;
    };
    // Each size is 40 for the header, then 4 per palette entry, then the padded row times the
    // height. At 37 pixels of 24 bits a row is 111 bytes, padded to 112.
    Case const cases[] = {
        {37, 11, 24, 0, 40 + 112 * 11},        // rows padded to 4 bytes
        {37, -11, 24, 0, 40 + 112 * 11},       // the height counts without its sign
        {7, 3, 1, 0, 40 + 8 + 4 * 3},          // a full 2-entry palette
        {7, 3, 8, 5, 40 + 20 + 8 * 3},         // colours-used sets the palette
        {7, 3, 32, 0, 40 + 28 * 3},
        {65536, 65536, 32, 0, 40 + int64_t{65536} * 4 * 65536},  // no 32-bit wrap
        {0x7FFFFFFF, 0x7FFFFFFF, 0xFFFF, 0, INT64_MAX},          // saturates instead of wrapping
    };
    for (Case const& c : cases) {
        tagBITMAPINFOHEADER h{};
        h.biSize = 40;
        h.biWidth = c.width;
        h.biHeight = c.height;
        h.biBitCount = c.bits;
        h.biClrUsed = c.colours;
        EXPECT_EQ(DIBSizeOfHeader(h), c.size) << c.width << "x" << c.height << "x" << c.bits;
    }
}
