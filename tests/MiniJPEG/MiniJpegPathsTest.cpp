// The encoder's scalar, SSE2 and AVX2 paths write the same bytes: the bytes the encoder wrote
// before it had more than one path, kept here as hashes, for pages of every shape the tile
// loop treats apart (one pixel, odd widths, one row, interior and edge tiles) and for pictures
// that reach the coder's extremes (noise, full-scale checkerboards). The decoder's paths give
// the same pixels as well: those it gave before, for the same files, and for cjpeg's files
// of other samplings and with restart intervals the same pixels on every path.
#include <gtest/gtest.h>

#include <cinttypes>
#include <random>

#include "JpegTestSupport.h"
#include "MiniJPEG/JpegSimd.h"
#include "MiniJPEG/MiniJpeg.h"
#include "MiniJPEG/MiniJpegDecoder.h"

using namespace jpegtest;
using minijpeg::SimdLevel;

namespace {

uint64_t Fnv1a(const Bytes& bytes)
{
    uint64_t hash = 14695981039346656037ull;
    for (uint8_t b : bytes) {
        hash = (hash ^ b) * 1099511628211ull;
    }
    return hash;
}

enum class Kind { Smooth, Scan, Noise, Checkerboard };

Picture MakePicture(Kind kind, int width, int height, int channels)
{
    if (kind == Kind::Smooth) {
        return TestPicture(width, height, channels);
    }
    if (kind == Kind::Scan) {
        return ScanPicture(width, height, channels);
    }
    Picture p{width, height, channels, Bytes(static_cast<size_t>(width) * height * channels)};
    std::mt19937 random(static_cast<unsigned>(width * 31 + height));
    for (size_t i = 0; i < p.pixels.size(); ++i) {
        const size_t pixel = i / channels;
        const bool odd = ((pixel % width) + (pixel / width)) % 2 != 0;
        p.pixels[i] = kind == Kind::Noise ? static_cast<uint8_t>(random()) : (odd ? 255 : 0);
    }
    return p;
}

struct GoldenCase {
    Kind kind;
    int width;
    int height;
    int channels;
    int quality;
    uint64_t hash;
};

const GoldenCase kGolden[] = {
#include "MiniJpegGolden.inc"
};

// The hash of the DIB our decoder makes of each encoded page of kGolden, in the same order.
const uint64_t kDecodedGolden[] = {
#include "MiniJpegDecodedGolden.inc"
};

// Forces one level for the scope of a test; the processor's own level afterwards.
struct ForcedLevel {
    explicit ForcedLevel(SimdLevel level) : active(minijpeg::ForceSimdLevel(level)) {}
    ~ForcedLevel() { minijpeg::ForceSimdLevel(minijpeg::SupportedSimdLevel()); }
    SimdLevel active;
};

Bytes EncodeWith(const Picture& p, int quality)
{
    void* dib = MakeDib(p);
    CMiniJpeg encoder;
    encoder.m_nQuality = static_cast<short>(quality);
    Bytes out;
    if (encoder.DIBHandleToJpegMemory(dib) == 0) {
        auto [block, length] = encoder.GetJpegMemory();
        out = BlockBytes(block, length);
        GlobalFree(block);
    }
    GlobalFree(dib);
    return out;
}

} // namespace

class EncoderPathTest : public testing::TestWithParam<SimdLevel> {};

TEST_P(EncoderPathTest, WritesTheGoldenBytes)
{
    ForcedLevel forced(GetParam());
    if (forced.active != GetParam()) {
        GTEST_SKIP() << "this processor does not run the path";
    }
    for (const GoldenCase& c : kGolden) {
        const Bytes jpeg = EncodeWith(MakePicture(c.kind, c.width, c.height, c.channels), c.quality);
        ASSERT_FALSE(jpeg.empty());
        EXPECT_EQ(Fnv1a(jpeg), c.hash) << "{Kind(" << static_cast<int>(c.kind) << "), " << c.width << ", " << c.height
                                       << ", " << c.channels << ", " << c.quality << ", 0x" << std::hex << Fnv1a(jpeg)
                                       << "ull},";
    }
}

