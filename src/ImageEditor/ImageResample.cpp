// Sampling between pixel centres and over areas, and the resizing operations built on it.
#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ImageEditor/Image.h"

namespace {

const tagRGBQUAD kWhite{255, 255, 255, 0};

uint8_t ClampByte(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<uint8_t>(v);
}

uint8_t ClampByte(long v) { return static_cast<uint8_t>(std::clamp<long>(v, 0, 255)); }

bool UsesBackground(CImage::EnumOverflowMethod overflow) { return overflow >= 1 && overflow <= 3; }

}  // namespace

float CImage::KernelBSpline(float x) {
    if (x > 2.0f) return 0.0f;
    auto p = [](float v) { return v > 0.0f ? v : 0.0f; };
    const float a = p(x + 2.0f), b = p(x + 1.0f), c = p(x), d = p(x - 1.0f);
    return (a * a * a - 4.0f * b * b * b + 6.0f * c * c * c - 4.0f * d * d * d) * 0.16666667f;
}

float CImage::KernelCubic(float x) {
    const float t = std::fabs(x);
    if (t < 1.0f) return t * t * t - 2.0f * t * t + 1.0f;
    if (t < 2.0f) return -t * t * t + 5.0f * t * t - 8.0f * t + 4.0f;
    return 0.0f;
}

float CImage::KernelGeneralizedCubic(float x, float a) {
    const float t = std::fabs(x);
    if (t < 1.0f) return (a + 2.0f) * t * t * t - (a + 3.0f) * t * t + 1.0f;
    if (t < 2.0f) return a * t * t * t - 5.0f * a * t * t + 8.0f * a * t - 4.0f * a;
    return 0.0f;
}

namespace {

// Remainder with the sign of the dividend, for both coordinate forms.
int Remainder(int v, int m) { return v % m; }
float Remainder(float v, float m) { return std::fmod(v, m); }

// Maps one coordinate outside 0..size-1 to the one that the overflow method reads.
template <typename T>
T MapOverflow(T v, T size, CImage::EnumOverflowMethod overflow) {
    switch (overflow) {
    case CImage::OverflowWrap:
        v = Remainder(v, size);
        return v < 0 ? v + size : v;
    case CImage::OverflowClamp: return std::clamp(v, T(0), size - T(1));
    case CImage::OverflowMirror:
        if (v < 0) return Remainder(-v, size);
        if (v >= size) return size - Remainder(v, size) - T(1);
        return v;
    default: return v;
    }
}

}  // namespace

void CImage::OverflowCoordinates(int& x, int& y, EnumOverflowMethod overflow) const {
    const int w = m_Info.m_Header.biWidth, h = m_Info.m_Header.biHeight;
    if (w <= 0 || h <= 0 || IsInside(x, y)) return;
    x = MapOverflow(x, w, overflow);
    y = MapOverflow(y, h, overflow);
}

void CImage::OverflowCoordinates(float& x, float& y, EnumOverflowMethod overflow) const {
    const float w = static_cast<float>(m_Info.m_Header.biWidth), h = static_cast<float>(m_Info.m_Header.biHeight);
    if (w <= 0 || h <= 0 || (x >= 0 && x < w && y >= 0 && y < h)) return;
    x = MapOverflow(x, w, overflow);
    y = MapOverflow(y, h, overflow);
}

tagRGBQUAD CImage::GetPixelColorWithOverflow(int x, int y, EnumOverflowMethod overflow, tagRGBQUAD* background) {
    if (GetDIB()) {
        if (!IsInside(x, y) && (overflow == OverflowWrap || overflow == OverflowClamp || overflow == OverflowMirror))
            OverflowCoordinates(x, y, overflow);
        if (IsInside(x, y)) return BlindGetPixelColor(x, y);
    }
    return background ? *background : kWhite;
}

