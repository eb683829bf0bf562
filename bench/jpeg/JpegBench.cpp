// Encodes and decodes an A4 page at 300 dpi (2480 x 3508), in colour and in grey, with this
// module's codec and with libjpeg-turbo, from the same DIB and the same JPEG bytes: encodes at
// quality 80 and 85, decodes of our own files. Our encoder also runs with its vector level
// held to SSE2. Each encode reports the peak memory that one run adds; at the end every
// "ours" time is printed over libjpeg-turbo's time of the same case, from the fastest run of
// each (use --benchmark_repetitions to have several).
#include <benchmark/benchmark.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <jpeglib.h>

#include "MiniJPEG/JpegSimd.h"
#include "MiniJPEG/MiniJpeg.h"
#include "MiniJPEG/MiniJpegDecoder.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/WinTypes.h"
#include "common/PeakMemory.h"
#include "common/TurboJpeg.h"
#include "imagemodel/Ratios.h"

namespace {

constexpr int kWidth = 2480;
constexpr int kHeight = 3508;
constexpr int kDecodeQuality = 80;

// A scanned page: paper with a little noise, lines of dark glyph strokes, and a photo.
void* MakePage(int channels)
{
    const int bits = channels * 8;
    // Rows are padded to whole 32-bit words: 2480 * 24 = 59520 bits make 1860 words, or 7440
    // bytes. A grey row takes 2480 bytes.
    const long stride = ((long{kWidth} * bits + 31) / 32) * 4;
    const long palette = channels == 1 ? 1024 : 0;
    void* dib = GlobalAlloc(GMEM_ZEROINIT_FLAG, static_cast<unsigned long>(40 + palette + stride * kHeight));
    auto* base = static_cast<uint8_t*>(GlobalLock(dib));
    tagBITMAPINFOHEADER h{};
    h.biSize = 40;
    h.biWidth = kWidth;
    h.biHeight = kHeight;
    h.biPlanes = 1;
    h.biBitCount = static_cast<uint16_t>(bits);
    h.biXPelsPerMeter = h.biYPelsPerMeter = 11811;
    std::memcpy(base, &h, 40);
    // The channel test in the condition makes this loop do nothing for colour. For grey, entry i
    // is the grey level i, so a pixel's index is also its brightness.
    for (int i = 0; channels == 1 && i < 256; ++i) {
        auto v = static_cast<uint8_t>(i);
        reinterpret_cast<tagRGBQUAD*>(base + 40)[i] = tagRGBQUAD{v, v, v, 0};
    }
    // The fixed seed gives the same page in every run, so times and sizes can be compared between
    // runs.
    std::mt19937 random(5);
    for (int y = 0; y < kHeight; ++y) {
        // A positive biHeight means that the bottom row is stored first, so y = 0 lands in the
        // last row of the block.
        uint8_t* row = base + 40 + palette + (kHeight - 1 - y) * stride;
        const bool textLine = y > 300 && y < 2000 && (y % 60) < 34;
        for (int x = 0; x < kWidth; ++x) {
            int v[3] = {246, 244, 238};
            if (textLine && x > 250 && x < 2230 && ((x / 23 + y / 60) % 7 != 0)) {
                // Glyph-like strokes: thin verticals and a bar per cell.
                const int cx = x % 23;
                const int cy = y % 60;
                if (cx < 3 || cx > 19 || cy < 3 || (cy > 14 && cy < 18)) {
                    v[0] = v[1] = v[2] = 30;
                }
            }
            if (y > 2150 && y < 3300 && x > 250 && x < 2230) {
                const double fx = x * 0.004;
                const double fy = y * 0.003;
                v[0] = static_cast<int>(128 + 100 * std::sin(fx * 3 + fy));
                v[1] = static_cast<int>(120 + 90 * std::cos(fx * 2 - fy * 2));
                v[2] = static_cast<int>(110 + 80 * std::sin(fx + fy * 4));
            }
            // One draw per pixel, from -3 to 3, shared by its channels. The colour and grey pages
            // therefore get the same noise pattern.
            const int noise = static_cast<int>(random() % 7) - 3;
            for (int c = 0; c < channels; ++c) {
                // v holds red, green, blue while the DIB stores blue first, hence 2 - c. Grey is a
                // weighted mean whose weights add up to 10: paper gives (738 + 1220 + 476) / 10 =
                // 243 before noise.
                const int level = (channels == 1 ? (v[0] * 3 + v[1] * 5 + v[2] * 2) / 10 : v[2 - c]) + noise;
                row[x * channels + c] = static_cast<uint8_t>(std::clamp(level, 0, 255));
            }
        }
    }
    GlobalUnlock(dib);
    return dib;
}

// The first call builds both pages, whichever is asked for, and they live until the process ends.
// Callers borrow the handle and must not free it; they fetch it before their timed loop.
void* Page(int channels)
{
    static void* colour = MakePage(3);
    static void* grey = MakePage(1);
    return channels == 3 ? colour : grey;
}

std::vector<uint8_t> OurJpeg(int channels)
{
    CMiniJpeg encoder;
    encoder.m_nQuality = kDecodeQuality;
    encoder.DIBHandleToJpegMemory(Page(channels));
    auto [block, length] = encoder.GetJpegMemory();
    // The encoder hands its block over to the caller, so the bytes are copied out and the block is
    // freed here. The reported length, not the block's size, bounds the copy.
    auto* bytes = static_cast<uint8_t*>(GlobalLock(block));
    std::vector<uint8_t> out(bytes, bytes + length);
    GlobalUnlock(block);
    GlobalFree(block);
    return out;
}

// Both decoders read these bytes, so they do the same work. The first call encodes both pages, and
// the decode cases make it before timing starts.
const std::vector<uint8_t>& Jpeg(int channels)
{
    static std::vector<uint8_t> colour = OurJpeg(3);
    static std::vector<uint8_t> grey = OurJpeg(1);
    return channels == 3 ? colour : grey;
}

struct TurboError {
    // Must stay the first member: the library knows only this part, and OnTurboError casts its
    // address back to the whole structure to reach the jump buffer.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void OnTurboError(j_common_ptr info)
{
    // The library does not expect error_exit to return, so control leaves by a jump to the setjmp
    // in the running iteration.
    std::longjmp(reinterpret_cast<TurboError*>(info->err)->jump, 1);
}

// Returns the JPEG's length, or 0 on failure. Freeing the block each time keeps repeated runs from
// piling up memory.
uint32_t EncodeOnce(void* dib, int quality)
{
    CMiniJpeg encoder;
    encoder.m_nQuality = static_cast<short>(quality);
    if (encoder.DIBHandleToJpegMemory(dib) != 0) {
        return 0;
    }
    auto [block, length] = encoder.GetJpegMemory();
    GlobalFree(block);
    return length;
}

void EncodeOurs(benchmark::State& state, minijpeg::SimdLevel level)
{
    const int channels = static_cast<int>(state.range(0));
    const int quality = static_cast<int>(state.range(1));
    void* dib = Page(channels);
    // The level is a setting shared by the whole process. If the call answers with another level
    // than the one asked for, the supported one is put back and the case is skipped, not timed
    // under a wrong name.
    if (minijpeg::ForceSimdLevel(level) != level) {
        minijpeg::ForceSimdLevel(minijpeg::SupportedSimdLevel());
        state.SkipWithError("this processor does not run the level");
        return;
    }
    uint32_t length = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(length = EncodeOnce(dib, quality));
    }
    if (length == 0) {
        state.SkipWithError("encode failed");
    }
    state.counters["bytes"] = length;
    // One more encode, outside the timed loop. It must come before the level is put back, so that
    // the peak belongs to the same level as the times.
    state.counters["peak_kB"] = benchmemory::PeakKb([dib, quality] { EncodeOnce(dib, quality); });
    minijpeg::ForceSimdLevel(minijpeg::SupportedSimdLevel());
}

void BM_Ours_Encode(benchmark::State& state)
{
    EncodeOurs(state, minijpeg::SupportedSimdLevel());
}

void BM_OursSse2_Encode(benchmark::State& state)
{
    EncodeOurs(state, minijpeg::SimdLevel::Sse2);
}

void BM_Ref_Encode(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    const int quality = static_cast<int>(state.range(1));
    void* dib = Page(channels);
    size_t size = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(size = benchturbo::EncodeDib(dib, quality).size());
    }
    if (size == 0) {
        state.SkipWithError("libjpeg-turbo failed");
    }
    state.counters["bytes"] = static_cast<double>(size);
    state.counters["peak_kB"] = benchmemory::PeakKb([dib, quality] { benchturbo::EncodeDib(dib, quality); });
}

