#include "MiniJPEG/JpegKernelsAvx2.h"

#include <immintrin.h>

#include "MiniJPEG/JpegDct.h"
#include "MiniJPEG/JpegTables.h"

// Only the functions marked so are built for AVX2: the shared headers keep the baseline, so
// that no copy of their inline functions built for AVX2 can stand in for the baseline one
// elsewhere. (The transform's butterflies are always inlined into the marked callers.)
#define KV_AVX2 __attribute__((target("avx2")))

namespace minijpeg::avx2 {

namespace {

typedef float Float8 __attribute__((vector_size(32)));

// Two 16-bit coefficients for _mm256_madd_epi16: low half times a, high half times b.
KV_AVX2 inline __m256i Pair(int a, int b)
{
    return _mm256_set1_epi32(static_cast<int>((static_cast<uint32_t>(b) << 16) | static_cast<uint16_t>(a)));
}

// Eight pixels from p: 0-3 in the low half, 4-7 in the high half, which is read from byte 8
// so that nothing past the 24th byte + 16 is touched.
KV_AVX2 inline __m256i LoadEightPixels(const uint8_t* p)
{
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

// 8 x 8 transpose: lane i of v[j] becomes lane j of v[i].
KV_AVX2 inline void Transpose8(__m256* v)
{
    const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]);
    const __m256 t1 = _mm256_unpackhi_ps(v[0], v[1]);
    const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]);
    const __m256 t3 = _mm256_unpackhi_ps(v[2], v[3]);
    const __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]);
    const __m256 t5 = _mm256_unpackhi_ps(v[4], v[5]);
    const __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]);
    const __m256 t7 = _mm256_unpackhi_ps(v[6], v[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44);
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44);
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44);
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44);
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    v[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    v[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    v[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    v[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    v[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    v[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    v[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    v[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Nearest integer, halves away from zero, as std::lround: truncation after adding the largest
// float below one half with the value's sign. (One half itself would carry 0.49999997 up to 1.)
KV_AVX2 inline __m256i RoundToNearest(__m256 v)
{
    const __m256 sign = _mm256_and_ps(v, _mm256_set1_ps(-0.0f));
    const __m256 half = _mm256_or_ps(sign, _mm256_set1_ps(0.49999997f));
    return _mm256_cvttps_epi32(_mm256_add_ps(v, half));
}

// One chroma component of the even pixels of a row of sixteen, from the blue-red and green
// words of its two halves: twice the halved sum, shifted down, the even words of both halves.
KV_AVX2 inline __m256i EvenChroma(__m256i blueRed0, __m256i green0, __m256i blueRed1, __m256i green1,
                                  __m256i blueRedCoefficients, __m256i greenCoefficients)
{
    const __m256i c0 = _mm256_srai_epi32(
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_madd_epi16(blueRed0, blueRedCoefficients), _mm256_madd_epi16(green0, greenCoefficients)), 1),
        16);
    const __m256i c1 = _mm256_srai_epi32(
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_madd_epi16(blueRed1, blueRedCoefficients), _mm256_madd_epi16(green1, greenCoefficients)), 1),
        16);
    return _mm256_unpacklo_epi64(_mm256_shuffle_epi32(c0, 0x88), _mm256_shuffle_epi32(c1, 0x88));
}

// Byte shuffles that gather, for each 16 zigzag positions (group g), the bytes that come from
// each 16 natural positions (source s); 0x80 clears the positions another source fills.
struct SZigzagShuffles {
    alignas(16) uint8_t control[4][4][16];
};

constexpr SZigzagShuffles MakeZigzagShuffles()
{
    SZigzagShuffles z{};
    for (int g = 0; g < 4; ++g) {
        for (int source = 0; source < 4; ++source) {
            for (int i = 0; i < 16; ++i) {
                const int natural = kNaturalOrder[g * 16 + i];
                z.control[g][source][i] = natural / 16 == source ? static_cast<uint8_t>(natural % 16) : 0x80;
            }
        }
    }
    return z;
}

constexpr SZigzagShuffles kZigzagShuffles = MakeZigzagShuffles();

} // namespace

KV_AVX2 uint64_t ZigzagNonZero(const int16_t* coefficients)
{
    // One byte per coefficient, all ones where it is 0, in natural order.
    __m128i isZero[4];
    const __m128i zero = _mm_setzero_si128();
    for (int source = 0; source < 4; ++source) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefficients + source * 16));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefficients + source * 16 + 8));
        isZero[source] = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    }
    uint64_t mask = 0;
    for (int g = 0; g < 4; ++g) {
        __m128i gathered = zero;
        for (int source = 0; source < 4; ++source) {
            const __m128i control = _mm_load_si128(reinterpret_cast<const __m128i*>(kZigzagShuffles.control[g][source]));
            gathered = _mm_or_si128(gathered, _mm_shuffle_epi8(isZero[source], control));
        }
        mask |= uint64_t{static_cast<uint16_t>(~_mm_movemask_epi8(gathered))} << (g * 16);
    }
    return mask;
}

