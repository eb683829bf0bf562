#include "ImageFilter/ImageDeskew.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include <immintrin.h>

#include "ImageEditor/Image.h"
#include "Pub/MemoryBlocks.h"

CImageDeskew::~CImageDeskew() { Release(); }

void CImageDeskew::Release() {
    if (m_pAccumulator) GlobalFree(m_pAccumulator);
    m_pAccumulator = nullptr;
    delete m_pImage;
    m_pImage = nullptr;
    m_VoterXs.clear();
    m_VoterYs.clear();
    std::fill(std::begin(m_bPending), std::end(m_bPending), false);
    m_bAnyPending = false;
}

double CImageDeskew::GetSkewAngle(void* dib, int left, int top, int right, int bottom) {
    Release();
    m_pImage = new (std::nothrow) CImage(dib, 0, 1);
    if (!m_pImage || !m_pImage->IsValid()) return 0;
    if (!(left == 0 && top == 0 && right == -1 && bottom == -1)) {
        const int h = m_pImage->GetHeight();
        void* part = m_pImage->CopySelection(tagRECT{left, h - bottom, right, h - top});
        if (part) {
            auto* piece = new (std::nothrow) CImage(part, 0, 0);
            if (piece && piece->IsValid()) {
                delete m_pImage;
                m_pImage = piece;
            } else {
                delete piece;
            }
        }
    }
    m_iWidth = m_pImage->GetWidth();
    m_iHeight = m_pImage->GetHeight();
    m_iDistanceMin = -m_iWidth;
    const int64_t rows = static_cast<int64_t>((2.0 * m_iHeight + 2.0 * m_iWidth) / m_dDistanceStep);
    m_iCellCount = rows * m_iAngleCount;
    const int64_t bytes = m_iCellCount * static_cast<int64_t>(sizeof(int32_t));
    if (bytes <= 0 || bytes > 0x7FFFFFFFLL) return 0;
    // Zero-filled as votes reach it (PrepareRows): the votes of a page touch well under half of it.
    m_pAccumulator = static_cast<int32_t*>(GlobalAlloc(0, static_cast<unsigned long>(bytes)));
    if (!m_pAccumulator) return 0;
    m_iRowLow = m_iZeroLow = rows;
    m_iRowHigh = m_iZeroHigh = -1;
    m_RowMax.assign(static_cast<size_t>(rows), 0);
    return GetSkewAngle();
}

double CImageDeskew::GetSkewAngle() {
    if (!m_pAccumulator || !m_pImage) return 0;
    Calc();
    CHoughLine lines[kTop];
    GetTop(kTop, lines);
    double sum = 0;
    for (const CHoughLine& l : lines) sum += l.m_dAngle;
    const double mean = sum / kTop;
    return mean == m_dFirstAngle ? 0.0 : mean;
}

namespace {

// Votes are cast for this many neighbouring angles before their counts go into the accumulator,
// so that each accumulator row takes one short contiguous write per block rather than one
// scattered write per angle.
constexpr int kAngleBlock = 16;
static_assert(kAngleBlock == 16, "a row of counters is one 256-bit vector");

std::atomic<int> g_VectorCap{2};

int VectorLevel() {
    static const int supported = __builtin_cpu_supports("avx512f") ? 2 : __builtin_cpu_supports("avx2") ? 1 : 0;
    return std::min(supported, g_VectorCap.load(std::memory_order_relaxed));
}

// The distance row of each voter for one angle: trunc(y cos - x sin + width), the very double
// operations of one vote at a time: each product rounded on its own (no fused multiply-add, which
// would change the rounding), then the difference, then the sum. n is a multiple of 8 (the voter
// lists are padded), so no scalar tail is needed. The values lie within 32 bits.
__attribute__((target("avx512f"))) void DistancesAvx512(const double* vx, const double* vy, size_t n, double c,
                                                        double s, double width, int32_t* out) {
    // The zero-masked forms with a full mask, because the plain forms start from an undefined
    // register that this compiler warns about.
    constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    constexpr __mmask8 kAll = 0xFF;
    const __m512d vc = _mm512_set1_pd(c), vs = _mm512_set1_pd(s), vw = _mm512_set1_pd(width);
    for (size_t k = 0; k < n; k += 8) {
        const __m512d a = _mm512_maskz_mul_round_pd(kAll, _mm512_loadu_pd(vy + k), vc, kNearest);
        const __m512d b = _mm512_maskz_mul_round_pd(kAll, _mm512_loadu_pd(vx + k), vs, kNearest);
        const __m512d d = _mm512_maskz_add_round_pd(kAll, _mm512_maskz_sub_round_pd(kAll, a, b, kNearest), vw, kNearest);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm512_maskz_cvttpd_epi32(kAll, d));
    }
}

__attribute__((target("avx2"))) void DistancesAvx2(const double* vx, const double* vy, size_t n, double c, double s,
                                                   double width, int32_t* out) {
    const __m256d vc = _mm256_set1_pd(c), vs = _mm256_set1_pd(s), vw = _mm256_set1_pd(width);
    for (size_t k = 0; k < n; k += 4) {
        const __m256d a = _mm256_mul_pd(_mm256_loadu_pd(vy + k), vc), b = _mm256_mul_pd(_mm256_loadu_pd(vx + k), vs);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_sub_pd(a, b), vw)));
    }
}

void DistancesSse2(const double* vx, const double* vy, size_t n, double c, double s, double width, int32_t* out) {
    const __m128d vc = _mm_set1_pd(c), vs = _mm_set1_pd(s), vw = _mm_set1_pd(width);
    for (size_t k = 0; k < n; k += 2) {
        const __m128d a = _mm_mul_pd(_mm_loadu_pd(vy + k), vc), b = _mm_mul_pd(_mm_loadu_pd(vx + k), vs);
        const __m128i d = _mm_cvttpd_epi32(_mm_add_pd(_mm_sub_pd(a, b), vw));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k), d);
    }
}

