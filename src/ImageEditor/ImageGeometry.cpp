// Quarter turns, free rotation, flips, crops, erasing, widening and pasting.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "ImageEditor/Image.h"

namespace {

// Side in pixels of the square blocks in which the general quarter turn moves pixels.
constexpr int kBlock = 64;

}  // namespace

// Equal depths copy the raw bytes or the palette index, so an index keeps its colour only if both
// images have matching palettes. Differing depths go through the colour instead. The caller keeps
// both positions inside their images; nothing is clipped here.
void CImage::CopyPixel(CImage& dst, int dx, int dy, const CImage& src, int sx, int sy) {
    const int bits = src.GetBpp();
    if (bits == dst.GetBpp() && bits == 24) {
        const uint8_t* s = src.Row(sy) + static_cast<int64_t>(sx) * 3;
        uint8_t* d = dst.Row(dy) + static_cast<int64_t>(dx) * 3;
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
    } else if (bits == dst.GetBpp() && src.HasIndexedPixels()) {
        dst.SetPixelIndex(dx, dy, src.BlindGetPixelIndex(sx, sy));
    } else {
        dst.SetPixelColor(dx, dy, src.BlindGetPixelColor(sx, sy));
    }
}

namespace {

// Transposes a block of 8 x 8 pixels of one bit: in[k] is row k with column 0 in its high bit;
// out[j] gets column j, row 0 in its high bit. Three rounds swap the off-diagonal bits, the
// 2 x 2 and then the 4 x 4 sub-blocks.
void Transpose8(const uint8_t in[8], uint8_t out[8]) {
    uint64_t v = 0;
    // Row 0 takes the top byte, so the pixel at row k, column j is bit 63 - 8k - j.
    for (int k = 0; k < 8; ++k) v |= static_cast<uint64_t>(in[k]) << (56 - 8 * k);
    // Mirrored neighbours lie 7 bits apart: row 0, column 1 is bit 62 and row 1, column 0 is bit
    // 55. The mask picks the lower partner, t holds the pairs that differ, and the two XORs swap
    // them.
    uint64_t t = (v ^ (v >> 7)) & 0x00AA00AA00AA00AAULL;
    v ^= t ^ (t << 7);
    // Now 14 bits apart: row 0, column 2 is bit 61 and row 2, column 0 is bit 47.
    t = (v ^ (v >> 14)) & 0x0000CCCC0000CCCCULL;
    v ^= t ^ (t << 14);
    // Now 28 bits apart: row 0, column 4 is bit 59 and row 4, column 0 is bit 31.
    t = (v ^ (v >> 28)) & 0x00000000F0F0F0F0ULL;
    v ^= t ^ (t << 28);
    for (int j = 0; j < 8; ++j) out[j] = static_cast<uint8_t>(v >> (56 - 8 * j));
}

}  // namespace