KV_AVX2 void LoadColourTile(const uint8_t* const* rows, int16_t (*tile)[64])
{
    // Per half: blue and red of each pixel as the two 16-bit halves of a word, and green alone.
    const __m256i blueRedOrder = _mm256_setr_epi8(0, -1, 2, -1, 3, -1, 5, -1, 6, -1, 8, -1, 9, -1, 11, -1,
                                                  4, -1, 6, -1, 7, -1, 9, -1, 10, -1, 12, -1, 13, -1, 15, -1);
    const __m256i greenOrder = _mm256_setr_epi8(1, -1, -1, -1, 4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1,
                                                5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1, 14, -1, -1, -1);
    // Y = (19,595 R + 38,470 G + 7,471 B) >> 16, with 38,470 = 2 x 19,235. Cb and Cr are
    // twice the halved sums: 32,768 B - 11,058 R - 21,708 G and 32,768 R - 27,438 G - 5,328 B.
    const __m256i yBlueRed = Pair(7471, 19595);
    const __m256i yGreen = Pair(19235, 0);
    const __m256i cbBlueRed = Pair(16384, -5529);
    const __m256i cbGreen = Pair(-10854, 0);
    const __m256i crBlueRed = Pair(-2664, 16384);
    const __m256i crGreen = Pair(-13719, 0);
    const __m256i centre = _mm256_set1_epi16(128);
    // Words 0, 4, 1, 5, ... of the packed chroma: the even pixels of a row in order, Cb then Cr.
    const __m256i chromaOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (int yy = 0; yy < 16; ++yy) {
        const uint8_t* row = rows[yy];
        // The tiles step across sixteen rows at once, more streams than the hardware follows:
        // ask for the row's bytes a few tiles ahead (a prefetch never faults).
        _mm_prefetch(reinterpret_cast<const char*>(row + 4 * 48), _MM_HINT_T0);
        const __m256i left = LoadEightPixels(row);
        const __m256i right = LoadEightPixels(row + 24);
        const __m256i blueRed0 = _mm256_shuffle_epi8(left, blueRedOrder);
        const __m256i blueRed1 = _mm256_shuffle_epi8(right, blueRedOrder);
        const __m256i green0 = _mm256_shuffle_epi8(left, greenOrder);
        const __m256i green1 = _mm256_shuffle_epi8(right, greenOrder);
        const __m256i y0 = _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(blueRed0, yBlueRed), _mm256_slli_epi32(_mm256_madd_epi16(green0, yGreen), 1)), 16);
        const __m256i y1 = _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(blueRed1, yBlueRed), _mm256_slli_epi32(_mm256_madd_epi16(green1, yGreen), 1)), 16);
        const __m256i luma = _mm256_sub_epi16(_mm256_permute4x64_epi64(_mm256_packs_epi32(y0, y1), 0xD8), centre);
        int16_t* luminance = tile[(yy >> 3) * 2] + (yy & 7) * 8;
        _mm_store_si128(reinterpret_cast<__m128i*>(luminance), _mm256_castsi256_si128(luma));
        _mm_store_si128(reinterpret_cast<__m128i*>(luminance + 64), _mm256_extracti128_si256(luma, 1));
        if (yy & 1) {
            continue;
        }
        // Chroma of each 2 x 2 group from its top-left pixel.
        const __m256i cb = EvenChroma(blueRed0, green0, blueRed1, green1, cbBlueRed, cbGreen);
        const __m256i cr = EvenChroma(blueRed0, green0, blueRed1, green1, crBlueRed, crGreen);
        const __m256i both = _mm256_permutevar8x32_epi32(_mm256_packs_epi32(cb, cr), chromaOrder);
        _mm_store_si128(reinterpret_cast<__m128i*>(tile[4] + (yy >> 1) * 8), _mm256_castsi256_si128(both));
        _mm_store_si128(reinterpret_cast<__m128i*>(tile[5] + (yy >> 1) * 8), _mm256_extracti128_si256(both, 1));
    }
}

