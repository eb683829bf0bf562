// Grey conversion, thresholding, the spread measure, convolution, label boxes and auto-crop.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ImageEditor/Image.h"

// Converts an image to grey or to black and white, measures how much its pixels vary, convolves
// it, draws filled boxes and finds the extent of its dark content. The converting methods read the
// current image, fill a separate image made by MakeLike and hand it over with Adopt as the last
// step, so a stop requested through Progress discards only the unfinished result. The 256-entry
// case of GrayScale and the box drawing write straight into the current pixels instead. AutoCrop
// chains Threshold, a resize and Filter, each working on the image the one before left behind.
bool CImage::IsGrayScale() {
    // An image without palette entries, such as a 24-bit one, is answered with false whatever its
    // pixels hold.
    if (!GetDIB() || m_Info.m_Header.biClrUsed == 0) return false;
    const tagRGBQUAD* pal = DibPalette(m_Info.m_pDIB);
    // Each entry the header counts is tested, so one coloured entry gives false even if no pixel
    // uses it.
    for (uint32_t i = 0; i < m_Info.m_Header.biClrUsed; ++i)
        if (pal[i].rgbBlue != pal[i].rgbGreen || pal[i].rgbGreen != pal[i].rgbRed) return false;
    return true;
}

// newImage may be null. It is cleared first and becomes 1 only on the path that builds a new image
// of the rectangle; the in-place path leaves it 0 and converts the whole image, ignoring rect.
bool CImage::GrayScale(tagRECT const& rect, signed char* newImage) {
    if (newImage) *newImage = 0;
    if (!IsValid()) return false;
    const uint32_t entries = m_Info.m_Header.biClrUsed;
    if (GetBpp() == 8 && entries >= 256) {
        // In place: the index becomes the grey level of its entry.
        uint8_t grey[256];
        const tagRGBQUAD* pal = DibPalette(m_Info.m_pDIB);
        // The levels must be taken from the old palette before SetGrayPalette replaces it.
        for (int i = 0; i < 256; ++i) grey[i] = GreyLevel(pal[i]);
        uint8_t* p = GetBits();
        // The loop covers biSizeImage bytes, row padding included, so it needs no stride.
        for (uint32_t k = 0; k < m_Info.m_Header.biSizeImage; ++k) p[k] = grey[p[k]];
        SetGrayPalette();
        return true;
    }
    // Every other depth, and 8 bits with a short palette (whose entries could not index the grey
    // levels), goes to a new 8-bit image of the rectangle.
    SSpan s{};
    if (!NormalizeRect(rect, s)) return false;
    const int cw = s.x1 - s.x0, ch = s.y1 - s.y0;
    CImage out;
    if (!MakeLike(out, cw, ch, 8)) return false;
    out.SetGrayPalette();
    for (int i = 0; i < ch; ++i) {
        if (Progress(i, ch)) return false;
        uint8_t* row = out.Row(i);
        for (int j = 0; j < cw; ++j) row[j] = GreyLevel(BlindGetPixelColor(s.x0 + j, s.y0 + i));
    }
    if (newImage) *newImage = 1;
    return Adopt(out);
}

namespace {

uint8_t Grey(uint8_t blue, uint8_t green, uint8_t red) {
    // The weights add up to 1024, which the shift by 10 divides out, so white stays 255 and the
    // result fits a byte. Pure green gives 255 * 601 >> 10 = 149.
    return static_cast<uint8_t>((blue * 117 + green * 601 + red * 306) >> 10);
}

}  // namespace

// Callers walk through all 1 << bits index values, which can be more than the palette holds; the
// bound keeps the read inside it.
tagRGBQUAD CImage::IndexColour(unsigned index) const {
    // An index past the end of a short palette reads as black, as BlindGetPixelColor has it.
    return index < m_Info.m_Header.biClrUsed ? DibPalette(m_Info.m_pDIB)[index] : tagRGBQUAD{0, 0, 0, 0};
}

