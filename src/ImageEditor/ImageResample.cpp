// Sampling between pixel centres and over areas, and the resizing operations built on it.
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
void BoxShrink24(const CImage& src, CImage& dst, float sx, float sy) {
    const int w = src.GetWidth(), h = src.GetHeight();
    const int width = dst.GetWidth(), height = dst.GetHeight();
    const int64_t divisor = std::max<int64_t>(1, static_cast<int64_t>(sx * 1000.0f * sy));
    std::vector<int64_t> current(static_cast<size_t>(width) * 3, 0), next(static_cast<size_t>(width) * 3, 0);
    auto emit = [&](int outRow, std::vector<int64_t>& acc) {
        if (outRow >= height) return;
        uint8_t* d = dst.GetBits() + static_cast<int64_t>(outRow) * dst.GetStride();
        for (int k = 0; k < width * 3; ++k) d[k] = static_cast<uint8_t>(std::min<int64_t>(255, acc[k] / divisor));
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
        float xLimit = sx - 1.0f;
        int col = 0;
        for (int c = 0; c < w; ++c, s += 3) {
            int64_t colHere = 1000, colNext = 0;
            const bool splitCol = !(static_cast<float>(c) < xLimit);
            if (splitCol) {
                colNext = static_cast<int64_t>((static_cast<float>(c) - xLimit) * 1000.0f);
                colHere = 1000 - colNext;
            }
            const int here = std::min(col, width - 1);
            const int there = std::min(col + 1, width - 1);
            for (int k = 0; k < 3; ++k) {
                const int64_t v = s[k];
                current[here * 3 + k] += v * rowHere * colHere / 1000;
                if (colNext) current[there * 3 + k] += v * rowHere * colNext / 1000;
                if (rowNext) {
                    next[here * 3 + k] += v * rowNext * colHere / 1000;
                    if (colNext) next[there * 3 + k] += v * rowNext * colNext / 1000;
                }
            }
            if (splitCol) {
                ++col;
                xLimit += sx;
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
        for (int i = 0; i < nh; ++i) {
            const int y = static_cast<int>(static_cast<float>(i) * sy);
            for (int j = 0; j < nw; ++j) out.SetPixelColor(j, i, GetPixelColor(static_cast<int>(static_cast<float>(j) * sx), y));
        }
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
        // Exact area averaging; written directly at 24 bits, through the accessors otherwise.
        for (int i = 0; i < nh; ++i) {
            const double Y0 = static_cast<double>(i) * h / nh, Y1 = static_cast<double>(i + 1) * h / nh;
            const int r0 = static_cast<int>(std::floor(Y0));
            const int r1 = std::min(h - 1, static_cast<int>(std::floor(Y1 - 0.00001)));
            const double fr0 = 1.0 - (Y0 - r0), fr1 = Y1 - r1;
            for (int j = 0; j < nw; ++j) {
                const double X0 = static_cast<double>(j) * w / nw, X1 = static_cast<double>(j + 1) * w / nw;
                const int c0 = static_cast<int>(std::floor(X0));
                const int c1 = std::min(w - 1, static_cast<int>(std::floor(X1 - 0.00001)));
                const double fc0 = 1.0 - (X0 - c0), fc1 = X1 - c1;
                double sb = 0, sg = 0, sr = 0, total = 0;
                for (int r = r0; r <= r1; ++r) {
                    double wr = 1.0;
                    if (r == r0) wr = fr0;
                    else if (r == r1) wr = fr1;
                    if (r0 == r1) wr = Y1 - Y0;
                    for (int c = c0; c <= c1; ++c) {
                        double wc = 1.0;
                        if (c == c0) wc = fc0;
                        else if (c == c1) wc = fc1;
                        if (c0 == c1) wc = X1 - X0;
                        const double wgt = wr * wc;
                        const tagRGBQUAD q = BlindGetPixelColor(c, r);
                        sb += q.rgbBlue * wgt;
                        sg += q.rgbGreen * wgt;
                        sr += q.rgbRed * wgt;
                        total += wgt;
                    }
                }
                tagRGBQUAD q{0, 0, 0, 0};
                if (total > 0) {
                    q.rgbBlue = ClampByte(static_cast<long>(sb / total + 0.5));
                    q.rgbGreen = ClampByte(static_cast<long>(sg / total + 0.5));
                    q.rgbRed = ClampByte(static_cast<long>(sr / total + 0.5));
                }
                out.SetPixelColor(j, i, q);
            }
        }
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