// The result is built in a separate image and adopted only at the end, so a failed allocation or a
// stop asked for through Progress leaves this image as it was.
bool CImage::QuarterTurn(bool clockwise) {
    if (!IsValid()) return false;
    const int w = GetWidth(), h = GetHeight();
    CImage out;
    if (!MakeLike(out, h, w)) return false;
    // Old pixel (x, y) lands at new (y, w - 1 - x) turning clockwise, at (h - 1 - y, x) otherwise.
    const int bits = GetBpp();
    if (bits == 1 && out.GetBpp() == 1) {
        // Each byte of a new row holds 8 old rows of one old column: blocks of 8 old rows by 8
        // old columns are transposed whole. Old rows are grouped so that their new columns fill
        // whole bytes; bits past the old width (row padding) fall outside and are dropped.
        const int oldBytes = (w + 7) / 8, newBytes = (h + 7) / 8;
        // Bands of 64 old rows give 8 whole bytes of each new row at a time.
        for (int m0 = 0; m0 < newBytes; m0 += 8) {
            // The last band may be short: 100 old rows make 13 new bytes, so the second band
            // covers 5.
            const int span = std::min(8, newBytes - m0);
            const uint8_t* rows[64];
            for (int k = 0; k < 8 * span; ++k) {
                // New columns are filled from left to right. Clockwise, old row y becomes column
                // y, so rows are read upwards from 0; the other way it becomes h - 1 - y, so they
                // are read from the last one down. Numbers beyond either end are padding and get a
                // null pointer.
                const int y = clockwise ? 8 * m0 + k : h - 1 - 8 * m0 - k;
                rows[k] = y >= 0 && y < h ? Row(y) : nullptr;
                if (rows[k] && Progress(8 * m0 + k, h)) return false;
            }
            for (int i = 0; i < oldBytes; ++i) {
                uint8_t turned[8][8];  // [new row j][new byte m0 + b]
                for (int b = 0; b < span; ++b) {
                    uint8_t in[8], block[8];
                    uint8_t any = 0, all = 0xFF;
                    for (int k = 0; k < 8; ++k) {
                        // Padding rows read as 0, so a partly filled last byte cannot pass for a
                        // block of all ones.
                        in[k] = rows[8 * b + k] ? rows[8 * b + k][i] : 0;
                        any |= in[k];
                        all &= in[k];
                    }
                    if (all == 0xFF || !any) {
                        // A block of one colour (paper or ink) turns into itself.
                        for (int j = 0; j < 8; ++j) turned[j][b] = any;
                        continue;
                    }
                    Transpose8(in, block);
                    for (int j = 0; j < 8; ++j) turned[j][b] = block[j];
                }
                // The last byte of a row may hold fewer real columns: at a width of 20 the third
                // byte has 4, and the remaining ones have no new row to go to.
                const int count = std::min(8, w - 8 * i);
                for (int j = 0; j < count; ++j) {
                    const int x = 8 * i + j;
                    // Each old column is one new row, and this band owns the bytes from m0 up to
                    // m0 + span of it.
                    std::memcpy(out.Row(clockwise ? w - 1 - x : x) + m0, turned[j], static_cast<size_t>(span));
                }
            }
        }
        return Adopt(out);
    }
    // Bands of 64 old rows, and within a band blocks of 64 old columns (new rows), so that reads
    // and writes both stay in nearby memory; pixels are moved through row pointers.
    const int64_t stride = GetStride();
    for (int y0 = 0; y0 < h; y0 += kBlock) {
        if (Progress(y0, h)) return false;
        const int y1 = std::min(h, y0 + kBlock);
        for (int x0 = 0; x0 < w; x0 += kBlock) {
            const int x1 = std::min(w, x0 + kBlock);
            for (int x = x0; x < x1; ++x) {
                uint8_t* d = out.Row(clockwise ? w - 1 - x : x);
                if (bits == 24) {
                    // Stepping by the stride walks down one old column, which relies on rows lying
                    // one stride apart in ascending order.
                    const uint8_t* s = Row(y0) + static_cast<int64_t>(x) * 3;
                    for (int y = y0; y < y1; ++y, s += stride) {
                        uint8_t* p = d + static_cast<int64_t>(clockwise ? y : h - 1 - y) * 3;
                        p[0] = s[0];
                        p[1] = s[1];
                        p[2] = s[2];
                    }
                } else if (bits == 8) {
                    const uint8_t* s = Row(y0) + x;
                    for (int y = y0; y < y1; ++y, s += stride) d[clockwise ? y : h - 1 - y] = *s;
                } else {
                    const uint8_t* s = Row(y0) + (x >> 1);
                    // The even pixel of a byte is in its high half, the odd one in the low half.
                    const int shift = (x & 1) ? 0 : 4;
                    for (int y = y0; y < y1; ++y, s += stride) {
                        const int nx = clockwise ? y : h - 1 - y;
                        const auto v = static_cast<uint8_t>((*s >> shift) & 0x0F);
                        // The OR only adds bits, so the new rows must start out zeroed and each
                        // half byte be written once.
                        d[nx >> 1] |= static_cast<uint8_t>((nx & 1) ? v : v << 4);
                    }
                }
            }
        }
    }
    return Adopt(out);
}

bool CImage::RotateRight() { return QuarterTurn(true); }

