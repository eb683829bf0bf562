// The image operator's PDF decode job on a 20-page image-only PDF (A4 at 150 dpi, 24-bit
// Flate pages, 1,240 x 1,754, about 6.5 MB a page decoded), beside the PDF codec's ParsePDF of
// the same file alone, whose pages are dropped as they arrive. Ours runs the whole job: the
// busy flag and notifications, each page into the buffer, the post-load notice and the memory
// check at the end. The buffer is emptied between runs, outside the timing.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "BrevantaService/KSConfig.h"
#include "ImageOperator/ImageOperator.h"
#include "Pub/MemoryBlocks.h"
#include "bench/imagemodel/Ratios.h"
#include "tests/common/PdfObjects.h"

namespace {

constexpr int kPages = 20;
constexpr int kWidth = 1240;
constexpr int kHeight = 1754;

// Paper with a little noise, lines of dark "words" and a photo block; each page a little
// different.
std::vector<uint8_t> PageSamples(int page) {
    std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
    std::mt19937 rng(static_cast<unsigned>(page + 1));
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            int v = rng() % 8 == 0 ? 246 + static_cast<int>(rng() % 10) : 255;
            if ((y / 20) % 2 == 1 && y % 20 < 14 && x > 100 && x < 1140 && (x / 5 + y / 20 + page) % 5 < 3 && x % 5 < 3)
                v = 30 + static_cast<int>(rng() % 30);
            uint8_t r = static_cast<uint8_t>(v), g = r, b = r;
            if (y > 1000 && y < 1400 && x > 200 && x < 1000) {
                r = static_cast<uint8_t>((x + y + 10 * page) / 6);
                g = static_cast<uint8_t>((x * 2 + 3 * y) / 10);
                b = static_cast<uint8_t>((2000 - x - y) / 8);
            }
            uint8_t* p = rgb.data() + (size_t(y) * kWidth + size_t(x)) * 3;
            p[0] = r;
            p[1] = g;
            p[2] = b;
        }
    }
    return rgb;
}

// A PDF of image pages, each an RGB Flate stream filling an A4 page.
std::string WritePdf() {
    std::string path = "/tmp/kv_jobs_bench_" + std::to_string(getpid()) + ".pdf";
    std::vector<std::string> objects;
    auto object = [&objects](const std::string& body) { objects.push_back(body); };
    std::string kids;
    for (int i = 0; i < kPages; ++i) kids += std::to_string(3 + 3 * i) + " 0 R ";
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) + " >>");
    for (int i = 0; i < kPages; ++i) {
        int const page = 3 + 3 * i;
        std::string content = "q 595 0 0 842 0 0 cm /Im0 Do Q";
        object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /XObject << /Im0 " +
               std::to_string(page + 2) + " 0 R >> >> /Contents " + std::to_string(page + 1) + " 0 R >>");
        object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
        std::vector<uint8_t> samples = PageSamples(i);
        uLongf packedSize = compressBound(samples.size());
        std::vector<uint8_t> packed(packedSize);
        compress2(packed.data(), &packedSize, samples.data(), samples.size(), 6);
        object("<< /Type /XObject /Subtype /Image /Width " + std::to_string(kWidth) + " /Height " +
               std::to_string(kHeight) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode /Length " +
               std::to_string(packedSize) + " >>\nstream\n" +
               std::string(reinterpret_cast<char*>(packed.data()), packedSize) + "\nendstream");
    }
    const std::string pdf = kvtest::PdfOfObjects(objects);
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return "";
    bool written = std::fwrite(pdf.data(), 1, pdf.size(), file) == pdf.size();
    if (std::fclose(file) != 0 || !written) return "";
    return path;
}

const std::string& SharedPdf() {
    static const std::string path = WritePdf();
    return path;
}

class BenchEngine : public CImageOperator {
public:
    BenchEngine() : CImageOperator(0) {
        std::string folder = "/tmp/kv_jobs_bench_cache_" + std::to_string(getpid()) + "/";
        SetImageCachingPath(folder.c_str());
    }
};

void DecodeIntoTheBuffer(benchmark::State& state) {
    // The job runs here, as it does in the worker.
    SetIfScanningProcess(true);
    SharedPdf();
    BenchEngine engine;
    for (auto _ : state) {
        if (!engine.OpenPDFFile(SharedPdf().c_str(), -1, 200, 0, nullptr, &engine.m_PDFInfo) ||
            engine.GetHowManyImages() != kPages) {
            state.SkipWithError("decode failed");
            break;
        }
        state.PauseTiming();
        engine.RemoveAllImages();
        state.ResumeTiming();
    }
    SetIfScanningProcess(false);
}
BENCHMARK(DecodeIntoTheBuffer)->Unit(benchmark::kMillisecond);

// Takes each page the codec raises and frees it.
struct Dropper {
    int pages = 0;
    void OnPage(const void* data, unsigned size) {
        if (size == 0) return;
        ++pages;
        GlobalFree(const_cast<void*>(data));
    }
};

void ParsePdfAlone(benchmark::State& state) {
    for (auto _ : state) {
        Dropper dropper;
        CPDF pdf;
        pdf.m_PageEvent += events::delegate2<Dropper, Dropper, const void*, unsigned>(&dropper, &Dropper::OnPage);
        if (pdf.ParsePDF(SharedPdf().c_str(), -1) != 0 || dropper.pages != kPages) {
            state.SkipWithError("parse failed");
            break;
        }
    }
}
BENCHMARK(ParsePdfAlone)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    int result = benchratio::RunWithRatios(argc, argv, [](const std::string& name) -> std::string {
        return name == "DecodeIntoTheBuffer" ? "ParsePdfAlone" : "";
    });
    std::remove(SharedPdf().c_str());
    return result;
}