KV_AVX2 void ForwardDct(const int16_t* samples, const float* divisors, int16_t* out)
{
    // v[r] holds row r; transposed, v[c] holds column c with lane r for row r.
    __m256 v[8];
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) {
        const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + r * 8));
        v[r] = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(packed));
    }
    Transpose8(v);
    ForwardButterfly<Float8, false>(reinterpret_cast<Float8*>(v));
    // Back to rows: v[r] lane k is frequency k of row r; the column pass runs across v.
    Transpose8(v);
    ForwardButterfly<Float8, true>(reinterpret_cast<Float8*>(v));

#pragma GCC unroll 4
    for (int u = 0; u < 8; u += 2) {
        const __m256i a = RoundToNearest(_mm256_mul_ps(v[u], _mm256_loadu_ps(divisors + u * 8)));
        const __m256i b = RoundToNearest(_mm256_mul_ps(v[u + 1], _mm256_loadu_ps(divisors + u * 8 + 8)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + u * 8), _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8));
    }
}

// Byte shuffles that interleave eight blue-green pairs and eight reds into 24 bytes of
// blue, green, red pixels: the first 16 bytes, then the last 8.
struct SPixelShuffles {
    alignas(16) uint8_t fromPairs[2][16];
    alignas(16) uint8_t fromRed[2][16];
};

constexpr SPixelShuffles MakePixelShuffles()
{
    SPixelShuffles z{};
    for (int part = 0; part < 2; ++part) {
        for (int i = 0; i < 16; ++i) {
            const int j = part * 16 + i;
            const int pixel = j / 3;
            const int channel = j % 3;
            const bool inside = j < 24;
            z.fromPairs[part][i] = inside && channel < 2 ? static_cast<uint8_t>(2 * pixel + channel) : 0x80;
            z.fromRed[part][i] = inside && channel == 2 ? static_cast<uint8_t>(pixel) : 0x80;
        }
    }
    return z;
}

constexpr SPixelShuffles kPixelShuffles = MakePixelShuffles();