void Distances(int level, const double* vx, const double* vy, size_t n, double c, double s, double width, int32_t* out) {
    if (level >= 2)
        DistancesAvx512(vx, vy, n, c, s, width, out);
    else if (level == 1)
        DistancesAvx2(vx, vy, n, c, s, width, out);
    else
        DistancesSse2(vx, vy, n, c, s, width, out);
}

// Neighbouring voters that share a row are counted together: the voters are listed row by row
// and left to right, and for one angle the distance moves one way along a row, so neighbours
// often share one and each run of equal rows is one group. Writes each group's row and first voter and, after the last group, n; returns
// the number of groups. cell[-1] must differ from cell[0] and room for 16 more entries is needed
// past n in both outputs, as whole vectors are stored. The register form of compress is used, as
// its memory form is slow on some processors.
__attribute__((target("avx512f"))) size_t GroupAvx512(const int32_t* cell, size_t n, int32_t* rows, int32_t* firsts) {
    size_t groups = 0;
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (size_t k = 0; k < n; k += 16) {
        const __mmask16 valid = n - k >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << (n - k)) - 1);
        const __m512i here = _mm512_maskz_loadu_epi32(valid, cell + k);
        const __m512i before = _mm512_maskz_loadu_epi32(valid, cell + k - 1);
        const __mmask16 starts = _mm512_mask_cmpneq_epi32_mask(valid, here, before);
        const __m512i at = _mm512_add_epi32(lanes, _mm512_set1_epi32(static_cast<int32_t>(k)));
        _mm512_storeu_si512(rows + groups, _mm512_maskz_compress_epi32(starts, here));
        _mm512_storeu_si512(firsts + groups, _mm512_maskz_compress_epi32(starts, at));
        groups += static_cast<size_t>(__builtin_popcount(starts));
    }
    firsts[groups] = static_cast<int32_t>(n);
    return groups;
}

// Adds the counts of rows low..high of a block of angles (the counters of a row lie side by side,
// one per angle of the block) into the accumulator's cells, a whole row's cells of the block at
// once, keeps each row's largest count and zeroes the counters. Counters of angles past the block
// stay 0, and so do the cells they would reach.
__attribute__((target("avx512f,avx512bw"))) void FlushAvx512(uint16_t* counts, int block, int64_t low, int64_t high,
                                                             int32_t* cells, int64_t stride, int32_t* rowMax) {
    const __mmask16 used = static_cast<__mmask16>((1u << block) - 1);
    // The zero-masked forms with a full mask, as in the distances, for this compiler's sake.
    constexpr __mmask16 kAll = 0xFFFF;
    for (int64_t row = low; row <= high; ++row) {
        __m256i* here = reinterpret_cast<__m256i*>(counts + kAngleBlock * row);
        int32_t* at = cells + stride * row;
        const __m512i sum = _mm512_add_epi32(_mm512_maskz_loadu_epi32(used, at), _mm512_maskz_cvtepu16_epi32(kAll, _mm256_loadu_si256(here)));
        _mm512_mask_storeu_epi32(at, used, sum);
        _mm256_storeu_si256(here, _mm256_setzero_si256());
        // Counts are never negative, so lanes past the block may stand in as 0.
        __m512i top = _mm512_maskz_mov_epi32(used, sum);
        top = _mm512_maskz_max_epi32(kAll, top, _mm512_maskz_shuffle_i32x4(kAll, top, top, 0x4E));
        top = _mm512_maskz_max_epi32(kAll, top, _mm512_maskz_shuffle_i32x4(kAll, top, top, 0xB1));
        top = _mm512_maskz_max_epi32(kAll, top, _mm512_maskz_shuffle_epi32(kAll, top, _MM_PERM_BADC));
        top = _mm512_maskz_max_epi32(kAll, top, _mm512_maskz_shuffle_epi32(kAll, top, _MM_PERM_CDAB));
        rowMax[row] = std::max(rowMax[row], _mm512_cvtsi512_si32(top));
    }
}

__attribute__((target("avx2"))) void FlushAvx2(uint16_t* counts, int block, int64_t low, int64_t high, int32_t* cells,
                                               int64_t stride, int32_t* rowMax) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i mask[2] = {_mm256_cmpgt_epi32(_mm256_set1_epi32(block), lanes),
                             _mm256_cmpgt_epi32(_mm256_set1_epi32(block - 8), lanes)};
    for (int64_t row = low; row <= high; ++row) {
        uint16_t* here = counts + kAngleBlock * row;
        __m256i top = _mm256_setzero_si256();
        for (int half = 0; half < 2; ++half) {
            int* at = reinterpret_cast<int*>(cells + stride * row + 8 * half);
            __m128i* part = reinterpret_cast<__m128i*>(here + 8 * half);
            const __m256i sum = _mm256_add_epi32(_mm256_maskload_epi32(at, mask[half]), _mm256_cvtepu16_epi32(_mm_loadu_si128(part)));
            _mm256_maskstore_epi32(at, mask[half], sum);
            _mm_storeu_si128(part, _mm_setzero_si128());
            top = _mm256_max_epi32(top, _mm256_and_si256(sum, mask[half]));
        }
        top = _mm256_max_epi32(top, _mm256_permute2x128_si256(top, top, 1));
        top = _mm256_max_epi32(top, _mm256_shuffle_epi32(top, 0x4E));
        top = _mm256_max_epi32(top, _mm256_shuffle_epi32(top, 0xB1));
        rowMax[row] = std::max(rowMax[row], _mm256_cvtsi256_si32(top));
    }
}

}  // namespace

