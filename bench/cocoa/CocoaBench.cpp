// The image operator's image-class half on A4 pages at 300 dpi, each beside the library that
// does the same work alone, in one run: a JPEG into the buffer beside libjpeg-turbo's decode, an
// 8-bit grey PNG into the buffer beside libpng's decode, and a GIF save beside giflib writing
// the same palette indices. The ratios ours / reference of the fastest repetitions are printed
// at the end.
#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "ImageEditor/Dib.h"
#include "ImageOperator/ImageOperator.h"
#include "PNGLib/PNG.h"
#include "Pub/MemoryBlocks.h"
#include "common/RatioReporter.h"
#include "common/TurboJpeg.h"

namespace {

constexpr int kWidth = 2480;
constexpr int kHeight = 3508;

// A grey page like a scan: paper with a little noise, lines of dark "words", a shaded block.
void* GreyPage() {
    // Built on the first call and kept for the whole run, so the benchmarks share one block and
    // must only read it. The generator has a fixed seed, so every run works on the same page.
    static void* page = [] {
        void* dib = DibCreate(kWidth, kHeight, 8, 11811, 11811, 256);
        tagRGBQUAD* pal = DibPalette(dib);
        // An identity palette: index i is grey i, so a pixel byte can be read as a grey value
        // without a lookup.
        for (int i = 0; i < 256; ++i) pal[i] = {uint8_t(i), uint8_t(i), uint8_t(i), 0};
        uint8_t* p = DibPixels(dib);
        int64_t const stride = DibStride(kWidth, 8);
        std::mt19937 rng(3);
        for (int y = 0; y < kHeight; ++y) {
            // The DIB is stored bottom-up, so picture row 0 goes to storage row 3507.
            uint8_t* row = p + static_cast<int64_t>(kHeight - 1 - y) * stride;
            for (int x = 0; x < kWidth; ++x) {
                // About one pixel in eight is noise from 244 to 255; the rest is plain 255.
                int v = rng() % 8 == 0 ? 244 + static_cast<int>(rng() % 12) : 255;
                // Text fills the first 28 rows of every second 40-row band: rows 40 to 67, then
                // 120 to 147, and so on.
                bool const textLine = (y / 40) % 2 == 1 && y % 40 < 28 && x > 200 && x < 2280;
                // Each 9-pixel cell is either blank or six dark pixels and three of paper. At y =
                // 40 and x = 225, the cell is 25 and (175 + 3) % 11 = 2, below 6, so x = 225 to
                // 230 turn dark with values 20 to 59.
                if (textLine && ((x / 9) * 7 + (y / 40) * 3) % 11 < 6 && (x % 9) < 6) v = 20 + static_cast<int>(rng() % 40);
                // The block comes last and replaces text and noise. Its diagonal steps run from
                // (401 + 2001) / 20 = 120 to (1999 + 2799) / 20 = 239, so the modulo never wraps
                // here.
                if (y > 2000 && y < 2800 && x > 400 && x < 2000) v = (x + y) / 20 % 256;
                row[x] = static_cast<uint8_t>(v);
            }
        }
        return dib;
    }();
    return page;
}

// A colour copy of the grey page, as a 24-bit DIB, for the JPEG.
void* ColourPage() {
    static void* page = [] {
        void* dib = DibCreate(kWidth, kHeight, 24, 11811, 11811, 0);
        uint8_t const* grey = DibPixels(GreyPage());
        uint8_t* p = DibPixels(dib);
        int64_t const gs = DibStride(kWidth, 8), cs = DibStride(kWidth, 24);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                // Here y counts storage rows, not picture rows. Both pages are bottom-up, so equal
                // indices meet the same pixel and no flip is needed.
                uint8_t v = grey[y * gs + x];
                // Bytes go in blue, green, red order, and no formula leaves 0 to 255: paper of 255
                // becomes 227, 255, 170.
                p[y * cs + 3 * x] = uint8_t(v / 2 + 100);
                p[y * cs + 3 * x + 1] = v;
                p[y * cs + 3 * x + 2] = uint8_t(255 - v / 3);
            }
        return dib;
    }();
    return page;
}

