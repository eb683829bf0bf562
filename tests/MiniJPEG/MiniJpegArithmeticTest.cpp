// The vectorised transforms do exactly the single-precision arithmetic of the plain scalar
// forms below, so the encoder's bytes and the decoder's pixels are fixed by that arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "MiniJPEG/JpegSimd.h"
#include "MiniJPEG/JpegTables.h"
#include "MiniJPEG/MiniJpeg.h"
#include "MiniJPEG/MiniJpegDecoder.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/WinTypes.h"

using minijpeg::SimdLevel;

namespace {

// Forward transform of one 8-point line, the scaled form of Arai, Agui and Nakajima.
void ForwardLine(float* d, bool truncateFirstStage)
{
    // All eight inputs are read into sums (s[0] to s[3]) and differences (s[4] to s[7]) before
    // anything is stored, so the line can be transformed in place.
    float s[8] = {d[0] + d[7], d[1] + d[6], d[2] + d[5], d[3] + d[4], d[3] - d[4], d[2] - d[5], d[1] - d[6], d[0] - d[7]};
    if (truncateFirstStage) {
        for (float& v : s) {
            // The cast drops the fraction toward zero, so 1.9 becomes 1 and -1.9 becomes -1. Sums
            // built from 8-bit samples stay well inside the range of short.
            v = static_cast<float>(static_cast<short>(v));
        }
    }
    const float c4 = 0.70710677f, c6 = 0.38268343f, k1 = 0.5411961f, k2 = 1.306563f;
    float e0 = s[0] + s[3], e3 = s[0] - s[3], e1 = s[1] + s[2], e2 = s[1] - s[2];
    // The outputs are left unscaled: d[0] is the plain sum of the eight inputs. The missing
    // factors are folded into the table that Divisors builds, so the two must be used together.
    d[0] = e0 + e1;
    d[4] = e0 - e1;
    float m = (e2 + e3) * c4;
    d[2] = e3 + m;
    d[6] = e3 - m;
    float o0 = s[4] + s[5], o1 = s[5] + s[6], o2 = s[6] + s[7];
    float r = (o0 - o2) * c6;
    float a = k1 * o0 + r;
    float b = k2 * o2 + r;
    float q = o1 * c4;
    float p = s[7] + q, n = s[7] - q;
    d[5] = n + a;
    d[3] = n - a;
    d[1] = p + b;
    d[7] = p - b;
}

// Rows go first, then columns, and the order matters because only the column pass truncates.
// Samples and divisors are in natural row order, while the result is in zigzag order.
void ReferenceFdct(const int16_t* samples, const float* divisors, int16_t* zigzagOut)
{
    float block[64];
    for (int i = 0; i < 64; ++i) {
        block[i] = samples[i];
    }
    for (int row = 0; row < 8; ++row) {
        ForwardLine(block + row * 8, false);
    }
    for (int col = 0; col < 8; ++col) {
        float line[8];
        for (int k = 0; k < 8; ++k) {
            line[k] = block[k * 8 + col];
        }
        // After the row pass the values carry fractions, which the truncation removes here.
        // Passing false would change the low bits and so, near a rounding boundary, the coded
        // coefficient.
        ForwardLine(line, true);
        for (int k = 0; k < 8; ++k) {
            block[k * 8 + col] = line[k];
        }
    }
    for (int i = 0; i < 64; ++i) {
        // Nearest, halves away from zero, for both signs.
        zigzagOut[minijpeg::kZigzag[i]] = static_cast<int16_t>(std::lround(block[i] * divisors[i]));
    }
}

// Builds reciprocals so that quantising is one multiplication. Each undoes the row and column
// scale of its term, the factor 8 of the transform, and the table step. For DC at step 16 that is
// 1 / (16 x 1 x 1 x 8) = 1/128. The work is done in double and narrowed once. A table entry of 0
// would divide by zero.
void Divisors(const uint8_t* table, float* out)
{
    const double s[8] = {1.0, 1.387039845, 1.306562965, 1.175875602, 1.0, 0.785694958, 0.5411961, 0.275899379};
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) {
            out[r * 8 + c] = static_cast<float>(1.0 / (table[r * 8 + c] * s[r] * s[c] * 8.0));
        }
    }
}

