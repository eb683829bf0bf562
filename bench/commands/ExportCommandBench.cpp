// SaveSelectedImagesToBytes of an A4 page at 200 dpi (1654 x 2339, 24-bit) as JPEG through the
// dispatcher's table, beside our JPEG encoder alone on the same image at the engine's quality:
// the ratio is what the command adds (the buffer's copy, the reply) to the encoding.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "BrevantaService/JsonCommand.h"
#include "BrevantaService/KSConfig.h"
#include "BrevantaService/TwainTask.h"
#include "ImageEditor/Dib.h"
#include "MiniJPEG/MiniJpeg.h"
#include "Pub/MemoryBlocks.h"
#include "imagemodel/Ratios.h"

namespace {

constexpr int kWidth = 1654, kHeight = 2339;

// A page with gradients and bars, so that the encoder has edges and smooth parts to work on.
void* MakePage() {
    void* dib = DibCreate(kWidth, kHeight, 24, DIB_DEFAULT_PPM, DIB_DEFAULT_PPM, 0);
    auto* bytes = static_cast<uint8_t*>(GlobalLock(dib));
    uint8_t* pixels = DibPixels(bytes);
    // Rows are padded to four bytes: 1654 pixels take 4962 bytes but the stride is 4964, so rows
    // must be stepped by the stride, not by width times three.
    const int64_t stride = DibStride(kWidth, 24);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            uint8_t* p = pixels + y * stride + x * 3;
            // Bars cover the first 24 rows of every 72, from x = 101 to 1553.
            const bool bar = (y / 24) % 3 == 0 && x > 100 && x < kWidth - 100;
            // The gradients stay within a byte: blue 192 to 255, green 209 to 240, red 230 to 254.
            p[0] = bar ? 20 : static_cast<uint8_t>(255 - x % 64);
            p[1] = bar ? 20 : static_cast<uint8_t>(240 - y % 32);
            p[2] = bar ? 20 : static_cast<uint8_t>(230 + (x + y) % 25);
        }
    GlobalUnlock(dib);
    return dib;
}

// What both benchmarks share; page is the reference encoder's own block, separate from the one in
// the task's buffer.
struct SSetup {
    TwainTask* task;
    void* page;
    short quality;
};

SSetup& Setup() {
    // Runs once, when the first benchmark asks for it. Both call Setup before their loops, so none
    // of this is timed.
    static SSetup setup = [] {
        std::string folder = std::filesystem::temp_directory_path() / ("kv-export-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        // The folder exists and the variable is set before InitProgramInfo and the task's
        // constructor run, so the order matters to anything in them that reads it.
        setenv("KOVRANE_WORK_FOLDER", folder.c_str(), 1);
        InitProgramInfo();
        auto* task = new TwainTask("bench");
        void* page = MakePage();
        // MakePage uses no random numbers, so this second page equals the reference's. The
        // qualified name calls this class's AddImage directly, even if a derived class overrides
        // it.
        task->GetTwainClient()->CMultiImageTWAIN::AddImage(MakePage(), TaskFromDefault);
        // The quality is read from the client, so the reference follows if the engine's default
        // changes.
        return SSetup{task, page, static_cast<short>(task->GetTwainClient()->m_nJPEGQuality)};
    }();
    return setup;
}

void BM_Ours_JpegExport(benchmark::State& state) {
    SSetup& setup = Setup();
    size_t bytes = 0;
    for (auto _ : state) {
        // Building and deleting the command lies inside the timed loop, so it counts as part of
        // what the command adds.
        auto* command = new CommandStruct;
        command->m_strName = "SaveSelectedImagesToBytes";
        command->m_aryValues = {new Json::Value(1), new Json::Value(0)};
        CommandStruct* reply = setup.task->Function(command);
        // A missing reply or one without a binary result counts as 0 bytes. The check after the
        // loop sees only the last iteration's value.
        bytes = reply && reply->m_hBinaryResult ? GlobalSize(reply->m_hBinaryResult) : 0;
        delete reply;
        delete command;
    }
    if (bytes == 0) state.SkipWithError("the export gave no bytes");
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_Ref_JpegExport(benchmark::State& state) {
    SSetup& setup = Setup();
    size_t bytes = 0;
    for (auto _ : state) {
        CMiniJpeg encoder;
        encoder.m_nQuality = setup.quality;
        encoder.DIBHandleToJpegMemory(setup.page);
        auto [block, length] = encoder.GetJpegMemory();
        bytes = length;
        // The encoder's block is released here in each iteration, so memory does not pile up over
        // the run.
        GlobalFree(block);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_Ours_JpegExport)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ref_JpegExport)->Unit(benchmark::kMillisecond);

std::string Pairing(const std::string& name) {
    // rfind from position 0 tests for a prefix, and 8 is its length: BM_Ours_JpegExport gives
    // BM_Ref_JpegExport. Other names give an empty string.
    return name.rfind("BM_Ours_", 0) == 0 ? "BM_Ref_" + name.substr(8) : "";
}

}  // namespace

int main(int argc, char** argv) { return benchratio::RunWithRatios(argc, argv, Pairing); }
