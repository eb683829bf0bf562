// Helpers of the PDF tests: DIBs made by hand, stand-ins for the image buffer's borrowed
// images and for the engine's image decoder (with the rules the codec relies on), a page
// event recorder; the scratch folder and the shell calls come from the common support.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ImageEditor/Dib.h"
#include "MiniJPEG/MiniJpegDecoder.h"
#include "PDFLib/PDF.h"
#include "Pub/Events.h"
#include "Pub/MemoryBlocks.h"
#include "TIFFLib/Tiff.h"
#include "tests/common/BlockGuard.h"
#include "tests/common/TestSupport.h"

namespace pdftest {

// The generic helpers (scratch folder, shell calls, file bytes) by their short names here too.
using namespace kvtest;

inline std::string AsText(std::vector<uint8_t> const& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline std::vector<tagRGBQUAD> GreyRamp(int n) {
    std::vector<tagRGBQUAD> p;
    for (int i = 0; i < n; ++i) {
        auto const g = static_cast<uint8_t>(n == 256 ? i : i * 255 / (n - 1));
        p.push_back(tagRGBQUAD{g, g, g, 0});
    }
    return p;
}

inline std::vector<tagRGBQUAD> ColourPalette(int n) {
    std::vector<tagRGBQUAD> p;
    for (int i = 0; i < n; ++i)
        p.push_back(tagRGBQUAD{static_cast<uint8_t>(i * 13), static_cast<uint8_t>(255 - i * 5), static_cast<uint8_t>(i * 29 + 7), 0});
    return p;
}

inline tagRGBQUAD const kBlack{0, 0, 0, 0};
inline tagRGBQUAD const kWhite{255, 255, 255, 0};

// A DIB with a deterministic picture of blocks and edges, so that every coder has work.
inline void* MakeDib(int width, int height, int bits, std::vector<tagRGBQUAD> const& palette = {},
                     int dpi = 300, unsigned seed = 1) {
    int32_t const ppm = DibPpmFromDpi(dpi);
    void* dib = DibCreate(width, height, bits, ppm, ppm, static_cast<uint32_t>(palette.size()));
    if (!dib) return nullptr;
    auto* bytes = static_cast<uint8_t*>(GlobalLock(dib));
    if (!palette.empty()) std::memcpy(DibPalette(bytes), palette.data(), 4 * palette.size());
    int64_t const stride = DibStride(width, bits);
    int64_t const used = (int64_t{width} * bits + 7) / 8;
    uint8_t* px = DibPixels(bytes);
    uint32_t state = seed * 2654435761u + 7;
    for (int y = 0; y < height; ++y) {
        for (int64_t x = 0; x < used; ++x) {
            state = state * 1103515245u + 12345;
            auto v = static_cast<uint8_t>(((x / 6) * 41 + (y / 5) * 23 + seed * 17) & 0xFF);
            if ((state >> 28) == 3) v = static_cast<uint8_t>(state >> 20);
            if (bits == 1) v = static_cast<uint8_t>((((x / 3) + (y / 7)) & 1) ? 0xF0 : 0x0F) ^ static_cast<uint8_t>(y & 0x81);
            px[y * stride + x] = v;
        }
        // Bits past the width are not pixels.
        int const spare = static_cast<int>(used * 8 - int64_t{width} * bits);
        if (spare) px[y * stride + used - 1] = static_cast<uint8_t>(px[y * stride + used - 1] & (0xFF << spare));
    }
    GlobalUnlock(dib);
    return dib;
}

// The colour of every pixel of a DIB, top row first, as red, green, blue.
inline std::vector<uint8_t> RgbPixels(void* dib) {
    auto* bytes = static_cast<uint8_t*>(GlobalLock(dib));
    tagBITMAPINFOHEADER const& h = *DibHeader(bytes);
    int const rows = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    int64_t const stride = DibStride(h.biWidth, h.biBitCount);
    tagRGBQUAD const* pal = DibPalette(bytes);
    uint32_t const entries = DibPaletteCount(h);
    uint8_t const* px = DibPixels(bytes);
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(h.biWidth) * rows * 3);
    for (int r = 0; r < rows; ++r) {
        int const y = h.biHeight < 0 ? r : rows - 1 - r;
        uint8_t const* row = px + y * stride;
        for (int x = 0; x < h.biWidth; ++x) {
            if (h.biBitCount == 24) {
                out.push_back(row[3 * x + 2]);
                out.push_back(row[3 * x + 1]);
                out.push_back(row[3 * x]);
                continue;
            }
            unsigned index = 0;
            if (h.biBitCount == 8) index = row[x];
            else if (h.biBitCount == 4) index = (row[x / 2] >> (x % 2 ? 0 : 4)) & 0xF;
            else index = (row[x / 8] >> (7 - x % 8)) & 1;
            tagRGBQUAD const c = index < entries ? pal[index] : tagRGBQUAD{0, 0, 0, 0};
            out.push_back(c.rgbRed);
            out.push_back(c.rgbGreen);
            out.push_back(c.rgbBlue);
        }
    }
    GlobalUnlock(dib);
    return out;
}

inline tagBITMAPINFOHEADER Header(void* dib) {
    tagBITMAPINFOHEADER h = *static_cast<tagBITMAPINFOHEADER*>(GlobalLock(dib));
    GlobalUnlock(dib);
    return h;
}

// A PPM (P6) or PGM (P5) file as red, green, blue per pixel.
inline bool ReadPnm(std::string const& path, int* width, int* height, std::vector<uint8_t>& rgb) {
    std::vector<uint8_t> b = ReadBytes(path);
    std::string const text(b.begin(), b.end());
    if (text.size() < 2 || text[0] != 'P' || (text[1] != '6' && text[1] != '5')) return false;
    int maxval = 0;
    size_t at = 2;
    int* fields[] = {width, height, &maxval};
    for (int* field : fields) {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
        size_t end = at;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        *field = std::stoi(text.substr(at, end - at));
        at = end;
    }
    ++at;
    size_t const n = static_cast<size_t>(*width) * *height;
    rgb.clear();
    if (text[1] == '6') {
        if (b.size() < at + 3 * n) return false;
        rgb.assign(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + 3 * n));
    } else {
        if (b.size() < at + n) return false;
        for (size_t i = 0; i < n; ++i) rgb.insert(rgb.end(), 3, b[at + i]);
    }
    return true;
}