// Inverse of one line, in place; every input is consumed by the time the first output is stored.
// The input must already carry the scale factors from the quantiser table. If only d[0] is
// non-zero, all eight outputs equal it.
void InverseLine(float* d)
{
    float a = d[0] + d[4], b = d[0] - d[4];
    float c = d[2] + d[6];
    float e = (d[2] - d[6]) * 1.4142135f - c;
    float t0 = a + c, t3 = a - c, t1 = b + e, t2 = b - e;
    float z13 = d[5] + d[3], z10 = d[5] - d[3], z11 = d[1] + d[7], z12 = d[1] - d[7];
    float t7 = z11 + z13;
    float t11 = (z11 - z13) * 1.4142135f;
    float z5 = (z10 + z12) * 1.847759f;
    float t10 = 1.0823922f * z12 - z5;
    float t12 = -2.613126f * z10 + z5;
    // t6, t5 and t4 each build on the one before. Regrouping these sums would be equal on paper
    // but could round differently in single precision, and the tests compare bytes.
    float t6 = t12 - t7;
    float t5 = t11 - t6;
    float t4 = t10 + t5;
    d[0] = t0 + t7;
    d[7] = t0 - t7;
    d[1] = t1 + t6;
    d[6] = t1 - t6;
    d[2] = t2 + t5;
    d[5] = t2 - t5;
    d[4] = t3 + t4;
    d[3] = t3 - t4;
}

// Dequantises and transforms the columns, then the rows, the opposite order to ReferenceFdct.
// Coefficients and quant are in natural order, and the output is 64 samples, row by row.
void ReferenceIdct(const int16_t* coefficients, const float* quant, uint8_t* out)
{
    float block[64];
    for (int col = 0; col < 8; ++col) {
        float line[8];
        bool acZero = true;
        for (int k = 0; k < 8; ++k) {
            line[k] = coefficients[k * 8 + col] * quant[k * 8 + col];
            acZero = acZero && (k == 0 || coefficients[k * 8 + col] == 0);
        }
        // With no AC terms InverseLine would put line[0] in every place anyway, so copying it
        // changes no result.
        if (acZero) {
            for (int k = 1; k < 8; ++k) {
                line[k] = line[0];
            }
        } else {
            InverseLine(line);
        }
        for (int k = 0; k < 8; ++k) {
            block[k * 8 + col] = line[k];
        }
    }
    for (int row = 0; row < 8; ++row) {
        InverseLine(block + row * 8);
        for (int x = 0; x < 8; ++x) {
            // The cast truncates toward zero, then adding 4 and shifting divides by 8 with
            // rounding: 12.9 becomes 12, then 16 >> 3 = 2.
            const int w = (static_cast<int>(block[row * 8 + x]) + 4) >> 3;
            // The value is wrapped to ten signed bits, -512 to 511, before the level shift and
            // clamp. So 600 becomes -424, then -296 after adding 128, and ends as 0 rather than
            // 255. Clamping first would give different pixels for extreme coefficients.
            const int wrapped = (w & 1023) < 512 ? (w & 1023) : (w & 1023) - 1024;
            out[row * 8 + x] = static_cast<uint8_t>(std::clamp(wrapped + 128, 0, 255));
        }
    }
}

uint8_t QualityTable(const uint8_t* base, int quality, int i)
{
    // Quality 50 gives scale 100 and leaves the base table as it is. Quality 30 gives 5000 / 30 =
    // 166, so a base of 16 becomes (2656 + 50) / 100 = 27. Quality 100 gives scale 0, and the
    // lower clamp turns every entry into 1. Quality must not be 0.
    const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    return static_cast<uint8_t>(std::clamp((base[i] * scale + 50) / 100, 1, 255));
}

} // namespace