KV_AVX2 void ConvertMcu(const uint8_t* blocks, unsigned mcuH, unsigned mcuV, const int16_t* toBlue,
                        const int16_t* toGreen, const int16_t* toRed, uint8_t* out, long stride)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i pairs0 = _mm_load_si128(reinterpret_cast<const __m128i*>(kPixelShuffles.fromPairs[0]));
    const __m128i pairs1 = _mm_load_si128(reinterpret_cast<const __m128i*>(kPixelShuffles.fromPairs[1]));
    const __m128i red0 = _mm_load_si128(reinterpret_cast<const __m128i*>(kPixelShuffles.fromRed[0]));
    const __m128i red1 = _mm_load_si128(reinterpret_cast<const __m128i*>(kPixelShuffles.fromRed[1]));
    const unsigned lumaBlocks = mcuH * mcuV;
    for (unsigned block = 0; block < lumaBlocks; ++block) {
        const uint8_t* luma = blocks + block * 64;
        const unsigned blockX = (block % mcuH) * 8;
        const unsigned blockY = (block / mcuH) * 8;
        uint8_t* origin = out + static_cast<long>(blockY) * stride + blockX * 3;
        for (unsigned y = 0; y < 8; ++y) {
            // Chroma is repeated over the pixels it covers, not interpolated.
            const unsigned at = ((blockY + y) / mcuV) * 8 + blockX / mcuH;
            __m128i blue, green, red;
            if (mcuH == 2) {
                blue = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(toBlue + at));
                green = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(toGreen + at));
                red = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(toRed + at));
                blue = _mm_unpacklo_epi16(blue, blue);
                green = _mm_unpacklo_epi16(green, green);
                red = _mm_unpacklo_epi16(red, red);
            } else {
                blue = _mm_loadu_si128(reinterpret_cast<const __m128i*>(toBlue + at));
                green = _mm_loadu_si128(reinterpret_cast<const __m128i*>(toGreen + at));
                red = _mm_loadu_si128(reinterpret_cast<const __m128i*>(toRed + at));
            }
            const __m128i lum = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(luma + y * 8)), zero);
            // The unsigned packs limit each sum to 0..255.
            const __m128i b = _mm_packus_epi16(_mm_add_epi16(lum, blue), zero);
            const __m128i g = _mm_packus_epi16(_mm_add_epi16(lum, green), zero);
            const __m128i r = _mm_packus_epi16(_mm_add_epi16(lum, red), zero);
            const __m128i bg = _mm_unpacklo_epi8(b, g);
            uint8_t* const to = origin + static_cast<long>(y) * stride;
            // The MCUs step across sixteen rows at once, more streams than the hardware
            // follows: the row's bytes a few MCUs ahead are asked for.
            _mm_prefetch(reinterpret_cast<const char*>(to + 4 * 48), _MM_HINT_T0);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_or_si128(_mm_shuffle_epi8(bg, pairs0), _mm_shuffle_epi8(r, red0)));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(to + 16), _mm_or_si128(_mm_shuffle_epi8(bg, pairs1), _mm_shuffle_epi8(r, red1)));
        }
    }
}

KV_AVX2 void InverseDct(const int16_t* coefficients, const float* quant, uint8_t* out)
{
    // Column pass across v: v[k] holds the dequantised row k, lane c for column c.
    __m256 v[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefficients + k * 8));
        v[k] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(packed)), _mm256_loadu_ps(quant + k * 8));
    }
    InverseButterfly<Float8>(reinterpret_cast<Float8*>(v));
    // Row pass: lane r of v[c] is row r at column frequency c; then back to rows of pixels.
    Transpose8(v);
    InverseButterfly<Float8>(reinterpret_cast<Float8*>(v));
    Transpose8(v);
    // (v + 4) >> 3, wrapped into -512..511 and shifted by 128; the packs limit to 0..255.
    const __m256i four = _mm256_set1_epi32(4);
    const __m256i wrap = _mm256_set1_epi32(512);
    const __m256i mask = _mm256_set1_epi32(1023);
    const __m256i shift = _mm256_set1_epi32(512 - 128);
#pragma GCC unroll 4
    for (int r = 0; r < 8; r += 2) {
        __m256i a = _mm256_srai_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(v[r]), four), 3);
        __m256i b = _mm256_srai_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(v[r + 1]), four), 3);
        a = _mm256_sub_epi32(_mm256_and_si256(_mm256_add_epi32(a, wrap), mask), shift);
        b = _mm256_sub_epi32(_mm256_and_si256(_mm256_add_epi32(b, wrap), mask), shift);
        const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
        const __m256i bytes = _mm256_packus_epi16(words, _mm256_setzero_si256());
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + r * 8), _mm256_castsi256_si128(bytes));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (r + 1) * 8), _mm256_extracti128_si256(bytes, 1));
    }
}

} // namespace minijpeg::avx2
