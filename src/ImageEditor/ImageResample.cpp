// Sampling between pixel centres and over areas, and the resizing operations built on it.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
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
// Where each source column falls (its output column and its share of it) is the same on every
// row, so it is worked out once.
void BoxShrink24(const CImage& src, CImage& dst, float sx, float sy) {
    const int w = src.GetWidth(), h = src.GetHeight();
    const int width = dst.GetWidth(), height = dst.GetHeight();
    const int64_t divisor = std::max<int64_t>(1, static_cast<int64_t>(sx * 1000.0f * sy));
    struct SColumn {
        int here, there;          // accumulator offsets (output column x 3)
        int64_t share, nextShare;  // thousandths that go to `here` and to `there`
    };
    std::vector<SColumn> columns(static_cast<size_t>(w));
    {
        float xLimit = sx - 1.0f;
        int col = 0;
        for (int c = 0; c < w; ++c) {
            SColumn& k = columns[static_cast<size_t>(c)];
            k.share = 1000;
            k.nextShare = 0;
            const bool split = !(static_cast<float>(c) < xLimit);
            if (split) {
                k.nextShare = static_cast<int64_t>((static_cast<float>(c) - xLimit) * 1000.0f);
                k.share = 1000 - k.nextShare;
            }
            k.here = std::min(col, width - 1) * 3;
            k.there = std::min(col + 1, width - 1) * 3;
            if (split) {
                ++col;
                xLimit += sx;
            }
        }
    }
    // The same shares gathered by output column: the source columns that reach column j (by
    // byte offset in the row) with their share, so that each output pixel is summed in registers.
    std::vector<std::vector<std::pair<int, uint32_t>>> reach(static_cast<size_t>(width));
    for (int c = 0; c < w; ++c) {
        const SColumn& k = columns[static_cast<size_t>(c)];
        reach[static_cast<size_t>(k.here / 3)].push_back({c * 3, static_cast<uint32_t>(k.share)});
        if (k.nextShare) reach[static_cast<size_t>(k.there / 3)].push_back({c * 3, static_cast<uint32_t>(k.nextShare)});
    }
    std::vector<int> first(static_cast<size_t>(width) + 1, 0);
    std::vector<std::pair<int, uint32_t>> flat;
    for (int j = 0; j < width; ++j) {
        first[static_cast<size_t>(j)] = static_cast<int>(flat.size());
        flat.insert(flat.end(), reach[static_cast<size_t>(j)].begin(), reach[static_cast<size_t>(j)].end());
    }
    first[static_cast<size_t>(width)] = static_cast<int>(flat.size());
    std::vector<int64_t> current(static_cast<size_t>(width) * 3, 0), next(static_cast<size_t>(width) * 3, 0);
    // acc / divisor by a multiplication with the reciprocal, then put right by whole steps: the
    // estimate is within one of the integer quotient.
    const double reciprocal = 1.0 / static_cast<double>(divisor);
    auto emit = [&](int outRow, std::vector<int64_t>& acc) {
        if (outRow >= height) return;
        uint8_t* d = dst.GetBits() + static_cast<int64_t>(outRow) * dst.GetStride();
        for (int k = 0; k < width * 3; ++k) {
            const int64_t a = acc[static_cast<size_t>(k)];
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
        int64_t* cur = current.data();
        int64_t* nxt = next.data();
        if (rowNext == 0) {
            // v x 1000 x share / 1000 is v x share.
            for (int j = 0; j < width; ++j) {
                uint64_t b = 0, g = 0, red = 0;
                for (int k = first[static_cast<size_t>(j)]; k < first[static_cast<size_t>(j) + 1]; ++k) {
                    const uint8_t* p = s + flat[static_cast<size_t>(k)].first;
                    const uint32_t share = flat[static_cast<size_t>(k)].second;
                    b += p[0] * share;
                    g += p[1] * share;
                    red += p[2] * share;
                }
                cur[j * 3] += static_cast<int64_t>(b);
                cur[j * 3 + 1] += static_cast<int64_t>(g);
                cur[j * 3 + 2] += static_cast<int64_t>(red);
            }
        } else {
            // Each product is below 255 x 1000 x 1000, so 32 bits hold it; each is truncated on
            // its own, as the shares are applied one at a time. The two row shares add up to
            // 1000, so the next row's part is v x share less the current row's part rounded up.
            const auto here = static_cast<uint32_t>(rowHere);
            for (int j = 0; j < width; ++j) {
                uint64_t b = 0, g = 0, red = 0, nb = 0, ng = 0, nred = 0;
                auto split = [here](uint32_t v, uint32_t share, uint64_t& now, uint64_t& later) {
                    const uint32_t whole = v * share, part = whole * here;
                    const uint32_t q = part / 1000;
                    now += q;
                    later += whole - q - (part != q * 1000 ? 1u : 0u);
                };
                for (int k = first[static_cast<size_t>(j)]; k < first[static_cast<size_t>(j) + 1]; ++k) {
                    const uint8_t* p = s + flat[static_cast<size_t>(k)].first;
                    const uint32_t share = flat[static_cast<size_t>(k)].second;
                    split(p[0], share, b, nb);
                    split(p[1], share, g, ng);
                    split(p[2], share, red, nred);
                }
                cur[j * 3] += static_cast<int64_t>(b);
                cur[j * 3 + 1] += static_cast<int64_t>(g);
                cur[j * 3 + 2] += static_cast<int64_t>(red);
                nxt[j * 3] += static_cast<int64_t>(nb);
                nxt[j * 3 + 1] += static_cast<int64_t>(ng);
                nxt[j * 3 + 2] += static_cast<int64_t>(nred);
            }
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
                // Every column inside: each output bit is its source bit, mapped.
                for (int j0 = 0; j0 < nw; j0 += 8) {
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
