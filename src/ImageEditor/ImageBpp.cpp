// Changes of bit depth: standard palettes, octree palettes and error diffusion.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <emmintrin.h>

#include "ImageEditor/Image.h"
#include "ImageEditor/Quantizer.h"
#include "Pub/MemoryBlocks.h"

namespace {

constexpr tagRGBQUAD Rgb(uint8_t red, uint8_t green, uint8_t blue) { return tagRGBQUAD{blue, green, red, 0}; }

constexpr std::array<tagRGBQUAD, 16> kPalette16 = {
    Rgb(0, 0, 0),       Rgb(128, 0, 0),   Rgb(0, 128, 0),   Rgb(128, 128, 0),   Rgb(0, 0, 128),   Rgb(128, 0, 128),
    Rgb(0, 128, 128),   Rgb(192, 192, 192), Rgb(128, 128, 128), Rgb(255, 0, 0), Rgb(0, 255, 0),   Rgb(255, 255, 0),
    Rgb(0, 0, 255),     Rgb(255, 0, 255), Rgb(0, 255, 255), Rgb(255, 255, 255)};

std::array<tagRGBQUAD, 256> BuildPalette256() {
    std::array<tagRGBQUAD, 256> p{};
    for (int i = 0; i < 8; ++i) p[i] = kPalette16[i];
    p[8] = Rgb(192, 220, 192);
    p[9] = Rgb(166, 202, 240);
    // Eighteen hue ramps of six tints and six shades; a channel's value depends only on its level
    // (0, 85, 170, 255) in the ramp's pure colour.
    static const uint8_t hues[18][3] = {{255, 170, 0}, {255, 85, 0},  {255, 0, 0},   {255, 0, 85},  {255, 0, 170},
                                        {255, 0, 255}, {170, 0, 255}, {85, 0, 255},  {0, 0, 255},   {0, 85, 255},
                                        {0, 170, 255}, {0, 255, 255}, {0, 255, 170}, {0, 255, 85},  {0, 255, 0},
                                        {85, 255, 0},  {170, 255, 0}, {255, 255, 0}};
    static const uint8_t tints[4][6] = {{212, 177, 142, 107, 72, 37},
                                        {227, 199, 171, 143, 115, 87},
                                        {240, 226, 212, 198, 184, 170},
                                        {255, 255, 255, 255, 255, 255}};
    static const uint8_t shades[4][6] = {{0, 0, 0, 0, 0, 0},
                                         {85, 73, 61, 49, 37, 25},
                                         {170, 146, 122, 98, 74, 50},
                                         {255, 220, 185, 150, 115, 80}};
    for (int k = 0; k < 18; ++k) {
        // Pure colours made of 0 and 255 alone are kept apart from the same colours at the end.
        const bool extreme = k % 3 == 2;
        for (int e = 0; e < 12; ++e) {
            uint8_t rgb[3];
            for (int c = 0; c < 3; ++c) {
                const int level = hues[k][c] / 85;
                rgb[c] = e < 6 ? tints[level][e] : shades[level][e - 6];
                if (extreme && e == 6 && rgb[c] == 255) rgb[c] = 254;
            }
            p[10 + 12 * k + e] = Rgb(rgb[0], rgb[1], rgb[2]);
        }
    }
    for (int i = 0; i < 20; ++i) {
        const auto g = static_cast<uint8_t>(242 - 12 * i);
        p[226 + i] = Rgb(g, g, g);
    }
    p[246] = Rgb(255, 251, 240);
    p[247] = Rgb(160, 160, 164);
    p[248] = Rgb(128, 128, 128);
    for (int i = 0; i < 7; ++i) p[249 + i] = kPalette16[9 + i];
    return p;
}

const std::array<tagRGBQUAD, 256> kPalette256 = BuildPalette256();

}  // namespace

const tagRGBQUAD* CImage::StdPalette16() { return kPalette16.data(); }

const tagRGBQUAD* CImage::StdPalette256() { return kPalette256.data(); }

