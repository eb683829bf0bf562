// The PNG codec on an A4 page at 300 dpi, ours beside libpng's in the same run: a colour page
// (24 bits, all five filters) and a bi-level page (1 bit, palette, no filtering), written at the
// default zlib level and read back. Both writers get the same DIB rows and settings; both
// readers read the same file. At the end the ratio ours / libpng of the fastest repetitions is
// printed for each pair.
#include <benchmark/benchmark.h>

#include "common/RatioReporter.h"
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ImageEditor/Dib.h"
#include "PNGLib/PNG.h"
#include "Pub/MemoryBlocks.h"

namespace {

// A4 is 210 by 297 mm, so at 300 dpi it takes 210 / 25.4 * 300 = 2480 by 297 / 25.4 * 300 = 3508
// pixels.
constexpr int kWidth = 2480;
constexpr int kHeight = 3508;

// A colour page like a scan: paper with a little noise, lines of dark "words", a photo block.
void* ColourPage() {
    // The static is filled on the first call and lives until the process ends. Every case on this
    // page gets the same handle, so users must neither change nor free it.
    static void* page = [] {
        // 300 dots per inch / 0.0254 metres per inch = 11811 pixels per metre, the unit of the DIB
        // header.
        void* dib = DibCreate(kWidth, kHeight, 24, 11811, 11811, 0);
        uint8_t* p = DibPixels(dib);
        int64_t const stride = DibStride(kWidth, 24);
        // The seed is fixed and the standard defines this generator's output, so each run codes
        // the same page and the file sizes can be compared between runs.
        std::mt19937 rng(1);
        for (int y = 0; y < kHeight; ++y) {
            // Row y counts from the top, while the DIB stores the bottom row first: y = 0 goes to
            // stored row 3507.
            uint8_t* row = p + static_cast<int64_t>(kHeight - 1 - y) * stride;
            for (int x = 0; x < kWidth; ++x) {
                // About one pixel in eight takes a second draw and becomes 248 to 255. The number
                // of draws depends on earlier results, so an added or removed draw changes the
                // rest of the page.
                int v = rng() % 8 == 0 ? 248 + static_cast<int>(rng() % 8) : 255;
                int b = v, g = v, r = v;
                // Text stands in the odd bands of 40 rows, in their first 28 rows: 40 to 67, 120
                // to 147 and so on.
                bool const textLine = (y / 40) % 2 == 1 && y % 40 < 28 && x > 200 && x < 2280;
                // Cells are 9 pixels wide with 6 inked, and the remainder by 11 picks which cells
                // carry ink. In band 1, x = 225 is cell 25: (175 + 3) % 11 = 2, so 225 to 230 are
                // dark. Cell 24 gives 171 % 11 = 6 and stays paper.
                if (textLine && ((x / 9) * 7 + (y / 40) * 3) % 11 < 6 && (x % 9) < 6) {
                    b = 90 + static_cast<int>(rng() % 30);
                    g = r = 20 + static_cast<int>(rng() % 30);
                }
                // The photo block comes after the text and overwrites it where the two meet.
                if (y > 2000 && y < 2800 && x > 400 && x < 2000) {
                    // The sums leave the range 0 to 255 and the casts below keep the low 8 bits.
                    // At x = 1000, y = 2500 red starts from 3500 / 12 = 291, stored as 35, so the
                    // gradient has sharp jumps.
                    r = (x + y) / 12 + static_cast<int>(rng() % 6);
                    g = (x * 2 + 3 * y) / 20 + static_cast<int>(rng() % 6);
                    b = (4000 - x - y) / 16 + static_cast<int>(rng() % 6);
                }
                row[3 * x] = static_cast<uint8_t>(b);
                row[3 * x + 1] = static_cast<uint8_t>(g);
                row[3 * x + 2] = static_cast<uint8_t>(r);
            }
        }
        return dib;
    }();
    return page;
}

// A bi-level text page: lines of small glyph blocks on white (index 1 white, 0 black).
void* TextPage() {
    static void* page = [] {
        void* dib = DibCreate(kWidth, kHeight, 1, 11811, 11811, 0);
        tagRGBQUAD* pal = DibPalette(dib);
        pal[1] = {255, 255, 255, 0};
        uint8_t* p = DibPixels(dib);
        int64_t const stride = DibStride(kWidth, 1);
        // Setting all bits makes every pixel index 1, white. The loops below only clear bits to
        // draw ink.
        std::memset(p, 0xFF, static_cast<size_t>(stride * kHeight));
        std::mt19937 rng(2);
        // A glyph is at most 29 rows high, so top + 30 bounds its last row and keeps the 150-row
        // bottom margin.
        for (int top = 150; top + 30 < kHeight - 150; top += 50) {
            for (int x = 240; x < kWidth - 240;) {
                int const w = 12 + static_cast<int>(rng() % 14);
                // About one draw in seven gives a 20-pixel space. The width already drawn is
                // dropped.
                if (rng() % 7 == 0) {
                    x += 20;
                    continue;
                }
                int const h = 18 + static_cast<int>(rng() % 12);
                uint32_t const shape = rng();
                // The last 3 columns of the width stay white as the gap between glyphs. Cells of 3
                // by 4 pixels are mixed with the random shape, and a cell stays white when the
                // result divides by 3.
                for (int dy = 0; dy < h; ++dy)
                    for (int dx = 0; dx < w - 3 && x + dx < kWidth - 240; ++dx)
                        if (((dx / 3 + dy / 4) ^ shape) % 3 != 0) {
                            int const xx = x + dx;
                            uint8_t* row = p + static_cast<int64_t>(kHeight - 1 - (top + dy)) * stride;
                            // The leftmost pixel is the highest bit: x = 242 is byte 30, bit 242 %
                            // 8 = 2, mask 0x20.
                            row[xx / 8] = static_cast<uint8_t>(row[xx / 8] & ~(0x80 >> (xx % 8)));
                        }
                x += w;
            }
        }
        return dib;
    }();
    return page;
}

// Copies the coded bytes out of the global block and frees the block, so the vector is all that
// remains. An empty vector means failure, which Write turns into an error.
std::vector<uint8_t> OursWrite(void* dib) {
    CPNG png;
    unsigned size = 0;
    if (png.SaveBMPAsPNGInMemory(dib, &size, -1) != 0) return {};
    void* block = png.GetPNGMemoryHandle();
    auto const* bytes = static_cast<uint8_t const*>(GlobalLock(block));
    // The length comes from the size the writer reports, not from the size of the block.
    std::vector<uint8_t> out(bytes, bytes + size);
    GlobalUnlock(block);
    GlobalFree(block);
    return out;
}

// libpng calls this for each piece of output, so the data is added at the end of the vector set as
// the I/O pointer.
void Append(png_structp png, png_bytep data, png_size_t count) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + count);
}
// A vector needs no flush, but a null here would make libpng use its default flush, which takes
// the I/O pointer for a FILE.
void NoFlush(png_structp) {}

