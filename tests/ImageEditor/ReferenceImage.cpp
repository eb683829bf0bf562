/*
 * Plain pixel-at-a-time versions of image operations: quarter turns, free rotation, scaling, depth
 * reduction, thresholding, filtering and a spread measure. The usual path is to check the image
 * and arguments, let MakeLike prepare a second image, fill that from the source, and hand it over
 * with Adopt as the last step, so an early return leaves the source block in place. Depth
 * reduction with a fitted palette first runs the quantizer over the whole image and then diffuses
 * the error against the table it produced. Bad arguments set error code 5.
 */
#include "ReferenceImage.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numbers>
#include <cmath>
#include <vector>

namespace {

// Side of the square tiles in which a quarter turn walks the image. A row of the source becomes a
// column of the result, so going tile by tile keeps the number of rows in use on both sides small.
constexpr int kBlock = 64;

}  // namespace

// Width and height swap. Row 0 is the bottom row of a DIB, so clockwise sends the lower left pixel
// (0, 0) to the upper left, (0, w - 1), and the other direction sends it to the lower right, (h -
// 1, 0).
bool CReferenceImage::QuarterTurnByPixel(bool clockwise) {
    if (!IsValid()) return false;
    const int w = GetWidth(), h = GetHeight();
    CReferenceImage out;
    if (!MakeLike(out, h, w)) return false;
    auto target = [&](int x, int y, int& nx, int& ny) {
        if (clockwise) {
            nx = y;
            ny = w - 1 - x;
        } else {
            nx = h - 1 - y;
            ny = x;
        }
    };
    // At 1 bit only set bits are carried over, which relies on the new image starting with all
    // bits clear.
    if (GetBpp() == 1) {
        const int bytes = (w + 7) / 8;
        for (int y = 0; y < h; ++y) {
            const uint8_t* row = GetBits() + static_cast<int64_t>(y) * GetStride();
            for (int i = 0; i < bytes; ++i) {
                const uint8_t b = row[i];
                for (int bit = 0; bit < 8; ++bit) {
                    const int x = i * 8 + bit;
                    // The last byte of a row may hold padding: with w = 13 there are two bytes,
                    // and bits 13 to 15 must not be turned into pixels outside the result.
                    if (x >= w || !(b & (0x80 >> bit))) continue;
                    int nx, ny;
                    target(x, y, nx, ny);
                    // The leftmost pixel is the highest bit. For nx = 13 this is byte 1 and mask
                    // 0x80 >> 5 = 0x04.
                    out.GetBits()[static_cast<int64_t>(ny) * out.GetStride() + (nx >> 3)] |= static_cast<uint8_t>(0x80 >> (nx & 7));
                }
            }
        }
        return Adopt(out);
    }
    for (int y0 = 0; y0 < h; y0 += kBlock) {
        const int y1 = std::min(h, y0 + kBlock);
        for (int x0 = 0; x0 < w; x0 += kBlock) {
            const int x1 = std::min(w, x0 + kBlock);
            for (int x = x0; x < x1; ++x) {
                for (int y = y0; y < y1; ++y) {
                    int nx, ny;
                    target(x, y, nx, ny);
                    CopyPixel(out, nx, ny, *this, x, y);
                }
            }
        }
    }
    return Adopt(out);
}

namespace {

uint8_t ClampByte(float v) {
    // Written as a negated comparison so that NaN gives 0 as well. Both limits come before the
    // cast, since converting a float outside the byte range is undefined. Fractions are cut off,
    // so 84.9 becomes 84.
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<uint8_t>(v);
}

// Expects a value its caller has already rounded. A double would match both overloads equally well
// and fail to compile, which is why the callers cast to long.
uint8_t ClampByte(long v) { return static_cast<uint8_t>(std::clamp<long>(v, 0, 255)); }

}  // namespace

