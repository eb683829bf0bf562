#include "ImageFilter/ImageDeskew.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "ImageEditor/Image.h"
#include "Pub/MemoryBlocks.h"

CImageDeskew::~CImageDeskew() { Release(); }

void CImageDeskew::Release() {
    if (m_pAccumulator) GlobalFree(m_pAccumulator);
    m_pAccumulator = nullptr;
    delete m_pImage;
    m_pImage = nullptr;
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
    m_pAccumulator = static_cast<int32_t*>(GlobalAlloc(GMEM_ZEROINIT_FLAG, static_cast<unsigned long>(bytes)));
    if (!m_pAccumulator) return 0;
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

// The distance row of each voter for one angle: trunc(y cos - x sin + width), the same double
// operations as one vote at a time (no fused multiply-add), several voters per instruction where
// the processor has the wider vector unit. The values lie within 32 bits.
__attribute__((target_clones("avx2", "default"))) void Distances(const double* vx, const double* vy, size_t n,
                                                                  double c, double s, double width, int32_t* out) {
    for (size_t k = 0; k < n; ++k) out[k] = static_cast<int32_t>(vy[k] * c - vx[k] * s + width);
}

}  // namespace

void CImageDeskew::Calc() {
    for (int i = 0; i < m_iAngleCount; ++i) {
        const double alpha = (m_dFirstAngle + m_dAngleStep * i) * 3.14159265354 / 180.0;
        m_dSin[i] = std::sin(alpha);
        m_dCos[i] = std::cos(alpha);
    }
    if (m_iWidth < 3) return;
    const int w = m_iWidth, h = m_iHeight, bits = m_pImage->GetBpp();
    // Darkness of every pixel of a row, read straight from the row; a row past the top reads
    // pixel (0, 0), as GetPixelColor does for a point outside.
    auto darkness = [](const tagRGBQUAD& c) { return 0.114 * c.rgbBlue + 0.299 * c.rgbRed + 0.587 * c.rgbGreen < 140.0; };
    bool darkIndex[256] = {};
    if (bits <= 8)
        for (int v = 0; v < (1 << bits); ++v) {
            const uint32_t used = m_pImage->GetNumColors();
            darkIndex[v] = darkness(static_cast<uint32_t>(v) < used ? m_pImage->GetPalette()[v] : tagRGBQUAD{0, 0, 0, 0});
        }
    auto darkRow = [&](int y, std::vector<uint8_t>& out) {
        if (y >= h) {
            std::fill(out.begin(), out.end(), darkness(m_pImage->GetPixelColor(0, 0)) ? 1 : 0);
            return;
        }
        const uint8_t* row = m_pImage->GetBits() + static_cast<int64_t>(y) * m_pImage->GetStride();
        for (int x = 0; x < w; ++x) {
            bool d;
            switch (bits) {
            case 24: {
                const uint8_t* p = row + static_cast<int64_t>(x) * 3;
                d = darkness(tagRGBQUAD{p[0], p[1], p[2], 0});
                break;
            }
            case 8: d = darkIndex[row[x]]; break;
            case 4: d = darkIndex[(row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F]; break;
            default: d = darkIndex[(row[x >> 3] >> (7 - (x & 7))) & 1]; break;
            }
            out[static_cast<size_t>(x)] = d ? 1 : 0;
        }
    };
    // The voters: dark pixels whose upper neighbour is not dark. A bi-level row is read a byte
    // at a time: its dark bits are the pixel bits, their complement, all or none.
    std::vector<double> vx, vy;
    const int y0 = h / 4, y1 = 3 * h / 4;
    if (bits == 1) {
        const uint8_t invert = darkIndex[0] ? 0xFF : 0x00, mask = darkIndex[0] == darkIndex[1] ? 0x00 : 0xFF;
        const uint8_t fixed = darkIndex[0] && darkIndex[1] ? 0xFF : 0x00;
        const bool outsideDark = darkness(m_pImage->GetPixelColor(0, 0));
        const int bytes = (w + 7) / 8;
        auto darkByte = [&](int y, int i) -> uint8_t {
            if (y >= h) return outsideDark ? 0xFF : 0x00;
            const uint8_t b = m_pImage->GetBits()[static_cast<int64_t>(y) * m_pImage->GetStride() + i];
            return static_cast<uint8_t>(((b ^ invert) & mask) | fixed);
        };
        for (int y = y0; y <= y1; ++y) {
            for (int i = 0; i < bytes; ++i) {
                unsigned v = darkByte(y, i) & static_cast<uint8_t>(~darkByte(y + 1, i));
                while (v) {
                    const int bit = __builtin_clz(v) - 24;
                    v &= ~(0x80u >> bit);
                    const int x = 8 * i + bit;
                    if (x < 1 || x > w - 2) continue;
                    vx.push_back(x);
                    vy.push_back(y);
                }
            }
        }
    } else {
        std::vector<uint8_t> here(static_cast<size_t>(w)), above(static_cast<size_t>(w));
        if (y0 <= y1) darkRow(y0, here);
        for (int y = y0; y <= y1; ++y) {
            darkRow(y + 1, above);
            for (int x = 1; x <= w - 2; ++x)
                if (here[static_cast<size_t>(x)] && !above[static_cast<size_t>(x)]) {
                    vx.push_back(x);
                    vy.push_back(y);
                }
            here.swap(above);
        }
    }
    // Votes are counts, so their order does not matter: angle by angle into one short row of
    // counters that stays in the cache (the voters of one text line land on nearby distances),
    // then copied into the accumulator's column of that angle.
    const int64_t rows = m_iCellCount / m_iAngleCount;
    const size_t voters = vx.size();
    std::vector<int32_t> cell(voters);
    std::vector<int32_t> counts(static_cast<size_t>(rows), 0);
    // The distance grows with y (the cosine is positive) and moves one way with x, and rounding
    // keeps that order, so the voters' rows lie between those of the corners of their bounds.
    const double xMin = voters ? *std::min_element(vx.begin(), vx.end()) : 0, xMax = voters ? *std::max_element(vx.begin(), vx.end()) : 0;
    const double yMin = voters ? vy.front() : 0, yMax = voters ? vy.back() : 0;
    for (int i = 0; i < m_iAngleCount && voters; ++i) {
        const double c = m_dCos[i], s = m_dSin[i], width = m_iWidth;
        Distances(vx.data(), vy.data(), voters, c, s, width, cell.data());
        auto at = [&](double x, double y) { return static_cast<int64_t>(y * c - x * s + width); };
        const int64_t low = std::max<int64_t>(0, std::min(at(xMin, yMin), at(xMax, yMin)));
        const int64_t high = std::min<int64_t>(rows - 1, std::max(at(xMin, yMax), at(xMax, yMax)));
        for (size_t k = 0; k < voters; ++k) {
            const int64_t row = cell[k];
            if (row >= 0 && row < rows) ++counts[static_cast<size_t>(row)];
        }
        int32_t* column = m_pAccumulator + i;
        for (int64_t row = low; row <= high; ++row) {
            column[m_iAngleCount * row] += counts[static_cast<size_t>(row)];
            counts[static_cast<size_t>(row)] = 0;
        }
    }
}

void CImageDeskew::Calc(int x, int y) {
    const int64_t rows = m_iCellCount / m_iAngleCount;
    for (int i = 0; i < m_iAngleCount; ++i) {
        const int64_t row = static_cast<int64_t>(y * m_dCos[i] - x * m_dSin[i] + m_iWidth);
        if (row < 0 || row >= rows) continue;
        ++m_pAccumulator[i + m_iAngleCount * row];
    }
}

void CImageDeskew::GetTop(int count, CHoughLine* lines) {
    count = count < 1 ? 1 : (count > kTop ? kTop : count);
    for (int k = 0; k < count; ++k) lines[k] = CHoughLine{};
    if (!m_pAccumulator) return;
    for (int64_t cell = 0; cell < m_iCellCount; ++cell) {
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
    for (int k = 0; k < count; ++k) {
        lines[k].m_dAngle = (lines[k].m_iIndex % m_iAngleCount) * m_dAngleStep + m_dFirstAngle;
        lines[k].m_dDistance = lines[k].m_iIndex / m_iAngleCount + m_iDistanceMin;
    }
}
