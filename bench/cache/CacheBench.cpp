// The image cache on an A4 page at 300 dpi, each beside its reference in the same run:
// - a cache file written and read back / zlib level 1 compress and uncompress in memory alone;
// - the collection's stamp sort of 30,000 images in ascending order / std::sort of the stamps;
// - a quarter-size display copy / CImage::Resample2 with area averaging alone;
// - an insert in front of a full buffer of 32,767 images / a memmove of the slot table.
// The ratios of the fastest repetitions are printed at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ImageEditor/Dib.h"
#include "ImageEditor/Image.h"
#include "MultiImageTWAIN/CacheFile.h"
#include "MultiImageTWAIN/CachedImage.h"
#include "MultiImageTWAIN/MultiImageTWAIN.h"
#include "Pub/MemoryBlocks.h"

namespace {

constexpr int kWidth = 2480;
constexpr int kHeight = 3508;

// Paper with a little noise, lines of dark "words" and a photo block, like a scanned page.
void* Page()
{
    void* dib = DibCreate(kWidth, kHeight, 24, 11811, 11811, 0);
    uint8_t* p = DibPixels(dib);
    const int64_t stride = DibStride(kWidth, 24);
    // The fixed seed gives the same noise in each run, so the data to be compressed, and with it
    // the cache file timings, stay comparable.
    std::mt19937 rng(1);
    for (int y = 0; y < kHeight; ++y) {
        uint8_t* row = p + static_cast<int64_t>(y) * stride;
        for (int x = 0; x < kWidth; ++x) {
            int v = rng() % 8 == 0 ? 248 + static_cast<int>(rng() % 8) : 255;
            int b = v, g = v, r = v;
            // Odd 40-row bands carry ink in their first 28 rows, in 9-pixel cells whose first six
            // columns can be dark. At y = 40, x = 225 starts cell 25: (175 + 3) % 11 = 2 is below
            // 6, so pixels 225 to 230 are dark.
            if ((y / 40) % 2 == 1 && y % 40 < 28 && x > 200 && x < 2280 && ((x / 9) * 7 + (y / 40) * 3) % 11 < 6 &&
                x % 9 < 6)
                b = g = r = 30 + static_cast<int>(rng() % 30);
            // Set after the words, so the gradients replace those inside the block. Blue can go
            // negative and then wraps in the byte cast: x + y = 4798 gives -49, stored as 207.
            if (y > 2000 && y < 2800 && x > 400 && x < 2000) {
                r = (x + y) / 12 % 256;
                g = (x * 2 + 3 * y) / 20 % 256;
                b = (4000 - x - y) / 16 % 256;
            }
            row[3 * x] = static_cast<uint8_t>(b);
            row[3 * x + 1] = static_cast<uint8_t>(g);
            row[3 * x + 2] = static_cast<uint8_t>(r);
        }
    }
    return dib;
}

// Built on the first call and kept until the process ends. The benchmarks share this one bitmap,
// so none of them may change or free it.
void* SharedPage()
{
    static void* page = Page();
    return page;
}

// The least an engine does for its images: finds them by id and runs the cache format.
class BenchHost : public ICachedImageHost {
public:
    BenchHost() : util(this) {}
    EnumCachedImageFormat GetCachedImageFormat() override { return CachedImageFormatMixed; }
    bool UpdateCachedImage(int id, signed char encoded, void* block, uint64_t size, signed char ok) override
    {
        for (CCachedImage* image : images)
            if (image->GetImageId() == id) {
                if (encoded)
                    image->SetEncodedResult(block, size, ok);
                else
                    image->SetDecodedResult(block, size);
                return true;
            }
        return false;
    }
    bool EncodeImageInProcess(int id, void* dib, const char* path, int level, signed char) override
    {
        int error = 0;
        return CCacheFile::Encode(this, id, dib, path, level, &error);
    }
    bool DecodeImageInProcess(int id, const void* data, uint64_t length, signed char fromFile, uint64_t size,
                              signed char) override
    {
        int error = 0;
        return CCacheFile::Decode(this, id, data, length, fromFile != 0, size, &error);
    }
    bool DeleteFile(const char*, signed char) override { return false; }
    void* GetInputDIB(void*) override { return nullptr; }