TEST(TransformArithmetic, ForwardTransformAndQuantisationMatchTheScalarForm)
{
    for (SimdLevel level : {SimdLevel::Scalar, SimdLevel::Sse2, SimdLevel::Avx2}) {
        // A level that the call does not confirm is skipped, not failed, so the test still runs
        // where some vector forms are unavailable.
        if (minijpeg::ForceSimdLevel(level) != level) {
            continue;
        }
        // Seeding inside the level loop gives each level the same blocks, so a mismatch at one
        // level can be compared with the others by quality and block number.
        std::mt19937 random(1234);
        for (int quality : {1, 30, 50, 80, 100}) {
            uint8_t table[64];
            for (int i = 0; i < 64; ++i) {
                table[i] = QualityTable(CMiniJpeg::std_luminance_qt, quality, i);
            }
            alignas(16) float divisors[64];
            Divisors(table, divisors);
            for (int n = 0; n < 3000; ++n) {
                alignas(16) int16_t samples[64];
                // The block kinds rotate: random noise, checkerboard, flat and ramp. Noise alone
                // would seldom reach the largest sums.
                const int kind = n % 4;
                for (int i = 0; i < 64; ++i) {
                    int v = static_cast<int>(random() % 256) - 128;
                    if (kind == 1) {
                        v = ((i / 8 + i % 8) % 2) ? 127 : -128; // checkerboard: the largest terms
                    } else if (kind == 2) {
                        // Blocks of this kind have n = 2, 6, 10, 14 and so on, so bit 3 picks -128
                        // for two of them and 127 for the next two.
                        v = (n & 8) ? 127 : -128; // flat extremes
                    } else if (kind == 3) {
                        // The ramp runs from -105 to 109 with its jitter, inside the range of a
                        // level-shifted sample. The sum is formed in unsigned arithmetic, and the
                        // cast to int brings negative values back.
                        v = static_cast<int>((i % 8) * 30 - 105 + random() % 5); // ramp
                    }
                    samples[i] = static_cast<int16_t>(v);
                }
                alignas(16) int16_t expected[64];
                alignas(16) int16_t actual[64];
                ReferenceFdct(samples, divisors, expected);
                CMiniJpeg::FdctAndQuantization(samples, divisors, actual);
                ASSERT_EQ(0, std::memcmp(expected, actual, sizeof expected))
                    << "level " << static_cast<int>(level) << " quality " << quality << " block " << n;
            }
        }
    }
    // The forced level outlasts the loop, so it is set back for the tests that run afterwards.
    minijpeg::ForceSimdLevel(minijpeg::SupportedSimdLevel());
}

TEST(TransformArithmetic, CoefficientsRoundToTheNearestStepForBothSigns)
{
    // A flat block's DC term is 8 x its level over the step: level -16 at step 6 is -21.33,
    // which must code -21 as +16 codes +21; exact halves go away from zero.
    struct Case {
        int level;
        int step;
        int dc;
    };
    // For level 3 at step 16 the sum of 64 samples is 192, and 192 / 128 = 1.5 must code as 2.
    // These divisors are exact in binary, so the halves really are halves.
    for (Case c : {Case{16, 6, 21}, Case{-16, 6, -21}, Case{1, 16, 1}, Case{-1, 16, -1}, Case{3, 16, 2},
                   Case{-3, 16, -2}, Case{-5, 16, -3}, Case{-127, 1, -1016}, Case{0, 1, 0}}) {
        uint8_t table[64];
        std::fill(std::begin(table), std::end(table), static_cast<uint8_t>(c.step));
        alignas(16) float divisors[64];
        Divisors(table, divisors);
        alignas(16) int16_t samples[64];
        std::fill(std::begin(samples), std::end(samples), static_cast<int16_t>(c.level));
        alignas(16) int16_t zigzag[64];
        CMiniJpeg::FdctAndQuantization(samples, divisors, zigzag);
        EXPECT_EQ(zigzag[0], c.dc) << "level " << c.level << " step " << c.step;
        // A flat block has no variation, so all 63 terms after the DC must quantise to exactly
        // zero.
        EXPECT_EQ(std::count(zigzag + 1, zigzag + 64, 0), 63) << "level " << c.level;
    }
}

