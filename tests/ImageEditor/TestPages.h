// Pages for the tests that hold a fast path to the plain one it replaced: every depth the image
// model works on, odd widths that leave partial bytes and row padding, and content with long
// runs of one colour, gradients, noise and thin dark strokes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DibFixtures.h"

namespace dibtest {

enum class PageKind { Colour24, Grey8, Colour8, Colour4, Bilevel1 };

struct PageSpec {
    int width, height;
    PageKind kind;
};

inline const char* KindName(PageKind kind) {
    switch (kind) {
    case PageKind::Colour24: return "colour24";
    case PageKind::Grey8: return "grey8";
    case PageKind::Colour8: return "colour8";
    case PageKind::Colour4: return "colour4";
    case PageKind::Bilevel1: return "bilevel1";
    }
    return "?";
}

inline std::string Describe(const PageSpec& s) {
    return std::string(KindName(s.kind)) + " " + std::to_string(s.width) + "x" + std::to_string(s.height);
}

// Deterministic noise.
inline uint32_t Mix(uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352dU;
    v ^= v >> 15;
    v *= 0x846ca68bU;
    v ^= v >> 16;
    return v;
}

// The colour of the page at (x, y), rows counted from the top.
inline void PageColour(int x, int y, int width, int height, uint8_t rgb[3]) {
    const uint32_t n = Mix(static_cast<uint32_t>(x) * 7919u + static_cast<uint32_t>(y) * 104729u);
    const bool stroke = (y % 17 < 3) && ((x / 5) % 4 != 0);
    if (y < height / 3) {
        // Paper with text-like strokes.
        const uint8_t v = stroke ? static_cast<uint8_t>(20 + n % 30) : static_cast<uint8_t>(n % 9 == 0 ? 240 : 250);
        rgb[0] = rgb[1] = rgb[2] = v;
    } else if (y < 2 * height / 3) {
        // A photograph: gradients with noise.
        rgb[0] = static_cast<uint8_t>(x * 255 / (width > 1 ? width - 1 : 1) ^ (n & 7));
        rgb[1] = static_cast<uint8_t>(y * 255 / (height > 1 ? height - 1 : 1));
        rgb[2] = static_cast<uint8_t>(n);
    } else {
        // Flat blocks of colour.
        const int block = (x / 9 + y / 11) % 5;
        const uint8_t table[5][3] = {{255, 255, 255}, {0, 0, 0}, {200, 30, 60}, {30, 200, 90}, {128, 128, 128}};
        for (int c = 0; c < 3; ++c) rgb[c] = table[block][c];
    }
}

// A page as a DIB block (owned by the caller).
inline void* MakePage(const PageSpec& s) {
    const int bits = s.kind == PageKind::Colour24 ? 24 : s.kind == PageKind::Bilevel1 ? 1 : s.kind == PageKind::Colour4 ? 4 : 8;
    void* dib = MakeDib(s.width, s.height, bits, 11811);
    tagRGBQUAD* pal = bits <= 8 ? DibPalette(dib) : nullptr;
    if (s.kind == PageKind::Colour8 || s.kind == PageKind::Colour4) {
        const uint32_t n = 1u << bits;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t v = Mix(i + 17);
            pal[i] = tagRGBQUAD{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16), 0};
        }
        pal[0] = tagRGBQUAD{255, 255, 255, 0};
        pal[1] = tagRGBQUAD{0, 0, 0, 0};
    }
    CImage image(dib, 0, 1);
    for (int y = 0; y < s.height; ++y) {
        for (int x = 0; x < s.width; ++x) {
            uint8_t rgb[3];
            PageColour(x, y, s.width, s.height, rgb);
            const int row = s.height - 1 - y;
            if (bits == 24) {
                Set24(dib, x, row, rgb[0], rgb[1], rgb[2]);
            } else if (s.kind == PageKind::Bilevel1) {
                image.SetPixelIndex(x, row, (rgb[0] * 3 + rgb[1] * 6 + rgb[2]) / 10 > 128 ? 1 : 0);
            } else if (s.kind == PageKind::Grey8) {
                image.SetPixelIndex(x, row, static_cast<uint8_t>((rgb[0] * 3 + rgb[1] * 6 + rgb[2]) / 10));
            } else {
                image.SetPixelColor(x, row, tagRGBQUAD{rgb[2], rgb[1], rgb[0], 0});
            }
        }
    }
    // Stray bits in the row padding must not reach any result.
    const int64_t stride = DibStride(s.width, bits);
    const int64_t used = (static_cast<int64_t>(s.width) * bits + 7) / 8;
    for (int y = 0; y < s.height; ++y) {
        uint8_t* row = DibPixels(dib) + y * stride;
        if (bits < 8 && (s.width * bits) % 8) row[used - 1] |= static_cast<uint8_t>(0xFF >> ((s.width * bits) % 8));
        for (int64_t k = used; k < stride; ++k) row[k] = 0xA5;
    }
    return dib;
}

// Every kind at the odd widths, with heights that leave partial blocks of 8 and 64 rows.
inline std::vector<PageSpec> EqualityPages() {
    std::vector<PageSpec> pages;
    for (PageKind kind : {PageKind::Colour24, PageKind::Grey8, PageKind::Colour8, PageKind::Colour4, PageKind::Bilevel1})
        for (int width : {1, 7, 13, 1001})
            for (int height : {1, 9, 70})
                pages.push_back({width, height, kind});
    pages.push_back({1001, 301, PageKind::Colour24});
    pages.push_back({1001, 301, PageKind::Bilevel1});
    pages.push_back({64, 64, PageKind::Bilevel1});
    pages.push_back({130, 129, PageKind::Grey8});
    return pages;
}

// The whole DIB's bytes (header, palette, rows with their padding).
inline std::vector<uint8_t> DibBytes(CImage& image) {
    auto* p = static_cast<uint8_t*>(image.GetDIB());
    if (!p) return {};
    return std::vector<uint8_t>(p, p + DibSize(*DibHeader(p)));
}

}  // namespace dibtest
