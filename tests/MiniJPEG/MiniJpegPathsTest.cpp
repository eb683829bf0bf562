// The encoder's scalar, SSE2 and AVX2 paths write the same bytes: the bytes the encoder wrote
// before it had more than one path, kept here as hashes, for pages of every shape the tile
// loop treats apart (one pixel, odd widths, one row, interior and edge tiles) and for pictures
// that reach the coder's extremes (noise, full-scale checkerboards).
#include <gtest/gtest.h>

#include <cinttypes>
#include <random>

#include "JpegTestSupport.h"
#include "MiniJPEG/JpegSimd.h"
#include "MiniJPEG/MiniJpeg.h"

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

INSTANTIATE_TEST_SUITE_P(Levels, EncoderPathTest, testing::Values(SimdLevel::Scalar, SimdLevel::Sse2, SimdLevel::Avx2),
                         LevelName);