void CImage::SetStdPalette() {
    if (!GetDIB()) return;
    if (GetBpp() == 4) SetPalette(const_cast<tagRGBQUAD*>(kPalette16.data()), 16);
    else if (GetBpp() == 8) SetPalette(const_cast<tagRGBQUAD*>(kPalette256.data()), 256);
}

bool CImage::ChangeBitDepth(short bits, signed char quantize) {
    if (!IsValid()) return false;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24) {
        m_Info.m_iErrorCode = 5;
        return false;
    }
    const int depth = GetBpp();
    if (bits == depth) return true;
    if (bits > depth) return IncreaseBpp(static_cast<unsigned>(bits));
    if (!quantize) return DecreaseBpp(static_cast<unsigned>(bits), false, nullptr, 0);
    const unsigned entries = 1u << bits;
    if (bits == 1) return DecreaseBpp(1, true, nullptr, entries);
    auto* table = static_cast<tagRGBQUAD*>(GlobalAlloc(GMEM_ZEROINIT_FLAG, entries * sizeof(tagRGBQUAD)));
    if (!table) return DecreaseBpp(static_cast<unsigned>(bits), true, nullptr, entries);
    {
        CQuantizer quantizer(bits == 4 ? 16 : 256, bits == 4 ? 8 : 7);
        quantizer.ProcessImage(m_Info.m_pDIB);
        quantizer.SetColorTable(table);
    }
    const bool ok = DecreaseBpp(static_cast<unsigned>(bits), true, table, entries);
    GlobalFree(table);
    return ok;
}

bool CImage::IncreaseBpp(unsigned bits) {
    if (!IsValid()) return false;
    const unsigned depth = static_cast<unsigned>(GetBpp());
    const int w = GetWidth(), h = GetHeight();
    CImage out;
    if (bits == 24 && depth <= 24) {
        if (!MakeLike(out, w, h, 24)) return false;
        for (int y = 0; y < h; ++y) {
            uint8_t* d = out.Row(y);
            for (int x = 0; x < w; ++x, d += 3) {
                const tagRGBQUAD c = BlindGetPixelColor(x, y);
                d[0] = c.rgbBlue;
                d[1] = c.rgbGreen;
                d[2] = c.rgbRed;
            }
        }
    } else if ((bits == 8 && depth <= 8) || (bits == 4 && depth <= 4)) {
        if (!MakeLike(out, w, h, static_cast<unsigned short>(bits))) return false;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) out.SetPixelIndex(x, y, BlindGetPixelIndex(x, y));
    } else {
        m_Info.m_iErrorCode = 5;
        return false;
    }
    return Adopt(out);
}

namespace {

// The nearest palette entry of a colour exactly as GetNearestIndex finds it (the lowest index
// at the least distance), remembered in a direct-mapped table keyed by the colour: a page has
// far fewer colours than pixels. A search reads only the candidates of the colour's cell of the
// colour cube (16 levels a side): the entries whose nearest point of the cell is no farther than
// the best entry's farthest point, which include every entry that can be nearest to a colour of
// the cell, ties included.
class CNearestColours {
public:
    CNearestColours(const tagRGBQUAD* palette, uint32_t count) : m_iCount(static_cast<int>(count)) {
        for (uint32_t i = 0; i < count; ++i) {
            m_Blue[i] = palette[i].rgbBlue;
            m_Green[i] = palette[i].rgbGreen;
            m_Red[i] = palette[i].rgbRed;
        }
        // A slot holds a colour (low 24 bits) and its entry (high 8 bits); an unused slot holds a
        // colour that does not belong there: 0 everywhere but in the slot of 0, which holds 1.
        m_Slots[Slot(0)] = Slot(1) != Slot(0) ? 1 : 2;
    }
    // The colour packed as blue | green << 8 | red << 16.
    uint8_t Find(uint32_t colour) {
        uint32_t& slot = m_Slots[Slot(colour)];
        if ((slot & 0xFFFFFF) == colour) return static_cast<uint8_t>(slot >> 24);
        const uint8_t found = Search(colour & 0xFF, colour >> 8 & 0xFF, colour >> 16);
        slot = colour | static_cast<uint32_t>(found) << 24;
        return found;
    }
    uint8_t Find(uint8_t blue, uint8_t green, uint8_t red) {
        return Find(static_cast<uint32_t>(red) << 16 | static_cast<uint32_t>(green) << 8 | blue);
    }

private:
    static constexpr int kBits = 16;
    static constexpr int kCellShift = 4, kCells = 256 >> kCellShift;

