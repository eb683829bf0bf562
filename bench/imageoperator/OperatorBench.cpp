// The image operator on an A4 page at 300 dpi (2,480 x 3,508, 24 bits, 26 MB), each beside its
// reference in the same run:
// - a parameter block carrying the page's DIB, written and read back / one memcpy of the DIB
//   (the block grows in 512 KiB steps; a quadratic growth would show here);
// - GetPng at 800 x 1,131 / CImage::Resample2 with area averaging plus libpng at level 1.
// The ratios of the fastest runs are printed at the end.
#include <benchmark/benchmark.h>
#include <png.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ImageEditor/Dib.h"
#include "ImageEditor/Image.h"
#include "ImageOperator/ImageOperator.h"
#include "Pub/MemBuffer.h"
#include "Pub/MemoryBlocks.h"
#include "bench/imagemodel/Ratios.h"

namespace {

constexpr int kWidth = 2480;
constexpr int kHeight = 3508;
constexpr int kShownWidth = 800;
// Keeps the page's proportions: 800 * 3508 / 2480 is about 1131.6, cut to 1131.
constexpr int kShownHeight = 1131;

// Paper with a little noise, lines of dark "words" and a photo block.
void* Page() {
    void* dib = DibCreate(kWidth, kHeight, 24, 11811, 11811, 0);
    uint8_t* p = DibPixels(dib);
    const int64_t stride = DibStride(kWidth, 24);
    // The fixed seed gives the same noise in every process, so runs compress the same page.
    std::mt19937 rng(3);
    for (int y = 0; y < kHeight; ++y) {
        uint8_t* row = p + static_cast<int64_t>(y) * stride;
        for (int x = 0; x < kWidth; ++x) {
            // About one pixel in eight gets a value from 246 to 255 and the rest are 255.
            int v = rng() % 8 == 0 ? 246 + static_cast<int>(rng() % 10) : 255;
            // Text fills the first 28 rows of every odd 40-row band, in cells 9 pixels wide with 6
            // dark. At y = 40, x = 216 the sum 24 + 1 is divisible by 5, so the pixel is dark; at
            // x = 207 it is 24, remainder 4, and the pixel stays paper.
            if ((y / 40) % 2 == 1 && y % 40 < 28 && x > 200 && x < 2280 && (x / 9 + y / 40) % 5 < 3 && x % 9 < 6)
                v = 30 + static_cast<int>(rng() % 30);
            uint8_t b = static_cast<uint8_t>(v), g = b, r = b;
            if (y > 2000 && y < 2800 && x > 400 && x < 2000) {
                // The casts keep the low eight bits, so the gradients wrap: at x = 1999, y = 2799
                // the quotient 399 is stored as 143.
                r = static_cast<uint8_t>((x + y) / 12);
                g = static_cast<uint8_t>((x * 2 + 3 * y) / 20);
                b = static_cast<uint8_t>((4000 - x - y) / 16);
            }
            row[3 * x] = b;
            row[3 * x + 1] = g;
            row[3 * x + 2] = r;
        }
    }
    return dib;
}

// Builds the page on the first call and hands out the same block from then on. It belongs to the
// whole process, so no benchmark may free or change it.
void* SharedPage() {
    static void* page = Page();
    return page;
}

void ParamBlockRoundTrip(benchmark::State& state) {
    void* dib = SharedPage();
    SMemberBlock members{};
    SOperationParam record;
    InitOperationParam(record);
    record.m_nIdentifier = Plugin::SaveAsPNG;
    record.m_pszPath = const_cast<char*>("/tmp/page.png");
    // The record only borrows the shared page and a string literal, which is why it never goes to
    // FreeParameter as the record read back does.
    record.m_pData = dib;
    // The whole page, or its first quarter: the two times should scale alike.
    record.m_nLength = static_cast<uint32_t>(GlobalSize(dib) / static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        CMemBuffer out(512 * 1024);
        WriteMemberBlock(out, members);
        WriteOperationFields(out, record);
        // Takes the finished block out of the writer; it has to stay allocated until both reads
        // are done and is freed at the end of the pass.
        void* block = out.DetachEx();
        CMemBuffer in(static_cast<unsigned char*>(block), static_cast<unsigned>(GlobalSize(block)), FALSE, 0);
        SMemberBlock got{};
        SOperationParam back;
        InitOperationParam(back);
        // Reads in the order of writing, members first and then the operation fields, and stops at
        // the first part that fails.
        bool ok = ReadMemberBlock(in, got) && ReadOperationFields(in, back);
        // Comparing lengths avoids adding a second pass over the page's bytes to the timing.
        if (!ok || back.m_nLength != record.m_nLength) state.SkipWithError("round trip failed");
        benchmark::DoNotOptimize(back.m_pData);
        FreeParameter(&back);
        FreeTiffCustomTags(got.m_aryTiffCustomTag);
        GlobalFree(block);
    }
}
// The arguments are divisors: 1 carries the whole block of about 26 MB, 4 about 6.5 MB.
// MemcpyReference needs the same list, as the ratio table pairs runs by this suffix.
BENCHMARK(ParamBlockRoundTrip)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

void MemcpyReference(benchmark::State& state) {
    void* dib = SharedPage();
    // Divides the whole block, header included, just as the record's length does, so both sides
    // move the same number of bytes.
    size_t size = GlobalSize(dib) / static_cast<size_t>(state.range(0));
    std::vector<uint8_t> target(size);
    for (auto _ : state) {
        std::memcpy(target.data(), dib, size);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(MemcpyReference)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

class BenchEngine : public CImageOperator {
public:
    BenchEngine() : CImageOperator(0) {
        // The process id in the folder name keeps two benchmark processes running at once out of
        // each other's cache.
        std::string folder = "/tmp/kv_operator_bench_" + std::to_string(getpid()) + "/";
        SetImageCachingPath(folder.c_str());
    }
};

void GetPngOfAPage(benchmark::State& state) {
    BenchEngine engine;
    // The engine gets its own copy so that the shared page stays available to the other
    // benchmarks. The copy is freed here only when AddImage refuses it.
    void* copy = GlobalAlloc(0, GlobalSize(SharedPage()));
    std::memcpy(copy, SharedPage(), GlobalSize(SharedPage()));
    if (!engine.AddImage(copy, TaskFromDefault)) {
        GlobalFree(copy);
        state.SkipWithError("page not added");
        return;
    }
    for (auto _ : state) {
        void* png = engine.GetPng(0, 0, kShownWidth, kShownHeight);
        if (!png) state.SkipWithError("no PNG");
        benchmark::DoNotOptimize(png);
        GlobalFree(png);
    }
}
BENCHMARK(GetPngOfAPage)->Unit(benchmark::kMillisecond);

// libpng calls this with each piece of output; the io pointer is the vector given to
// png_set_write_fn.
void AppendBytes(png_structp png, png_bytep data, png_size_t count) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + count);
}
// A vector has nothing to flush, but a null callback would make libpng use its stdio flush, which
// takes the io pointer for a FILE.
void NoFlush(png_structp) {}

std::vector<uint8_t> LibpngLevel1(void* dib) {
    std::vector<uint8_t> out;
    tagBITMAPINFOHEADER h = *DibHeader(dib);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here, so a failure at any later step releases both
    // structs and returns an empty vector, which the caller takes as failure.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, AppendBytes, NoFlush);
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, static_cast<png_uint_32>(h.biWidth), static_cast<png_uint_32>(h.biHeight), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // DIB pixels are stored blue first while PNG wants red first; without this the two channels
    // would change places.
    png_set_bgr(png);
    uint8_t* pixels = DibPixels(dib);
    int64_t stride = DibStride(h.biWidth, 24);
    // DIB rows run bottom-up and PNG rows top-down, so writing starts at the last stored row, 1130
    // for a height of 1131.
    for (int y = h.biHeight - 1; y >= 0; --y) png_write_row(png, pixels + y * stride);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

void ResampleAndLibpngReference(benchmark::State& state) {
    for (auto _ : state) {
        CImage image(SharedPage(), 0, 1);
        image.Resample2(kShownWidth, kShownHeight, CImage::InterpolationArea);
        void* shown = image.Detach();
        std::vector<uint8_t> bytes = LibpngLevel1(shown);
        // If the image still holds the block it was given, Detach returns the shared page, and
        // freeing that would pull it from under later passes.
        if (shown != SharedPage()) GlobalFree(shown);
        if (bytes.empty()) state.SkipWithError("libpng failed");
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(ResampleAndLibpngReference)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return benchratio::RunWithRatios(argc, argv, [](const std::string& name) -> std::string {
        // The prefix without its slash is 19 characters, so the slash and argument carry over:
        // ParamBlockRoundTrip/4 pairs with MemcpyReference/4.
        if (name.rfind("ParamBlockRoundTrip/", 0) == 0) return "MemcpyReference" + name.substr(19);
        if (name == "GetPngOfAPage") return "ResampleAndLibpngReference";
        // An empty name makes PrintRatios skip the run, which is how the references avoid rows of
        // their own.
        return "";
    });
}
