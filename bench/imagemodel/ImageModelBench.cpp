// Resampling, depth changes, turns, rotation and the blank test on an A4 page at 300 dpi, each
// reported in bytes of source pixels per second beside memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ImageEditor/Image.h"
#include "ImageFilter/ImageFilter.h"

#include "BenchPage.h"

namespace {

using namespace benchpage;

// Runs op on a new CImage over the shared page in each pass, so the wrapper's construction and
// destruction are timed along with op. The DIB itself is shared by later runs, so op must leave
// its bytes as they were.
template <typename Op>
void RunOnPage(benchmark::State& state, int bits, Op op) {
    // Fetched ahead of the loop because the first call to Page builds both pages, which would
    // otherwise land in the first timing.
    void* dib = Page(bits);
    for (auto _ : state) {
        CImage image(dib, 0, 1);
        benchmark::DoNotOptimize(op(image));
    }
    // Counts the source page's bytes whatever size or depth op produces, so a shrink and a depth
    // change can be set against the same memcpy rate.
    state.SetBytesProcessed(state.iterations() * PixelBytes(dib));
}

void BM_Memcpy(benchmark::State& state) {
    void* dib = Page(static_cast<int>(state.range(0)));
    const int64_t bytes = PixelBytes(dib);
    // The vector zero-fills its storage here, so its memory has already been touched when timing
    // starts.
    std::vector<uint8_t> target(static_cast<size_t>(bytes));
    for (auto _ : state) {
        std::memcpy(target.data(), DibPixels(dib), static_cast<size_t>(bytes));
        // Makes the compiler assume the copied bytes are read; without it the copy into a buffer
        // that nobody reads could be dropped.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_Memcpy)->Arg(24)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Resample(benchmark::State& state) {
    // The benchmark argument is the enumerator's number, so renumbering the enum changes which
    // method a run name such as BM_Resample/3 stands for.
    const auto method = static_cast<CImage::EnumInterpolationMethod>(state.range(0));
    RunOnPage(state, 24, [method](CImage& i) {
        return i.Resample(kWidth / 2, kHeight / 2, method, CImage::OverflowClamp, 0);
    });
}
// DenseRange includes both ends: the runs are methods 1, 2, 3 and 4, each shrinking 2480 x 3508 to
// 1240 x 1754.
BENCHMARK(BM_Resample)->DenseRange(1, 4)->Unit(benchmark::kMillisecond);

void BM_Resample2(benchmark::State& state) {
    const auto method = static_cast<CImage::EnumInterpolationMethod>(state.range(0));
    RunOnPage(state, 24, [method](CImage& i) { return i.Resample2(kWidth / 2, kHeight / 2, method); });
}
BENCHMARK(BM_Resample2)->DenseRange(1, 5)->Unit(benchmark::kMillisecond);

void BM_Resample3(benchmark::State& state) {
    const auto method = static_cast<CImage::EnumInterpolationMethod>(state.range(0));
    RunOnPage(state, 24, [method](CImage& i) { return i.Resample3(kWidth / 2, kHeight / 2, method); });
}
BENCHMARK(BM_Resample3)->DenseRange(1, 5)->Unit(benchmark::kMillisecond);

// Arguments: target depth, whether to quantise (octree palette and error diffusion).
void BM_DecreaseBpp(benchmark::State& state) {
    const auto bits = static_cast<short>(state.range(0));
    const auto quantize = static_cast<signed char>(state.range(1));
    RunOnPage(state, 24, [bits, quantize](CImage& i) { return i.ChangeBitDepth(bits, quantize); });
}
// Each pair is depth, then quantise flag, in the order that range(0) and range(1) read them;
// BM_DecreaseBpp/8/1 is 8 bits with quantising.
BENCHMARK(BM_DecreaseBpp)->Args({8, 0})->Args({8, 1})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);

void BM_RotateRight(benchmark::State& state) {
    RunOnPage(state, static_cast<int>(state.range(0)), [](CImage& i) { return i.RotateRight(); });
}
BENCHMARK(BM_RotateRight)->Arg(1)->Arg(24)->Unit(benchmark::kMillisecond);

void BM_Rotate3Degrees(benchmark::State& state) {
    RunOnPage(state, static_cast<int>(state.range(0)), [](CImage& i) {
        return i.Rotate(3.0f, CImage::InterpolationBilinear, CImage::OverflowBackground, nullptr, 0);
    });
}
BENCHMARK(BM_Rotate3Degrees)->Arg(1)->Arg(24)->Unit(benchmark::kMillisecond);

// Arguments: depth, fast mode.
void BM_IsBlankImage(benchmark::State& state) {
    // IsBlankImage takes the DIB rather than a CImage, so this loop stands in for RunOnPage and
    // reports its bytes the same way.
    void* dib = Page(static_cast<int>(state.range(0)));
    const auto fast = static_cast<signed char>(state.range(1));
    for (auto _ : state) {
        // A new filter for each pass keeps one pass from leaving state in the object for the next.
        CImageFilter filter;
        double deviation = 0;
        benchmark::DoNotOptimize(filter.IsBlankImage(dib, 128, 1.0f, tagRECT{0, 0, -1, -1}, 0, fast, &deviation));
    }
    state.SetBytesProcessed(state.iterations() * PixelBytes(dib));
}
BENCHMARK(BM_IsBlankImage)->Args({1, 0})->Args({1, 1})->Args({24, 0})->Args({24, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