// The bounds, a block of neighbouring angles at a time. Within a block the voters are split into
// bands across the lines of the block's middle angle, each band with a reference point. For angle
// i a voter's distance less the reference's is g = dy cos - dx sin (dx, dy its offset from the
// reference): a smooth function of the angle whose second derivative is -g, so between the
// block's first and last angle it keeps within the chord of its two end values widened by
// |g|max * span^2 / 8, where |g| <= |dx| + |dy|. A voter whose band reference lies at r (real) for
// angle i can reach cell d only when d - floor(r + width) lies in a short integer interval that
// its chord gives for every angle of the block at once. With P(j) the number of a band's voters
// whose interval holds j, no cell d of angle i takes more votes than the sum over the bands of
// P(d - floor(r + width)). The slack of 1e-6 covers the rounding of every double operation here
// and in the votes (all well under 1e-9 for coordinates below 2^20), so the votes as cast are
// bounded. Profiles and sums are 16-bit and saturate: 65535 stands for "no bound".
namespace {

constexpr int kBoundBlock = 16;
constexpr double kBoundBand = 150.0, kBoundSlack = 1e-6;

// One block's frame: its end angles, middle direction and band references.
struct BoundFrame {
    double c0, s0, c1, s1;  // the first and last angle's cosine and sine
    double c, s;            // the middle angle's
    double uLow, vMid, bend;
    int bands;
    int32_t low, stride;    // the least interval end kept, and the profile length of a band
};

// The band and interval ends of one voter; false when the interval leaves the profile.
inline bool VoterInterval(const BoundFrame& f, double x, double y, int& band, int32_t& first, int32_t& last) {
    band = std::clamp(static_cast<int>((x * f.c + y * f.s - f.uLow) * (1.0 / kBoundBand)), 0, f.bands - 1);
    const double u = f.uLow + (band + 0.5) * kBoundBand;
    const double dx = x - (u * f.c - f.vMid * f.s), dy = y - (u * f.s + f.vMid * f.c);
    const double g0 = dy * f.c0 - dx * f.s0, g1 = dy * f.c1 - dx * f.s1;
    const double slack = (std::fabs(dx) + std::fabs(dy)) * f.bend + kBoundSlack;
    const double lo = std::floor(std::min(g0, g1) - slack), hi = std::floor(std::max(g0, g1) + slack) + 1;
    if (!(lo >= f.low) || !(hi + 1 < f.low + f.stride - 32)) return false;
    first = static_cast<int32_t>(lo);
    last = static_cast<int32_t>(hi);
    return true;
}

// Marks the intervals of voters from..n into the bands' difference arrays (diff[band * stride +
// j - low]) and widens [used, usedEnd) to hold every mark; false when an interval leaves them.
bool MarkScalar(const BoundFrame& f, const int32_t* xs, const int32_t* ys, size_t from, size_t n, int32_t* diff,
                int32_t& used, int32_t& usedEnd) {
    for (size_t k = from; k < n; ++k) {
        int band;
        int32_t first, last;
        if (!VoterInterval(f, xs[k], ys[k], band, first, last)) return false;
        int32_t* d = diff + static_cast<int64_t>(band) * f.stride - f.low;
        ++d[first];
        --d[last + 1];
        used = std::min(used, first);
        usedEnd = std::max(usedEnd, last + 2);
    }
    return true;
}

// The AVX-512 form, sixteen voters at a time in single precision: with coordinates below 2^13
// every value on the way to an interval end is below 2^15, so each float operation and each
// constant rounded to float errs by at most 2^-9, and the twenty or so on that way stay under
// 0.05, which kFloatSlack covers (the reference of the band may differ from the double one that
// the sums place it by as much, which the same slack covers). Each voter's two marks (indexes
// into diff) go to ups and downs first and are added after; both need room for n entries.
constexpr double kFloatSlack = 0.125;
constexpr int32_t kFloatReach = 1 << 13;

__attribute__((target("avx512f"))) bool MarkAvx512(const BoundFrame& f, const int32_t* xs, const int32_t* ys, size_t n,
                                                   int32_t* diff, int32_t& used, int32_t& usedEnd, int32_t* ups, int32_t* downs) {
    const __m512 c = _mm512_set1_ps(float(f.c)), s = _mm512_set1_ps(float(f.s));
    const __m512 c0 = _mm512_set1_ps(float(f.c0)), s0 = _mm512_set1_ps(float(f.s0));
    const __m512 c1 = _mm512_set1_ps(float(f.c1)), s1 = _mm512_set1_ps(float(f.s1)), uLow = _mm512_set1_ps(float(f.uLow));
    const __m512 vc = _mm512_set1_ps(float(f.vMid * f.c)), vs = _mm512_set1_ps(float(f.vMid * f.s));
    const __m512 band = _mm512_set1_ps(float(kBoundBand)), inverse = _mm512_set1_ps(float(1.0 / kBoundBand));
    const __m512 half = _mm512_set1_ps(0.5f), one = _mm512_set1_ps(1.0f);
    // The bend rounded up, so that rounding it to float cannot shrink it.
    const __m512 bend = _mm512_set1_ps(float(f.bend * 1.001)), slackMin = _mm512_set1_ps(float(kFloatSlack));
    const __m512i lastBand = _mm512_set1_epi32(f.bands - 1), stride = _mm512_set1_epi32(f.stride);
    const __m512i low = _mm512_set1_epi32(f.low), zero = _mm512_setzero_si512(), plus = _mm512_set1_epi32(1);
    constexpr int kDown = _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC;
    // The zero-masked forms with a full mask, as in the distances, for this compiler's sake.
    constexpr __mmask16 kAll = 0xFFFF;
    __m512i lowest = _mm512_set1_epi32(INT32_MAX), highest = _mm512_set1_epi32(INT32_MIN);
    size_t k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m512 x = _mm512_maskz_cvtepi32_ps(kAll, _mm512_loadu_si512(xs + k));
        const __m512 y = _mm512_maskz_cvtepi32_ps(kAll, _mm512_loadu_si512(ys + k));
        const __m512 a = _mm512_mul_ps(_mm512_sub_ps(_mm512_add_ps(_mm512_mul_ps(x, c), _mm512_mul_ps(y, s)), uLow), inverse);
        __m512i b = _mm512_maskz_cvttps_epi32(kAll, a);
        b = _mm512_maskz_min_epi32(kAll, _mm512_maskz_max_epi32(kAll, b, zero), lastBand);
        const __m512 u = _mm512_add_ps(uLow, _mm512_mul_ps(_mm512_add_ps(_mm512_maskz_cvtepi32_ps(kAll, b), half), band));
        const __m512 dx = _mm512_sub_ps(x, _mm512_sub_ps(_mm512_mul_ps(u, c), vs));
        const __m512 dy = _mm512_sub_ps(y, _mm512_add_ps(_mm512_mul_ps(u, s), vc));
        const __m512 g0 = _mm512_sub_ps(_mm512_mul_ps(dy, c0), _mm512_mul_ps(dx, s0));
        const __m512 g1 = _mm512_sub_ps(_mm512_mul_ps(dy, c1), _mm512_mul_ps(dx, s1));
        const __m512 slack = _mm512_add_ps(_mm512_mul_ps(_mm512_add_ps(_mm512_abs_ps(dx), _mm512_abs_ps(dy)), bend), slackMin);
        const __m512 lo = _mm512_maskz_roundscale_ps(kAll, _mm512_sub_ps(_mm512_maskz_min_ps(kAll, g0, g1), slack), kDown);
        const __m512 hi = _mm512_add_ps(_mm512_maskz_roundscale_ps(kAll, _mm512_add_ps(_mm512_maskz_max_ps(kAll, g0, g1), slack), kDown), one);
        const __m512i first = _mm512_maskz_cvttps_epi32(kAll, lo), past = _mm512_add_epi32(_mm512_maskz_cvttps_epi32(kAll, hi), plus);
        lowest = _mm512_maskz_min_epi32(kAll, lowest, first);
        highest = _mm512_maskz_max_epi32(kAll, highest, past);
        const __m512i base = _mm512_sub_epi32(_mm512_mullo_epi32(b, stride), low);
        _mm512_storeu_si512(ups + k, _mm512_add_epi32(base, first));
        _mm512_storeu_si512(downs + k, _mm512_add_epi32(base, past));
    }
    alignas(64) int32_t lows[16], highs[16];
    _mm512_store_si512(lows, lowest);
    _mm512_store_si512(highs, highest);
    for (int l = 0; l < 16; ++l) {
        used = std::min(used, lows[l]);
        usedEnd = std::max(usedEnd, highs[l] + 1);
    }
    for (; k < n; ++k) {
        int b;
        int32_t first, last;
        if (!VoterInterval(f, xs[k], ys[k], b, first, last)) return false;
        ups[k] = b * f.stride - f.low + first;
        downs[k] = b * f.stride - f.low + last + 1;
        used = std::min(used, first);
        usedEnd = std::max(usedEnd, last + 2);
    }
    // An interval past the profile shows in used and usedEnd: no mark is added then.
    if (used < f.low || usedEnd > f.low + f.stride - 32) return false;
    // Neighbours often share a mark, but adding runs of equal marks costs more than it saves.
    for (size_t j = 0; j < n; ++j) {
        ++diff[ups[j]];
        --diff[downs[j]];
    }
    return true;
}