tagRGBQUAD CImage::GetPixelColorInterpolated(float x, float y, EnumInterpolationMethod method,
                                             EnumOverflowMethod overflow, tagRGBQUAD* background) {
    const int w = m_Info.m_Header.biWidth, h = m_Info.m_Header.biHeight;
    const tagRGBQUAD back = background ? *background : kWhite;
    if (method == InterpolationNearest)
        return GetPixelColorWithOverflow(static_cast<int>(x + 0.5f), static_cast<int>(y + 0.5f), overflow, background);

    const bool direct = GetDIB() && !HasIndexedPixels();
    const int step = m_Info.m_Header.biBitCount / 8;
    int ix = static_cast<int>(std::floor(x)), iy = static_cast<int>(std::floor(y));

    if (method == InterpolationCubic || method == InterpolationKeys) {
        if (ix + 2 < 0 || ix - 1 >= w || iy + 2 < 0 || iy - 1 >= h) {
            if (UsesBackground(overflow)) return back;
            OverflowCoordinates(x, y, overflow);
            ix = static_cast<int>(std::floor(x));
            iy = static_cast<int>(std::floor(y));
        }
        float wx[4], wy[4];
        for (int k = 0; k < 4; ++k) {
            const float dx = static_cast<float>(ix - 1 + k) - x, dy = static_cast<float>(iy - 1 + k) - y;
            wx[k] = method == InterpolationCubic ? KernelCubic(dx) : KernelGeneralizedCubic(dx, -0.5f);
            wy[k] = method == InterpolationCubic ? KernelCubic(dy) : KernelGeneralizedCubic(dy, -0.5f);
        }
        float sb = 0, sg = 0, sr = 0;
        const bool fast = direct && 0 < ix && ix + 2 < w && 0 < iy && iy + 2 < h;
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) {
                const float wgt = wx[c] * wy[r];
                if (fast) {
                    const uint8_t* p = Row(iy - 1 + r) + static_cast<int64_t>(ix - 1 + c) * step;
                    sb += p[0] * wgt;
                    sg += p[1] * wgt;
                    sr += p[2] * wgt;
                } else {
                    const tagRGBQUAD q = GetPixelColorWithOverflow(ix - 1 + c, iy - 1 + r, overflow, background);
                    sb += q.rgbBlue * wgt;
                    sg += q.rgbGreen * wgt;
                    sr += q.rgbRed * wgt;
                }
            }
        }
        return tagRGBQUAD{ClampByte(sb), ClampByte(sg), ClampByte(sr), 0};
    }

    // Bilinear, and any other method.
    if (ix < -1 || ix >= w || iy < -1 || iy >= h) {
        if (UsesBackground(overflow)) return back;
        OverflowCoordinates(x, y, overflow);
        ix = static_cast<int>(std::floor(x));
        iy = static_cast<int>(std::floor(y));
    }
    if (direct && ix >= 0 && ix + 1 < w && iy >= 0 && iy + 1 < h) {
        // Fixed point in 1/256 for the common interior case.
        const auto fx = static_cast<uint16_t>((x - static_cast<float>(ix)) * 256.0f);
        const auto fy = static_cast<uint16_t>((y - static_cast<float>(iy)) * 256.0f);
        const int w11 = fx * fy / 256, w10 = fx - w11, w01 = fy - w11, w00 = 256 - fx - w01;
        const uint8_t* p00 = Row(iy) + static_cast<int64_t>(ix) * step;
        const uint8_t* p10 = p00 + step;
        const uint8_t* p01 = p00 + m_Info.m_iStride;
        const uint8_t* p11 = p01 + step;
        tagRGBQUAD out{0, 0, 0, 0};
        uint8_t* o = &out.rgbBlue;
        for (int c = 0; c < 3; ++c)
            o[c] = static_cast<uint8_t>((p00[c] * w00 + p10[c] * w10 + p01[c] * w01 + p11[c] * w11) / 256);
        return out;
    }
    const tagRGBQUAD q00 = GetPixelColorWithOverflow(ix, iy, overflow, background);
    const tagRGBQUAD q10 = GetPixelColorWithOverflow(ix + 1, iy, overflow, background);
    const tagRGBQUAD q01 = GetPixelColorWithOverflow(ix, iy + 1, overflow, background);
    const tagRGBQUAD q11 = GetPixelColorWithOverflow(ix + 1, iy + 1, overflow, background);
    const float dx = x - static_cast<float>(ix), dy = y - static_cast<float>(iy);
    const float w11 = dx * dy, w01 = dy - w11, w00 = 1.0f - dx - w01, w10 = dx - w11;
    auto mix = [&](uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return ClampByte(a * w00 + b * w10 + c * w01 + d * w11); };
    return tagRGBQUAD{mix(q00.rgbBlue, q10.rgbBlue, q01.rgbBlue, q11.rgbBlue),
                      mix(q00.rgbGreen, q10.rgbGreen, q01.rgbGreen, q11.rgbGreen),
                      mix(q00.rgbRed, q10.rgbRed, q01.rgbRed, q11.rgbRed), 0};
}

tagRGBQUAD CImage::GetAreaColorInterpolated(float x, float y, float aw, float ah, EnumInterpolationMethod method,
                                            EnumOverflowMethod overflow, tagRGBQUAD* background) {
    if (aw <= 1.0f && ah <= 1.0f) return GetPixelColorInterpolated(x, y, method, overflow, background);
    const CRect2 area(x - aw / 2, y - ah / 2, x + aw / 2, y + ah / 2);
    const int xa = static_cast<int>(x - aw / 2 + 0.5f), xb = static_cast<int>(x + aw / 2 + 0.5f);
    const int ya = static_cast<int>(y - ah / 2 + 0.5f), yb = static_cast<int>(y + ah / 2 + 0.5f);
    auto cell = [](int i, int j) {
        return CRect2(static_cast<float>(i) - 0.5f, static_cast<float>(j) - 0.5f, static_cast<float>(i) + 0.5f,
                      static_cast<float>(j) + 0.5f);
    };
    // Sums in double and the mean over the weights actually used: the float weights of a row add
    // up to its width only roughly, and a flat page must come out as its own colour, not a level
    // darker.
    double sb = 0, sg = 0, sr = 0, total = 0;
    auto add = [&](tagRGBQUAD q, float wgt) {
        sb += q.rgbBlue * static_cast<double>(wgt);
        sg += q.rgbGreen * static_cast<double>(wgt);
        sr += q.rgbRed * static_cast<double>(wgt);
        total += wgt;
    };
    if (aw > 1.0f && ah > 1.0f) {
        // The edge columns and rows weigh their own overlap with the area along their own axis,
        // so an area whose edge falls on a pixel boundary (an overlap of zero width) keeps the
        // weight of the rows it does cover.
        auto overlap = [](float lo, float hi, int i) {
            return std::max(0.0f, std::min(hi, static_cast<float>(i) + 0.5f) - std::max(lo, static_cast<float>(i) - 0.5f));
        };
        const float wxa = overlap(area.left, area.right, xa), wxb = overlap(area.left, area.right, xb);
        const float wya = overlap(area.bottom, area.top, ya), wyb = overlap(area.bottom, area.top, yb);
        for (int j = ya; j <= yb; ++j) {
            const float wy = j == ya ? wya : j == yb ? wyb : 1.0f;
            for (int i = xa; i <= xb; ++i) {
                const float wgt = wy * (i == xa ? wxa : i == xb ? wxb : 1.0f);
                if (wgt == 0.0f) continue;
                add(GetPixelColorWithOverflow(i, j, overflow, background), wgt);
            }
        }
    } else {
        for (int j = ya; j <= yb; ++j) {
            for (int i = xa; i <= xb; ++i) {
                const CRect2 part = area.CrossSection(cell(i, j));
                const float wgt = part.Surface();
                if (wgt <= 0.0f) continue;
                add(GetPixelColorInterpolated(part.CenterX(), part.CenterY(), method, overflow, background), wgt);
            }
        }
    }
    if (!(total > 0)) return background ? *background : kWhite;
    auto mean = [total](double sum) { return ClampByte(static_cast<float>(sum / total)); };
    return tagRGBQUAD{mean(sb), mean(sg), mean(sr), 0};
}