const std::vector<uint8_t>& JpegFile() {
    // Encoded once, on the first call. The benchmarks call this before their loops, so the
    // encoding is not timed.
    static std::vector<uint8_t> file = benchturbo::EncodeDib(ColourPage(), 85);
    return file;
}

const std::vector<uint8_t>& PngFile() {
    static std::vector<uint8_t> file = [] {
        CPNG png;
        unsigned size = 0;
        std::vector<uint8_t> bytes;
        // A result of 0 counts as success here; otherwise the file stays empty. The block from the
        // encoder is copied and then freed by this function.
        if (png.SaveBMPAsPNGInMemory(GreyPage(), &size, -1) == 0) {
            void* block = png.GetPNGMemoryHandle();
            auto* b = static_cast<uint8_t*>(GlobalLock(block));
            bytes.assign(b, b + GlobalSize(block));
            GlobalUnlock(block);
            GlobalFree(block);
        }
        return bytes;
    }();
    return file;
}

class Engine : public CImageOperator {
public:
    Engine() : CImageOperator(0) {}
};

// Takes the function that makes the file, not its bytes, so registering in main builds nothing and
// a benchmark that is filtered out costs nothing.
void LoadOurs(benchmark::State& state, const std::vector<uint8_t>& (*file)()) {
    Engine engine;
    const std::vector<uint8_t>& bytes = file();
    for (auto _ : state) {
        if (!engine.OpenImage(bytes.data(), unsigned(bytes.size()), 1)) state.SkipWithError("load failed");
        // Emptying the buffer is left out of the time, and each load starts from an empty buffer
        // instead of adding to a growing one.
        state.PauseTiming();
        engine.RemoveAllImages();
        state.ResumeTiming();
    }
}

void JpegLibjpeg(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = JpegFile();
    // Allocated once outside the loop, so the reference does not pay for its 26,099,520 bytes in
    // each iteration.
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 3);
    for (auto _ : state) {
        jpeg_decompress_struct info;
        benchturbo::Error error;
        info.err = jpeg_std_error(&error.manager);
        error.manager.error_exit = benchturbo::OnError;
        // The jump target must be set before the first library call that can fail. OnError comes
        // back here with 1, the decoder is destroyed and the benchmark ends.
        if (setjmp(error.jump)) {
            jpeg_destroy_decompress(&info);
            state.SkipWithError("libjpeg failed");
            break;
        }
        jpeg_create_decompress(&info);
        jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
        jpeg_read_header(&info, TRUE);
        jpeg_start_decompress(&info);
        // jpeg_read_scanlines advances output_scanline itself, so the loop needs no counter, and
        // each row's address follows from it.
        while (info.output_scanline < info.output_height) {
            JSAMPROW row = pixels.data() + size_t(info.output_scanline) * info.output_width * 3;
            jpeg_read_scanlines(&info, &row, 1);
        }
        jpeg_finish_decompress(&info);
        jpeg_destroy_decompress(&info);
        benchmark::DoNotOptimize(pixels.data());
    }
}

void PngLibpng(benchmark::State& state) {
    const std::vector<uint8_t>& bytes = PngFile();
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight);
    for (auto _ : state) {
        png_image image;
        std::memset(&image, 0, sizeof image);
        // The simplified libpng API wants a zeroed structure with its version set before the read
        // begins.
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
            state.SkipWithError("libpng failed");
            break;
        }
        // The format is chosen between begin and finish, since begin fills in the file's own. Grey
        // takes one byte a pixel, so pixels is exactly large enough, and a row stride of 0 means
        // tightly packed rows.
        image.format = PNG_FORMAT_GRAY;
        png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
        benchmark::DoNotOptimize(pixels.data());
    }
}

// The process id in the name keeps two runs at the same time from writing the same file.
std::string Scratch(const char* name) { return "/tmp/kv-bench-cocoa-" + std::to_string(getpid()) + "-" + name; }