// sums[j] += p[j] (saturating) for j < count, count rounded up to whole vectors; the arrays have
// room for that.
__attribute__((target("avx512f,avx512bw"))) void AddProfileAvx512(uint16_t* sums, const uint16_t* p, int32_t count) {
    for (int32_t j = 0; j < count; j += 32) {
        __m512i* at = reinterpret_cast<__m512i*>(sums + j);
        _mm512_storeu_si512(at, _mm512_adds_epu16(_mm512_loadu_si512(at), _mm512_loadu_si512(p + j)));
    }
}

__attribute__((target("avx2"))) void AddProfileAvx2(uint16_t* sums, const uint16_t* p, int32_t count) {
    for (int32_t j = 0; j < count; j += 16) {
        __m256i* at = reinterpret_cast<__m256i*>(sums + j);
        _mm256_storeu_si256(at, _mm256_adds_epu16(_mm256_loadu_si256(at), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j))));
    }
}

void AddProfileSse2(uint16_t* sums, const uint16_t* p, int32_t count) {
    for (int32_t j = 0; j < count; j += 8) {
        __m128i* at = reinterpret_cast<__m128i*>(sums + j);
        _mm_storeu_si128(at, _mm_adds_epu16(_mm_loadu_si128(at), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j))));
    }
}

// p[j] = min(d[0] + ... + d[j], 65535) for j < count (a multiple of 32), and d[j] = 0.
__attribute__((target("avx512f,avx512bw"))) void PrefixAvx512(int32_t* d, uint16_t* p, int32_t count) {
    // The zero-masked forms with a full mask, as in the distances, for this compiler's sake.
    constexpr __mmask16 kAll = 0xFFFF;
    const __m512i zero = _mm512_setzero_si512(), last = _mm512_set1_epi32(15);
    __m512i carry = zero;
    for (int32_t j = 0; j < count; j += 16) {
        __m512i v = _mm512_loadu_si512(d + j);
        v = _mm512_add_epi32(v, _mm512_maskz_alignr_epi32(kAll, v, zero, 15));
        v = _mm512_add_epi32(v, _mm512_maskz_alignr_epi32(kAll, v, zero, 14));
        v = _mm512_add_epi32(v, _mm512_maskz_alignr_epi32(kAll, v, zero, 12));
        v = _mm512_add_epi32(v, _mm512_maskz_alignr_epi32(kAll, v, zero, 8));
        v = _mm512_add_epi32(v, carry);
        carry = _mm512_maskz_permutexvar_epi32(kAll, last, v);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + j), _mm512_maskz_cvtusepi32_epi16(kAll, v));
        _mm512_storeu_si512(d + j, zero);
    }
}

// The largest of n values; n is a multiple of 8 and at least 8 (the sums are whole vectors).
__attribute__((target("avx512f,avx512bw"))) uint16_t MaxAvx512(const uint16_t* v, size_t n) {
    __m512i top = _mm512_setzero_si512();
    size_t k = 0;
    for (; k + 32 <= n; k += 32) top = _mm512_max_epu16(top, _mm512_loadu_si512(v + k));
    alignas(64) uint16_t lanes[32];
    _mm512_store_si512(lanes, top);
    uint16_t best = *std::max_element(lanes, lanes + 32);
    for (; k < n; ++k) best = std::max(best, v[k]);
    return best;
}

