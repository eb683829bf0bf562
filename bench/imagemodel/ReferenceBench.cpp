// Our image operations beside leptonica's (and ImageMagick's quantiser, where leptonica has no
// counterpart) on the same A4 page at 300 dpi, one thread each. Every BM_Ours_X has a BM_Ref_X;
// the table at the end gives ours / the reference from the fastest run of each (use
// --benchmark_repetitions=N on a busy machine).
#include <benchmark/benchmark.h>

#include <allheaders.h>

#include <cmath>
#include <vector>

#include "BenchPage.h"
#include "MagickReference.h"
#include "Ratios.h"

namespace {

using namespace benchpage;

constexpr float kScale = 0.499f;
constexpr float kDegrees = 3.0f;

// The page as leptonica's 32-bit colour or 1-bit image (1 is black there).
PIX* ToPix(void* dib) {
    CImage image(dib, 0, 1);
    const int w = image.GetWidth(), h = image.GetHeight();
    const bool bilevel = image.GetBpp() == 1;
    PIX* pix = pixCreate(w, h, bilevel ? 1 : 32);
    for (int y = 0; y < h; ++y) {
        l_uint32* line = pixGetData(pix) + static_cast<int64_t>(y) * pixGetWpl(pix);
        for (int x = 0; x < w; ++x) {
            const tagRGBQUAD c = image.GetPixelColor(x, h - 1 - y);
            if (!bilevel) composeRGBPixel(c.rgbRed, c.rgbGreen, c.rgbBlue, line + x);
            else if (c.rgbRed == 0) SET_DATA_BIT(line, x);
        }
    }
    return pix;
}

PIX* Pix(int bits) {
    static PIX* pix24 = ToPix(Page(24));
    static PIX* pix1 = ToPix(Page(1));
    return bits == 1 ? pix1 : pix24;
}

void* MagickPage() {
    static void* page = [] {
        CImage image(Page(24), 0, 1);
        const int w = image.GetWidth(), h = image.GetHeight();
        std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const tagRGBQUAD c = image.GetPixelColor(x, h - 1 - y);
                uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
                p[0] = c.rgbRed;
                p[1] = c.rgbGreen;
                p[2] = c.rgbBlue;
            }
        return magickref::MakePage(rgb.data(), w, h);
    }();
    return page;
}

template <typename Op>
void Ours(benchmark::State& state, int bits, Op op) {
    void* dib = Page(bits);
    for (auto _ : state) {
        CImage image(dib, 0, 1);
        benchmark::DoNotOptimize(op(image));
    }
}

template <typename Op>
void Ref(benchmark::State& state, int bits, Op op) {
    PIX* pix = Pix(bits);
    for (auto _ : state) {
        PIX* out = op(pix);
        benchmark::DoNotOptimize(out);
        pixDestroy(&out);
    }
}

int Bits(const benchmark::State& state) { return static_cast<int>(state.range(0)); }
long Scaled(int v) { return static_cast<long>(static_cast<float>(v) * kScale); }
const float kRadians = kDegrees * static_cast<float>(M_PI) / 180.0f;

void BM_Ours_RotateRight(benchmark::State& state) { Ours(state, Bits(state), [](CImage& i) { return i.RotateRight(); }); }
void BM_Ref_RotateRight(benchmark::State& state) { Ref(state, Bits(state), [](PIX* p) { return pixRotate90(p, 1); }); }
BENCHMARK(BM_Ours_RotateRight)->Arg(24)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ref_RotateRight)->Arg(24)->Arg(1)->Unit(benchmark::kMillisecond);

// Canvas enlarged to hold the whole turned page; bilinear at 24 bits, and the same steps through
// grey at 1 bit.
void BM_Ours_Rotate3(benchmark::State& state) {
    Ours(state, Bits(state), [](CImage& i) {
        return i.Rotate(kDegrees, CImage::InterpolationBilinear, CImage::OverflowBackground, nullptr, 0);
    });
}
void BM_Ref_Rotate3(benchmark::State& state) {
    if (Bits(state) == 1) {
        Ref(state, 1, [](PIX* p) { return pixRotateBinaryNice(p, kRadians, L_BRING_IN_WHITE); });
        return;
    }
    Ref(state, 24, [](PIX* p) {
        return pixRotate(p, kRadians, L_ROTATE_AREA_MAP, L_BRING_IN_WHITE, pixGetWidth(p), pixGetHeight(p));
    });
}
BENCHMARK(BM_Ours_Rotate3)->Arg(24)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ref_Rotate3)->Arg(24)->Arg(1)->Unit(benchmark::kMillisecond);

// Shrinking to 0.499 by area averaging: the box filter of Resample3 and the exact averaging of
// Resample2's area method.
void BM_Ours_ShrinkBox(benchmark::State& state) {
    Ours(state, 24, [](CImage& i) { return i.Resample3(Scaled(kWidth), Scaled(kHeight), CImage::InterpolationCubic); });
}
void BM_Ours_ShrinkArea(benchmark::State& state) {
    Ours(state, 24, [](CImage& i) { return i.Resample2(Scaled(kWidth), Scaled(kHeight), CImage::InterpolationArea); });
}
void BM_Ref_ShrinkBox(benchmark::State& state) { Ref(state, 24, [](PIX* p) { return pixScaleAreaMap(p, kScale, kScale); }); }
void BM_Ref_ShrinkArea(benchmark::State& state) { BM_Ref_ShrinkBox(state); }
BENCHMARK(BM_Ours_ShrinkBox)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ref_ShrinkBox)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_ShrinkArea)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ref_ShrinkArea)->Unit(benchmark::kMillisecond);

void BM_Ours_ShrinkNearest(benchmark::State& state) {
    Ours(state, Bits(state), [](CImage& i) { return i.Resample3(Scaled(kWidth), Scaled(kHeight), CImage::InterpolationNearest); });
}
void BM_Ref_ShrinkNearest(benchmark::State& state) {
    Ref(state, Bits(state), [](PIX* p) { return pixScaleBySampling(p, kScale, kScale); });
}
BENCHMARK(BM_Ours_ShrinkNearest)->Arg(24)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ref_ShrinkNearest)->Arg(24)->Arg(1)->Unit(benchmark::kMillisecond);

// Depth to 8 bits. Argument 1: the octree palette with error diffusion against ImageMagick's
// 256-colour quantiser with Floyd-Steinberg dithering; 0: the standard palette against the same
// quantiser without dithering.
void BM_Ours_Depth8(benchmark::State& state) {
    const auto quantize = static_cast<signed char>(state.range(0));
    Ours(state, 24, [quantize](CImage& i) { return i.ChangeBitDepth(8, quantize); });
}
void BM_Ref_Depth8(benchmark::State& state) {
    void* page = MagickPage();
    const bool dither = state.range(0) != 0;
    for (auto _ : state) benchmark::DoNotOptimize(magickref::Quantize256(page, dither));
}
BENCHMARK(BM_Ours_Depth8)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ref_Depth8)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    magickref::Start(argv[0]);
    const int result = benchratio::RunWithRatios(argc, argv, benchratio::OursAgainstRef);
    magickref::Stop();
    return result;
}