namespace {

std::string LevelName(const testing::TestParamInfo<SimdLevel>& info)
{
    switch (info.param) {
    case SimdLevel::Scalar:
        return "Scalar";
    case SimdLevel::Sse2:
        return "Sse2";
    case SimdLevel::Avx2:
        return "Avx2";
    }
    return "Unknown";
}

} // namespace

namespace {

Bytes DecodeToDib(Bytes jpeg)
{
    CMiniJpegDecoder decoder;
    if (decoder.JpgMemoryToDibHandle(jpeg.data(), static_cast<long>(jpeg.size())) != 0) {
        return {};
    }
    void* dib = decoder.GetDIBHandle();
    Bytes bytes = BlockBytes(dib, GlobalSize(dib));
    GlobalFree(dib);
    return bytes;
}

} // namespace

class DecoderPathTest : public testing::TestWithParam<SimdLevel> {};

TEST_P(DecoderPathTest, GivesTheGoldenPixels)
{
    ForcedLevel forced(GetParam());
    if (forced.active != GetParam()) {
        GTEST_SKIP() << "this processor does not run the path";
    }
    static_assert(std::size(kDecodedGolden) == std::size(kGolden));
    for (size_t i = 0; i < std::size(kGolden); ++i) {
        const GoldenCase& c = kGolden[i];
        // The files are made on the processor's own level; their bytes are fixed by the test above.
        minijpeg::ForceSimdLevel(minijpeg::SupportedSimdLevel());
        const Bytes jpeg = EncodeWith(MakePicture(c.kind, c.width, c.height, c.channels), c.quality);
        minijpeg::ForceSimdLevel(GetParam());
        const Bytes dib = DecodeToDib(jpeg);
        ASSERT_FALSE(dib.empty());
        EXPECT_EQ(Fnv1a(dib), kDecodedGolden[i])
            << "0x" << std::hex << Fnv1a(dib) << "ull,";
    }
}

TEST_P(DecoderPathTest, CjpegFilesOfEverySamplingGiveThePixelsOfTheScalarPath)
{
    ForcedLevel forced(GetParam());
    if (forced.active != GetParam()) {
        GTEST_SKIP() << "this processor does not run the path";
    }
    TempFolder folder;
    struct Case {
        const char* options;
        int channels;
    };
    const Case cases[] = {{"-sample 2x2", 3}, {"-sample 2x1", 3}, {"-sample 1x1", 3}, {"-sample 1x2", 3},
                          {"-sample 2x2 -restart 1B", 3}, {"-restart 3B -quality 95", 1}, {"-quality 20", 1}};
    for (int width : {13, 100}) {
        for (const Case& c : cases) {
            WritePnm(folder / "in.pnm", ScanPicture(width, 37, c.channels));
            ASSERT_EQ(RunTool(std::string("cjpeg -baseline ") + c.options + " -outfile " + folder / "in.jpg " + folder / "in.pnm").status, 0);
            const Bytes jpeg = ReadFileBytes(folder / "in.jpg");
            const Bytes ours = DecodeToDib(jpeg);
            minijpeg::ForceSimdLevel(SimdLevel::Scalar);
            const Bytes scalar = DecodeToDib(jpeg);
            minijpeg::ForceSimdLevel(GetParam());
            ASSERT_FALSE(scalar.empty()) << c.options;
            EXPECT_EQ(ours, scalar) << c.options << " width " << width;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, DecoderPathTest, testing::Values(SimdLevel::Scalar, SimdLevel::Sse2, SimdLevel::Avx2),
                         LevelName);

INSTANTIATE_TEST_SUITE_P(Levels, EncoderPathTest, testing::Values(SimdLevel::Scalar, SimdLevel::Sse2, SimdLevel::Avx2),
                         LevelName);