__attribute__((target("avx2"))) uint16_t MaxAvx2(const uint16_t* v, size_t n) {
    __m256i top = _mm256_setzero_si256();
    size_t k = 0;
    for (; k + 16 <= n; k += 16) top = _mm256_max_epu16(top, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + k)));
    alignas(32) uint16_t lanes[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), top);
    uint16_t best = *std::max_element(lanes, lanes + 16);
    for (; k < n; ++k) best = std::max(best, v[k]);
    return best;
}

}  // namespace

void deskewbound::AngleBounds(const int32_t* xs, const int32_t* ys, size_t n, int width, int32_t* bounds) {
    constexpr int kAngles = CImageDeskew::kAngles;
    std::fill(bounds, bounds + kAngles, 0);
    if (!n) return;
    const int level = VectorLevel();
    double alpha[kAngles], sines[kAngles], cosines[kAngles];
    for (int i = 0; i < kAngles; ++i) {
        alpha[i] = (-45.0 + 0.2 * i) * 3.14159265354 / 180.0;
        sines[i] = std::sin(alpha[i]);
        cosines[i] = std::cos(alpha[i]);
    }
    const auto [xLow, xHigh] = std::minmax_element(xs, xs + n);
    const auto [yLow, yHigh] = std::minmax_element(ys, ys + n);
    const double cornerX[4] = {double(*xLow), double(*xHigh), double(*xLow), double(*xHigh)};
    const double cornerY[4] = {double(*yLow), double(*yLow), double(*yHigh), double(*yHigh)};
    std::vector<int32_t> diff;
    std::vector<uint16_t> profile, sums;
    // Single precision holds for coordinates below kFloatReach.
    const bool small = *xLow > -kFloatReach && *xHigh < kFloatReach && *yLow > -kFloatReach && *yHigh < kFloatReach;
    std::vector<int32_t> ups, downs;
    if (level >= 2 && small) {
        ups.resize(n);
        downs.resize(n);
    }
    std::vector<double> refX, refY;
    std::vector<int64_t> offsets;
    for (int i0 = 0; i0 < kAngles; i0 += kBoundBlock) {
        const int i1 = std::min(kAngles, i0 + kBoundBlock) - 1, mid = (i0 + i1) / 2;
        BoundFrame f{};
        f.c0 = cosines[i0], f.s0 = sines[i0], f.c1 = cosines[i1], f.s1 = sines[i1];
        f.c = cosines[mid], f.s = sines[mid];
        // The voters' extent along the lines (u) and across them (v), from their bounding box.
        double uLow = 1e300, uHigh = -1e300, vLow = 1e300, vHigh = -1e300;
        for (int k = 0; k < 4; ++k) {
            const double u = cornerX[k] * f.c + cornerY[k] * f.s, v = cornerY[k] * f.c - cornerX[k] * f.s;
            uLow = std::min(uLow, u);
            uHigh = std::max(uHigh, u);
            vLow = std::min(vLow, v);
            vHigh = std::max(vHigh, v);
        }
        f.uLow = uLow;
        f.vMid = (vLow + vHigh) / 2;
        f.bands = static_cast<int>((uHigh - uLow) / kBoundBand) + 1;
        const double span = alpha[i1] - alpha[i0];
        f.bend = span * span / 8;
        // A voter lies within kBoundBand / 2 along and (vHigh - vLow) / 2 across the lines of its
        // reference, so |g| and the chord's ends stay within `reach`.
        const double along = kBoundBand / 2 + 1, across = (vHigh - vLow) / 2 + 1;
        const double reach = std::sqrt(along * along + across * across) + (along + across) * f.bend + 1;
        f.low = -static_cast<int32_t>(std::ceil(reach)) - 4;
        f.stride = ((-2 * f.low + 8 + 31) & ~31) + 32;
        const size_t cells = static_cast<size_t>(f.bands) * static_cast<size_t>(f.stride);
        // Marks are 32-bit indexes; pages too large for them are counted in full.
        if (cells >= (size_t{1} << 28)) {
            std::fill(bounds + i0, bounds + i1 + 1, INT32_MAX);
            continue;
        }
        if (diff.size() < cells + 1) diff.resize(cells + 1, 0);
        int32_t used = INT32_MAX, usedEnd = INT32_MIN;
        const bool marked = level >= 2 && small ? MarkAvx512(f, xs, ys, n, diff.data(), used, usedEnd, ups.data(), downs.data())
                                                : MarkScalar(f, xs, ys, 0, n, diff.data(), used, usedEnd);
        if (!marked || used < f.low || usedEnd > f.low + f.stride - 32) {
            // Not expected for the extent the frame was sized by; the block is then counted.
            std::fill(diff.begin(), diff.end(), 0);
            std::fill(bounds + i0, bounds + i1 + 1, INT32_MAX);
            continue;
        }
        // Profiles over the used interval ends only, rounded up to whole vectors (the difference
        // arrays hold 0 past usedEnd, and a band's row has room); the difference arrays are left
        // all 0 for the next block.
        const int32_t from = used - f.low, count = usedEnd - used, padded = (count + 31) & ~31;
        profile.resize(cells);
        for (int b = 0; b < f.bands; ++b) {
            int32_t* d = diff.data() + static_cast<size_t>(b) * static_cast<size_t>(f.stride) + from;
            uint16_t* p = profile.data() + static_cast<size_t>(b) * static_cast<size_t>(f.stride) + from;
            if (level >= 2) {
                PrefixAvx512(d, p, padded);
            } else {
                int32_t run = 0;
                for (int32_t j = 0; j < padded; ++j) {
                    p[j] = static_cast<uint16_t>(std::min(run += d[j], 65535));
                    d[j] = 0;
                }
            }
        }
        refX.resize(static_cast<size_t>(f.bands));
        refY.resize(refX.size());
        offsets.resize(refX.size());
        for (int b = 0; b < f.bands; ++b) {
            const double u = f.uLow + (b + 0.5) * kBoundBand;
            refX[static_cast<size_t>(b)] = u * f.c - f.vMid * f.s;
            refY[static_cast<size_t>(b)] = u * f.s + f.vMid * f.c;
        }
        for (int i = i0; i <= i1; ++i) {
            int64_t oLow = INT64_MAX, oHigh = INT64_MIN;
            for (size_t b = 0; b < refX.size(); ++b) {
                offsets[b] = static_cast<int64_t>(std::floor(refY[b] * cosines[i] - refX[b] * sines[i] + width));
                oLow = std::min(oLow, offsets[b]);
                oHigh = std::max(oHigh, offsets[b]);
            }
            sums.assign(static_cast<size_t>(oHigh - oLow + padded), 0);
            for (size_t b = 0; b < refX.size(); ++b) {
                uint16_t* at = sums.data() + (offsets[b] - oLow);
                const uint16_t* p = profile.data() + b * static_cast<size_t>(f.stride) + from;
                if (level >= 2)
                    AddProfileAvx512(at, p, padded);
                else if (level == 1)
                    AddProfileAvx2(at, p, padded);
                else
                    AddProfileSse2(at, p, padded);
            }
            const uint16_t top = level >= 2 ? MaxAvx512(sums.data(), sums.size())
                                 : level == 1 ? MaxAvx2(sums.data(), sums.size())
                                              : *std::max_element(sums.begin(), sums.end());
            bounds[i] = top == 65535 ? INT32_MAX : top;
        }
    }
}