// A pixel turns white only when its grey is strictly above level; one equal to it turns black. A
// 1-bit image is merely cropped and level has no effect on it.
bool CImage::Threshold(tagRECT const& rect, int level) {
    if (!IsValid()) return false;
    if (GetBpp() == 1) return Crop(rect);
    SSpan s{};
    if (!NormalizeRect(rect, s)) return false;
    const int cw = s.x1 - s.x0, ch = s.y1 - s.y0;
    CImage out;
    if (!MakeLike(out, cw, ch, 1)) return false;
    out.SetPaletteColor(0, tagRGBQUAD{0, 0, 0, 0});
    out.SetPaletteColor(1, tagRGBQUAD{255, 255, 255, 0});
    const int bits = GetBpp();
    // Indexed pixels: whether each index's colour is above the level.
    bool above[256] = {};
    if (bits <= 8)
        for (unsigned v = 0; v < (1u << bits); ++v) above[v] = GreyLevel(IndexColour(v)) > level;
    for (int i = 0; i < ch; ++i) {
        if (Progress(i, ch)) return false;
        uint8_t* row = out.Row(i);
        const uint8_t* src = Row(s.y0 + i);
        // Eight pixels make one output byte.
        for (int j0 = 0; j0 < cw; j0 += 8) {
            // The last group may be short: with cw = 10 the second group has n = 2, fills bits 7
            // and 6 and leaves the rest 0.
            const int n = std::min(8, cw - j0);
            unsigned byte = 0;
            for (int b = 0; b < n; ++b) {
                // The source column may start anywhere within a byte, while the output always
                // starts at bit 7 of its first byte.
                const int x = s.x0 + j0 + b;
                bool white;
                if (bits == 24) {
                    const uint8_t* p = src + static_cast<int64_t>(x) * 3;
                    white = Grey(p[0], p[1], p[2]) > level;
                } else if (bits == 8) {
                    white = above[src[x]];
                } else {
                    // Only 4 bits are left here, since 1-bit images returned earlier. The even
                    // column sits in the high nibble.
                    white = above[(src[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F];
                }
                byte |= static_cast<unsigned>(white) << (7 - b);
            }
            row[j0 >> 3] = static_cast<uint8_t>(byte);
        }
    }
    return Adopt(out);
}

// The result depends on the scan order and is not the usual standard deviation. For the values 0
// and 10 the running means are 0 and 5, so the total is 25 and the result sqrt(25 / 2), about 3.5,
// where the usual formula gives 5.
double CImage::GetStdDev(tagRECT const& rect) {
    if (!IsValid()) return 0;
    SSpan s{};
    if (!NormalizeRect(rect, s)) return 0;
    // The running form the blank-page test was tuned on: each pixel is compared with the mean of
    // the pixels seen so far, the colour read as one packed number.
    const int bits = GetBpp();
    double value[256] = {};
    if (bits <= 8)
        for (unsigned v = 0; v < (1u << bits); ++v) {
            const tagRGBQUAD c = IndexColour(v);
            // Blue carries the greatest weight, so a small change in blue outweighs a large one in
            // red. The 24-bit case below packs its bytes the same way.
            value[v] = c.rgbBlue * 65536.0 + c.rgbGreen * 256.0 + c.rgbRed;
        }
    double total = 0, sum = 0, result = 0;
    int64_t n = 0;
    for (int y = s.y0; y < s.y1; ++y) {
        const uint8_t* row = Row(y);
        for (int x = s.x0; x < s.x1; ++x) {
            double v;
            switch (bits) {
            case 24: {
                const uint8_t* p = row + static_cast<int64_t>(x) * 3;
                v = p[0] * 65536.0 + p[1] * 256.0 + p[2];
                break;
            }
            case 8: v = value[row[x]]; break;
            case 4: v = value[(row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F]; break;
            default: v = value[(row[x >> 3] >> (7 - (x & 7))) & 1]; break;
            }
            ++n;
            sum += v;
            // The mean already includes v, so the first pixel contributes 0.
            const double d = v - sum / static_cast<double>(n);
            total += d * d;
        }
        // Total and n run on across rows, so the value left after the last row covers the whole
        // rectangle.
        result = std::sqrt(total / static_cast<double>(n));
    }
    return result;
}

// Kernel holds size * size weights, row by row, and its row 0 meets the lowest-numbered image row.
// Each sum is divided by divisor, with 0 meaning no division, then offset is added and the result
// clamped to a byte.
bool CImage::Filter(int* kernel, int size, int divisor, int offset) {
    if (!IsValid()) return false;
    if (!kernel || size <= 0) {
        m_Info.m_iErrorCode = 5;
        return false;
    }
    const int w = GetWidth(), h = GetHeight(), half = size / 2;
    CImage out;
    if (!MakeLike(out, w, h)) return false;
    if (GetBpp() == 8 && out.GetBpp() == 8 && IsGrayScale()) {
        const int div = divisor == 0 ? 1 : divisor;
        for (int y = 0; y < h; ++y) {
            if (Progress(y, h)) return false;
            const uint8_t* src = Row(y);
            uint8_t* dst = out.Row(y);
            // The window must start at row 1 or later, and the column test below does likewise.
            // With size 3, rows 0, 1 and h - 1 are therefore copied unfiltered.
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
    // One pixel of the convolution; neighbours outside the image read pixel (0, 0).
    auto pixel = [&](int x, int y) {
        long sb = 0, sg = 0, sr = 0;
        uint8_t reserved = 0;
        for (int r = 0; r < size; ++r) {
            for (int c = 0; c < size; ++c) {
                const tagRGBQUAD q = GetPixelColor(x - half + c, y - half + r);
                const long k = kernel[r * size + c];
                sb += k * q.rgbBlue;
                sg += k * q.rgbGreen;
                sr += k * q.rgbRed;
                // The last neighbour's reserved byte is the one that remains; the table below
                // follows the same rule.
                reserved = q.rgbReserved;
            }
        }
        auto channel = [&](long sum) {
            return static_cast<uint8_t>(std::clamp<long>(divisor == 0 ? offset + sum : offset + sum / divisor, 0, 255));
        };
        return tagRGBQUAD{channel(sb), channel(sg), channel(sr), reserved};
    };
    // The width and height limits let the first pattern read columns 0 to 2 and give each inner
    // row a neighbour on both sides.
    if (GetBpp() == 1 && out.GetBpp() == 1 && size == 3 && w >= 3 && h >= 3) {
        // A bi-level pixel's result depends only on its nine neighbours' bits: one table of the
        // 512 patterns (bit r x 3 + c for the neighbour in kernel row r, column c) gives the
        // output index. The border, where neighbours fall outside, goes pixel by pixel.
        uint8_t result[512];
        for (unsigned pattern = 0; pattern < 512; ++pattern) {
            long sb = 0, sg = 0, sr = 0;
            uint8_t reserved = 0;
            for (int k = 0; k < 9; ++k) {
                const tagRGBQUAD q = IndexColour((pattern >> k) & 1);
                sb += kernel[k] * q.rgbBlue;
                sg += kernel[k] * q.rgbGreen;
                sr += kernel[k] * q.rgbRed;
                reserved = q.rgbReserved;
            }
            auto channel = [&](long sum) {
                return static_cast<uint8_t>(std::clamp<long>(divisor == 0 ? offset + sum : offset + sum / divisor, 0, 255));
            };
            // The nearest-colour search runs once per pattern here instead of once per inner
            // pixel.
            result[pattern] = out.GetNearestIndex(tagRGBQUAD{channel(sb), channel(sg), channel(sr), reserved}) & 1;
        }
        auto bit = [](const uint8_t* row, int x) { return static_cast<unsigned>((row[x >> 3] >> (7 - (x & 7))) & 1); };
        for (int y = 0; y < h; ++y) {
            if (Progress(y, h)) return false;
            uint8_t* d = out.Row(y);
            if (y == 0 || y == h - 1) {
                for (int x = 0; x < w; ++x) out.SetPixelColor(x, y, pixel(x, y));
                continue;
            }
            const uint8_t* rows[3] = {Row(y - 1), Row(y), Row(y + 1)};
            out.SetPixelColor(0, y, pixel(0, y));
            unsigned pattern = 0;
            // This is the pattern for x = 1, covering columns 0 to 2.
            for (int r = 0; r < 3; ++r) pattern |= (bit(rows[r], 0) | bit(rows[r], 1) << 1 | bit(rows[r], 2) << 2) << (3 * r);
            for (int x = 1; x < w - 1; ++x) {
                // Only ones are written, so this relies on the bits of the output row starting at
                // 0.
                if (result[pattern]) d[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
                // Shifting right moves columns 1 and 2 of each kernel row to 0 and 1. The mask
                // 0xDB clears bits 2, 5 and 8, where the next row's bits would land, and column x
                // + 2 fills them. At x = w - 2 that column does not exist and the pattern is no
                // longer needed.
                if (x + 2 < w)
                    pattern = ((pattern >> 1) & 0xDBu) | bit(rows[0], x + 2) << 2 | bit(rows[1], x + 2) << 5 |
                              bit(rows[2], x + 2) << 8;
            }
            out.SetPixelColor(w - 1, y, pixel(w - 1, y));
        }
        return Adopt(out);
    }
    for (int y = 0; y < h; ++y) {
        if (Progress(y, h)) return false;
        for (int x = 0; x < w; ++x) out.SetPixelColor(x, y, pixel(x, y));
    }
    return Adopt(out);
}

// Text that is not empty is refused with error 6 before anything is drawn. Otherwise the call
// draws a box: corner holds x2 in its high 16 bits and y2 in its low 16, so 0x00640032 means (100,
// 50), and colour has red in its lowest byte.
bool CImage::AddText(int x1, int y1, char const* text, unsigned corner, unsigned colour, float roundness, float opacity,
                     tagLOGFONT const*) {
    if (!IsValid()) return false;
    if (text && *text) {
        m_Info.m_iErrorCode = 6;
        return false;
    }
    const tagRGBQUAD c{static_cast<uint8_t>(colour >> 16), static_cast<uint8_t>(colour >> 8), static_cast<uint8_t>(colour), 0};
    return AddRect(x1, y1, static_cast<int>(corner >> 16), static_cast<int>(corner & 0xFFFF), c, roundness, opacity);
}

// Returns true even when nothing is drawn: for an invalid image, an empty width, or an opacity of
// 0 or outside 0 to 1.
bool CImage::AddRect(int x1, int y1, int x2, int y2, tagRGBQUAD colour, float roundness, float opacity) {
    if (!IsValid()) return true;
    if (opacity > 1.0f || opacity < 0.0f) opacity = 0.0f;
    if (opacity == 0.0f || x2 <= x1) return true;
    const float r = (roundness < 0.0f || roundness > 0.5f) ? 0.1f : roundness;
    // An opaque box gets g = 0 and so square corners. Otherwise y2 = 400 and r = 0.5 give g = 2.
    const int g = opacity == 1.0f ? 0 : static_cast<int>(static_cast<float>(y2) * r / 100.0f);
    // The differences are taken in 64 bits because extreme int coordinates would overflow.
    const int64_t cols = static_cast<int64_t>(x2) - x1, rows = static_cast<int64_t>(y2) - y1;
    const int h = GetHeight();
    // Box coordinates count rows from the opposite edge to the stored rows: with h = 100 and y2 =
    // 30 the box starts at stored row 69.
    const int rowBase = static_cast<int>(std::max<int64_t>(0, static_cast<int64_t>(h) - 1 - y2));
    const int colBase = std::max(0, x1);
    // Only the part of the box that lies on the image is visited, however large the box.
    const int lastCol = static_cast<int>(std::min<int64_t>(cols, static_cast<int64_t>(GetWidth()) - colBase));
    const int lastRow = static_cast<int>(std::min<int64_t>(rows, static_cast<int64_t>(h) - rowBase));
    for (int i = 0; i < lastCol; ++i) {
        const int x = colBase + i;
        int k = 0;
        if (i <= g || i >= (cols - 1) - g) {
            const int m = i <= g ? i : (cols - 1) - i;
            const double root = std::sqrt(std::max(0.0, double(g) * g - double(m - g) * (m - g)));
            // k is how many pixels this column loses at each end to round the corner. With g = 2
            // the outermost column loses 2 and the next int(2.5 - 1.73) = 0.
            k = static_cast<int>(g + 0.5 - root);
        }
        for (int j = 0; j < lastRow; ++j) {
            if (j < k || j > (rows - 1) - k) continue;
            const int y = j + rowBase;
            tagRGBQUAD p = colour;
            if (opacity != 1.0f) {
                const tagRGBQUAD old = GetPixelColor(x, y);
                auto mix = [opacity](uint8_t a, uint8_t b) {
                    // At opacity 0.25 a new value of 200 over an old 100 gives 125.
                    return static_cast<uint8_t>(std::clamp(a * opacity + b * (1.0f - opacity), 0.0f, 255.0f));
                };
                p = tagRGBQUAD{mix(colour.rgbBlue, old.rgbBlue), mix(colour.rgbGreen, old.rgbGreen),
                               mix(colour.rgbRed, old.rgbRed), 0};
            }
            SetPixelColor(x, y, p);
        }
    }
    return true;
}

// The image itself is replaced by its thresholded, 300-pixel-wide, smoothed form, even when result
// is null; a caller that needs the original must keep a copy.
bool CImage::AutoCrop(int level, tagRECT* result) {
    if (!IsValid()) return false;
    // The size is read first because the steps below replace the image.
    const int width = GetWidth(), height = GetHeight();
    if (!Threshold(tagRECT{0, 0, -1, -1}, level)) return false;
    // One factor serves both axes: a 2400 x 3200 image gives s = 0.125 and becomes 300 x 400, and
    // a found column 30 maps back to 240.
    const float s = 300.0f / static_cast<float>(width);
    if (!Resample2(300, static_cast<long>(static_cast<float>(height) * s), InterpolationBilinear)) return false;
    // The weights add up to the divisor 16, so flat areas keep their value.
    int smooth[9] = {1, 2, 1, 2, 4, 2, 1, 2, 1};
    if (!Filter(smooth, 3, 16, 0)) return false;
    int minX = INT32_MAX, maxX = -1, minY = INT32_MAX, maxY = -1;
    for (int y = 0; y < GetHeight(); ++y) {
        for (int x = 0; x < GetWidth(); ++x) {
            // Only a blue value of exactly 0 counts, so a pixel the smoothing lifted even slightly
            // is passed over.
            if (BlindGetPixelColor(x, y).rgbBlue != 0) continue;
            minX = std::min(minX, x);
            maxX = std::max(maxX, x);
            minY = std::min(minY, y);
            maxY = std::max(maxY, y);
        }
    }
    if (result) {
        // maxX is still -1 only if no such pixel was found; the result is then the full original
        // size.
        if (maxX < 0) {
            *result = tagRECT{0, 0, width, height};
        } else {
            *result = tagRECT{static_cast<int>(static_cast<float>(minX) / s), static_cast<int>(static_cast<float>(maxY) / s),
                              static_cast<int>(static_cast<float>(maxX) / s), static_cast<int>(static_cast<float>(minY) / s)};
        }
    }
    return true;
}