bool CImage::Resample(int width, int height, EnumInterpolationMethod method, EnumOverflowMethod overflow,
                      signed char noArea) {
    if (!IsValid()) return false;
    if (width <= 0 || height <= 0 || method < 1 || method > 4 || overflow < 1 || overflow > 6) {
        m_Info.m_iErrorCode = 5;
        return false;
    }
    const int w = m_Info.m_Header.biWidth, h = m_Info.m_Header.biHeight;
    if (width == w && height == h) return true;
    CImage out;
    if (!MakeLike(out, width, height)) return false;
    const float fx = static_cast<float>(w) / static_cast<float>(width);
    const float fy = static_cast<float>(h) / static_cast<float>(height);
    const bool area = (fx > 1.0f || fy > 1.0f) && !noArea;
    tagRGBQUAD white = kWhite;
    for (int i = 0; i < height; ++i) {
        if (Progress(i, height)) return false;
        const float py = (static_cast<float>(i) + 0.5f) * fy - 0.5f;
        for (int j = 0; j < width; ++j) {
            const float px = (static_cast<float>(j) + 0.5f) * fx - 0.5f;
            if (area) {
                out.SetPixelColor(j, i, GetAreaColorInterpolated(px, py, fx, fy, method, overflow, &white));
                continue;
            }
            out.SetPixelColor(j, i, GetPixelColorInterpolated(px, py, method, overflow, &white));
        }
    }
    return Adopt(out);
}

bool CImage::Resample2(long width, long height, EnumInterpolationMethod method) {
    if (!IsValid()) return false;
    if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) {
        m_Info.m_iErrorCode = 5;
        return false;
    }
    const long w = m_Info.m_Header.biWidth, h = m_Info.m_Header.biHeight;
    if (width == w && height == h) return true;
    if (method == InterpolationArea) {
        if (width < w || height < h) {
            if (!ChangeBitDepth(24, 0)) return false;
        } else {
            method = (w < 2 || h < 2 || width < 2 || height < 2) ? InterpolationNearest : InterpolationCubic;
        }
    }
    return Resample3(width, height, method);
}

namespace {

// The shrinking box filter of Resample3: integer weights in thousandths, two accumulator rows.
// Where each source column falls (its output column and its share of it, and the share that a
// split column gives the next one) is the same on every row, so it is worked out once.
//
// A row is taken in two steps: first every byte's weighted values (value x share, and in a split
// row its two parts, each truncated on its own as the shares are applied one at a time), then each
// output pixel as the sum of the values of the source columns that reach it.

// floor(x / 1000) for any 32-bit x: the reciprocal rounded up to 38 bits errs by less than a
// thousandth over that range.
inline uint32_t Thousandths(uint64_t x) { return static_cast<uint32_t>((x * 274877907ULL) >> 38); }

struct SBoxRow {
    const uint32_t* share;  // per byte: the share of its column that stays, and
    const uint32_t* next;   // the share that goes to the next output column
    size_t bytes;
};

// Non-split row: value x share and value x next share.
void WeighBytes(const SBoxRow& row, const uint8_t* s, uint32_t* here, uint32_t* there, size_t from) {
    for (size_t b = from; b < row.bytes; ++b) {
        here[b] = s[b] * row.share[b];
        there[b] = s[b] * row.next[b];
    }
}

// Split row: each weighted value parted by the row shares `now` and `later` (adding up to 1000),
// the current row's part truncated and the next row's part the rest less the current part rounded
// up, which is the next row's share truncated.
void SplitBytes(const SBoxRow& row, const uint8_t* s, uint32_t now, uint32_t later, uint32_t* out[4], size_t from) {
    for (size_t b = from; b < row.bytes; ++b) {
        const uint32_t a = s[b] * row.share[b], c = s[b] * row.next[b];
        out[0][b] = Thousandths(static_cast<uint64_t>(a) * now);
        out[1][b] = Thousandths(static_cast<uint64_t>(a) * later);
        out[2][b] = Thousandths(static_cast<uint64_t>(c) * now);
        out[3][b] = Thousandths(static_cast<uint64_t>(c) * later);
    }
}

__attribute__((target("avx2"))) inline __m256i Thousandths8(__m256i x) {
    const __m256i magic = _mm256_set1_epi64x(274877907);
    const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(x, magic), 38);
    const __m256i odd = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), magic), 38);
    return _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
}