bool CImage::RotateLeft() { return QuarterTurn(false); }

bool CImage::Rotate180() { return Reflect(true, true); }

bool CImage::RotateOptimize(double angle) {
    // Whole degrees are reduced to 0 to 359 before the choice: 450 becomes 90 and turns right, -90
    // becomes 270 and turns left.
    int r = static_cast<int>(angle) % 360;
    if (r < 0) r += 360;
    if (r == 90) return RotateRight();
    if (r == 180) return Rotate180();
    if (r == 270) return RotateLeft();
    return false;
}

bool CImage::Rotate(float angle, EnumInterpolationMethod method, EnumOverflowMethod overflow, tagRGBQUAD* background,
                    signed char keepSize) {
    if (!IsValid()) return false;
    // Exact multiples of 90 skip the sampling below, so their pixels are moved without blending.
    if (angle == std::floor(angle) && std::fmod(angle, 90.0f) == 0.0f) return RotateOptimize(angle);
    const int w = GetWidth(), h = GetHeight();
    // This is the negated angle in radians: 90 gives -pi/2, hence a cosine of about 0 and a sine
    // of -1.
    const double theta = angle * (std::numbers::pi / 2) / -90.0;
    const auto c = static_cast<float>(std::cos(theta)), s = static_cast<float>(std::sin(theta));
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    // Pixel centres lie on whole numbers, so the image's outer edges are half a pixel beyond the
    // first and last centre.
    float cx[4] = {-0.5f, fw - 0.5f, -0.5f, fw - 0.5f};
    float cy[4] = {-0.5f, -0.5f, fh - 0.5f, fh - 0.5f};
    // With keepSize the corners stay unturned, so the box measured below is the old width and
    // height.
    if (!keepSize) {
        for (int k = 0; k < 4; ++k) {
            const float x = cx[k], y = cy[k];
            cx[k] = x * c - y * s;
            cy[k] = x * s + y * c;
        }
        // A turn that lands the last corner on a quarter-turn position is that quarter turn.
        auto near = [&](float x, float y) { return std::hypot(cx[3] - x, cy[3] - y) <= 0.25f; };
        if (near(fh - 0.5f, 0.5f - fw)) return RotateRight();
        if (near(0.5f - fh, fw - 0.5f)) return RotateLeft();
        if (near(0.5f - fw, 0.5f - fh)) return Rotate180();
        // The corner has hardly moved from its own place, so the image stays as it is and that
        // counts as success.
        if (near(fw - 0.5f, fh - 0.5f)) return true;
    }
    const float minX = *std::min_element(cx, cx + 4), maxX = *std::max_element(cx, cx + 4);
    const float minY = *std::min_element(cy, cy + 4), maxY = *std::max_element(cy, cy + 4);
    // The turned box is rounded to whole pixels: 100 by 50 at 45 degrees spans 106.07 both ways
    // and becomes 106 by 106.
    const double spanW = std::floor(maxX - minX + 0.5f), spanH = std::floor(maxY - minY + 0.5f);
    // Tested while still floating point, because converting a value outside the int range is
    // undefined.
    if (spanW < 1 || spanH < 1 || spanW > INT32_MAX || spanH > INT32_MAX) {
        m_Info.m_iErrorCode = 5;
        return false;
    }
    const int W = static_cast<int>(spanW), H = static_cast<int>(spanH);
    // Coordinates of the first output pixel's centre, chosen so that the output grid is centred on
    // the turned box despite the rounding.
    float x0 = (maxX + minX - static_cast<float>(W - 1)) * 0.5f;
    float y0 = (maxY + minY - static_cast<float>(H - 1)) * 0.5f;
    // Moves the origin to (w / 2, h / 2) so the turn goes around the middle; shiftX and shiftY
    // move it back after the turn. For a width of 100, x0 goes from 0 to -50 and shiftX is 50.
    if (keepSize) {
        x0 -= fw * 0.5f;
        y0 -= fh * 0.5f;
    }
    CImage out;
    if (!MakeLike(out, W, H)) return false;
    tagRGBQUAD white{255, 255, 255, 0};
    tagRGBQUAD* back = background ? background : &white;
    const float shiftX = keepSize ? static_cast<float>(W) * 0.5f : 0.0f;
    const float shiftY = keepSize ? static_cast<float>(H) * 0.5f : 0.0f;
    // Bilinear sampling of interior points inline: the fixed-point blend of GetPixelColorInterpolated
    // at 24 bits, its float blend of palette colours on indexed images; every other point
    // through GetPixelColorInterpolated itself.
    const bool bilinear = method == InterpolationBilinear;
    const int bits = GetBpp();
    const bool direct = !HasIndexedPixels();
    const int64_t stride = GetStride();
    // Reads the raw palette index of a pixel at 8, 4 or 1 bit, with the leftmost pixel in the high
    // bits.
    auto index = [bits](const uint8_t* row, int x) -> unsigned {
        switch (bits) {
        case 8: return row[x];
        case 4: return (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F;
        default: return (row[x >> 3] >> (7 - (x & 7))) & 1;
        }
    };
    tagRGBQUAD colours[256];
    // Four equal neighbours blend, in float, to each channel's value or one below it: where the
    // nearest output entry is the same for all eight such colours, it is known without blending.
    int uniform[256];
    if (!direct) {
        for (unsigned v = 0; v < (1u << bits); ++v) {
            // Palette colours are looked up once here instead of for each sampled neighbour.
            colours[v] = IndexColour(v);
            const tagRGBQUAD q = colours[v];
            auto lower = [](uint8_t c, int take) { return static_cast<uint8_t>(take && c > 0 ? c - 1 : c); };
            const int first = out.GetNearestIndex(q);
            uniform[v] = first;
            // The three bits of combo choose which channels drop by one: 5 lowers blue and red. A
            // channel at 0 stays there. One differing answer sets -1, which sends that colour
            // through the full blend.
            for (int combo = 1; combo < 8; ++combo) {
                const tagRGBQUAD near{lower(q.rgbBlue, combo & 1), lower(q.rgbGreen, combo & 2), lower(q.rgbRed, combo & 4), 0};
                if (out.GetNearestIndex(near) != first) uniform[v] = -1;
            }
        }
    }
    const int outBits = out.GetBpp();
    for (int i = 0; i < H; ++i) {
        if (Progress(i, H)) return false;
        const float Y = y0 + static_cast<float>(i);
        uint8_t* d = out.Row(i);
        for (int j = 0; j < W; ++j) {
            const float X = x0 + static_cast<float>(j);
            // The turn is applied backwards: each output pixel looks up its place in the source,
            // so no output pixel is left without a value.
            const float sx = c * X + s * Y + shiftX, sy = c * Y - s * X + shiftY;
            // A plain cast would round -0.3 up to 0 and take a point outside the image for an
            // interior one; floor gives -1.
            const int ix = static_cast<int>(std::floor(sx)), iy = static_cast<int>(std::floor(sy));
            // Blending also reads the neighbours at ix + 1 and iy + 1, so the last column and row
            // count as border here.
            if (!bilinear || ix < 0 || ix + 1 >= w || iy < 0 || iy + 1 >= h) {
                out.SetPixelColor(j, i, GetPixelColorInterpolated(sx, sy, method, overflow, back));
                continue;
            }
            const uint8_t* r0 = Row(iy);
            if (direct) {
                // Weights are in 256ths and add up to exactly 256, so a channel cannot pass 255.
                // Halfway both ways, fx and fy are 128 and each of the four weights is 64.
                const auto fx = static_cast<uint16_t>((sx - static_cast<float>(ix)) * 256.0f);
                const auto fy = static_cast<uint16_t>((sy - static_cast<float>(iy)) * 256.0f);
                const int w11 = fx * fy / 256, w10 = fx - w11, w01 = fy - w11, w00 = 256 - fx - w01;
                const uint8_t* p00 = r0 + static_cast<int64_t>(ix) * 3;
                const uint8_t* p01 = p00 + stride;
                uint8_t* q = d + static_cast<int64_t>(j) * 3;
                for (int k = 0; k < 3; ++k)
                    q[k] = static_cast<uint8_t>((p00[k] * w00 + p00[k + 3] * w10 + p01[k] * w01 + p01[k + 3] * w11) / 256);
                continue;
            }
            const uint8_t* r1 = r0 + stride;
            const unsigned v00 = index(r0, ix), v10 = index(r0, ix + 1), v01 = index(r1, ix), v11 = index(r1, ix + 1);
            const tagRGBQUAD& q00 = colours[v00];
            const tagRGBQUAD& q10 = colours[v10];
            const tagRGBQUAD& q01 = colours[v01];
            const tagRGBQUAD& q11 = colours[v11];
            int known = -1;
            // Equal indices on all four sides need no blend if the table above found a single
            // answer.
            if (v00 == v10 && v00 == v01 && v00 == v11) known = uniform[v00];
            if (known >= 0) {
                const auto k = static_cast<uint8_t>(known);
                switch (outBits) {
                case 8: d[j] = k; break;
                // Two pixels share the byte, so the neighbour's half is kept.
                case 4: d[j >> 1] = static_cast<uint8_t>((j & 1) ? (d[j >> 1] & 0xF0) | (k & 0x0F) : (d[j >> 1] & 0x0F) | (k << 4)); break;
                default:
                    // Only ones are written, which relies on the new row starting out zeroed.
                    if (k & 1) d[j >> 3] |= static_cast<uint8_t>(0x80 >> (j & 7));
                    break;
                }
                continue;
            }
            const float dx = sx - static_cast<float>(ix), dy = sy - static_cast<float>(iy);
            const float w11 = dx * dy, w01 = dy - w11, w00 = 1.0f - dx - w01, w10 = dx - w11;
            auto mix = [&](uint8_t a, uint8_t b, uint8_t e, uint8_t f) {
                // The weights add up to 1 and the conversion below cuts off the fraction, which is
                // how four equal values can end one lower.
                const float v = a * w00 + b * w10 + e * w01 + f * w11;
                if (!(v > 0.0f)) return uint8_t{0};
                if (v >= 255.0f) return uint8_t{255};
                return static_cast<uint8_t>(v);
            };
            // The blended colour is seldom in the palette, so the nearest entry of the output's
            // palette stands in for it.
            const uint8_t k = out.GetNearestIndex(tagRGBQUAD{mix(q00.rgbBlue, q10.rgbBlue, q01.rgbBlue, q11.rgbBlue),
                                                             mix(q00.rgbGreen, q10.rgbGreen, q01.rgbGreen, q11.rgbGreen),
                                                             mix(q00.rgbRed, q10.rgbRed, q01.rgbRed, q11.rgbRed), 0});
            switch (outBits) {
            case 8: d[j] = k; break;
            case 4: d[j >> 1] = static_cast<uint8_t>((j & 1) ? (d[j >> 1] & 0xF0) | (k & 0x0F) : (d[j >> 1] & 0x0F) | (k << 4)); break;
            default:
                if (k & 1) d[j >> 3] |= static_cast<uint8_t>(0x80 >> (j & 7));
                else d[j >> 3] &= static_cast<uint8_t>(~(0x80 >> (j & 7)));
                break;
            }
        }
    }
    return Adopt(out);
}

bool CImage::Reflect(bool horizontal, bool vertical) {
    if (!IsValid()) return false;
    const int w = GetWidth(), h = GetHeight();
    CImage out;
    if (!MakeLike(out, w, h)) return false;
    // Without a left-right swap and at equal depth a row keeps its bytes, so it can be moved
    // whole; otherwise pixels go one by one.
    const bool wholeRows = !horizontal && out.GetBpp() == GetBpp();
    for (int y = 0; y < h; ++y) {
        if (Progress(y, h)) return false;
        const int ny = vertical ? h - 1 - y : y;
        if (wholeRows) {
            std::memcpy(out.Row(ny), Row(y), static_cast<size_t>(GetStride()));
            continue;
        }
        for (int x = 0; x < w; ++x) CopyPixel(out, horizontal ? w - 1 - x : x, ny, *this, x, y);
    }
    return Adopt(out);
}

bool CImage::Flip() { return Reflect(false, true); }

bool CImage::Mirror() { return Reflect(true, false); }

// The span is half open, x1 and y1 lying just outside it, so the sizes are plain differences. The
// target changes only once all rows are copied.
bool CImage::Crop(tagRECT const& rect, CImage& target) {
    if (!IsValid()) return false;
    SSpan s{};
    if (!NormalizeRect(rect, s)) return false;
    const int cw = s.x1 - s.x0, ch = s.y1 - s.y0;
    CImage out;
    if (!MakeLike(out, cw, ch)) return false;
    const int bits = GetBpp();
    // At 8 and 24 bits a pixel starts on a whole byte: column 10 at 24 bits is byte 30. At 1 or 4
    // bits the cut may fall inside a byte, so those depths go pixel by pixel.
    const bool rows = bits == out.GetBpp() && (bits == 8 || bits == 24);
    for (int i = 0; i < ch; ++i) {
        if (Progress(i, ch)) return false;
        if (rows) {
            std::memcpy(out.Row(i), Row(s.y0 + i) + static_cast<int64_t>(s.x0) * bits / 8,
                        static_cast<size_t>(cw) * bits / 8);
        } else {
            for (int j = 0; j < cw; ++j) CopyPixel(out, j, i, *this, s.x0 + j, s.y0 + i);
        }
    }
    m_Info.m_iProgress = 0;
    target.Transfer(out);
    return true;
}

bool CImage::Crop(tagRECT const& rect) {
    if (!IsValid()) return false;
    // The differences are taken in 64 bits because a far right edge minus a negative left one
    // could overflow an int.
    const bool whole = (rect.left == 0 && rect.top == 0 && rect.right == -1 && rect.bottom == -1) ||
                       (static_cast<int64_t>(rect.right) - rect.left >= GetWidth() &&
                        static_cast<int64_t>(rect.bottom) - rect.top >= GetHeight());
    if (whole) return true;
    CImage out;
    if (!Crop(rect, out)) return false;
    return Adopt(out);
}

void* CImage::CopySelection(tagRECT const& rect) {
    CImage out;
    if (!Crop(rect, out)) return nullptr;
    // The new block leaves the temporary image and belongs to the caller, who frees it with
    // GlobalFree as the editor's Cut does.
    return out.Detach();
}

bool CImage::CopySelectionToClipboard(tagRECT const& rect) {
    CImage out;
    Crop(rect, out);
    return false;
}

// The first count entries are taken as in use and searched for an exact match. Otherwise the
// colour is written to the entry after them: with 16 of 256 in use it goes to entry 16, and 16 is
// returned. An image without palette entries answers 0.
uint8_t CImage::AddOrUpdateOrGetPixelInPalete(tagRGBQUAD const& colour, short count) {
    if (!GetDIB() || m_Info.m_Header.biClrUsed == 0) return 0;
    const int entries = static_cast<int>(std::min<uint32_t>(m_Info.m_Header.biClrUsed, 256));
    const int n = std::clamp<int>(count, 0, entries);
    tagRGBQUAD* pal = DibPalette(m_Info.m_pDIB);
    for (int i = 0; i < n; ++i)
        if (pal[i].rgbBlue == colour.rgbBlue && pal[i].rgbGreen == colour.rgbGreen && pal[i].rgbRed == colour.rgbRed)
            return static_cast<uint8_t>(i);
    // No free entry is left, so the closest existing colour has to do and the palette stays as it
    // is.
    if (n >= entries) return GetNearestIndex(colour);
    pal[n] = colour;
    // The palette has just changed, so what was cached from the old one must not be used again.
    m_Info.m_bCacheValid = 0;
    return static_cast<uint8_t>(n);
}

bool CImage::Erase(tagRECT const& rect, tagRGBQUAD const& colour) {
    if (!IsValid()) return false;
    SSpan s{};
    if (!NormalizeRect(rect, s)) return false;
    const int w = GetWidth(), h = GetHeight();
    CImage out;
    if (!MakeLike(out, w, h)) return false;
    if (out.GetBpp() == GetBpp()) {
        // Both images have the same size and depth, so the pixel data can be copied as one block
        // before the rectangle is painted over.
        std::memcpy(out.GetBits(), GetBits(), m_Info.m_Header.biSizeImage);
    } else {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) CopyPixel(out, x, y, *this, x, y);
    }
    const bool indexed = out.HasIndexedPixels();
    // Resolved once before the loop, as it may add a palette entry; images without indexed pixels
    // ignore it.
    const uint8_t index = out.AddOrUpdateOrGetPixelInPalete(colour, static_cast<short>(out.GetNumColors()));
    for (int y = s.y0; y < s.y1; ++y) {
        if (Progress(y - s.y0, s.y1 - s.y0)) return false;
        for (int x = s.x0; x < s.x1; ++x) {
            if (indexed) out.SetPixelIndex(x, y, index);
            else out.SetPixelColor(x, y, colour);
        }
    }
    return Adopt(out);
}