void GifOurs(benchmark::State& state) {
    Engine engine;
    // The engine gets a copy, so the shared grey page is not handed over and stays available to
    // the other benchmarks.
    void* copy = GlobalAlloc(0, GlobalSize(GreyPage()));
    std::memcpy(copy, GreyPage(), GlobalSize(GreyPage()));
    if (!engine.AddImage(copy, TaskFromDefault)) {
        state.SkipWithError("add failed");
        return;
    }
    engine.m_nSaveType = ImageTypeGIF;
    std::string path = Scratch("ours.gif");
    // The page was added once before the loop, so an iteration times only the save, file writing
    // included, as on the giflib side.
    for (auto _ : state)
        if (!engine.SaveImage(path.c_str(), 0)) state.SkipWithError("save failed");
    std::remove(path.c_str());
}

// The same indices and grey map written by giflib.
void GifGiflib(benchmark::State& state) {
    std::string path = Scratch("giflib.gif");
    uint8_t* pixels = DibPixels(GreyPage());
    int64_t const stride = DibStride(kWidth, 8);
    GifColorType colours[256];
    for (int i = 0; i < 256; ++i) colours[i] = {GifByteType(i), GifByteType(i), GifByteType(i)};
    for (auto _ : state) {
        int error = 0;
        // With false, giflib does not object to an existing file, so each iteration overwrites the
        // last one's.
        GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
        ColorMapObject* map = GifMakeMapObject(256, colours);
        // The chain stops at the first failure, a null file or map included. The row loop is then
        // skipped, but the clean-up below still runs.
        bool ok = gif && map && EGifPutScreenDesc(gif, kWidth, kHeight, 8, 0, map) == GIF_OK &&
                  EGifPutImageDesc(gif, 0, 0, kWidth, kHeight, false, nullptr) == GIF_OK;
        // GIF rows go top to bottom, so the bottom-up DIB is read from its last storage row
        // backwards.
        for (int y = 0; ok && y < kHeight; ++y)
            ok = EGifPutLine(gif, pixels + (kHeight - 1 - y) * stride, kWidth) == GIF_OK;
        // giflib made its own copy of the map for the screen descriptor, so this one has to be
        // freed here.
        if (map) GifFreeMapObject(map);
        if (gif) EGifCloseFile(gif, &error);
        if (!ok) state.SkipWithError("giflib failed");
    }
    std::remove(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // The reporter files its times under these names, so they must match the pairs table below
    // letter for letter. LoadOurs serves two benchmarks that differ only in the file.
    benchmark::RegisterBenchmark("Jpeg/Ours", LoadOurs, JpegFile)->Unit(benchmark::kMillisecond)->Repetitions(3);
    benchmark::RegisterBenchmark("Jpeg/Libjpeg", JpegLibjpeg)->Unit(benchmark::kMillisecond)->Repetitions(3);
    benchmark::RegisterBenchmark("GreyPng/Ours", LoadOurs, PngFile)->Unit(benchmark::kMillisecond)->Repetitions(3);
    benchmark::RegisterBenchmark("GreyPng/Libpng", PngLibpng)->Unit(benchmark::kMillisecond)->Repetitions(3);
    benchmark::RegisterBenchmark("Gif/Ours", GifOurs)->Unit(benchmark::kMillisecond)->Repetitions(3);
    benchmark::RegisterBenchmark("Gif/Giflib", GifGiflib)->Unit(benchmark::kMillisecond)->Repetitions(3);
    benchmark::Initialize(&argc, argv);
    benchratio::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char* pairs[][2] = {{"Jpeg/Ours", "Jpeg/Libjpeg"}, {"GreyPng/Ours", "GreyPng/Libpng"}, {"Gif/Ours", "Gif/Giflib"}};
    for (auto& pair : pairs) {
        auto ours = reporter.times.find(pair[0]);
        auto theirs = reporter.times.find(pair[1]);
        // A side left out by a filter has no time, and its pair is then not printed. With ours at
        // 60 ms and the reference at 50 ms the line shows 1.20; above 1 means ours is slower.
        if (ours != reporter.times.end() && theirs != reporter.times.end() && theirs->second > 0)
            std::printf("%-16s / %-16s = %.2f\n", pair[0], pair[1], ours->second / theirs->second);
    }
    benchmark::Shutdown();
    return 0;
}