// Stand-in for a buffered image: lends its DIB for reading and checks that every loan comes
// back, with the same block, before the image is moved out of memory.
class FakeCachedImage final : public ICachedImageRead {
public:
    explicit FakeCachedImage(void* dib) : m_dib(dib) {}
    ~FakeCachedImage() {
        if (m_dib) GlobalFree(m_dib);
    }
    FakeCachedImage(FakeCachedImage const&) = delete;
    FakeCachedImage& operator=(FakeCachedImage const&) = delete;

    void* GetforReadOnly() override {
        ++borrows;
        if (!m_dib || editing) return nullptr;
        ++lent;
        return m_dib;
    }
    void Return(void* dib, signed char release) override {
        ++returns;
        lastRelease = release;
        if (!dib) return;  // the end of a read that got nothing
        EXPECT_EQ(dib, m_dib) << "a block this image never lent came back";
        EXPECT_GT(lent, 0) << "returned more often than borrowed";
        if (lent > 0) --lent;
        lastRelease = release;
    }
    void SavingMemory() override {
        EXPECT_EQ(lent, 0) << "moved out of memory while still lent";
        ++saved;
    }

    void* dib() const { return m_dib; }

    int borrows = 0;
    int returns = 0;
    int lent = 0;
    int saved = 0;
    int lastRelease = -1;
    bool editing = false;

private:
    void* m_dib;
};

// Stand-in for the engine's image decoder: decodes JPEG and TIFF bytes with the codecs,
// inverts grey levels while the invert-grey flag is set, and keeps the images it adds.
class FakeImageOpener final : public IImageOpener {
public:
    ~FakeImageOpener() {
        for (void* dib : images) GlobalFree(dib);
    }
    bool OpenImage(unsigned char const* data, unsigned length, signed char flag) override {
        flags.push_back(flag);
        invertFlags.push_back(m_bInvertGrey);
        void* dib = nullptr;
        if (length >= 2 && data[0] == 0xFF && data[1] == 0xD8) {
            CMiniJpegDecoder decoder;
            std::vector<uint8_t> copy(data, data + length);
            if (decoder.JpgMemoryToDibHandle(copy.data(), static_cast<long>(length)) == 0) dib = decoder.GetDIBHandle();
        } else {
            CTiff tiff;
            unsigned size = 0;
            if (tiff.DecodeTIFF(length, data, 0) == 0) dib = tiff.GetBMPMemoryHandle(&size, 0);
        }
        if (!dib) {
            errorCode = failCode;
            return false;
        }
        if (m_bInvertGrey) Invert(dib);
        images.push_back(dib);
        errorCode = 0;
        return true;
    }
    int GetErrorCode() const override { return errorCode; }