__attribute__((target("avx2"))) size_t WeighBytesAvx2(const SBoxRow& row, const uint8_t* s, uint32_t* here, uint32_t* there) {
    size_t b = 0;
    for (; b + 8 <= row.bytes; b += 8) {
        const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + b)));
        const __m256i sh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row.share + b));
        const __m256i nx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row.next + b));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(here + b), _mm256_mullo_epi32(v, sh));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(there + b), _mm256_mullo_epi32(v, nx));
    }
    return b;
}

// The products stay below 255 x 1000 x 1000, inside 32 bits.
__attribute__((target("avx2"))) size_t SplitBytesAvx2(const SBoxRow& row, const uint8_t* s, uint32_t now, uint32_t later,
                                                      uint32_t* out[4]) {
    const __m256i vNow = _mm256_set1_epi32(static_cast<int>(now)), vLater = _mm256_set1_epi32(static_cast<int>(later));
    size_t b = 0;
    for (; b + 8 <= row.bytes; b += 8) {
        const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + b)));
        const __m256i a = _mm256_mullo_epi32(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row.share + b)));
        const __m256i c = _mm256_mullo_epi32(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row.next + b)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[0] + b), Thousandths8(_mm256_mullo_epi32(a, vNow)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[1] + b), Thousandths8(_mm256_mullo_epi32(a, vLater)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[2] + b), Thousandths8(_mm256_mullo_epi32(c, vNow)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[3] + b), Thousandths8(_mm256_mullo_epi32(c, vLater)));
    }
    return b;
}

// Output bytes min(255, acc / divisor) four at a time while the sums stay below 2^30 (so that
// the quotient times the divisor stays inside 32 bits); returns how many were written.
__attribute__((target("avx2"))) size_t EmitAvx2(const int64_t* acc, size_t n, int32_t divisor, double reciprocal, uint8_t* d) {
    const __m256i high = _mm256_set1_epi64x(static_cast<int64_t>(~0x3FFFFFFFULL));
    const __m256i low = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    const __m128i vd = _mm_set1_epi32(divisor), vd1 = _mm_set1_epi32(divisor - 1), top = _mm_set1_epi32(255);
    const __m256d vr = _mm256_set1_pd(reciprocal);
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m256i a64 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + k));
        if (!_mm256_testz_si256(a64, high)) break;
        const __m128i a = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(a64, low));
        __m128i q = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_cvtepi32_pd(a), vr));
        // The estimate is within one of the quotient: one down when q x divisor passes the sum,
        // one up when the rest reaches the divisor.
        const __m128i rest = _mm_sub_epi32(a, _mm_mullo_epi32(q, vd));
        q = _mm_add_epi32(_mm_sub_epi32(q, _mm_cmpgt_epi32(rest, vd1)), _mm_cmpgt_epi32(_mm_setzero_si128(), rest));
        q = _mm_min_epi32(q, top);
        const int32_t four = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packus_epi32(q, q), _mm_setzero_si128()));
        std::memcpy(d + k, &four, 4);
    }
    return k;
}

