// Two front ends of the facade beside their references, in one run:
// - the blank-page check of an A4 page at 300 dpi (2,480 x 3,508, 24-bit) in the buffer, the
//   job frame and its reports included, beside CImageFilter::IsBlankImage on the same DIB;
// - ConvertPDFToImage of a 20-page A4 PDF (vector text lines and boxes) at 200 dpi into the
//   buffer, a temporary facade per page included, beside "pdftoppm -r 200" of the same file
//   (a process writing PPM files). The buffer is emptied between runs, outside the timing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BrevantaService/KSConfig.h"
#include "BrowserAddOn/BrowserAddOnBase.h"
#include "ImageEditor/Dib.h"
#include "ImageFilter/ImageFilter.h"
#include "Pub/MemoryBlocks.h"
#include "bench/common/RatioReporter.h"
#include "tests/common/PdfObjects.h"

namespace {

constexpr int kPages = 20;

std::string Scratch(const std::string& name) { return "/tmp/kv_facade_bench_" + std::to_string(getpid()) + name; }

// White paper with rows of dark words: not blank, so the check measures the whole page.
void* A4Page() {
    const int width = 2480, height = 3508;
    void* dib = DibCreate(width, height, 24, 11811, 11811, 0);
    if (!dib) return nullptr;
    const int stride = DibStride(width, 24);
    uint8_t* pixels = DibPixels(dib);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = pixels + size_t(y) * stride;
        for (int x = 0; x < width; ++x) {
            bool ink = (y / 60) % 2 == 1 && y % 60 < 40 && x > 200 && x < 2280 && (x / 15 + y / 60) % 6 < 4;
            uint8_t v = ink ? 20 : 255;
            row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = v;
        }
    }
    return dib;
}

class BenchFacade : public CBrowserAddOnBase {
public:
    BenchFacade() : CBrowserAddOnBase(nullptr, BrowserAddOnService) {
        SetImageCachingPath((Scratch("_cache") + "/").c_str());
    }
    // The conversion runs here, as the worker runs it.
    unsigned char DoNonScanOperationInNewProcess(int, signed char, void* block) override {
        if (block) GlobalFree(block);
        return 0;
    }
};

void BM_Ours_BlankCheck(benchmark::State& state) {
    BenchFacade engine;
    if (!engine.AddImage(A4Page(), TaskFromDefault)) {
        state.SkipWithError("no page");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(engine.IsBlankImageEx(0, 0, 0, -1, -1, 0, 0));
}
BENCHMARK(BM_Ours_BlankCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Ref_BlankCheck(benchmark::State& state) {
    void* dib = A4Page();
    for (auto _ : state) {
        CImageFilter filter;
        double deviation = 0;
        benchmark::DoNotOptimize(filter.IsBlankImage(dib, 128, 1.0f, tagRECT{0, 0, -1, -1}, 0, 1, &deviation));
    }
    GlobalFree(dib);
}
BENCHMARK(BM_Ref_BlankCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

// A4 pages of text-like lines and a box, drawn with vector operators.
std::string WritePdf() {
    std::vector<std::string> objects;
    std::string kids;
    for (int i = 0; i < kPages; ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) + " >>");
    for (int i = 0; i < kPages; ++i) {
        std::string content = "0.1 g\n";
        for (int line = 0; line < 50; ++line) {
            int y = 780 - line * 14;
            for (int word = 0; word < 9; ++word) {
                int x = 60 + word * 54 + (line * 7 + i * 3) % 11;
                content += std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(30 + (word * 5 + line) % 18) +
                           " 8 re\n";
            }
        }
        content += "f\n0.5 0.2 0.1 rg 150 60 300 40 re f\n";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " + std::to_string(4 + 2 * i) +
                          " 0 R >>");
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
    }
    std::string path = Scratch(".pdf");
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return "";
    std::string pdf = kvtest::PdfOfObjects(objects);
    bool written = std::fwrite(pdf.data(), 1, pdf.size(), file) == pdf.size();
    if (std::fclose(file) != 0 || !written) return "";
    return path;
}

const std::string& SharedPdf() {
    static const std::string path = WritePdf();
    return path;
}

void BM_Ours_ConvertPdf(benchmark::State& state) {
    BenchFacade engine;
    for (auto _ : state) {
        if (!engine.ConvertPDFToImage(SharedPdf().c_str(), 200) || engine.GetHowManyImages() != kPages) {
            state.SkipWithError("conversion failed");
            break;
        }
        state.PauseTiming();
        engine.RemoveAllImages();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Ours_ConvertPdf)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Ref_ConvertPdf(benchmark::State& state) {
    std::string out = Scratch("_ppm");
    std::string command = "timeout 120 pdftoppm -r 200 " + SharedPdf() + " " + out;
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("pdftoppm failed");
            break;
        }
    }
    for (int i = 1; i <= kPages; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "-%02d.ppm", i);
        std::remove((out + name).c_str());
    }
}
BENCHMARK(BM_Ref_ConvertPdf)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Real time: the PDF reference is a process of its own.
    benchratio::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* pair : {"BlankCheck", "ConvertPdf"}) {
        auto ours = reporter.times.find(std::string("BM_Ours_") + pair);
        auto ref = reporter.times.find(std::string("BM_Ref_") + pair);
        if (ours != reporter.times.end() && ref != reporter.times.end() && ref->second > 0)
            std::printf("%-12s ours / reference: %.2fx\n", pair, ours->second / ref->second);
    }
    benchmark::Shutdown();
    std::remove(SharedPdf().c_str());
    std::error_code ignored;
    std::filesystem::remove_all(Scratch("_cache"), ignored);
    return 0;
}
