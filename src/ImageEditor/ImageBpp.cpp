// Changes of bit depth: standard palettes, octree palettes and error diffusion.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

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
    }
    uint8_t Find(uint8_t blue, uint8_t green, uint8_t red) {
        const uint32_t key = (static_cast<uint32_t>(red) << 16 | static_cast<uint32_t>(green) << 8 | blue) + 1;
        const uint32_t slot = (key * 2654435761u) >> (32 - kBits);
        if (m_Keys[slot] == key) return m_Index[slot];
        const uint8_t found = Search(blue, green, red);
        m_Keys[slot] = key;
        m_Index[slot] = found;
        return found;
    }

private:
    static constexpr int kBits = 16;
    static constexpr int kCellShift = 4, kCells = 256 >> kCellShift;

    uint8_t Search(int blue, int green, int red) {
        if (m_iCount == 0) return 0;
        const int cell = ((red >> kCellShift) * kCells + (green >> kCellShift)) * kCells + (blue >> kCellShift);
        if (m_CellFirst[static_cast<size_t>(cell)] < 0) BuildCell(cell, red >> kCellShift, green >> kCellShift, blue >> kCellShift);
        const int first = m_CellFirst[static_cast<size_t>(cell)], n = m_CellCount[static_cast<size_t>(cell)];
        long best = 200000;
        int found = 0;
        for (int k = first; k < first + n; ++k) {
            const int i = m_Candidates[static_cast<size_t>(k)];
            const long db = m_Blue[i] - blue, dg = m_Green[i] - green, dr = m_Red[i] - red;
            const long d = db * db + dg * dg + dr * dr;
            if (d < best) {
                best = d;
                found = i;
            }
        }
        return static_cast<uint8_t>(found);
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
            if (nearest[i] <= limit) m_Candidates.push_back(static_cast<uint8_t>(i));
        m_CellCount[static_cast<size_t>(cell)] = static_cast<int>(m_Candidates.size()) - m_CellFirst[static_cast<size_t>(cell)];
    }

    int m_iCount;
    int32_t m_Blue[256] = {}, m_Green[256] = {}, m_Red[256] = {};
    std::vector<uint32_t> m_Keys = std::vector<uint32_t>(size_t{1} << kBits, 0);
    std::vector<uint8_t> m_Index = std::vector<uint8_t>(size_t{1} << kBits, 0);
    std::vector<int> m_CellFirst = std::vector<int>(size_t{kCells} * kCells * kCells, -1);
    std::vector<int> m_CellCount = std::vector<int>(size_t{kCells} * kCells * kCells, 0);
    std::vector<uint8_t> m_Candidates;
};

}  // namespace

void CImage::DecreaseFrom24(CImage& out, bool diffuse) {
    const int w = GetWidth(), h = GetHeight(), bits = out.GetBpp();
    uint32_t limit = out.m_Info.m_Header.biClrImportant != 0 ? out.m_Info.m_Header.biClrImportant : out.m_Info.m_Header.biClrUsed;
    limit = std::min({limit, out.m_Info.m_Header.biClrUsed, 256u});
    const tagRGBQUAD* pal = DibPalette(out.m_Info.m_pDIB);
    CNearestColours nearest(pal, limit);
    // Diffusion changes the source pixels as it goes; a block that is only borrowed is left
    // alone by diffusing into a private copy of its rows.
    std::vector<uint8_t> scratch;
    uint8_t* rows = GetBits();
    const int64_t stride = GetStride();
    if (diffuse && m_bBorrowed) {
        scratch.assign(rows, rows + stride * h);
        rows = scratch.data();
    }
    // trunc(weight x error / 16) for the four weights and every error, and the clamp to a byte,
    // by table.
    static const auto shares = [] {
        std::array<std::array<int16_t, 511>, 4> t{};
        const int weights[4] = {7, 2, 4, 1};
        for (int k = 0; k < 4; ++k)
            for (int e = -255; e <= 255; ++e) t[static_cast<size_t>(k)][static_cast<size_t>(e + 255)] = static_cast<int16_t>(weights[k] * e / 16);
        return t;
    }();
    static const auto clamped = [] {
        std::array<uint8_t, 256 + 255 + 255> t{};
        for (int v = -255; v < 256 + 255; ++v) t[static_cast<size_t>(v + 255)] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        return t;
    }();
    auto spread = [](uint8_t* p, int eb, int eg, int er, int k) {
        const int16_t* share = shares[static_cast<size_t>(k)].data() + 255;
        const uint8_t* clamp = clamped.data() + 255;
        p[0] = clamp[p[0] + share[eb]];
        p[1] = clamp[p[1] + share[eg]];
        p[2] = clamp[p[2] + share[er]];
    };
    for (int y = 0; y < h; ++y) {
        uint8_t* row = rows + y * stride;
        uint8_t* above = y + 1 < h ? row + stride : nullptr;
        uint8_t* d = out.Row(y);
        for (int x = 0; x < w; ++x) {
            const uint8_t* c = row + static_cast<int64_t>(x) * 3;
            const uint8_t index = nearest.Find(c[0], c[1], c[2]);
            switch (bits) {
            case 8: d[x] = index; break;
            case 4: d[x >> 1] |= static_cast<uint8_t>((x & 1) ? (index & 0x0F) : (index & 0x0F) << 4); break;
            default:
                if (index & 1) d[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
                break;
            }
            if (!diffuse) continue;
            const tagRGBQUAD q = pal[index];
            const int eb = c[0] - q.rgbBlue, eg = c[1] - q.rgbGreen, er = c[2] - q.rgbRed;
            if (eb == 0 && eg == 0 && er == 0) continue;
            // Weights 7, 2, 4 and 1 sixteenths (tables 0 to 3).
            if (x + 1 < w) spread(row + static_cast<int64_t>(x + 1) * 3, eb, eg, er, 0);
            if (above) {
                if (x > 0) spread(above + static_cast<int64_t>(x - 1) * 3, eb, eg, er, 1);
                spread(above + static_cast<int64_t>(x) * 3, eb, eg, er, 2);
                if (x + 1 < w) spread(above + static_cast<int64_t>(x + 1) * 3, eb, eg, er, 3);
            }
        }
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