int deskewvector::ForceLevel(int level) {
    g_VectorCap.store(std::clamp(level, 0, 2), std::memory_order_relaxed);
    return VectorLevel();
}

void CImageDeskew::Calc() {
    for (int i = 0; i < m_iAngleCount; ++i) {
        const double alpha = (m_dFirstAngle + m_dAngleStep * i) * 3.14159265354 / 180.0;
        m_dSin[i] = std::sin(alpha);
        m_dCos[i] = std::cos(alpha);
    }
    if (m_iWidth < 3) return;
    CompletePending();
    const bool fresh = m_iRowLow > m_iRowHigh;
    CollectVoters(m_VoterXs, m_VoterYs);
    const size_t voters = m_VoterXs.size();
    std::vector<AngleRun> runs;
    auto add = [&runs](int i) {
        if (!runs.empty() && runs.back().m_iFirst + runs.back().m_iCount == i && runs.back().m_iCount < kAngleBlock)
            ++runs.back().m_iCount;
        else
            runs.push_back(AngleRun{i, 1});
    };
    // The bounds take some 24 bytes a voter; beyond 16 million voters every angle is counted.
    if (!fresh || voters == 0 || voters > (size_t{1} << 24) || m_iAngleCount != kAngles) {
        for (int i = 0; i < m_iAngleCount; ++i) add(i);
        CountAngles(runs);
        m_VoterXs.clear();
        m_VoterYs.clear();
        return;
    }
    // Only the strongest cells decide the result. The block of angles around the largest bound is
    // counted first; its twentieth strongest cell is a floor that the final twentieth cannot fall
    // below, so an angle whose bound stays under that floor cannot place a cell among them, not
    // even by an earlier index on equal counts. Such angles are left for later votes, if any.
    int32_t bounds[kAngles];
    deskewbound::AngleBounds(m_VoterXs.data(), m_VoterYs.data(), voters, m_iWidth, bounds);
    const int best = static_cast<int>(std::max_element(bounds, bounds + kAngles) - bounds);
    const int first = std::clamp(best - kAngleBlock / 2 + 1, 0, kAngles - kAngleBlock);
    CountAngles({AngleRun{first, kAngleBlock}});
    CHoughLine lines[kTop];
    GetTop(kTop, lines);
    const int32_t weakest = lines[kTop - 1].m_iCount;
    for (int i = 0; i < kAngles; ++i) {
        if (i >= first && i < first + kAngleBlock) continue;
        if (bounds[i] < weakest) {
            m_bPending[i] = m_bAnyPending = true;
            continue;
        }
        add(i);
    }
    CountAngles(runs);
    if (!m_bAnyPending) {
        m_VoterXs.clear();
        m_VoterYs.clear();
    }
}

void CImageDeskew::CompletePending() {
    if (!m_bAnyPending) return;
    std::vector<AngleRun> runs;
    for (int i = 0; i < kAngles; ++i) {
        if (!m_bPending[i]) continue;
        m_bPending[i] = false;
        if (!runs.empty() && runs.back().m_iFirst + runs.back().m_iCount == i && runs.back().m_iCount < kAngleBlock)
            ++runs.back().m_iCount;
        else
            runs.push_back(AngleRun{i, 1});
    }
    m_bAnyPending = false;
    CountAngles(runs);
    m_VoterXs.clear();
    m_VoterYs.clear();
}

void CImageDeskew::CountAngles(const std::vector<AngleRun>& runs) {
    if (runs.empty() || m_VoterXs.empty()) return;
    // A counter holds at most the votes of one pass, so a pass takes fewer than 65536 voters.
    std::vector<double> vx, vy;
    const size_t voters = m_VoterXs.size();
    vx.reserve(std::min(voters, kPassVoters) + 8);
    vy.reserve(vx.capacity());
    for (size_t k = 0; k < voters; ++k) {
        if (vx.size() == kPassVoters) VotePass(vx, vy, runs);
        vx.push_back(m_VoterXs[k]);
        vy.push_back(m_VoterYs[k]);
    }
    VotePass(vx, vy, runs);
}