TEST(TransformArithmetic, InverseTransformMatchesTheScalarForm)
{
    for (SimdLevel level : {SimdLevel::Scalar, SimdLevel::Sse2, SimdLevel::Avx2}) {
        if (minijpeg::ForceSimdLevel(level) != level) {
            continue;
        }
        std::mt19937 random(99);
        for (int quality : {5, 50, 90, 100}) {
            uint8_t zigzagTable[64];
            for (int i = 0; i < 64; ++i) {
                // ScaleQuantTable takes its table in zigzag order, as a JPEG file stores it, so
                // the natural-order entry i is placed at kZigzag[i].
                zigzagTable[minijpeg::kZigzag[i]] = QualityTable(CMiniJpeg::std_chrominance_qt, quality, i);
            }
            alignas(16) float quant[64];
            // The reference is given this same scaled table, so a mismatch below points to the
            // transform and not to the scaling.
            CMiniJpegDecoder::ScaleQuantTable(zigzagTable, quant);
            for (int n = 0; n < 3000; ++n) {
                alignas(16) int16_t coefficients[64] = {};
                const int kind = n % 4;
                // The kinds are a dense block, DC alone, six small terms and twenty large ones.
                // Sparse blocks leave columns without AC terms and so reach the shortcut; large
                // values push results toward the wrap and clamp. Positions may repeat, so these
                // counts are upper limits.
                const int terms = kind == 0 ? 64 : kind == 1 ? 1 : kind == 2 ? 6 : 20;
                for (int t = 0; t < terms; ++t) {
                    const int at = kind == 1 ? 0 : static_cast<int>(random() % 64);
                    const int range = kind == 3 ? 2000 : 120;
                    coefficients[at] = static_cast<int16_t>(static_cast<int>(random() % (2 * range + 1)) - range);
                }
                alignas(16) uint8_t expected[64];
                alignas(16) uint8_t actual[64];
                ReferenceIdct(coefficients, quant, expected);
                CMiniJpegDecoder::IDCTTransform(coefficients, quant, actual);
                ASSERT_EQ(0, std::memcmp(expected, actual, sizeof expected))
                    << "level " << static_cast<int>(level) << " quality " << quality << " block " << n;
            }
        }
    }
    minijpeg::ForceSimdLevel(minijpeg::SupportedSimdLevel());
}

TEST(TransformArithmetic, VectorChromaTermsEqualTheTables)
{
    int16_t blue[256], green[256], red[256];
    CMiniJpegDecoder::ChromaTables(blue, green, red);
    // Four blocks of 64 cover all 256 byte values. The same samples serve as both chroma inputs,
    // so the green term is compared for equal pairs only.
    for (int start = 0; start < 256; start += 64) {
        alignas(16) uint8_t samples[64];
        for (int i = 0; i < 64; ++i) {
            samples[i] = static_cast<uint8_t>(start + i);
        }
        alignas(16) int16_t toBlue[64], toGreen[64], toRed[64];
        CMiniJpegDecoder::ChromaTerms(samples, samples, toBlue, toGreen, toRed);
        for (int i = 0; i < 64; ++i) {
            EXPECT_EQ(toBlue[i], blue[start + i]) << start + i;
            EXPECT_EQ(toGreen[i], green[start + i]) << start + i;
            EXPECT_EQ(toRed[i], red[start + i]) << start + i;
        }
    }
}

TEST(TransformArithmetic, InverseUndoesForwardOnSmoothBlocks)
{
    // With every table entry 1 the round trip of a smooth block is close to exact.
    uint8_t ones[64];
    std::fill(std::begin(ones), std::end(ones), 1);
    alignas(16) float divisors[64];
    Divisors(ones, divisors);
    alignas(16) float quant[64];
    CMiniJpegDecoder::ScaleQuantTable(ones, quant);
    alignas(16) int16_t samples[64];
    for (int i = 0; i < 64; ++i) {
        // The values stay between -60 and 55, so the result cannot be clamped and hide an error.
        samples[i] = static_cast<int16_t>(40 * std::sin(i * 0.3) + (i % 8) * 5 - 20);
    }
    alignas(16) int16_t zigzag[64];
    CMiniJpeg::FdctAndQuantization(samples, divisors, zigzag);
    alignas(16) int16_t natural[64];
    for (int i = 0; i < 64; ++i) {
        // The encoder side writes zigzag order and the inverse reads natural order, so the block
        // has to be reordered in between.
        natural[i] = zigzag[minijpeg::kZigzag[i]];
    }
    alignas(16) uint8_t back[64];
    CMiniJpegDecoder::IDCTTransform(natural, quant, back);
    for (int i = 0; i < 64; ++i) {
        EXPECT_NEAR(back[i], samples[i] + 128, 3) << i;
    }
}

TEST(TransformArithmetic, DcOnlyShortcutMatchesTheFullTransform)
{
    for (int quality : {1, 50, 100}) {
        uint8_t zigzagTable[64];
        for (int i = 0; i < 64; ++i) {
            zigzagTable[minijpeg::kZigzag[i]] = QualityTable(CMiniJpeg::std_luminance_qt, quality, i);
        }
        alignas(16) float quant[64];
        CMiniJpegDecoder::ScaleQuantTable(zigzagTable, quant);
        // The range is wide enough to take the result through clamping at both ends and into the
        // wrapped values, where a shortcut would most easily differ.
        for (int dc = -3000; dc <= 3000; ++dc) {
            alignas(16) int16_t coefficients[64] = {static_cast<int16_t>(dc)};
            alignas(16) uint8_t full[64];
            alignas(16) uint8_t shortcut[64];
            CMiniJpegDecoder::IDCTTransform(coefficients, quant, full);
            CMiniJpegDecoder::DCOnlyBlock(coefficients[0], quant, shortcut);
            ASSERT_EQ(0, std::memcmp(full, shortcut, 64)) << "quality " << quality << " DC " << dc;
        }
    }
}