    // Grey levels inverted: palette entries for palette images, samples otherwise.
    static void Invert(void* dib) {
        auto* bytes = static_cast<uint8_t*>(GlobalLock(dib));
        tagBITMAPINFOHEADER const& h = *DibHeader(bytes);
        if (h.biBitCount <= 8) {
            tagRGBQUAD* pal = DibPalette(bytes);
            for (uint32_t i = 0; i < DibPaletteCount(h); ++i) {
                pal[i].rgbRed = static_cast<uint8_t>(255 - pal[i].rgbRed);
                pal[i].rgbGreen = static_cast<uint8_t>(255 - pal[i].rgbGreen);
                pal[i].rgbBlue = static_cast<uint8_t>(255 - pal[i].rgbBlue);
            }
        } else {
            uint8_t* px = DibPixels(bytes);
            for (int64_t i = 0; i < DibPixelSize(h); ++i) px[i] = static_cast<uint8_t>(255 - px[i]);
        }
        GlobalUnlock(dib);
    }

    std::vector<void*> images;
    std::vector<int> flags;
    std::vector<int> invertFlags;
    int errorCode = 0;
    int failCode = -2001;
};

// Page event recorder: owns the DIBs it receives.
struct PageRecorder {
    struct Event {
        bool isDib;
        void* dib;
        unsigned size;
        SPageProgress progress;
    };
    std::vector<Event> events;
    void OnPage(void const* data, unsigned int size) {
        if (size == 0) {
            events.push_back(Event{false, nullptr, 0, *static_cast<SPageProgress const*>(data)});
        } else {
            events.push_back(Event{true, const_cast<void*>(data), size, {}});
        }
    }
    ~PageRecorder() {
        for (Event const& e : events) {
            if (e.isDib) GlobalFree(e.dib);
        }
    }
    void Attach(CPDF& pdf) {
        pdf.m_PageEvent += events::delegate2<PageRecorder, PageRecorder, void const*, unsigned int>(this, &PageRecorder::OnPage);
    }
    std::vector<void*> Dibs() const {
        std::vector<void*> out;
        for (Event const& e : events)
            if (e.isDib) out.push_back(e.dib);
        return out;
    }
    std::vector<SPageProgress> Progress() const {
        std::vector<SPageProgress> out;
        for (Event const& e : events)
            if (!e.isDib) out.push_back(e.progress);
        return out;
    }
};

inline SPDFInfo MakeInfo() {
    SPDFInfo info{};
    std::strcpy(info.title, "Scan");
    std::strcpy(info.creationDate, "D:20260102030405");
    std::strcpy(info.modDate, "D:20260102030405");
    return info;
}

// Writes the DIBs as one document in memory; the bytes, or empty on failure (rc tells why).
inline std::string SaveInMemory(std::vector<void*> const& dibs, CPDF::EnumPDFCompressionType type,
                                SPDFInfo const& info = MakeInfo(), int* rc = nullptr, short quality = 90) {
    std::vector<FakeCachedImage*> images;
    std::vector<void*> pointers;
    for (void* dib : dibs) {
        // The fakes own their DIBs; hand them copies.
        size_t const size = GlobalSize(dib);
        void* copy = GlobalAlloc(0, size);
        std::memcpy(GlobalLock(copy), GlobalLock(dib), size);
        GlobalUnlock(copy);
        GlobalUnlock(dib);
        images.push_back(new FakeCachedImage(copy));
        pointers.push_back(static_cast<ICachedImageRead*>(images.back()));
    }
    CPDF pdf;
    unsigned size = 0;
    int const r = pdf.SaveBMPAsPDFInMemory(pointers.data(), static_cast<int>(pointers.size()), info, type, quality, &size);
    if (rc) *rc = r;
    std::string out;
    if (r == 0) {
        void* block = pdf.GetPDFMemoryHandle();
        out.assign(static_cast<char*>(GlobalLock(block)), size);
        GlobalUnlock(block);
        GlobalFree(block);
    }
    for (FakeCachedImage* image : images) delete image;
    return out;
}

}  // namespace pdftest
