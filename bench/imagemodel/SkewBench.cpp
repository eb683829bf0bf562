// The skew measure beside leptonica's skew finder on the same A4 text pages at 300 dpi, made by
// ImageMagick and turned by known angles. Each run reports the time and, as counters, the angle
// measured and its error (both finders give a negative angle for lines falling to the right, so
// the error is measured + turn).
#include <benchmark/benchmark.h>

#include <allheaders.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "ImageEditor/Image.h"
#include "ImageFilter/ImageFilter.h"
#include "Pub/MemoryBlocks.h"
#include "Ratios.h"

namespace {

const double kTurns[] = {-5.0, -2.0, 0.0, 1.5, 3.0, 6.5};

std::string PagePath(double turn) {
    char name[96];
    std::snprintf(name, sizeof name, "/tmp/kv_skew_bench_%+.1f.ppm", turn);
    return name;
}

bool MakePage(double turn) {
    std::string cmd = "/usr/bin/convert -size 2480x3508 xc:white -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
                      " -pointsize 10 -density 300 -fill black";
    for (int i = 0; i < 25; ++i)
        cmd += " -annotate +200+" + std::to_string(300 + i * 120) + " 'Scanned pages carry lines of text like these, line " +
               std::to_string(i) + " of the page.'";
    char tail[128];
    std::snprintf(tail, sizeof tail, " -virtual-pixel white -background white -distort SRT %.2f -depth 8 ", turn);
    return std::system((cmd + tail + PagePath(turn)).c_str()) == 0;
}

// Reads the binary PPM into a 24-bit DIB block.
void* ReadPage(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    int w = 0, h = 0, maxval = 0;
    void* dib = nullptr;
    if (std::fscanf(f, "P6 %d %d %d", &w, &h, &maxval) == 3 && std::fgetc(f) != EOF && w > 0 && h > 0) {
        dib = DibCreate(w, h, 24, 11811, 11811, 0);
        const int64_t stride = DibStride(w, 24);
        for (int y = h - 1; y >= 0 && dib; --y) {
            uint8_t* row = DibPixels(dib) + y * stride;
            if (std::fread(row, 1, static_cast<size_t>(w) * 3, f) != static_cast<size_t>(w) * 3) break;
            for (int x = 0; x < w; ++x) std::swap(row[x * 3], row[x * 3 + 2]);
        }
    }
    std::fclose(f);
    return dib;
}

struct Page {
    void* dib24 = nullptr;
    void* dib1 = nullptr;
    PIX* pix1 = nullptr;
};

Page* GetPage(double turn) {
    static std::map<double, Page> pages;
    auto it = pages.find(turn);
    if (it != pages.end()) return it->second.dib24 ? &it->second : nullptr;
    Page& page = pages[turn];
    if (!MakePage(turn)) return nullptr;
    page.dib24 = ReadPage(PagePath(turn));
    if (!page.dib24) return nullptr;
    CImage bilevel(page.dib24);
    bilevel.ChangeBitDepth(1, 0);
    page.dib1 = bilevel.Detach();
    PIX* colour = pixRead(PagePath(turn).c_str());
    page.pix1 = colour ? pixConvertTo1(colour, 128) : nullptr;
    pixDestroy(&colour);
    std::remove(PagePath(turn).c_str());  // both finders hold the page in memory now
    return &page;
}

// Arguments: index of the turn, depth.
void BM_GetSkewAngle(benchmark::State& state) {
    const double turn = kTurns[state.range(0)];
    Page* page = GetPage(turn);
    if (!page) {
        state.SkipWithError("ImageMagick could not make the page");
        return;
    }
    void* dib = state.range(1) == 1 ? page->dib1 : page->dib24;
    double measured = 0;
    for (auto _ : state) {
        CImageFilter filter;
        measured = filter.GetSkewAngle(dib, 0, 0, -1, -1);
        benchmark::DoNotOptimize(measured);
    }
    state.counters["turn"] = turn;
    state.counters["measured"] = measured;
    state.counters["error"] = measured + turn;
}
BENCHMARK(BM_GetSkewAngle)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {1, 24}})->Unit(benchmark::kMillisecond);

void BM_LeptonicaFindSkew(benchmark::State& state) {
    const double turn = kTurns[state.range(0)];
    Page* page = GetPage(turn);
    if (!page || !page->pix1) {
        state.SkipWithError("the page could not be made or read");
        return;
    }
    float angle = 0, confidence = 0;
    for (auto _ : state) {
        pixFindSkew(page->pix1, &angle, &confidence);
        benchmark::DoNotOptimize(angle);
    }
    state.counters["turn"] = turn;
    state.counters["measured"] = angle;
    state.counters["error"] = angle + turn;
    state.counters["confidence"] = confidence;
}
BENCHMARK(BM_LeptonicaFindSkew)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// Our measure of the 1-bit page against leptonica's on the same turn.
std::string Reference(const std::string& name) {
    const std::string prefix = "BM_GetSkewAngle/";
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() < 2 || name.substr(name.size() - 2) != "/1") return "";
    return "BM_LeptonicaFindSkew/" + name.substr(prefix.size(), name.size() - prefix.size() - 2);
}

}  // namespace

int main(int argc, char** argv) { return benchratio::RunWithRatios(argc, argv, Reference); }