// libpng given what our writer does: the same level, filters, strategy, chunks and row order.
std::vector<uint8_t> LibpngWrite(void* dib) {
    tagBITMAPINFOHEADER const& h = *DibHeader(dib);
    // Any depth other than 24 is handled as 1 bit with a two-entry palette.
    bool const colour = h.biBitCount == 24;
    std::vector<uint8_t> out;
    out.reserve(8 << 20);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here, so this must stand before the calls that can
    // fail. The empty result marks the failure.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, Append, NoFlush);
    png_set_compression_level(png, Z_DEFAULT_COMPRESSION);
    png_set_compression_buffer_size(png, 65536);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, colour ? PNG_ALL_FILTERS : PNG_FILTER_NONE);
    png_set_IHDR(png, info, static_cast<png_uint_32>(h.biWidth), static_cast<png_uint_32>(h.biHeight), colour ? 8 : 1,
                 colour ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    png_color palette[2];
    if (!colour) {
        tagRGBQUAD const* pal = DibPalette(dib);
        for (int i = 0; i < 2; ++i) palette[i] = {pal[i].rgbRed, pal[i].rgbGreen, pal[i].rgbBlue};
        png_set_PLTE(png, info, palette, 2);
    }
    png_set_pHYs(png, info, static_cast<png_uint_32>(h.biXPelsPerMeter), static_cast<png_uint_32>(h.biYPelsPerMeter),
                 PNG_RESOLUTION_METER);
    png_write_info(png, info);
    // The DIB holds blue, green, red and PNG stores red, green, blue; libpng swaps them as it
    // writes each row.
    if (colour) png_set_bgr(png);
    int64_t const stride = DibStride(h.biWidth, h.biBitCount);
    uint8_t* pixels = DibPixels(dib);
    // PNG wants the top row first, which is the last row in the DIB. libpng takes only the row's
    // own bytes, so the padding up to the stride is not written.
    for (int y = h.biHeight - 1; y >= 0; --y) png_write_row(png, pixels + y * stride);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// The source for Take: the bytes are borrowed and must outlive the reading, and the offset marks
// where the next read starts.
struct Reader {
    std::vector<uint8_t> const* bytes;
    size_t at;
};
void Take(png_structp png, png_bytep out, png_size_t count) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(png));
    // Too few bytes left ends the read through png_error, which does not return but jumps to
    // LibpngRead's setjmp, so nothing is copied past the end.
    if (r->at + count > r->bytes->size()) png_error(png, "short");
    std::memcpy(out, r->bytes->data() + r->at, count);
    r->at += count;
}