    CCachedImageUtil util;
    std::vector<CCachedImage*> images;
};

// mkdtemp replaces the X's in place, so the pattern has to be a writable array. The static keeps
// one folder for the whole process, and the trailing slash lets callers append a file name.
std::string Folder()
{
    static std::string folder = [] {
        char pattern[] = "/tmp/kv_cache_bench_XXXXXX";
        return std::string(mkdtemp(pattern)) + "/";
    }();
    return folder;
}

void CacheRoundTrip(benchmark::State& state)
{
    // No image holds id 1, so each decoded bitmap comes straight back to be freed.
    BenchHost host;
    const std::string path = Folder() + "page.1tmp";
    const uint64_t size = GlobalSize(SharedPage());
    int error = 0;
    for (auto _ : state) {
        if (!CCacheFile::Encode(&host, 1, SharedPage(), path.c_str(), 1, &error))
            state.SkipWithError("not written");
        // With fromFile true, the data argument is the path and the length is that of the path
        // text; size is that of the unpacked bitmap.
        if (!CCacheFile::Decode(&host, 1, path.c_str(), path.size(), true, size, &error))
            state.SkipWithError("not read");
    }
}

void ZlibAlone(benchmark::State& state)
{
    const auto* data = static_cast<const Bytef*>(SharedPage());
    const uLong size = GlobalSize(SharedPage());
    // compressBound gives the worst-case packed size, so compress2 cannot run out of room. Both
    // buffers are allocated outside the timing.
    std::vector<Bytef> packed(compressBound(size)), unpacked(size);
    for (auto _ : state) {
        // zlib reads this as the buffer's capacity and overwrites it with the bytes used, so it is
        // set anew in each pass, as is m below.
        uLongf n = packed.size();
        if (compress2(packed.data(), &n, data, size, 1) != Z_OK)
            state.SkipWithError("compress");
        uLongf m = unpacked.size();
        if (uncompress(unpacked.data(), &m, packed.data(), n) != Z_OK)
            state.SkipWithError("uncompress");
    }
}

constexpr int kImages = 30000;

struct StampedImages {
    BenchHost host;
    std::vector<CCachedImage*> images;
    StampedImages()
    {
        for (int i = 0; i < kImages; ++i)
            images.push_back(new CCachedImage(DibCreate(2, 2, 24, 11811, 11811, 0), i + 1, CachedImageFormatFullMem,
                                              Folder().c_str(), &host.util));
    }
    // This body runs before the members are destroyed, so host.util, whose address each image was
    // given, still exists while the images are deleted.
    ~StampedImages()
    {
        for (CCachedImage* image : images)
            delete image;
    }
};

StampedImages& Stamped()
{
    static StampedImages* stamped = new StampedImages;
    return *stamped;
}

void StampSortOurs(benchmark::State& state)
{
    std::vector<CCachedImage*> slots = Stamped().images;
    for (auto _ : state) {
        // The sort works in place, so each pass needs a fresh unsorted-by-us copy. Copying is
        // timed here and in StampSortStd alike, though the elements here are pointers and there
        // 4-byte stamps.
        std::vector<CCachedImage*> copy = slots;
        CCachedImageUtil::QuickSort(copy.data(), 0, kImages - 1, 0);
        benchmark::DoNotOptimize(copy.data());
    }
}

void StampSortStd(benchmark::State& state)
{
    std::vector<int32_t> stamps;
    // The stamps are read out before the timing, so std::sort compares plain integers without
    // following a pointer to an image.
    for (CCachedImage* image : Stamped().images)
        stamps.push_back(image->GetLRUStamp());
    for (auto _ : state) {
        std::vector<int32_t> copy = stamps;
        std::sort(copy.begin(), copy.end());
        benchmark::DoNotOptimize(copy.data());
    }
}

// Their addresses serve as identifiers, and no value is stored in them here. GetforDisplay and
// RemoveDisplay have to get the same pair.
int Key;
int Window;

void DisplayOurs(benchmark::State& state)
{
    BenchHost host;
    // The cached image gets a block of its own, because the other benchmarks still need the shared
    // page.
    void* copy = GlobalAlloc(0, GlobalSize(SharedPage()));
    std::memcpy(copy, SharedPage(), GlobalSize(copy));
    CCachedImage image(copy, 1, CachedImageFormatFullMem, Folder().c_str(), &host.util);
    for (auto _ : state) {
        CCachedImage* held = image.GetRef();
        held->AddReaderLock();
        // A quarter of each side is 620 x 877, the same size DisplayResampleAlone asks for, so the
        // two times can be divided.
        void* shown = held->GetforDisplay(&Key, &Window, kWidth / 4, kHeight / 4);
        if (!shown)
            state.SkipWithError("no display");
        held->Return(shown, 1);
        // Removed under the same two keys, so that the next pass does not start with a display
        // copy already made, which would leave the resampling out of the timing.
        held->RemoveDisplay(&Key, &Window);
        held->RemoveReaderLock();
    }
}

void DisplayResampleAlone(benchmark::State& state)
{
    for (auto _ : state) {
        CImage image(SharedPage(), 0, 1);
        if (!image.Resample2(kWidth / 4, kHeight / 4, CImage::InterpolationArea))
            state.SkipWithError("resample");
        void* out = image.Detach();
        GlobalFree(out);
    }
}

// A buffer engine whose image work is never reached: its images stay plain in memory.
class BenchBuffer : public CMultiImageTWAIN {
public:
    bool EncodeImageInProcess(int, void*, const char*, int, signed char) override { return false; }
    bool DecodeImageInProcess(int, const void*, uint64_t, signed char, uint64_t, signed char) override
    {
        return false;
    }
    void* GetInputDIB(void*) override { return nullptr; }
    void* ConvertTo24BitBmp(void* bitmap) override { return bitmap; }
    bool CopyDIBToClipBoard(void*) override { return false; }
    bool AddText(short, int, int, char const*, unsigned, unsigned, float, float, tagLOGFONT const*) override
    {
        return false;
    }
};

void InsertOurs(benchmark::State& state)
{
    BenchBuffer buffer;
    // A constant 0 keeps the real memory use of the process out of what the buffer is told, so
    // filling it does not depend on the machine.
    buffer.SetResidentSizeProbe([] { return 0ull; });
    for (int i = 0; i < CMultiImageTWAIN::kMaxSlots; ++i)
        buffer.AddImage(DibCreate(2, 2, 24, 11811, 11811, 0), TaskFromDefault);
    // With appending off and the first image current, a new image goes in front of the whole
    // table, the case in which the slots behind it have to move.
    buffer.SetIfAppend(0);
    buffer.SetCurrentImageIndex(0);
    // Each small bitmap is made outside the timing.
    for (auto _ : state) {
        state.PauseTiming();
        void* dib = DibCreate(2, 2, 24, 11811, 11811, 0);
        state.ResumeTiming();
        if (!buffer.AddImage(dib, TaskFromDefault))
            state.SkipWithError("refused");
    }
}

void InsertMemmove(benchmark::State& state)
{
    std::vector<void*> slots(CMultiImageTWAIN::kMaxSlots, nullptr);
    for (auto _ : state) {
        // Source and destination overlap, which memmove allows and memcpy does not. With 32,767
        // slots, 32,766 pointers move up by one, 262,128 bytes on a 64-bit build, and the last one
        // drops out.
        std::memmove(slots.data() + 1, slots.data(), (slots.size() - 1) * sizeof(void*));
        slots[0] = &state;
        benchmark::DoNotOptimize(slots.data());
    }
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            // Medians are accepted beside single repetitions, for runs that report aggregates
            // alone. They cannot beat the fastest repetition: 12, 10 and 11 ms have the median 11,
            // and 10 is kept.
            if (run.run_type != Run::RT_Iteration && run.aggregate_name != "median")
                continue;
            // function_name leaves out suffixes such as the repetition count, so the keys equal
            // the names registered in main.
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
    // These names must match the pairs below letter for letter, and both sides of a pair need the
    // same unit, since their times are divided without conversion.
    benchmark::RegisterBenchmark("CacheFile/Ours", CacheRoundTrip)->Unit(benchmark::kMillisecond)->Repetitions(3);
    benchmark::RegisterBenchmark("CacheFile/ZlibAlone", ZlibAlone)->Unit(benchmark::kMillisecond)->Repetitions(3);
    benchmark::RegisterBenchmark("StampSort/Ours", StampSortOurs)->Unit(benchmark::kMicrosecond)->Repetitions(3);
    benchmark::RegisterBenchmark("StampSort/StdSort", StampSortStd)->Unit(benchmark::kMicrosecond)->Repetitions(3);
    benchmark::RegisterBenchmark("Display/Ours", DisplayOurs)->Unit(benchmark::kMillisecond)->Repetitions(3);
    benchmark::RegisterBenchmark("Display/ResampleAlone", DisplayResampleAlone)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(3);
    benchmark::RegisterBenchmark("Insert/Ours", InsertOurs)->Unit(benchmark::kMicrosecond)->Repetitions(3);
    benchmark::RegisterBenchmark("Insert/Memmove", InsertMemmove)->Unit(benchmark::kMicrosecond)->Repetitions(3);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char* pairs[][3] = {{"CacheFile/Ours", "CacheFile/ZlibAlone", "cache file write+read / zlib level 1"},
                              {"StampSort/Ours", "StampSort/StdSort", "stamp sort / std::sort"},
                              {"Display/Ours", "Display/ResampleAlone", "quarter display / Resample2 area"},
                              {"Insert/Ours", "Insert/Memmove", "insert into a full buffer / memmove"}};
    for (const auto& pair : pairs) {
        auto ours = reporter.times.find(pair[0]);
        auto theirs = reporter.times.find(pair[1]);
        // A pair is skipped when a filter left out one side, and the test against 0 guards the
        // division. 150 ms against 100 ms prints 1.50, so a value above 1 means the reference is
        // faster.
        if (ours != reporter.times.end() && theirs != reporter.times.end() && theirs->second > 0)
            std::printf("%-40s = %.2f\n", pair[2], ours->second / theirs->second);
    }
    benchmark::Shutdown();
    return 0;
}