void BM_Ours_Decode(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    // A copy of its own, made once outside the timing, so the bytes shared with the reference case
    // stay untouched whatever the decoder does with its input.
    std::vector<uint8_t> data = Jpeg(channels);
    for (auto _ : state) {
        CMiniJpegDecoder decoder;
        if (decoder.JpgMemoryToDibHandle(data.data(), static_cast<long>(data.size())) != 0) {
            state.SkipWithError("decode failed");
            break;
        }
        // Each iteration yields a new DIB, about 26 MB in colour, which would add up if it were
        // kept.
        GlobalFree(decoder.GetDIBHandle());
    }
}

void BM_Ref_Decode(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    const std::vector<uint8_t>& data = Jpeg(channels);
    const long stride = ((long{kWidth} * channels + 3) / 4) * 4;
    std::vector<uint8_t> pixels(static_cast<size_t>(stride) * kHeight);
    for (auto _ : state) {
        jpeg_decompress_struct info;
        TurboError error;
        info.err = jpeg_std_error(&error.manager);
        error.manager.error_exit = OnTurboError;
        // Armed before the first library call, since an error in any of them jumps back here with
        // a nonzero value. That path releases the decoder's memory and ends the case.
        if (setjmp(error.jump)) {
            jpeg_destroy_decompress(&info);
            state.SkipWithError("libjpeg-turbo failed");
            break;
        }
        jpeg_create_decompress(&info);
        jpeg_mem_src(&info, data.data(), data.size());
        jpeg_read_header(&info, TRUE);
        // Must stand between reading the header, which sets a default, and the start of
        // decompression, which uses the choice. Blue first matches the DIB's byte order.
        info.out_color_space = channels == 3 ? JCS_EXT_BGR : JCS_GRAYSCALE;
        jpeg_start_decompress(&info);
        while (info.output_scanline < info.output_height) {
            // Bottom row first, as a DIB stores it.
            JSAMPROW row = pixels.data() + (kHeight - 1 - info.output_scanline) * stride;
            jpeg_read_scanlines(&info, &row, 1);
        }
        jpeg_finish_decompress(&info);
        jpeg_destroy_decompress(&info);
        benchmark::DoNotOptimize(pixels.data());
    }
}

// Arguments: channels (3 colour, 1 grey), then the quality of an encode.
BENCHMARK(BM_Ours_Encode)->ArgsProduct({{3, 1}, {80, 85}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursSse2_Encode)->ArgsProduct({{3, 1}, {80, 85}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ref_Encode)->ArgsProduct({{3, 1}, {80, 85}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_Decode)->Arg(3)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ref_Decode)->Arg(3)->Arg(1)->Unit(benchmark::kMillisecond);

// "BM_Ours_X" and "BM_OursSse2_X" against "BM_Ref_X".
std::string AgainstTurbo(const std::string& name)
{
    if (name.compare(0, 7, "BM_Ours") != 0) {
        return "";
    }
    // The search starts behind "BM_Ours", so any suffix such as "Sse2" is dropped and the
    // arguments are kept: "BM_OursSse2_Encode/3/80" and "BM_Ours_Encode/3/80" both give
    // "BM_Ref_Encode/3/80".
    const size_t cut = name.find('_', 7);
    return cut == std::string::npos ? "" : "BM_Ref" + name.substr(cut);
}

} // namespace

int main(int argc, char** argv)
{
    return benchratio::RunWithRatios(argc, argv, AgainstTurbo);
}
