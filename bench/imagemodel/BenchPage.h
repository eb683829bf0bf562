// The A4 page at 300 dpi that the image model benchmarks work on: white paper, a colour photo
// band and dark text-like stripes, as a 24-bit DIB and as its 1-bit copy.
#pragma once

#include <cstdint>

#include "ImageEditor/Image.h"
#include "Pub/MemoryBlocks.h"

namespace benchpage {

constexpr int kWidth = 2480, kHeight = 3508;

inline void* MakePage24() {
    void* dib = DibCreate(kWidth, kHeight, 24, 11811, 11811, 0);
    const int64_t stride = DibStride(kWidth, 24);
    uint8_t* rows = DibPixels(dib);
    for (int y = 0; y < kHeight; ++y) {
        uint8_t* p = rows + y * stride;
        for (int x = 0; x < kWidth; ++x, p += 3) {
            const bool photo = y > 2400 && y < 3200 && x > 200 && x < 2280;
            const bool ink = !photo && y % 60 < 14 && (x / 23) % 5 != 0 && x > 200 && x < 2280 && y < 2300;
            if (photo) {
                p[0] = static_cast<uint8_t>(x * 255 / kWidth);
                p[1] = static_cast<uint8_t>((y - 2400) * 255 / 800);
                p[2] = static_cast<uint8_t>((x ^ y) & 0xFF);
            } else {
                const uint8_t v = ink ? 20 : 250;
                p[0] = p[1] = p[2] = v;
            }
        }
    }
    return dib;
}

struct Pages {
    void* page24 = MakePage24();
    void* page1 = nullptr;
    Pages() {
        CImage bilevel(page24);
        bilevel.ChangeBitDepth(1, 0);
        page1 = bilevel.Detach();
    }
};

inline Pages& GetPages() {
    static Pages pages;
    return pages;
}

inline void* Page(int bits) { return bits == 1 ? GetPages().page1 : GetPages().page24; }

inline int64_t PixelBytes(void* dib) { return DibPixelSize(*DibHeader(dib)); }

}  // namespace benchpage