    static size_t Slot(uint32_t colour) { return ((colour + 1) * 2654435761u) >> (32 - kBits); }

    __attribute__((noinline)) uint8_t Search(int blue, int green, int red) {
        if (m_iCount == 0) return 0;
        const int cell = ((red >> kCellShift) * kCells + (green >> kCellShift)) * kCells + (blue >> kCellShift);
        if (m_CellFirst[static_cast<size_t>(cell)] < 0) BuildCell(cell, red >> kCellShift, green >> kCellShift, blue >> kCellShift);
        const int first = m_CellFirst[static_cast<size_t>(cell)], n = m_CellCount[static_cast<size_t>(cell)];
        // The distance and the index in one key, so that the least key is the least distance at
        // the lowest index (the candidates ascend), taken without a branch per candidate.
        uint32_t best = ~0u;
        for (const uint32_t* k = m_Candidates.data() + first; k != m_Candidates.data() + first + n; ++k) {
            const int db = static_cast<int>(*k & 0xFF) - blue, dg = static_cast<int>(*k >> 8 & 0xFF) - green,
                      dr = static_cast<int>(*k >> 16 & 0xFF) - red;
            const uint32_t key = static_cast<uint32_t>(db * db + dg * dg + dr * dr) << 8 | *k >> 24;
            best = std::min(best, key);
        }
        return static_cast<uint8_t>(best & 0xFF);
    }

    void BuildCell(int cell, int r, int g, int b) {
        const int size = 1 << kCellShift;
        auto axis = [](int value, int cellIndex, long& nearest, long& farthest) {
            const int lo = cellIndex * size, hi = lo + size - 1;
            const long dn = value < lo ? lo - value : value > hi ? value - hi : 0;
            const long df = std::max(std::abs(value - lo), std::abs(value - hi));
            nearest += dn * dn;
            farthest += df * df;
        };
        long limit = -1;
        long nearest[256];
        for (int i = 0; i < m_iCount; ++i) {
            long n = 0, f = 0;
            axis(m_Red[i], r, n, f);
            axis(m_Green[i], g, n, f);
            axis(m_Blue[i], b, n, f);
            nearest[i] = n;
            if (limit < 0 || f < limit) limit = f;
        }
        m_CellFirst[static_cast<size_t>(cell)] = static_cast<int>(m_Candidates.size());
        for (int i = 0; i < m_iCount; ++i)
            if (nearest[i] <= limit)
                m_Candidates.push_back(static_cast<uint32_t>(m_Blue[i]) | static_cast<uint32_t>(m_Green[i]) << 8 |
                                       static_cast<uint32_t>(m_Red[i]) << 16 | static_cast<uint32_t>(i) << 24);
        m_CellCount[static_cast<size_t>(cell)] = static_cast<int>(m_Candidates.size()) - m_CellFirst[static_cast<size_t>(cell)];
    }

    int m_iCount;
    int32_t m_Blue[256] = {}, m_Green[256] = {}, m_Red[256] = {};
    std::vector<uint32_t> m_Slots = std::vector<uint32_t>(size_t{1} << kBits, 0);
    std::vector<int> m_CellFirst = std::vector<int>(size_t{kCells} * kCells * kCells, -1);
    std::vector<int> m_CellCount = std::vector<int>(size_t{kCells} * kCells * kCells, 0);
    std::vector<uint32_t> m_Candidates;  // blue, green, red and index, a byte each
};

}  // namespace