namespace {

// Scan bytes of a JPEG file: from after the scan header up to the end marker.
std::vector<uint8_t> ScanBytes(const std::vector<uint8_t>& jpeg)
{
    // Starts after the two-byte start marker and steps from segment to segment until the scan
    // header.
    size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at + 1] != 0xDA) {
        // The big-endian length counts its own two bytes but not the marker, hence the extra 2: a
        // length of 00 10 moves on by 18.
        at += 2 + ((size_t{jpeg[at + 2]} << 8) | jpeg[at + 3]);
    }
    // Steps over the scan header itself. The input must contain one, since the length bytes are
    // read here without a bounds check.
    at += 2 + ((size_t{jpeg[at + 2]} << 8) | jpeg[at + 3]);
    return std::vector<uint8_t>(jpeg.begin() + static_cast<long>(at), jpeg.end() - 2);
}

std::vector<uint8_t> EncodeColourRows(const std::vector<uint8_t>& bgr, int width, int sourceWidth)
{
    // DIB rows are padded to four bytes: 16 pixels take 48 bytes, and 17 take 51, padded to 52.
    const int stride = (width * 3 + 3) & ~3;
    void* dib = GlobalAlloc(GMEM_ZEROINIT_FLAG, static_cast<unsigned long>(40 + stride * 16));
    auto* base = static_cast<uint8_t*>(GlobalLock(dib));
    tagBITMAPINFOHEADER h{};
    h.biSize = 40;
    h.biWidth = width;
    h.biHeight = 16;
    h.biPlanes = 1;
    h.biBitCount = 24;
    std::memcpy(base, &h, 40);
    for (int y = 0; y < 16; ++y) {
        // Copies only the first width pixels of each source row, so one buffer can supply both a
        // narrow and a wide picture with the same left part.
        std::memcpy(base + 40 + y * stride, bgr.data() + y * sourceWidth * 3, static_cast<size_t>(width) * 3);
    }
    GlobalUnlock(dib);
    CMiniJpeg encoder;
    EXPECT_EQ(encoder.DIBHandleToJpegMemory(dib), 0);
    auto [block, length] = encoder.GetJpegMemory();
    auto* bytes = static_cast<uint8_t*>(GlobalLock(block));
    // The bytes are copied out while the block is locked; the caller of GetJpegMemory then has to
    // free it.
    std::vector<uint8_t> out(bytes, bytes + length);
    GlobalUnlock(block);
    GlobalFree(block);
    GlobalFree(dib);
    return out;
}

} // namespace

TEST(TransformArithmetic, InteriorAndEdgeTilesConvertColourAlike)
{
    // A 16 x 16 picture is one tile at the right edge; as the first of two tiles of a 17-wide
    // picture it is an interior tile. Both must code the same bits.
    std::mt19937 random(77);
    for (int n = 0; n < 60; ++n) {
        std::vector<uint8_t> bgr(17 * 16 * 3);
        for (auto& v : bgr) {
            const int kind = n % 3;
            // The three kinds are noise, channels that are fully on or off, and nearly flat
            // colour, so both large and small colour terms are compared.
            v = kind == 0 ? static_cast<uint8_t>(random()) : kind == 1 ? ((random() & 1) ? 255 : 0)
                                                                       : static_cast<uint8_t>(120 + random() % 16);
        }
        auto edge = ScanBytes(EncodeColourRows(bgr, 16, 17));
        const auto interior = ScanBytes(EncodeColourRows(bgr, 17, 17));
        // The last byte of the shorter scan holds fill bits (and may have been stuffed).
        const size_t last = edge.size() >= 2 && edge[edge.size() - 2] == 0xFF && edge.back() == 0 ? 2 : 1;
        edge.resize(edge.size() - last);
        ASSERT_GE(interior.size(), edge.size());
        // The wider picture's scan goes on with its second tile, so only the leading part can be
        // compared.
        ASSERT_EQ(edge, std::vector<uint8_t>(interior.begin(), interior.begin() + static_cast<long>(edge.size())))
            << "picture " << n;
    }
}