bool CImage::Cut(tagRECT const& rect, tagRGBQUAD const& colour) { return Erase(rect, colour); }

bool CImage::SetImageWidth(int width, unsigned colour) {
    if (!IsValid()) return false;
    const int w = GetWidth(), h = GetHeight();
    // Tested first, so an unchanged width succeeds without a new image being built.
    if (width == w) return true;
    if (width <= 0) {
        m_Info.m_iErrorCode = 5;
        return false;
    }
    // Narrowing keeps the columns from the left edge at full height.
    if (width < w) return Crop(tagRECT{0, 0, width, h});
    CImage out;
    if (!MakeLike(out, width, h)) return false;
    const tagRGBQUAD fill{static_cast<uint8_t>(colour >> 16), static_cast<uint8_t>(colour >> 8),
                          static_cast<uint8_t>(colour), 0};
    const bool same = out.GetBpp() == GetBpp();
    for (int y = 0; y < h; ++y) {
        if (Progress(y, h)) return false;
        if (same) {
            // The old stride fits because the new row is wider. It also brings along the old row's
            // padding: at 1 bit and a width of 10, bits 10 to 31 come too. The fill from column w
            // on overwrites those inside the new width.
            std::memcpy(out.Row(y), Row(y), static_cast<size_t>(GetStride()));
        } else {
            for (int x = 0; x < w; ++x) CopyPixel(out, x, y, *this, x, y);
        }
        for (int x = w; x < width; ++x) out.SetPixelColor(x, y, fill);
    }
    return Adopt(out);
}

