// Pages with barcodes for the barcode tests: symbols drawn by zint (an independent encoder),
// pasted onto a white page and written out as packed DIBs of any depth the reader takes, and
// the reader's result records read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace barcodetest {

// Grey pixels, top row first.
struct SGrey {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
    uint8_t& At(int x, int y) { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

inline SGrey WhitePage(int width, int height)
{
    return SGrey{width, height, std::vector<uint8_t>(size_t(width) * size_t(height), 255)};
}

inline uint32_t Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Reads the 1-bit BMP that zint writes.
inline SGrey ReadZintBmp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SGrey image;
    if (file.size() < 62 || file[0] != 'B' || file[1] != 'M') {
        ADD_FAILURE() << "no BMP from zint at " << path;
        return image;
    }
    const uint8_t* info = file.data() + 14;
    image.width = int(Le32(info + 4));
    image.height = int(Le32(info + 8));
    const int bits = info[14];
    EXPECT_EQ(bits, 1) << path;
    const uint8_t* palette = info + Le32(info);
    const uint8_t* rows = file.data() + Le32(file.data() + 10);
    const size_t stride = (size_t(image.width) + 31) / 32 * 4;
    if (bits != 1 || rows + stride * size_t(image.height) > file.data() + file.size()) {
        ADD_FAILURE() << "unexpected BMP from zint at " << path;
        image.width = image.height = 0;
        return image;
    }
    image.pixels.resize(size_t(image.width) * size_t(image.height));
    for (int y = 0; y < image.height; ++y) {
        const uint8_t* row = rows + stride * size_t(image.height - 1 - y);
        for (int x = 0; x < image.width; ++x) {
            const int index = (row[x / 8] >> (7 - x % 8)) & 1;
            image.At(x, y) = palette[index * 4 + 1];
        }
    }
    return image;
}

// zint's symbol for the arguments (e.g. "-b QRCODE -d text"), drawn at scale.
inline SGrey Zint(const std::string& folder, const std::string& arguments, int scale = 2)
{
    static int counter = 0;
    const std::string path = folder + "/zint" + std::to_string(++counter) + ".bmp";
    const std::string command =
        "zint --filetype=BMP --notext --scale=" + std::to_string(scale) + " " + arguments + " -o '" + path + "'";
    EXPECT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
    return ReadZintBmp(path);
}

inline void Paste(SGrey& page, const SGrey& symbol, int left, int top)
{
    for (int y = 0; y < symbol.height; ++y)
        for (int x = 0; x < symbol.width; ++x)
            page.At(left + x, top + y) = symbol.pixels[size_t(y) * size_t(symbol.width) + size_t(x)];
}

// How the page is written as a DIB.
enum class EDepth { Bits1, Bits4, Bits8Grey, Bits8Inverted, Bits24, Bits32 };

// A packed DIB of the page: bottom row first unless topDown (a negative height).
inline std::vector<uint8_t> ToDib(const SGrey& page, EDepth depth, bool topDown = false)
{
    int bits = 8;
    std::vector<uint8_t> palette;
    auto entry = [&](int grey) { palette.insert(palette.end(), {uint8_t(grey), uint8_t(grey), uint8_t(grey), 0}); };
    switch (depth) {
    case EDepth::Bits1:
        bits = 1;
        entry(0);
        entry(255);
        break;
    case EDepth::Bits4:
        bits = 4;
        for (int i = 0; i < 16; ++i)
            entry(i * 17);
        break;
    case EDepth::Bits8Grey:
        for (int i = 0; i < 256; ++i)
            entry(i);
        break;
    case EDepth::Bits8Inverted:
        for (int i = 0; i < 256; ++i)
            entry(255 - i);
        break;
    case EDepth::Bits24:
        bits = 24;
        break;
    case EDepth::Bits32:
        bits = 32;
        break;
    }
    const size_t stride = (size_t(page.width) * size_t(bits) + 31) / 32 * 4;
    std::vector<uint8_t> dib(40 + palette.size() + stride * size_t(page.height), 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            dib[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    put32(0, 40);
    put32(4, uint32_t(page.width));
    put32(8, uint32_t(topDown ? -page.height : page.height));
    dib[12] = 1;
    dib[14] = uint8_t(bits);
    put32(24, 3780);
    put32(28, 3780);
    if (!palette.empty())
        std::memcpy(dib.data() + 40, palette.data(), palette.size());
    uint8_t* rows = dib.data() + 40 + palette.size();
    for (int y = 0; y < page.height; ++y) {
        uint8_t* row = rows + stride * size_t(topDown ? y : page.height - 1 - y);
        for (int x = 0; x < page.width; ++x) {
            const uint8_t grey = page.pixels[size_t(y) * size_t(page.width) + size_t(x)];
            switch (depth) {
            case EDepth::Bits1:
                if (grey >= 128)
                    row[x / 8] |= uint8_t(0x80 >> (x % 8));
                break;
            case EDepth::Bits4:
                row[x / 2] |= uint8_t((grey / 17) << (x % 2 ? 0 : 4));
                break;
            case EDepth::Bits8Grey:
                row[x] = grey;
                break;
            case EDepth::Bits8Inverted:
                row[x] = uint8_t(255 - grey);
                break;
            case EDepth::Bits24:
                std::memset(row + 3 * x, grey, 3);
                break;
            case EDepth::Bits32:
                std::memset(row + 4 * x, grey, 3);
                row[4 * x + 3] = 255;
                break;
            }
        }
    }
    return dib;
}

struct SFound {
    int32_t format = 0;
    std::string content;
    std::vector<float> points;  // x, y, x, y, ...
};

// The records of a result block; fails the test on a block that does not add up.
inline std::vector<SFound> ParseResult(const void* data, size_t length)
{
    std::vector<SFound> found;
    const auto* p = static_cast<const uint8_t*>(data);
    const uint8_t* end = p + length;
    auto take = [&](void* out, size_t n) {
        if (size_t(end - p) < n)
            return false;
        std::memcpy(out, p, n);
        p += n;
        return true;
    };
    int32_t count = 0;
    if (!take(&count, 4) || count < 0) {
        ADD_FAILURE() << "result without a count";
        return found;
    }
    for (int32_t i = 0; i < count; ++i) {
        SFound f;
        int32_t size = 0, points = 0;
        if (!take(&f.format, 4) || !take(&size, 4) || size < 0 || size_t(end - p) < size_t(size)) {
            ADD_FAILURE() << "record " << i << " cut short";
            return found;
        }
        f.content.assign(reinterpret_cast<const char*>(p), size_t(size));
        p += size;
        if (!take(&points, 4) || points < 0 || size_t(end - p) < size_t(points) * 8) {
            ADD_FAILURE() << "points of record " << i << " cut short";
            return found;
        }
        f.points.resize(size_t(points) * 2);
        take(f.points.data(), size_t(points) * 8);
        found.push_back(std::move(f));
    }
    EXPECT_EQ(p, end) << "bytes after the last record";
    return found;
}

// Every point lies within the rectangle, give or take a pixel or two.
inline void ExpectPointsWithin(const SFound& found, int left, int top, int width, int height)
{
    ASSERT_EQ(found.points.size(), 8u) << found.content;
    for (size_t i = 0; i < found.points.size(); i += 2) {
        EXPECT_GE(found.points[i], float(left - 2)) << found.content;
        EXPECT_LE(found.points[i], float(left + width + 2)) << found.content;
        EXPECT_GE(found.points[i + 1], float(top - 2)) << found.content;
        EXPECT_LE(found.points[i + 1], float(top + height + 2)) << found.content;
    }
}

} // namespace barcodetest
