// Barcode reading of an A4 page at 300 dpi (24 bits) holding one Code 128 drawn by zint:
// - ours: CBarcodeReader::ReadBarcode with the engine's option, through the library beside
//   the program (loading it, the temporary buffer, the child process that runs zxing);
// - zxing-cpp's ReadBarcodes on the same pixels, in this process, with the same two passes
//   (linear formats at full size, matrix formats also downscaled), and once as a single
//   pass over every format without the downscaled copies.
// The ratios of the fastest repetitions are printed at the end.
#define ZX_USE_UTF8 1

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <ZXing/ReadBarcode.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Barcode/BarcodeReader.h"
#include "BarcodePages.h"
#include "Pub/MemoryBlocks.h"

namespace {

constexpr int kWidth = 2480;
constexpr int kHeight = 3508;

const std::vector<uint8_t>& PageDib()
{
    static std::vector<uint8_t> dib = [] {
        char folder[] = "/tmp/barcodebenchXXXXXX";
        if (!mkdtemp(folder))
            std::abort();
        barcodetest::SGrey symbol = barcodetest::Zint(folder, "-b CODE128 -d 'KOVRANE-0001234'", 3);
        std::system((std::string("rm -rf '") + folder + "'").c_str());
        barcodetest::SGrey page = barcodetest::WhitePage(kWidth, kHeight);
        barcodetest::Paste(page, symbol, 300, 400);
        return barcodetest::ToDib(page, barcodetest::EDepth::Bits24);
    }();
    return dib;
}

ZXing::ImageView PageView()
{
    const auto& dib = PageDib();
    const int stride = (kWidth * 3 + 3) / 4 * 4;
    const uint8_t* top = dib.data() + 40 + size_t(stride) * (kHeight - 1);
    return ZXing::ImageView(top, kWidth, kHeight, ZXing::ImageFormat::BGR, -stride, 3);
}

void Ours(benchmark::State& state)
{
    const auto& dib = PageDib();
    CBarcodeReader reader(nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        // The engine hands the reader a copy of the buffered image; that copy is not ours.
        void* block = GlobalAlloc(0, dib.size());
        std::memcpy(block, dib.data(), dib.size());
        state.ResumeTiming();
        void* out = nullptr;
        int answer = reader.ReadBarcode(block, dib.size(), FileType_DIB, -1, -1, -1, -1, 0,
                                        CBarcodeReader::kDefaultOption, 200.0f, 0, "", &out);
        if (answer != 1 || !out)
            state.SkipWithError("nothing read");
        GlobalFree(out);
    }
}

ZXing::DecodeHints Hints(ZXing::BarcodeFormats formats, bool downscale)
{
    ZXing::DecodeHints hints;
    hints.setFormats(formats);
    hints.setTryDownscale(downscale);
    return hints;
}

void ZXingSamePasses(benchmark::State& state)
{
    const ZXing::ImageView view = PageView();
    for (auto _ : state) {
        auto linear = ZXing::ReadBarcodes(view, Hints(ZXing::BarcodeFormat::LinearCodes, false));
        auto matrix = ZXing::ReadBarcodes(view, Hints(ZXing::BarcodeFormat::MatrixCodes, true));
        if (linear.size() + matrix.size() != 1)
            state.SkipWithError("not one symbol");
        benchmark::DoNotOptimize(matrix.data());
    }
}

void ZXingOnePass(benchmark::State& state)
{
    const ZXing::ImageView view = PageView();
    for (auto _ : state) {
        auto found = ZXing::ReadBarcodes(view, Hints(ZXing::BarcodeFormat::Any, false));
        if (found.size() != 1)
            state.SkipWithError("not one symbol");
        benchmark::DoNotOptimize(found.data());
    }
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration)
                continue;
            const std::string name = run.run_name.function_name;
            const double t = run.GetAdjustedRealTime();
            auto found = times.find(name);
            if (found == times.end() || t < found->second)
                times[name] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv)
{
    PageDib();
    benchmark::RegisterBenchmark("ReadBarcode/Ours", Ours)->Unit(benchmark::kMillisecond)->Repetitions(3);
    benchmark::RegisterBenchmark("ReadBarcode/ZXingSamePasses", ZXingSamePasses)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(3);
    benchmark::RegisterBenchmark("ReadBarcode/ZXingOnePass", ZXingOnePass)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(3);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char* pairs[][3] = {
        {"ReadBarcode/Ours", "ReadBarcode/ZXingSamePasses", "ReadBarcode / ReadBarcodes, same passes"},
        {"ReadBarcode/Ours", "ReadBarcode/ZXingOnePass", "ReadBarcode / ReadBarcodes, one pass"}};
    for (const auto& pair : pairs) {
        auto ours = reporter.times.find(pair[0]);
        auto theirs = reporter.times.find(pair[1]);
        if (ours != reporter.times.end() && theirs != reporter.times.end() && theirs->second > 0)
            std::printf("%-45s = %.2f\n", pair[2], ours->second / theirs->second);
    }
    benchmark::Shutdown();
    return 0;
}