void CImage::DecreaseFrom24(CImage& out, bool diffuse) {
    const int w = GetWidth(), h = GetHeight(), bits = out.GetBpp();
    uint32_t limit = out.m_Info.m_Header.biClrImportant != 0 ? out.m_Info.m_Header.biClrImportant : out.m_Info.m_Header.biClrUsed;
    limit = std::min({limit, out.m_Info.m_Header.biClrUsed, 256u});
    const tagRGBQUAD* pal = DibPalette(out.m_Info.m_pDIB);
    CNearestColours nearest(pal, limit);
    const uint8_t* rows = GetBits();
    const int64_t stride = GetStride();
    auto put = [bits](uint8_t* d, int x, uint8_t index) {
        switch (bits) {
        case 8: d[x] = index; break;
        case 4: d[x >> 1] |= static_cast<uint8_t>((x & 1) ? (index & 0x0F) : (index & 0x0F) << 4); break;
        default:
            if (index & 1) d[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            break;
        }
    };
    if (!diffuse) {
        for (int y = 0; y < h; ++y) {
            const uint8_t* c = rows + y * stride;
            uint8_t* d = out.Row(y);
            for (int x = 0; x < w; ++x, c += 3) put(d, x, nearest.Find(c[0], c[1], c[2]));
        }
        return;
    }
    // Error diffusion with weights 7 (right), 2 (above left), 4 (above) and 1 (above right)
    // sixteenths, each share truncated toward zero and each pixel clamped to a byte after every
    // share it takes, in the order the pixels hand them out. A pixel is four 16-bit lanes (blue,
    // green, red, 0): the pixel being matched and the three of the row above that still take
    // shares stay in registers, and the rows are worked in two private rows, so the source is
    // only read.
    const __m128i zero = _mm_setzero_si128(), top = _mm_set1_epi16(255), fifteen = _mm_set1_epi16(15);
    const __m128i w7 = _mm_set1_epi16(7), w2 = _mm_set1_epi16(2), w4 = _mm_set1_epi16(4), w1 = _mm_set1_epi16(1);
    __m128i entry[256];
    for (uint32_t i = 0; i < 256; ++i) {
        const tagRGBQUAD q = i < limit ? pal[i] : tagRGBQUAD{0, 0, 0, 0};
        entry[i] = _mm_setr_epi16(q.rgbBlue, q.rgbGreen, q.rgbRed, 0, 0, 0, 0, 0);
    }
    auto share = [&](__m128i e, __m128i weight) {
        const __m128i t = _mm_mullo_epi16(e, weight);
        return _mm_srai_epi16(_mm_add_epi16(t, _mm_and_si128(_mm_srai_epi16(t, 15), fifteen)), 4);
    };
    auto take = [&](__m128i p, __m128i s) { return _mm_min_epi16(_mm_max_epi16(_mm_add_epi16(p, s), zero), top); };
    auto load = [&](const uint8_t* p) {
        const uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
        return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v)), zero);
    };
    const size_t lanes = static_cast<size_t>(w) + 1;
    // The worked rows hold a pixel's four lanes in 64 bits.
    std::vector<int64_t> here(lanes), next(lanes);
    auto get = [](const std::vector<int64_t>& row, size_t x) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row.data() + x)); };
    auto set = [](std::vector<int64_t>& row, size_t x, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(row.data() + x), v); };
    for (int x = 0; x < w; ++x) set(here, static_cast<size_t>(x), load(rows + static_cast<int64_t>(x) * 3));
    for (int y = 0; y < h; ++y) {
        const bool hasAbove = y + 1 < h;
        const uint8_t* above = hasAbove ? rows + (y + 1) * stride : nullptr;
        uint8_t* d = out.Row(y);
        __m128i c = get(here, 0);
        // n0, n1, n2: the row above at x - 1, x and x + 1.
        __m128i n0 = zero, n1 = hasAbove ? load(above) : zero, n2 = hasAbove && w > 1 ? load(above + 3) : zero;
        uint32_t lastColour = ~0u;
        uint8_t lastIndex = 0;
        bool lastQuiet = false;
        for (int x = 0; x < w; ++x) {
            const bool right = x + 1 < w;
            // A run of one colour (paper) is matched once; its pixels give the same shares.
            const uint32_t colour = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(c, c)));
            if (colour != lastColour) {
                lastColour = colour;
                lastIndex = nearest.Find(colour);
                // The right share is the largest, so when it is 0 in every lane no share changes a
                // pixel (small errors, as on paper), and the next pixel does not wait for this match.
                const __m128i s7 = share(_mm_sub_epi16(c, entry[lastIndex]), w7);
                lastQuiet = _mm_movemask_epi8(_mm_cmpeq_epi16(s7, zero)) == 0xFFFF;
            }
            put(d, x, lastIndex);
            __m128i after = right ? get(here, static_cast<size_t>(x) + 1) : zero;
            if (!lastQuiet) {
                const __m128i e = _mm_sub_epi16(c, entry[lastIndex]);
                if (right) after = take(after, share(e, w7));
                if (hasAbove) {
                    if (x > 0) n0 = take(n0, share(e, w2));
                    n1 = take(n1, share(e, w4));
                    if (right) n2 = take(n2, share(e, w1));
                }
            }
            c = after;
            if (hasAbove) {
                if (x > 0) set(next, static_cast<size_t>(x) - 1, n0);
                n0 = n1;
                n1 = n2;
                n2 = x + 2 < w ? load(above + static_cast<int64_t>(x + 2) * 3) : zero;
            }
        }
        if (hasAbove) set(next, static_cast<size_t>(w) - 1, n0);
        here.swap(next);
    }
}