namespace {

// The shrinking box filter of Resample3: integer weights in thousandths, two accumulator rows.
void BoxShrink24ByPixel(const CImage& src, CImage& dst, float sx, float sy) {
    // Needs a source larger than the result in both directions, so that a source pixel touches at
    // most two output columns and two output rows. The first accumulator gathers the output row in
    // progress, the second the share that split source rows give to the row after it.
    const int w = src.GetWidth(), h = src.GetHeight();
    const int width = dst.GetWidth(), height = dst.GetHeight();
    // A whole source pixel adds its value times 1000, so the divisor is the covered area times
    // 1000. Halving both sides gives 4000: four pixels of 100 add up to 400000, and the result is
    // 100.
    const int64_t divisor = std::max<int64_t>(1, static_cast<int64_t>(sx * 1000.0f * sy));
    std::vector<int64_t> current(static_cast<size_t>(width) * 3, 0), next(static_cast<size_t>(width) * 3, 0);
    auto emit = [&](int outRow, std::vector<int64_t>& acc) {
        if (outRow >= height) return;
        uint8_t* d = dst.GetBits() + static_cast<int64_t>(outRow) * dst.GetStride();
        // The divisor was cut to a whole number, so the quotient can come out slightly above 255
        // and has to be capped.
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
        // Last source column that still belongs wholly to the current output column. With sx = 1.5
        // the limit is 0.5: column 0 counts in full, and column 1 splits 500 to 500. The limit
        // then moves to 2.0, where column 2 ends output column 1 with nothing left over.
        float xLimit = sx - 1.0f;
        int col = 0;
        for (int c = 0; c < w; ++c, s += 3) {
            int64_t colHere = 1000, colNext = 0;
            const bool splitCol = !(static_cast<float>(c) < xLimit);
            if (splitCol) {
                colNext = static_cast<int64_t>((static_cast<float>(c) - xLimit) * 1000.0f);
                colHere = 1000 - colNext;
            }
            // Float rounding can leave a remainder past the last output column; clamping adds it
            // to that column and keeps the index inside the row.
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
            // Clear first, then swap: the share saved for the following row becomes the current
            // sum, and the cleared row is ready to collect the next one. In the other order that
            // share would be lost.
            std::fill(current.begin(), current.end(), 0);
            current.swap(next);
            yLimit += sy;
        }
    }
    // If rounding puts the last limit just beyond the last source row, that row is never split and
    // the final output row is still waiting here.
    if (outRow < height) emit(outRow, current);
}

}  // namespace