// libpng decoding into a DIB-shaped buffer: bottom row first, padded rows, blue-green-red.
bool LibpngRead(std::vector<uint8_t> const& bytes) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    Reader reader{&bytes, 0};
    uint8_t* buffer = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::free(buffer);
        return false;
    }
    png_set_read_fn(png, &reader, Take);
    png_read_info(png, info);
    png_uint_32 const width = png_get_image_width(png, info);
    png_uint_32 const height = png_get_image_height(png, info);
    // 8 bits * 3 channels = 24 for the colour page, 1 * 1 = 1 for the palette page, which is not
    // expanded.
    int const bits = png_get_bit_depth(png, info) * png_get_channels(png, info);
    if (png_get_color_type(png, info) == PNG_COLOR_TYPE_RGB) png_set_bgr(png);
    // Must follow png_set_bgr and come before the first row, so that the requested swap is in
    // force.
    png_read_update_info(png, info);
    int64_t const stride = DibStride(width, bits);
    buffer = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(stride * height), 1));
    // The file's top row goes to the last row of the buffer, giving the bottom-up order of a DIB.
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, buffer + (height - 1 - y) * stride, nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    benchmark::DoNotOptimize(buffer);
    std::free(buffer);
    return true;
}

bool OursRead(std::vector<uint8_t> const& bytes) {
    CPNG png;
    unsigned size = 0;
    // Zero means success. The decoded DIB then belongs to this function, which frees it, so
    // allocation and release are timed here as they are in LibpngRead.
    if (png.DecodePNG(static_cast<unsigned>(bytes.size()), bytes.data(), &size) != 0) return false;
    void* dib = png.GetBMPMemoryHandle();
    benchmark::DoNotOptimize(dib);
    GlobalFree(dib);
    return true;
}

using PageFn = void* (*)();

void Write(benchmark::State& state, PageFn page, bool ours) {
    // Fetched before the loop, so that drawing the page is not timed.
    void* dib = page();
    size_t bytes = 0;
    for (auto _ : state) {
        std::vector<uint8_t> const out = ours ? OursWrite(dib) : LibpngWrite(dib);
        if (out.empty()) state.SkipWithError("write failed");
        bytes = out.size();
    }
    state.counters["png_bytes"] = static_cast<double>(bytes);
}

void Read(benchmark::State& state, PageFn page, bool ours) {
    // Our writer makes the file for both readers, once and outside the timing.
    std::vector<uint8_t> const file = OursWrite(page());
    for (auto _ : state)
        if (!(ours ? OursRead(file) : LibpngRead(file))) state.SkipWithError("read failed");
}

using benchratio::RatioReporter;

}  // namespace

int main(int argc, char** argv) {
    char const* pages[] = {"Colour", "Bilevel"};
    PageFn const makers[] = {ColourPage, TextPage};
    for (int i = 0; i < 2; ++i) {
        for (bool ours : {true, false}) {
            std::string const who = ours ? "Ours" : "Libpng";
            // The name, such as Write/Colour/Ours, is the key by which the ratio loop below finds
            // the time, so both places must build it alike.
            benchmark::RegisterBenchmark(("Write/" + std::string(pages[i]) + "/" + who).c_str(), Write, makers[i], ours)
                ->Unit(benchmark::kMillisecond)
                ->Repetitions(3);
            benchmark::RegisterBenchmark(("Read/" + std::string(pages[i]) + "/" + who).c_str(), Read, makers[i], ours)
                ->Unit(benchmark::kMillisecond)
                ->Repetitions(5);
        }
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (char const* way : {"Write", "Read"})
        for (char const* page : pages) {
            std::string const base = std::string(way) + "/" + page + "/";
            auto ours = reporter.times.find(base + "Ours");
            auto theirs = reporter.times.find(base + "Libpng");
            // A case left out by a command-line filter has no time, and its pair is then skipped.
            // A ratio below 1 means ours took less time.
            if (ours != reporter.times.end() && theirs != reporter.times.end() && theirs->second > 0)
                std::printf("%-8s %-8s ours / libpng = %.2f\n", way, page, ours->second / theirs->second);
        }
    benchmark::Shutdown();
    return 0;
}