bool CImage::DecreaseBpp(unsigned bits, bool diffuse, tagRGBQUAD* palette, unsigned count) {
    if (!IsValid()) return false;
    const unsigned depth = static_cast<unsigned>(GetBpp());
    if (depth < bits) {
        m_Info.m_iErrorCode = 5;
        return false;
    }
    if (depth == bits &&
        (count == 0 || (m_Info.m_Header.biClrImportant != 0 && m_Info.m_Header.biClrImportant < count)))
        return true;
    if (bits != 1 && bits != 4 && bits != 8) {
        m_Info.m_iErrorCode = 5;
        return false;
    }
    const int w = GetWidth(), h = GetHeight();
    CImage out;
    if (!MakeLike(out, w, h, static_cast<unsigned short>(bits))) return false;
    const unsigned entries = 1u << bits;
    std::array<tagRGBQUAD, 256> table{};
    if (palette && count) {
        std::memcpy(table.data(), palette, std::min(count, entries) * sizeof(tagRGBQUAD));
    } else if (bits == 8) {
        table = kPalette256;
    } else if (bits == 4) {
        std::copy(kPalette16.begin(), kPalette16.end(), table.begin());
    } else {
        table[1] = tagRGBQUAD{255, 255, 255, 0};
    }
    out.SetPalette(table.data(), entries);

    if (GetBpp() == 24) {
        DecreaseFrom24(out, diffuse);
        return Adopt(out);
    }
    if (!diffuse) {
        // Indexed pixels: each source index has one nearest output entry.
        uint8_t mapped[256];
        for (unsigned v = 0; v < (1u << depth); ++v) {
            const tagRGBQUAD c = v < m_Info.m_Header.biClrUsed ? DibPalette(m_Info.m_pDIB)[v] : tagRGBQUAD{0, 0, 0, 0};
            mapped[v] = out.GetNearestIndex(c);
        }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) out.SetPixelIndex(x, y, mapped[BlindGetPixelIndex(x, y)]);
        return Adopt(out);
    }
    // Diffusion changes the source pixels as it goes; a block that is only borrowed is left alone
    // by diffusing into a private copy.
    CImage scratch;
    CImage* src = this;
    if (diffuse && m_bBorrowed) {
        if (!scratch.SetImage(static_cast<unsigned char*>(m_Info.m_pDIB), 1, 0)) {
            m_Info.m_iErrorCode = scratch.GetErrorCode();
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
            spread(x + 1, y, 7);
            spread(x - 1, y + 1, 2);
            spread(x, y + 1, 4);
            spread(x + 1, y + 1, 1);
        }
    }
    return Adopt(out);
}