void CImageDeskew::CollectVoters(std::vector<int32_t>& xs, std::vector<int32_t>& ys) const {
    xs.clear();
    ys.clear();
    const int w = m_iWidth, h = m_iHeight, bits = m_pImage->GetBpp();
    const uint8_t* pixels = m_pImage->GetBits();
    const int64_t stride = m_pImage->GetStride();
    // Darkness of every pixel of a row, read straight from the row; a row past the top reads
    // pixel (0, 0), as GetPixelColor does for a point outside.
    auto darkness = [](const tagRGBQUAD& c) { return 0.114 * c.rgbBlue + 0.299 * c.rgbRed + 0.587 * c.rgbGreen < 140.0; };
    bool darkIndex[256] = {};
    if (bits <= 8)
        for (int v = 0; v < (1 << bits); ++v) {
            const uint32_t used = m_pImage->GetNumColors();
            darkIndex[v] = darkness(static_cast<uint32_t>(v) < used ? m_pImage->GetPalette()[v] : tagRGBQUAD{0, 0, 0, 0});
        }
    const bool outsideDark = darkness(m_pImage->GetPixelColor(0, 0));
    const int y0 = h / 4, y1 = 3 * h / 4;
    auto add = [&](int y, int x) {
        xs.push_back(x);
        ys.push_back(y);
    };
    if (bits == 1) {
        // A bi-level row is read eight bytes at a time: its dark bits are the pixel bits, their
        // complement, all or none; the voters are dark bits under bits that are not dark.
        const uint8_t invert = darkIndex[0] ? 0xFF : 0x00, mask = darkIndex[0] == darkIndex[1] ? 0x00 : 0xFF;
        const uint8_t fixed = darkIndex[0] && darkIndex[1] ? 0xFF : 0x00;
        const int64_t bytes = (w + 7) / 8;
        std::vector<uint8_t> here(static_cast<size_t>(bytes + 8), 0), above(here.size(), 0);
        auto load = [&](int y, std::vector<uint8_t>& dark) {
            if (y >= h) {
                std::fill(dark.begin(), dark.begin() + bytes, outsideDark ? 0xFF : 0x00);
                return;
            }
            const uint8_t* line = pixels + y * stride;
            for (int64_t i = 0; i < bytes; ++i) dark[static_cast<size_t>(i)] = static_cast<uint8_t>(((line[i] ^ invert) & mask) | fixed);
        };
        if (y0 <= y1) load(y0, here);
        for (int y = y0; y <= y1; ++y) {
            load(y + 1, above);
            for (int64_t i = 0; i < bytes; i += 8) {
                uint64_t a, b;
                std::memcpy(&a, here.data() + i, 8);
                std::memcpy(&b, above.data() + i, 8);
                uint64_t v = a & ~b;
                if (!v) continue;
                // Bytes in memory order, the leftmost pixel in each byte's high bit.
                v = __builtin_bswap64(v);
                while (v) {
                    const int bit = __builtin_clzll(v);
                    v &= ~(1ULL << (63 - bit));
                    const int64_t x = 8 * i + bit;
                    if (x < 1 || x > w - 2) continue;
                    add(y, static_cast<int>(x));
                }
            }
            here.swap(above);
        }
        return;
    }
    auto darkRow = [&](int y, std::vector<uint8_t>& row) {
        if (y >= h) {
            std::fill(row.begin(), row.end(), outsideDark ? 1 : 0);
            return;
        }
        const uint8_t* line = pixels + static_cast<int64_t>(y) * stride;
        for (int x = 0; x < w; ++x) {
            bool d;
            switch (bits) {
            case 24: {
                const uint8_t* p = line + static_cast<int64_t>(x) * 3;
                d = darkness(tagRGBQUAD{p[0], p[1], p[2], 0});
                break;
            }
            case 8: d = darkIndex[line[x]]; break;
            default: d = darkIndex[(line[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F]; break;
            }
            row[static_cast<size_t>(x)] = d ? 1 : 0;
        }
    };
    std::vector<uint8_t> here(static_cast<size_t>(w)), above(static_cast<size_t>(w));
    if (y0 <= y1) darkRow(y0, here);
    for (int y = y0; y <= y1; ++y) {
        darkRow(y + 1, above);
        for (int x = 1; x <= w - 2; ++x)
            if (here[static_cast<size_t>(x)] && !above[static_cast<size_t>(x)]) add(y, x);
        here.swap(above);
    }
}

void CImageDeskew::PrepareRows(int64_t low, int64_t high) {
    if (low > high) return;
    auto zero = [this](int64_t first, int64_t last) {
        if (first <= last)
            std::memset(m_pAccumulator + m_iAngleCount * first, 0,
                        static_cast<size_t>((last - first + 1) * m_iAngleCount) * sizeof(int32_t));
    };
    if (m_iZeroLow > m_iZeroHigh) {
        zero(low, high);
        m_iZeroLow = low;
        m_iZeroHigh = high;
        return;
    }
    zero(low, m_iZeroLow - 1);
    zero(m_iZeroHigh + 1, high);
    m_iZeroLow = std::min(m_iZeroLow, low);
    m_iZeroHigh = std::max(m_iZeroHigh, high);
}

void CImageDeskew::VotePass(std::vector<double>& vx, std::vector<double>& vy, const std::vector<AngleRun>& runs) {
    const size_t voters = vx.size();
    if (!voters) return;
    const int64_t rows = m_iCellCount / m_iAngleCount;
    // The voters' bounds; the lists run up the rows.
    const double xMin = *std::min_element(vx.begin(), vx.end()), xMax = *std::max_element(vx.begin(), vx.end());
    const double yMin = vy.front(), yMax = vy.back();
    const size_t padded = (voters + 7) & ~static_cast<size_t>(7);
    vx.resize(padded, 0.0);
    vy.resize(padded, 0.0);
    // One slot before the first distance, never a row, so that the first voter starts a group.
    std::vector<int32_t> cellSlots(padded + 1, -1);
    int32_t* const cell = cellSlots.data() + 1;
    std::vector<int32_t> groupRows, groupFirsts;
    // Votes are counts, so their order does not matter: angle by angle into counters that stay in
    // the cache (the voters of one text line land on nearby distances), a block of neighbouring
    // angles at a time, then added into the accumulator row by row. The counters of one row for
    // the block's angles lie side by side, as the block's cells of that row do.
    std::vector<uint16_t> counts(static_cast<size_t>((rows + 1) * kAngleBlock), 0);
    const int level = VectorLevel();
    if (level >= 2) {
        groupRows.resize(voters + 16);
        groupFirsts.resize(voters + 17);
    }
    for (const AngleRun& run : runs) {
        const int first = run.m_iFirst, block = run.m_iCount;
        int64_t blockLow = rows, blockHigh = -1;
        for (int b = 0; b < block; ++b) {
            const int i = first + b;
            const double c = m_dCos[i], s = m_dSin[i], width = m_iWidth;
            Distances(level, vx.data(), vy.data(), padded, c, s, width, cell);
            // The distance grows with y (the cosine is positive) and moves one way with x, and
            // rounding keeps that order, so the voters' rows lie between those of the corners.
            auto at = [&](double x, double y) { return static_cast<int64_t>(y * c - x * s + width); };
            const int64_t low = std::min(at(xMin, yMin), at(xMax, yMin)), high = std::max(at(xMin, yMax), at(xMax, yMax));
            uint16_t* count = counts.data() + b;
            if (low >= 0 && high < rows && level >= 2) {
                const size_t groups = GroupAvx512(cell, voters, groupRows.data(), groupFirsts.data());
                for (size_t g = 0; g < groups; ++g)
                    count[kAngleBlock * groupRows[g]] += static_cast<uint16_t>(groupFirsts[g + 1] - groupFirsts[g]);
            } else if (low >= 0 && high < rows) {
                for (size_t k = 0; k < voters; ++k) ++count[kAngleBlock * cell[k]];
            } else {
                for (size_t k = 0; k < voters; ++k) {
                    const int64_t row = cell[k];
                    if (row >= 0 && row < rows) ++count[kAngleBlock * row];
                }
            }
            blockLow = std::min(blockLow, std::max<int64_t>(0, low));
            blockHigh = std::max(blockHigh, std::min<int64_t>(rows - 1, high));
        }
        PrepareRows(blockLow, blockHigh);
        if (level >= 1) {
            if (blockLow <= blockHigh)
                (level >= 2 ? FlushAvx512 : FlushAvx2)(counts.data(), block, blockLow, blockHigh, m_pAccumulator + first,
                                                       m_iAngleCount, m_RowMax.data());
        } else {
            for (int64_t row = blockLow; row <= blockHigh; ++row) {
                int32_t* cells = m_pAccumulator + m_iAngleCount * row + first;
                uint16_t* count = counts.data() + kAngleBlock * row;
                int32_t top = m_RowMax[static_cast<size_t>(row)];
                for (int b = 0; b < block; ++b, ++count) {
                    cells[b] += *count;
                    top = std::max(top, cells[b]);
                    *count = 0;
                }
                m_RowMax[static_cast<size_t>(row)] = top;
            }
        }
        if (blockLow <= blockHigh) {
            m_iRowLow = std::min(m_iRowLow, blockLow);
            m_iRowHigh = std::max(m_iRowHigh, blockHigh);
        }
    }
    vx.clear();
    vy.clear();
}

void CImageDeskew::Calc(int x, int y) {
    CompletePending();
    const int64_t rows = m_iCellCount / m_iAngleCount;
    for (int i = 0; i < m_iAngleCount; ++i) {
        const int64_t row = static_cast<int64_t>(y * m_dCos[i] - x * m_dSin[i] + m_iWidth);
        if (row < 0 || row >= rows) continue;
        PrepareRows(row, row);
        const int32_t votes = ++m_pAccumulator[i + m_iAngleCount * row];
        m_RowMax[static_cast<size_t>(row)] = std::max(m_RowMax[static_cast<size_t>(row)], votes);
        m_iRowLow = std::min(m_iRowLow, row);
        m_iRowHigh = std::max(m_iRowHigh, row);
    }
}

void CImageDeskew::GetTop(int count, CHoughLine* lines) {
    count = count < 1 ? 1 : (count > kTop ? kTop : count);
    for (int k = 0; k < count; ++k) lines[k] = CHoughLine{};
    if (!m_pAccumulator) return;
    // Only the rows that took votes can hold a count above 0, and a cell of 0 never enters; a row
    // whose largest count does not beat the weakest line kept is passed over whole, the cells of
    // the others four at a time while none of them beats it.
    const int64_t firstRow = std::max<int64_t>(0, m_iRowLow);
    const int64_t endRow = std::min(m_iCellCount / m_iAngleCount, m_iRowHigh + 1);
    for (int64_t row = firstRow; row < endRow; ++row) {
        if (m_RowMax[static_cast<size_t>(row)] <= lines[count - 1].m_iCount) continue;
        const int64_t end = (row + 1) * m_iAngleCount;
        for (int64_t cell = row * m_iAngleCount; cell < end; ++cell) {
            if ((cell & 3) == 0 && cell + 4 <= end) {
                const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m_pAccumulator + cell));
                if (!_mm_movemask_epi8(_mm_cmpgt_epi32(four, _mm_set1_epi32(lines[count - 1].m_iCount)))) {
                    cell += 3;
                    continue;
                }
            }
            const int32_t votes = m_pAccumulator[cell];
            if (votes <= lines[count - 1].m_iCount) continue;
            int k = count - 1;
            lines[k].m_iCount = votes;
            lines[k].m_iIndex = static_cast<int32_t>(cell);
            while (k > 0 && lines[k - 1].m_iCount < lines[k].m_iCount) {
                std::swap(lines[k - 1], lines[k]);
                --k;
            }
        }
    }
    for (int k = 0; k < count; ++k) {
        lines[k].m_dAngle = (lines[k].m_iIndex % m_iAngleCount) * m_dAngleStep + m_dFirstAngle;
        lines[k].m_dDistance = lines[k].m_iIndex / m_iAngleCount + m_iDistanceMin;
    }
}