void BoxShrink24(const CImage& src, CImage& dst, float sx, float sy) {
    const int w = src.GetWidth(), h = src.GetHeight();
    const int width = dst.GetWidth(), height = dst.GetHeight();
    const int64_t divisor = std::max<int64_t>(1, static_cast<int64_t>(sx * 1000.0f * sy));
    const size_t bytes = static_cast<size_t>(w) * 3;
    std::vector<uint32_t> shares(bytes), nexts(bytes);
    // For each output column, the weighted values that reach it: an index into the values of a
    // row, laid out as the kept parts of every byte, the parts given on, then three zeros that
    // pad every column to the same count (so the inner loop runs a fixed count).
    std::vector<std::vector<uint32_t>> reach(static_cast<size_t>(width));
    {
        float xLimit = sx - 1.0f;
        int col = 0;
        for (int c = 0; c < w; ++c) {
            uint32_t share = 1000, nextShare = 0;
            const bool split = !(static_cast<float>(c) < xLimit);
            if (split) {
                nextShare = static_cast<uint32_t>(static_cast<int64_t>((static_cast<float>(c) - xLimit) * 1000.0f));
                share = 1000 - nextShare;
            }
            for (int ch = 0; ch < 3; ++ch) {
                shares[static_cast<size_t>(c) * 3 + ch] = share;
                nexts[static_cast<size_t>(c) * 3 + ch] = nextShare;
            }
            reach[static_cast<size_t>(std::min(col, width - 1))].push_back(static_cast<uint32_t>(c) * 3);
            if (nextShare) reach[static_cast<size_t>(std::min(col + 1, width - 1))].push_back(static_cast<uint32_t>(bytes + static_cast<size_t>(c) * 3));
            if (split) {
                ++col;
                xLimit += sx;
            }
        }
    }
    size_t most = 1;
    for (const auto& r : reach) most = std::max(most, r.size());
    const auto zeros = static_cast<uint32_t>(2 * bytes);
    std::vector<uint32_t> entries(static_cast<size_t>(width) * most, zeros);
    for (int j = 0; j < width; ++j)
        std::copy(reach[static_cast<size_t>(j)].begin(), reach[static_cast<size_t>(j)].end(),
                  entries.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(j) * most));
    const SBoxRow row{shares.data(), nexts.data(), bytes};
    std::vector<uint32_t> values(2 * bytes + 3, 0), later(2 * bytes + 3, 0);
    std::vector<int64_t> current(static_cast<size_t>(width) * 3, 0), next(static_cast<size_t>(width) * 3, 0);
    const bool avx2 = __builtin_cpu_supports("avx2");
    // Adds to each output value the weighted values that reach it.
    auto gather = [&](const std::vector<uint32_t>& from, std::vector<int64_t>& to) {
        const uint32_t* e = entries.data();
        const uint32_t* v = from.data();
        int64_t* t = to.data();
        for (int j = 0; j < width; ++j, e += most, t += 3) {
            uint64_t b = 0, g = 0, r = 0;
            for (size_t k = 0; k < most; ++k) {
                const uint32_t* p = v + e[k];
                b += p[0];
                g += p[1];
                r += p[2];
            }
            t[0] += static_cast<int64_t>(b);
            t[1] += static_cast<int64_t>(g);
            t[2] += static_cast<int64_t>(r);
        }
    };
    // acc / divisor by a multiplication with the reciprocal, then put right by whole steps: the
    // estimate is within one of the integer quotient.
    const double reciprocal = 1.0 / static_cast<double>(divisor);
    auto emit = [&](int outRow, std::vector<int64_t>& acc) {
        if (outRow >= height) return;
        uint8_t* d = dst.GetBits() + static_cast<int64_t>(outRow) * dst.GetStride();
        const size_t n = static_cast<size_t>(width) * 3;
        const size_t done = avx2 && divisor < (1 << 30) ? EmitAvx2(acc.data(), n, static_cast<int32_t>(divisor), reciprocal, d) : 0;
        for (size_t k = done; k < n; ++k) {
            const int64_t a = acc[k];
            int64_t q = static_cast<int64_t>(static_cast<double>(a) * reciprocal);
            if (q * divisor > a) --q;
            else if ((q + 1) * divisor <= a) ++q;
            d[k] = static_cast<uint8_t>(std::min<int64_t>(255, q));
        }
    };
    float yLimit = sy - 1.0f;
    int outRow = 0;
    for (int r = 0; r < h; ++r) {
        int64_t rowHere = 1000, rowNext = 0;
        const bool splitRow = !(static_cast<float>(r) < yLimit);
        if (splitRow) {
            rowNext = static_cast<int64_t>((static_cast<float>(r) - yLimit) * 1000.0f);
            rowHere = 1000 - rowNext;
        }
        const uint8_t* s = src.GetBits() + static_cast<int64_t>(r) * src.GetStride();
        if (rowNext == 0) {
            // v x 1000 x share / 1000 is v x share.
            const size_t done = avx2 ? WeighBytesAvx2(row, s, values.data(), values.data() + bytes) : 0;
            WeighBytes(row, s, values.data(), values.data() + bytes, done);
            gather(values, current);
        } else {
            uint32_t* parts[4] = {values.data(), later.data(), values.data() + bytes, later.data() + bytes};
            const auto now = static_cast<uint32_t>(rowHere), then = static_cast<uint32_t>(rowNext);
            const size_t done = avx2 ? SplitBytesAvx2(row, s, now, then, parts) : 0;
            SplitBytes(row, s, now, then, parts, done);
            gather(values, current);
            gather(later, next);
        }
        if (splitRow) {
            emit(outRow++, current);
            std::fill(current.begin(), current.end(), 0);
            current.swap(next);
            yLimit += sy;
        }
    }
    if (outRow < height) emit(outRow, current);
}

}  // namespace

namespace {

struct SBitPick {
    uint64_t mask = 0;  // 0: picked bit by bit
    int first = 0;
    uint8_t keep = 0xFF;
    bool flip = false;
    int fixed = -1;
};

// The bit-gathering instruction is slow on processors that run it as microcode (AMD before
// family 19h), where the bit-by-bit loop is faster.
bool FastBitPick() {
    static const bool fast = __builtin_cpu_supports("bmi2") && !__builtin_cpu_is("amdfam15h") && !__builtin_cpu_is("amdfam17h");
    return fast;
}

// The bits of the eight bytes at p (the first byte's high bit first) that the mask names, in
// their order from the high end of the output byte.
__attribute__((target("bmi2"))) uint8_t PickBits(const uint8_t* p, uint64_t mask, bool flip, int fixed, uint8_t keep) {
    uint64_t window;
    std::memcpy(&window, p, 8);
    const auto picked = static_cast<uint8_t>(_pext_u64(__builtin_bswap64(window), mask) << (8 - __builtin_popcountll(mask)));
    const uint8_t value = fixed >= 0 ? static_cast<uint8_t>(fixed) : flip ? static_cast<uint8_t>(~picked) : picked;
    return value & keep;
}

}  // namespace