// Paints straight into this image instead of building a new one, so there is no result to adopt
// and no earlier state to fall back on.
bool CImage::DrawBitmap(int x, int y, tagBITMAPINFO const* bitmap) {
    if (!IsValid()) return false;
    CImage src(bitmap);
    // Nothing to draw counts as success.
    if (!src.GetDIB()) return true;
    // A negative position moves the bitmap to the edge; its left or lower part is not cut off.
    x = std::max(x, 0);
    y = std::max(y, 0);
    // Only the far side is clipped: 30 columns placed at 90 in an image 100 wide draw 10. A
    // position beyond the image gives zero or less, and the loops do not run.
    const int cols = std::min(src.GetWidth(), GetWidth() - x);
    const int rows = std::min(src.GetHeight(), GetHeight() - y);
    const bool bilevel = GetBpp() == 1;
    for (int j = 0; j < rows; ++j) {
        for (int i = 0; i < cols; ++i) {
            tagRGBQUAD c = src.BlindGetPixelColor(i, j);
            // On a 1-bit image anything but pure white becomes black, so light greys are kept as
            // ink instead of going to the nearest colour.
            if (bilevel && !(c.rgbBlue == 255 && c.rgbGreen == 255 && c.rgbRed == 255)) c = tagRGBQUAD{0, 0, 0, 0};
            SetPixelColor(x + i, y + j, c);
        }
    }
    return true;
}