// Nearest, the B-spline and area averaging each have a branch of their own. Any other method gets
// the box filter when a 24-bit image shrinks in both directions, and otherwise a bilinear blend.
bool CReferenceImage::Resample3ByPixel(long width, long height, EnumInterpolationMethod method) {
    if (!IsValid()) return false;
    if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) {
        GetInfo().m_iErrorCode = 5;
        return false;
    }
    const int w = GetInfo().m_Header.biWidth, h = GetInfo().m_Header.biHeight;
    const int nw = static_cast<int>(width), nh = static_cast<int>(height);
    CReferenceImage out;
    if (!MakeLike(out, nw, nh)) return false;
    const float sx = static_cast<float>(w) / static_cast<float>(nw);
    const float sy = static_cast<float>(h) / static_cast<float>(nh);
    const bool direct24 = GetInfo().m_Header.biBitCount == 24 && !HasIndexedPixels();

    if (method == InterpolationNearest) {
        for (int i = 0; i < nh; ++i) {
            // Truncation picks the source pixel: reducing 10 rows to 4 has a step of 2.5 and reads
            // rows 0, 2, 5 and 7.
            const int y = static_cast<int>(static_cast<float>(i) * sy);
            for (int j = 0; j < nw; ++j) out.SetPixelColor(j, i, GetPixelColor(static_cast<int>(static_cast<float>(j) * sx), y));
        }
    } else if (method == InterpolationBilinear) {
        // Method 2 is the cubic B-spline here.
        for (int i = 0; i < nh; ++i) {
            const float Y = static_cast<float>(i) * sy - 0.5f;
            // The floor matters below zero. For the first row Y is -0.5, so fy is -1 and dy is
            // 0.5; a plain cast would give 0 and a negative offset. The four rows -2 to 1 are then
            // clamped to 0, 0, 0 and 1.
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
                    // The sign is the reverse of the row case, which makes no difference because
                    // the B-spline is symmetric. Its four weights add up to 1 at any offset, so
                    // the sums need no division.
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
            // The small amount subtracted keeps an area that ends on a pixel boundary from taking
            // in the next pixel. Going from 6 columns to 4, the second area runs from 1.5 to 3.0:
            // it takes half of column 1 and all of column 2, and column 3 stays out.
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
                    // When both edges lie in the same source row, the weight is the height of the
                    // area itself. Enlarging 2 rows to 4, the first area runs from 0 to 0.5 and
                    // weighs 0.5, where the first-row rule would give 1.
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
        BoxShrink24ByPixel(*this, out, sx, sy);
    } else {
        // Bilinear without centring.
        for (int i = 0; i < nh; ++i) {
            const float Y = static_cast<float>(i) * sy;
            // On the last row or column both neighbours are the same pixel, which blends with
            // itself and avoids a read outside the image.
            const int r0 = std::min(static_cast<int>(Y), h - 1), r1 = std::min(r0 + 1, h - 1);
            const float dy = Y - static_cast<float>(r0);
            for (int j = 0; j < nw; ++j) {
                const float X = static_cast<float>(j) * sx;
                const int c0 = std::min(static_cast<int>(X), w - 1), c1 = std::min(c0 + 1, w - 1);
                const float dx = X - static_cast<float>(c0);
                const tagRGBQUAD a = BlindGetPixelColor(c0, r0), b = BlindGetPixelColor(c0, r1);
                const tagRGBQUAD c = BlindGetPixelColor(c1, r0), d = BlindGetPixelColor(c1, r1);
                // The second argument is the neighbour in the next row and the third the one in
                // the next column. The pairs are blended by dy first, and the two results by dx.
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


bool CReferenceImage::DecreaseBppByPixel(unsigned bits, bool diffuse, tagRGBQUAD* palette, unsigned count) {
    if (!IsValid()) return false;
    const unsigned depth = static_cast<unsigned>(GetBpp());
    if (depth < bits) {
        GetInfo().m_iErrorCode = 5;
        return false;
    }
    // Nothing to do at equal depth unless a palette is wanted that is no larger than the one in
    // use. This comes before the check of the allowed depths, so asking a 24-bit image for 24 bits
    // without a palette succeeds.
    if (depth == bits &&
        (count == 0 || (GetInfo().m_Header.biClrImportant != 0 && GetInfo().m_Header.biClrImportant < count)))
        return true;
    if (bits != 1 && bits != 4 && bits != 8) {
        GetInfo().m_iErrorCode = 5;
        return false;
    }
    const int w = GetWidth(), h = GetHeight();
    CReferenceImage out;
    if (!MakeLike(out, w, h, static_cast<unsigned short>(bits))) return false;
    const unsigned entries = 1u << bits;
    std::array<tagRGBQUAD, 256> table{};
    if (palette && count) {
        // Surplus entries are ignored, and entries the caller does not supply stay black from the
        // zeroed table.
        std::memcpy(table.data(), palette, std::min(count, entries) * sizeof(tagRGBQUAD));
    } else if (bits == 8) {
        std::copy(StdPalette256(), StdPalette256() + 256, table.begin());
    } else if (bits == 4) {
        std::copy(StdPalette16(), StdPalette16() + 16, table.begin());
    } else {
        table[1] = tagRGBQUAD{255, 255, 255, 0};
    }
    // The palette has to be in place before the first pixel, because writing a colour and reading
    // it back below both go through it.
    out.SetPalette(table.data(), entries);

    // Diffusion changes the source pixels as it goes; a block that is only borrowed is left alone
    // by diffusing into a private copy.
    CImage scratch;
    CImage* src = this;
    if (diffuse && IsBorrowed()) {
        if (!scratch.SetImage(static_cast<unsigned char*>(GetInfo().m_pDIB), 1, 0)) {
            GetInfo().m_iErrorCode = scratch.GetErrorCode();
            return false;
        }
        src = &scratch;
    }
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const tagRGBQUAD c = src->BlindGetPixelColor(x, y);
            out.SetPixelColor(x, y, c);
            if (!diffuse) continue;
            const tagRGBQUAD q = out.BlindGetPixelColor(x, y);
            // The error is the wanted colour minus the palette colour actually stored. The wanted
            // colour already contains what earlier pixels passed on.
            const int eb = c.rgbBlue - q.rgbBlue, eg = c.rgbGreen - q.rgbGreen, er = c.rgbRed - q.rgbRed;
            if (eb == 0 && eg == 0 && er == 0) continue;
            auto spread = [&](int px, int py, int weight) {
                if (!src->IsInside(px, py)) return;
                tagRGBQUAD p = src->BlindGetPixelColor(px, py);
                p.rgbBlue = static_cast<uint8_t>(std::clamp(p.rgbBlue + weight * eb / 16, 0, 255));
                p.rgbGreen = static_cast<uint8_t>(std::clamp(p.rgbGreen + weight * eg / 16, 0, 255));
                p.rgbRed = static_cast<uint8_t>(std::clamp(p.rgbRed + weight * er / 16, 0, 255));
                src->SetPixelColor(px, py, p);
            };
            // Only pixels not yet visited receive a share: the right neighbour and three in the
            // following row. The weights add up to 14 of 16, so an error of 32 passes on 14, 4, 8
            // and 2 and drops the remaining 4. Division cuts towards zero, so an error of 1 or 2
            // spreads nothing.
            spread(x + 1, y, 7);
            spread(x - 1, y + 1, 2);
            spread(x, y + 1, 4);
            spread(x + 1, y + 1, 1);
        }
    }
    return Adopt(out);
}

// Only a real reduction is handled here; an equal or greater depth goes to ChangeBitDepth. Without
// quantizing, pixels go to the standard palette with no diffusion. At 1 bit the null palette
// selects black and white, with diffusion. A depth such as 2 passes through the quantizer and is
// refused afterwards by DecreaseBppByPixel.
bool CReferenceImage::ChangeBitDepthByPixel(short bits, signed char quantize) {
    if (!IsValid()) return false;
    if (bits >= GetBpp()) return ChangeBitDepth(bits, quantize);
    if (!quantize) return DecreaseBppByPixel(static_cast<unsigned>(bits), false, nullptr, 0);
    if (bits == 1) return DecreaseBppByPixel(1, true, nullptr, 2);
    std::array<tagRGBQUAD, 256> table{};
    {
        CReferenceQuantizer quantizer(bits == 4 ? 16 : 256, bits == 4 ? 8 : 7);
        // The colours must be gathered before diffusion starts, because diffusion may change the
        // very pixels the palette is meant to fit.
        quantizer.ProcessImageByPixel(GetDIB());
        quantizer.SetColorTable(table.data());
    }
    return DecreaseBppByPixel(static_cast<unsigned>(bits), true, table.data(), 1u << bits);
}

bool CReferenceQuantizer::ProcessImageByPixel(void* dib) {
    const tagBITMAPINFOHEADER& header = *DibHeader(dib);
    const int bits = header.biBitCount;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24) return false;
    // The wrapper only reads the caller's block, which the caller goes on using after this call,
    // so it must not free it.
    CImage image(dib, 0, 1);
    for (int32_t y = 0; y < header.biHeight; ++y) {
        for (int32_t x = 0; x < header.biWidth; ++x) {
            const tagRGBQUAD c = image.BlindGetPixelColor(x, y);
            // A 24-bit pixel has no fourth byte in the DIB, so 0 is passed; at lower depths the
            // value comes with the palette entry.
            const uint8_t reserved = bits == 24 ? 0 : c.rgbReserved;
            AddColour(c.rgbRed, c.rgbGreen, c.rgbBlue, reserved);
            Bound();
        }
    }
    return true;
}

bool CReferenceImage::ThresholdByPixel(tagRECT const& rect, int level) {
    if (!IsValid()) return false;
    // A 1-bit image is already black and white, so it is only cut to the rectangle and the level
    // plays no part.
    if (GetBpp() == 1) return Crop(rect);
    SSpan s{};
    if (!NormalizeRect(rect, s)) return false;
    const int cw = s.x1 - s.x0, ch = s.y1 - s.y0;
    CReferenceImage out;
    if (!MakeLike(out, cw, ch, 1)) return false;
    out.SetPaletteColor(0, tagRGBQUAD{0, 0, 0, 0});
    out.SetPaletteColor(1, tagRGBQUAD{255, 255, 255, 0});
    for (int i = 0; i < ch; ++i) {
        // A cancelled run returns before Adopt, and the half-filled result is dropped with the
        // local image. Below, the test is strictly greater: at level 128 a grey of 128 stays black
        // and 129 turns white. Black pixels are not written, so the rows must start out as zeros.
        if (Progress(i, ch)) return false;
        uint8_t* row = out.Row(i);
        for (int j = 0; j < cw; ++j)
            if (GreyLevel(BlindGetPixelColor(s.x0 + j, s.y0 + i)) > level) row[j >> 3] |= static_cast<uint8_t>(0x80 >> (j & 7));
    }
    return Adopt(out);
}

double CReferenceImage::GetStdDevByPixel(tagRECT const& rect) {
    if (!IsValid()) return 0;
    SSpan s{};
    if (!NormalizeRect(rect, s)) return 0;
    // The running form the blank-page test was tuned on: each pixel is compared with the mean of
    // the pixels seen so far, the colour read as one packed number.
    double total = 0, sum = 0, result = 0;
    int64_t n = 0;
    for (int y = s.y0; y < s.y1; ++y) {
        for (int x = s.x0; x < s.x1; ++x) {
            const tagRGBQUAD c = BlindGetPixelColor(x, y);
            // Blue has the highest weight, so one step of blue counts as much as 256 steps of
            // green.
            const double v = c.rgbBlue * 65536.0 + c.rgbGreen * 256.0 + c.rgbRed;
            ++n;
            sum += v;
            // The mean already includes this pixel, so the first one always adds 0. For the values
            // 10 and 20 the differences are 0 and 5, which gives the square root of 25 / 2, about
            // 3.54, where the usual deviation is 5. The result therefore depends on scan order.
            const double d = v - sum / static_cast<double>(n);
            total += d * d;
        }
        result = std::sqrt(total / static_cast<double>(n));
    }
    return result;
}

// The kernel holds size * size weights, row by row. An 8-bit grey image is filtered on its index
// bytes and keeps its border pixels; other images go through the colour accessors, which are also
// asked for positions outside the image. A divisor of 0 means no division in both cases.
bool CReferenceImage::FilterByPixel(int* kernel, int size, int divisor, int offset) {
    if (!IsValid()) return false;
    if (!kernel || size <= 0) {
        GetInfo().m_iErrorCode = 5;
        return false;
    }
    const int w = GetWidth(), h = GetHeight(), half = size / 2;
    CReferenceImage out;
    if (!MakeLike(out, w, h)) return false;
    if (GetBpp() == 8 && out.GetBpp() == 8 && IsGrayScale()) {
        const int div = divisor == 0 ? 1 : divisor;
        for (int y = 0; y < h; ++y) {
            if (Progress(y, h)) return false;
            const uint8_t* src = Row(y);
            uint8_t* dst = out.Row(y);
            // With size 3 and height 10, rows 2 to 8 are filtered and the others copied unchanged.
            // The columns follow the same rule.
            const bool rowInside = y - half >= 1 && y - half + size - 1 < h;
            for (int x = 0; x < w; ++x) {
                if (!rowInside || x - half < 1 || x - half + size - 1 >= w) {
                    dst[x] = src[x];
                    continue;
                }
                long sum = 0;
                for (int r = 0; r < size; ++r) {
                    const uint8_t* line = Row(y - half + r) + (x - half);
                    const int* k = kernel + r * size;
                    for (int c = 0; c < size; ++c) sum += static_cast<long>(k[c]) * line[c];
                }
                dst[x] = static_cast<uint8_t>(std::clamp<long>(offset + sum / div, 0, 255));
            }
        }
        return Adopt(out);
    }
    for (int y = 0; y < h; ++y) {
        if (Progress(y, h)) return false;
        for (int x = 0; x < w; ++x) {
            long sb = 0, sg = 0, sr = 0;
            uint8_t reserved = 0;
            for (int r = 0; r < size; ++r) {
                for (int c = 0; c < size; ++c) {
                    const tagRGBQUAD q = GetPixelColor(x - half + c, y - half + r);
                    const long k = kernel[r * size + c];
                    sb += k * q.rgbBlue;
                    sg += k * q.rgbGreen;
                    sr += k * q.rgbRed;
                    // Overwritten at each step, so the pixel under the last kernel cell supplies
                    // the reserved byte.
                    reserved = q.rgbReserved;
                }
            }
            auto channel = [&](long sum) {
                // The offset is added after the division. Kernels with negative weights can give a
                // sum below 0, so both ends are clamped.
                return static_cast<uint8_t>(std::clamp<long>(divisor == 0 ? offset + sum : offset + sum / divisor, 0, 255));
            };
            out.SetPixelColor(x, y, tagRGBQUAD{channel(sb), channel(sg), channel(sr), reserved});
        }
    }
    return Adopt(out);
}

bool CReferenceImage::RotateByPixel(float angle, EnumInterpolationMethod method, EnumOverflowMethod overflow, tagRGBQUAD* background,
                    signed char keepSize) {
    if (!IsValid()) return false;
    // Whole multiples of 90 degrees need no interpolation and are left to RotateOptimize, whatever
    // keepSize says.
    if (angle == std::floor(angle) && std::fmod(angle, 90.0f) == 0.0f) return RotateOptimize(angle);
    const int w = GetWidth(), h = GetHeight();
    // The minus sign makes a positive angle turn clockwise, since rows count upwards from the
    // bottom: 90 gives minus a quarter circle.
    const double theta = angle * (std::numbers::pi / 2) / -90.0;
    const auto c = static_cast<float>(std::cos(theta)), s = static_cast<float>(std::sin(theta));
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    // Pixel centres lie on whole numbers, so the outer edges of the image are at -0.5 and w - 0.5.
    float cx[4] = {-0.5f, fw - 0.5f, -0.5f, fw - 0.5f};
    float cy[4] = {-0.5f, -0.5f, fh - 0.5f, fh - 0.5f};
    if (!keepSize) {
        for (int k = 0; k < 4; ++k) {
            const float x = cx[k], y = cy[k];
            cx[k] = x * c - y * s;
            cy[k] = x * s + y * c;
        }
        // A turn that lands the last corner on a quarter-turn position is that quarter turn.
        auto near = [&](float x, float y) { return std::hypot(cx[3] - x, cy[3] - y) <= 0.25f; };
        // An angle such as 89.99 moves the far corner of a 100 by 100 image by only about 0.02
        // pixels from its quarter-turn position, so the exact turn is used. Near a full turn the
        // image stays as it is.
        if (near(fh - 0.5f, 0.5f - fw)) return RotateRight();
        if (near(0.5f - fh, fw - 0.5f)) return RotateLeft();
        if (near(0.5f - fw, 0.5f - fh)) return Rotate180();
        if (near(fw - 0.5f, fh - 0.5f)) return true;
    }
    const float minX = *std::min_element(cx, cx + 4), maxX = *std::max_element(cx, cx + 4);
    const float minY = *std::min_element(cy, cy + 4), maxY = *std::max_element(cy, cy + 4);
    // The extent is rounded to whole pixels: 100 by 100 turned by 45 degrees spans 141.4 and gives
    // 141. The range is checked while it is still a double, before the cast to int.
    const double spanW = std::floor(maxX - minX + 0.5f), spanH = std::floor(maxY - minY + 0.5f);
    if (spanW < 1 || spanH < 1 || spanW > INT32_MAX || spanH > INT32_MAX) {
        GetInfo().m_iErrorCode = 5;
        return false;
    }
    const int W = static_cast<int>(spanW), H = static_cast<int>(spanH);
    // Centres the grid of output pixels between the extremes of the corners. An image with edges
    // at -0.5 and 99.5 and W = 100 starts at 0.
    float x0 = (maxX + minX - static_cast<float>(W - 1)) * 0.5f;
    float y0 = (maxY + minY - static_cast<float>(H - 1)) * 0.5f;
    if (keepSize) {
        // For a fixed size the origin moves to the middle before the turn, and shiftX and shiftY
        // move it back afterwards, so the pixel at (w / 2, h / 2) stays in place.
        x0 -= fw * 0.5f;
        y0 -= fh * 0.5f;
    }
    CImage out;
    if (!MakeLike(out, W, H)) return false;
    tagRGBQUAD white{255, 255, 255, 0};
    tagRGBQUAD* back = background ? background : &white;
    const float shiftX = keepSize ? static_cast<float>(W) * 0.5f : 0.0f;
    const float shiftY = keepSize ? static_cast<float>(H) * 0.5f : 0.0f;
    for (int i = 0; i < H; ++i) {
        if (Progress(i, H)) return false;
        const float Y = y0 + static_cast<float>(i);
        for (int j = 0; j < W; ++j) {
            const float X = x0 + static_cast<float>(j);
            // This is the inverse of the corner rotation: it goes from an output pixel back to its
            // place in the source. Each output pixel is thus written once, and the result has no
            // holes.
            const float sx = c * X + s * Y + shiftX, sy = c * Y - s * X + shiftY;
            out.SetPixelColor(j, i, GetPixelColorInterpolated(sx, sy, method, overflow, back));
        }
    }
    return Adopt(out);
}