void CImage::NearestRows(CImage& out, float sx, float sy) const {
    const int w = GetWidth(), h = GetHeight(), nw = out.GetWidth(), nh = out.GetHeight();
    const int bits = GetBpp();
    // The source column of every output column; a point outside the image reads pixel (0, 0),
    // as GetPixelColor does.
    std::vector<int> columns(static_cast<size_t>(nw));
    for (int j = 0; j < nw; ++j) columns[static_cast<size_t>(j)] = static_cast<int>(static_cast<float>(j) * sx);
    // Indexed pixels: the output index of each source index, as the nearest-colour search of the
    // output gives it for that index's colour.
    uint8_t mapped[256] = {};
    if (bits <= 8) {
        for (int v = 0; v < (1 << bits); ++v) {
            const tagRGBQUAD c = static_cast<uint32_t>(v) < m_Info.m_Header.biClrUsed ? DibPalette(m_Info.m_pDIB)[v]
                                                                                     : tagRGBQUAD{0, 0, 0, 0};
            mapped[v] = out.GetNearestIndex(c);
        }
    }
    // The byte and bit of each source column of a bi-level row. The columns only grow, so the
    // last one tells whether any reads past the right edge.
    std::vector<int> bitByte, bitShift;
    if (bits == 1)
        for (int j = 0; j < nw; ++j) {
            bitByte.push_back(columns[static_cast<size_t>(j)] >> 3);
            bitShift.push_back(7 - (columns[static_cast<size_t>(j)] & 7));
        }
    // Each output byte of a bi-level row whose source bits can be picked in one step: the byte
    // they start in and their places in the eight bytes from there. The mapped value of a bit is
    // the bit itself, its complement or a constant.
    std::vector<SBitPick> picks;
    if (bits == 1 && FastBitPick()) {
        const int64_t stride = GetStride();
        const uint8_t m0 = mapped[0] & 1, m1 = mapped[1] & 1;
        for (int j0 = 0; j0 < nw; j0 += 8) {
            SBitPick pick;
            const int n = std::min(8, nw - j0);
            const int start = columns[static_cast<size_t>(j0)] >> 3;
            bool apart = start + 8 <= stride;
            for (int b = 0; b < n && apart; ++b) {
                const int pos = columns[static_cast<size_t>(j0 + b)] - 8 * start;
                apart = pos >= 0 && pos < 64 && (b == 0 || columns[static_cast<size_t>(j0 + b)] > columns[static_cast<size_t>(j0 + b - 1)]);
                pick.mask |= uint64_t{1} << (63 - pos);
            }
            if (!apart) pick.mask = 0;
            pick.first = start;
            pick.keep = static_cast<uint8_t>(0xFF << (8 - n));
            pick.flip = m0 == 1 && m1 == 0;
            pick.fixed = m0 == m1 ? (m0 ? 0xFF : 0x00) : -1;
            picks.push_back(pick);
        }
    } else if (bits == 1) {
        picks.assign(static_cast<size_t>((nw + 7) / 8), SBitPick{});
    }
    // Columns that read past the right edge read pixel (0, 0) instead.
    const uint8_t* first = Row(0);
    for (int i = 0; i < nh; ++i) {
        const int y = static_cast<int>(static_cast<float>(i) * sy);
        const bool rowInside = y < h;
        const uint8_t* src = Row(rowInside ? y : 0);
        uint8_t* d = out.Row(i);
        auto source = [&](int j, int& x) {
            x = columns[static_cast<size_t>(j)];
            if (rowInside && x < w) return src;
            x = 0;
            return first;
        };
        int x = 0;
        switch (bits) {
        case 24:
            for (int j = 0; j < nw; ++j) {
                const uint8_t* p = source(j, x) + static_cast<int64_t>(x) * 3;
                d[j * 3] = p[0];
                d[j * 3 + 1] = p[1];
                d[j * 3 + 2] = p[2];
            }
            break;
        case 8:
            for (int j = 0; j < nw; ++j) {
                const uint8_t* p = source(j, x);
                d[j] = mapped[p[x]];
            }
            break;
        case 4:
            for (int j = 0; j < nw; ++j) {
                const uint8_t* p = source(j, x);
                const uint8_t v = mapped[(p[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F] & 0x0F;
                d[j >> 1] |= static_cast<uint8_t>((j & 1) ? v : v << 4);
            }
            break;
        default:
            if (rowInside && columns.back() < w) {
                // Every column inside: each output bit is its source bit, mapped. Where an output
                // byte's eight source bits lie in eight bytes of the row, in order and apart,
                // they are picked from those bytes in one step.
                for (int j0 = 0; j0 < nw; j0 += 8) {
                    const SBitPick& pick = picks[static_cast<size_t>(j0 >> 3)];
                    if (pick.mask) {
                        d[j0 >> 3] = PickBits(src + pick.first, pick.mask, pick.flip, pick.fixed, pick.keep);
                        continue;
                    }
                    unsigned byte = 0;
                    const int n = std::min(8, nw - j0);
                    for (int b = 0; b < n; ++b) {
                        const unsigned bit = bitShift[static_cast<size_t>(j0 + b)];
                        byte |= (mapped[(src[bitByte[static_cast<size_t>(j0 + b)]] >> bit) & 1] & 1u) << (7 - b);
                    }
                    d[j0 >> 3] = static_cast<uint8_t>(byte);
                }
                break;
            }
            // Eight output pixels make one byte.
            for (int j0 = 0; j0 < nw; j0 += 8) {
                unsigned byte = 0;
                const int n = std::min(8, nw - j0);
                for (int b = 0; b < n; ++b) {
                    const uint8_t* p = source(j0 + b, x);
                    byte |= (mapped[(p[x >> 3] >> (7 - (x & 7))) & 1] & 1u) << (7 - b);
                }
                d[j0 >> 3] = static_cast<uint8_t>(byte);
            }
            break;
        }
    }
}

void CImage::AreaAverage(CImage& out) const {
    const int w = GetWidth(), h = GetHeight(), nw = out.GetWidth(), nh = out.GetHeight();
    const bool direct = GetBpp() == 24 && out.GetBpp() == 24;
    // The source rows (or columns) of each output row (or column) and their weights: interior
    // ones 1, the edge ones their fractions, one alone the whole span. The same on every row.
    struct SSpans {
        std::vector<int> first, count;
        std::vector<size_t> offset;
        std::vector<double> weights;
    };
    auto spans = [](int size, int n) {
        SSpans sp;
        for (int k = 0; k < n; ++k) {
            const double A = static_cast<double>(k) * size / n, B = static_cast<double>(k + 1) * size / n;
            const int a = static_cast<int>(std::floor(A));
            const int b = std::min(size - 1, static_cast<int>(std::floor(B - 0.00001)));
            sp.first.push_back(a);
            sp.count.push_back(std::max(0, b - a + 1));
            sp.offset.push_back(sp.weights.size());
            for (int p = a; p <= b; ++p) {
                double wgt = 1.0;
                if (p == a) wgt = 1.0 - (A - a);
                else if (p == b) wgt = B - b;
                if (a == b) wgt = B - A;
                sp.weights.push_back(wgt);
            }
        }
        return sp;
    };
    const SSpans cols = spans(w, nw), rows = spans(h, nh);
    auto store = [](double sum, double total) { return ClampByte(static_cast<long>(sum / total + 0.5)); };
    for (int i = 0; i < nh; ++i) {
        const int r0 = rows.first[static_cast<size_t>(i)], rn = rows.count[static_cast<size_t>(i)];
        const double* wr = rows.weights.data() + rows.offset[static_cast<size_t>(i)];
        uint8_t* d = out.Row(i);
        for (int j = 0; j < nw; ++j) {
            const int c0 = cols.first[static_cast<size_t>(j)], cn = cols.count[static_cast<size_t>(j)];
            const double* wc = cols.weights.data() + cols.offset[static_cast<size_t>(j)];
            tagRGBQUAD q{0, 0, 0, 0};
            if (direct) {
                // Two lanes each: (blue, green) and (red, weight); every lane does the same
                // double operations in the same order as a channel summed on its own.
                __m128d bg = _mm_setzero_pd(), rt = _mm_setzero_pd();
                for (int r = 0; r < rn; ++r) {
                    const uint8_t* p = Row(r0 + r) + static_cast<int64_t>(c0) * 3;
                    for (int c = 0; c < cn; ++c, p += 3) {
                        const __m128d wgt = _mm_set1_pd(wr[r] * wc[c]);
                        bg = _mm_add_pd(bg, _mm_mul_pd(_mm_set_pd(p[1], p[0]), wgt));
                        rt = _mm_add_pd(rt, _mm_mul_pd(_mm_set_pd(1.0, p[2]), wgt));
                    }
                }
                double lanes[4];
                _mm_storeu_pd(lanes, bg);
                _mm_storeu_pd(lanes + 2, rt);
                if (lanes[3] > 0) q = tagRGBQUAD{store(lanes[0], lanes[3]), store(lanes[1], lanes[3]), store(lanes[2], lanes[3]), 0};
                d[j * 3] = q.rgbBlue;
                d[j * 3 + 1] = q.rgbGreen;
                d[j * 3 + 2] = q.rgbRed;
                continue;
            }
            double sb = 0, sg = 0, sr = 0, total = 0;
            for (int r = 0; r < rn; ++r) {
                for (int c = 0; c < cn; ++c) {
                    const double wgt = wr[r] * wc[c];
                    const tagRGBQUAD p = BlindGetPixelColor(c0 + c, r0 + r);
                    sb += p.rgbBlue * wgt;
                    sg += p.rgbGreen * wgt;
                    sr += p.rgbRed * wgt;
                    total += wgt;
                }
            }
            if (total > 0) q = tagRGBQUAD{store(sb, total), store(sg, total), store(sr, total), 0};
            out.SetPixelColor(j, i, q);
        }
    }
}

bool CImage::Resample3(long width, long height, EnumInterpolationMethod method) {
    if (!IsValid()) return false;
    if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) {
        m_Info.m_iErrorCode = 5;
        return false;
    }
    const int w = m_Info.m_Header.biWidth, h = m_Info.m_Header.biHeight;
    const int nw = static_cast<int>(width), nh = static_cast<int>(height);
    CImage out;
    if (!MakeLike(out, nw, nh)) return false;
    const float sx = static_cast<float>(w) / static_cast<float>(nw);
    const float sy = static_cast<float>(h) / static_cast<float>(nh);
    const bool direct24 = m_Info.m_Header.biBitCount == 24 && !HasIndexedPixels();

    if (method == InterpolationNearest) {
        NearestRows(out, sx, sy);
    } else if (method == InterpolationBilinear) {
        // Method 2 is the cubic B-spline here.
        for (int i = 0; i < nh; ++i) {
            const float Y = static_cast<float>(i) * sy - 0.5f;
            const float fy = std::floor(Y), dy = Y - fy;
            float wy[4];
            int ry[4];
            for (int l = -1; l <= 2; ++l) {
                wy[l + 1] = KernelBSpline(static_cast<float>(l) - dy);
                ry[l + 1] = std::clamp(static_cast<int>(fy) + l, 0, h - 1);
            }
            for (int j = 0; j < nw; ++j) {
                const float X = static_cast<float>(j) * sx - 0.5f;
                const float fx = std::floor(X), dx = X - fx;
                float wx[4];
                int cx[4];
                for (int m = -1; m <= 2; ++m) {
                    wx[m + 1] = KernelBSpline(dx - static_cast<float>(m));
                    cx[m + 1] = std::clamp(static_cast<int>(fx) + m, 0, w - 1);
                }
                float sb = 0, sg = 0, sr = 0;
                for (int l = 0; l < 4; ++l) {
                    for (int m = 0; m < 4; ++m) {
                        const float wgt = wy[l] * wx[m];
                        if (direct24) {
                            const uint8_t* p = Row(ry[l]) + static_cast<int64_t>(cx[m]) * 3;
                            sb += p[0] * wgt;
                            sg += p[1] * wgt;
                            sr += p[2] * wgt;
                        } else {
                            const tagRGBQUAD q = BlindGetPixelColor(cx[m], ry[l]);
                            sb += q.rgbBlue * wgt;
                            sg += q.rgbGreen * wgt;
                            sr += q.rgbRed * wgt;
                        }
                    }
                }
                const tagRGBQUAD q{ClampByte(sb), ClampByte(sg), ClampByte(sr), 0};
                out.SetPixelColor(j, i, q);
            }
        }
    } else if (method == InterpolationArea) {
        AreaAverage(out);
    } else if (nw < w && nh < h && direct24) {
        BoxShrink24(*this, out, sx, sy);
    } else {
        // Bilinear without centring.
        for (int i = 0; i < nh; ++i) {
            const float Y = static_cast<float>(i) * sy;
            const int r0 = std::min(static_cast<int>(Y), h - 1), r1 = std::min(r0 + 1, h - 1);
            const float dy = Y - static_cast<float>(r0);
            for (int j = 0; j < nw; ++j) {
                const float X = static_cast<float>(j) * sx;
                const int c0 = std::min(static_cast<int>(X), w - 1), c1 = std::min(c0 + 1, w - 1);
                const float dx = X - static_cast<float>(c0);
                const tagRGBQUAD a = BlindGetPixelColor(c0, r0), b = BlindGetPixelColor(c0, r1);
                const tagRGBQUAD c = BlindGetPixelColor(c1, r0), d = BlindGetPixelColor(c1, r1);
                auto mix = [&](uint8_t p00, uint8_t p01, uint8_t p10, uint8_t p11) {
                    return ClampByte((p00 * (1 - dy) + p01 * dy) * (1 - dx) + (p10 * (1 - dy) + p11 * dy) * dx);
                };
                out.SetPixelColor(j, i, tagRGBQUAD{mix(a.rgbBlue, b.rgbBlue, c.rgbBlue, d.rgbBlue),
                                                   mix(a.rgbGreen, b.rgbGreen, c.rgbGreen, d.rgbGreen),
                                                   mix(a.rgbRed, b.rgbRed, c.rgbRed, d.rgbRed), 0});
            }
        }
    }
    return Adopt(out);
}

bool CImage::SetDPI(int xdpi, int ydpi, signed char resample, EnumInterpolationMethod method) {
    if (!IsValid()) return false;
    auto writeHeader = [this] { *DibHeader(m_Info.m_pDIB) = m_Info.m_Header; };
    if (!resample) {
        SetXDPI(xdpi);
        SetYDPI(ydpi);
        writeHeader();
        return true;
    }
    const int oldX = GetXDPI(), oldY = GetYDPI();
    const tagBITMAPINFOHEADER before = m_Info.m_Header;
    const int w = m_Info.m_Header.biWidth, h = m_Info.m_Header.biHeight;
    const float scaledW = static_cast<float>(w) * (static_cast<float>(xdpi < 1 ? 0 : xdpi) / static_cast<float>(oldX));
    const float scaledH = static_cast<float>(h) * (static_cast<float>(ydpi < 1 ? 0 : ydpi) / static_cast<float>(oldY));
    const double nw = static_cast<double>(scaledW) + 0.5, nh = static_cast<double>(scaledH) + 0.5;
    if (nw >= INT32_MAX || nh >= INT32_MAX) {
        m_Info.m_iErrorCode = 5;
        return false;
    }
    SetXDPI(xdpi);
    SetYDPI(ydpi);
    const int newW = static_cast<int>(nw), newH = static_cast<int>(nh);
    if (newW == w && newH == h) {
        writeHeader();
        return true;
    }
    if (!Resample(newW, newH, method, OverflowClamp, 0)) {
        m_Info.m_Header.biXPelsPerMeter = before.biXPelsPerMeter;
        m_Info.m_Header.biYPelsPerMeter = before.biYPelsPerMeter;
        return false;
    }
    return true;
}
