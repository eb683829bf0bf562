// The PDF codec on a 20-page document of A4 pages at 300 dpi: colour pages as JPEG and text
// pages as Group 4, each written in memory and read back through the page event. Besides
// the time, every case reports the peak memory that one run adds, measured in a child
// process of its own (its peak resident size less that of a child that does nothing).
// The colour document is also written to a file beside the same pipeline of reference tools:
// libjpeg-turbo's encode of the same pages at the same quality, the files wrapped by img2pdf;
// both in wall time, their ratio printed at the end from the fastest run of each.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <functional>
#include <random>
#include <vector>

#include "ImageEditor/Dib.h"
#include "PDFLib/PDF.h"
#include "Pub/MemoryBlocks.h"
#include "common/PeakMemory.h"
#include "common/TurboJpeg.h"
#include "imagemodel/Ratios.h"

namespace {

constexpr int kWidth = 2480;
constexpr int kHeight = 3508;
constexpr int kPages = 20;
constexpr int kDpi = 300;
constexpr short kQuality = 75;

// A colour page like a scan: paper with a little noise, lines of dark words, a photo.
void* ColourPage(unsigned seed) {
    int32_t const ppm = DibPpmFromDpi(kDpi);
    void* dib = DibCreate(kWidth, kHeight, 24, ppm, ppm, 0);
    auto* bytes = static_cast<uint8_t*>(GlobalLock(dib));
    uint8_t* px = DibPixels(bytes);
    int64_t const stride = DibStride(kWidth, 24);
    std::mt19937 rng(seed);
    for (int y = 0; y < kHeight; ++y) {
        uint8_t* row = px + (kHeight - 1 - y) * stride;
        for (int x = 0; x < kWidth; ++x) {
            auto paper = static_cast<uint8_t>(rng() % 8 == 0 ? 248 + rng() % 8 : 252);
            uint8_t b = paper, g = paper, r = paper;
            bool const text = (y / 40) % 2 == 1 && y % 40 < 28 && x > 200 && x < 2280 &&
                              ((x / 9) * 7 + (y / 40) * 3 + static_cast<int>(seed)) % 11 < 6 && (x % 9) < 6;
            if (text) b = g = r = static_cast<uint8_t>(25 + rng() % 20);
            if (y > 1900 && y < 2900 && x > 300 && x < 2100) {
                r = static_cast<uint8_t>((x * 255) / kWidth);
                g = static_cast<uint8_t>((y * 200) / kHeight + rng() % 6);
                b = static_cast<uint8_t>(((x + y) / 12) & 0xFF);
            }
            row[3 * x] = b;
            row[3 * x + 1] = g;
            row[3 * x + 2] = r;
        }
    }
    GlobalUnlock(dib);
    return dib;
}

// A bi-level text page: lines of glyph-sized blocks on white.
void* TextPage(unsigned seed) {
    int32_t const ppm = DibPpmFromDpi(kDpi);
    void* dib = DibCreate(kWidth, kHeight, 1, ppm, ppm, 2);
    auto* bytes = static_cast<uint8_t*>(GlobalLock(dib));
    DibPalette(bytes)[0] = tagRGBQUAD{0, 0, 0, 0};
    DibPalette(bytes)[1] = tagRGBQUAD{255, 255, 255, 0};
    uint8_t* px = DibPixels(bytes);
    int64_t const stride = DibStride(kWidth, 1);
    std::memset(px, 0xFF, static_cast<size_t>(stride * kHeight));
    std::mt19937 rng(seed);
    for (int top = 150; top + 30 < kHeight - 150; top += 50) {
        for (int x = 240; x < kWidth - 240;) {
            int const w = 12 + static_cast<int>(rng() % 14);
            if (rng() % 7 == 0) {
                x += 20;
                continue;
            }
            int const h = 18 + static_cast<int>(rng() % 12);
            uint32_t const shape = rng();
            for (int dy = 0; dy < h; ++dy) {
                for (int dx = 0; dx < w - 3 && x + dx < kWidth; ++dx) {
                    if (((shape >> ((dx + dy) % 32)) & 1) == 0 && dy % 5 != 2) continue;
                    int const y = kHeight - 1 - (top + dy);
                    px[y * stride + (x + dx) / 8] = static_cast<uint8_t>(px[y * stride + (x + dx) / 8] & ~(0x80 >> ((x + dx) % 8)));
                }
            }
            x += w;
        }
    }
    GlobalUnlock(dib);
    return dib;
}

// A buffered page as the writer borrows it; pages share a few source DIBs, as the buffer
// would hold them one at a time.
class BenchImage final : public ICachedImageRead {
public:
    explicit BenchImage(void* dib) : m_dib(dib) {}
    void* GetforReadOnly() override { return m_dib; }
    void Return(void*, signed char) override {}
    void SavingMemory() override {}

private:
    void* m_dib;
};

struct Document {
    std::vector<void*> sources;
    std::vector<BenchImage> images;
    std::vector<void*> pointers;
    std::vector<uint8_t> bytes;  // the written document, for the reading cases
    CPDF::EnumPDFCompressionType type;
};

Document& Pages(bool colour) {
    static Document docs[2];
    Document& doc = docs[colour ? 1 : 0];
    if (!doc.sources.empty()) return doc;
    doc.type = colour ? CPDF::PDF_COMPRESSION_AUTO : CPDF::PDF_COMPRESSION_CCITT4;
    for (unsigned k = 0; k < 2; ++k) doc.sources.push_back(colour ? ColourPage(k + 1) : TextPage(k + 1));
    doc.images.reserve(kPages);
    for (int p = 0; p < kPages; ++p) doc.images.emplace_back(doc.sources[static_cast<size_t>(p % 2)]);
    for (BenchImage& image : doc.images) doc.pointers.push_back(static_cast<ICachedImageRead*>(&image));
    CPDF pdf;
    SPDFInfo info{};
    unsigned size = 0;
    if (pdf.SaveBMPAsPDFInMemory(doc.pointers.data(), kPages, info, doc.type, kQuality, &size) == 0) {
        void* block = pdf.GetPDFMemoryHandle();
        auto* data = static_cast<uint8_t*>(GlobalLock(block));
        doc.bytes.assign(data, data + size);
        GlobalUnlock(block);
        GlobalFree(block);
    }
    return doc;
}

unsigned WriteDocument(Document& doc) {
    CPDF pdf;
    SPDFInfo info{};
    unsigned size = 0;
    if (pdf.SaveBMPAsPDFInMemory(doc.pointers.data(), kPages, info, doc.type, kQuality, &size) != 0) return 0;
    GlobalFree(pdf.GetPDFMemoryHandle());
    return size;
}

// Takes the decoded pages as the engine would, and lets them go.
struct PageSink {
    int pages = 0;
    void OnPage(void const* data, unsigned int size) {
        if (size > 1) {
            GlobalFree(const_cast<void*>(data));
            ++pages;
        }
    }
};

int ReadDocument(Document const& doc) {
    CPDF pdf;
    PageSink sink;
    pdf.m_PageEvent += events::delegate2<PageSink, PageSink, void const*, unsigned int>(&sink, &PageSink::OnPage);
    int const rc = pdf.ParsePDF(static_cast<unsigned>(doc.bytes.size()), doc.bytes.data(), -1);
    return rc == 0 ? sink.pages : -1;
}

// The resident memory that one run of work adds at its peak, in megabytes.
double PeakMb(std::function<void()> const& work) {
    double const kb = benchmemory::PeakKb(work);
    return kb < 0 ? -1 : kb / 1024.0;
}

void ReportPeak(benchmark::State& state, std::function<void()> const& work) { state.counters["peak_MB"] = PeakMb(work); }

void BM_Write(benchmark::State& state, bool colour) {
    Document& doc = Pages(colour);
    if (doc.bytes.empty()) {
        state.SkipWithError("the document could not be written");
        return;
    }
    unsigned size = 0;
    for (auto _ : state) benchmark::DoNotOptimize(size = WriteDocument(doc));
    if (size == 0) state.SkipWithError("write failed");
    state.counters["document_MB"] = static_cast<double>(size) / 1048576.0;
    state.counters["pages_per_s"] = benchmark::Counter(static_cast<double>(kPages), benchmark::Counter::kIsIterationInvariantRate);
    ReportPeak(state, [&doc] { WriteDocument(doc); });
}

void BM_Read(benchmark::State& state, bool colour) {
    Document& doc = Pages(colour);
    if (doc.bytes.empty()) {
        state.SkipWithError("the document could not be written");
        return;
    }
    int pages = 0;
    for (auto _ : state) benchmark::DoNotOptimize(pages = ReadDocument(doc));
    if (pages != kPages) state.SkipWithError("read failed");
    state.counters["pages_per_s"] = benchmark::Counter(static_cast<double>(kPages), benchmark::Counter::kIsIterationInvariantRate);
    ReportPeak(state, [&doc] { ReadDocument(doc); });
}

// A private scratch folder for the file cases, removed at exit.
std::string const& Scratch() {
    static std::string const folder = [] {
        char pattern[] = "/tmp/kv-pdfbench-XXXXXX";
        char const* made = mkdtemp(pattern);
        std::string const path = made ? made : "/tmp";
        std::atexit([] { std::system(("rm -rf " + Scratch()).c_str()); });
        return path;
    }();
    return folder;
}

void BM_Ours_WriteFile(benchmark::State& state) {
    Document& doc = Pages(true);
    std::string const path = Scratch() + "/ours.pdf";
    int rc = 0;
    for (auto _ : state) {
        CPDF pdf;
        SPDFInfo info{};
        rc = pdf.SaveBMPAsPDF(path.c_str(), doc.pointers.data(), kPages, info, doc.type, kQuality);
    }
    if (rc != 0) state.SkipWithError("write failed");
}

// libjpeg-turbo's files of the pages, then img2pdf's document of them.
void BM_Ref_WriteFile(benchmark::State& state) {
    Document& doc = Pages(true);
    std::string const& folder = Scratch();
    std::string command = "/usr/bin/img2pdf -o " + folder + "/ref.pdf";
    for (int p = 0; p < kPages; ++p) command += " " + folder + "/page" + std::to_string(p) + ".jpg";
    bool ok = true;
    for (auto _ : state) {
        for (int p = 0; p < kPages && ok; ++p) {
            std::vector<uint8_t> const jpeg = benchturbo::EncodeDib(doc.sources[static_cast<size_t>(p % 2)], kQuality);
            FILE* f = std::fopen((folder + "/page" + std::to_string(p) + ".jpg").c_str(), "wb");
            ok = f && !jpeg.empty() && std::fwrite(jpeg.data(), 1, jpeg.size(), f) == jpeg.size();
            if (f) ok = std::fclose(f) == 0 && ok;
        }
        ok = ok && std::system(command.c_str()) == 0;
    }
    if (!ok) state.SkipWithError("libjpeg-turbo or img2pdf failed");
}

BENCHMARK_CAPTURE(BM_Write, colour_jpeg, true)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Read, colour_jpeg, true)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Write, text_g4, false)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Read, text_g4, false)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK(BM_Ours_WriteFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Ref_WriteFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) { return benchratio::RunWithRatios(argc, argv, benchratio::OursAgainstRef); }
