// Pages per minute of feeder batches from SANE's test device through the whole stack: the
// service with the real module, its worker scanning through SANE, a WebSocket client on one
// thread acknowledging every waiting event as a page would (PageSocket.h). Beside it, in the
// same run, scanimage --batch on the same device with the same mode, depth, resolution and
// area, writing TIFF pages as the worker does. The test backend's feeder runs empty after 10
// pages, so each side runs two batches of 10. At the end our pages per minute are printed over
// scanimage's (the medians of the runs, with --benchmark_repetitions).
#include "bench/e2e/PageSocket.h"
#include "tests/host/client/HostClient.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kvtest::host::ServiceProcess;

constexpr int kResolution = 300;
constexpr int kPagesPerBatch = 10;
constexpr int kBatches = 2;

const std::set<std::string> kWaitingEvents = {"OnPreAllTransfers", "OnPreTransfer", "OnPostTransfer"};

struct SFolders {
    std::string root, sane, work, pages;
};

const SFolders& Folders() {
    static const SFolders folders = [] {
        char pattern[] = "/tmp/kv-e2e-bench-XXXXXX";
        SFolders f;
        f.root = mkdtemp(pattern) ? pattern : "/tmp/kv-e2e-bench";
        f.sane = f.root + "/sane";
        f.work = f.root + "/work";
        f.pages = f.root + "/pages";
        for (const std::string& folder : {f.sane, f.work, f.pages}) fs::create_directories(folder);
        std::ofstream(f.sane + "/dll.conf") << "test\n";
        std::ofstream(f.sane + "/test.conf") << "number_of_devices 1\nresolution " << kResolution
                                             << ".0\ntest-picture \"Color pattern\"\nread-delay false\n";
        return f;
    }();
    return folders;
}

Json::Value Parse(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    Json::parseFromStream(builder, in, &value, &errors);
    return value;
}

// The service, its client and the page's side of the protocol.
class Stack {
public:
    bool Start() {
        ServiceProcess::Options options;
        options.workFolder = Folders().work;
        options.module = KV_MODULE_SO;
        // No permission window in a measurement: the scanner is allowed by the bench's own file.
        // Logging off, as for scanimage: 1 is the level that turns the global log switch off (0
        // counts as the default level 6, with which the worker writes every debug line).
        options.ini = "[KS]\nLogLevel=1\nEnableScannerAccessAuth=FALSE\n";
        options.environment = {{"SANE_CONFIG_DIR", Folders().sane}};
        if (!service_.Start(options) || !ws_.Connect(service_.Port())) return false;
        return Call("method", "ActiveUI", "[\"12.0.0\"]").isObject() &&
               Call("property", "ImageCaptureDriverType", "[1]").isObject() &&
               Call("method", "OpenSourceManager").isObject();
    }
    std::string Log() const { return service_.Log(); }

    // Sends a command; its reply, acknowledging the waiting events that come meanwhile.
    Json::Value Call(const std::string& kind, const std::string& name, const std::string& parameters = "[]") {
        std::string const cmdId = std::to_string(++next_);
        ws_.SendText("{\"id\":\"bench\",\"" + kind + "\":\"" + name + "\",\"parameter\":" + parameters +
                     ",\"cmdId\":\"" + cmdId + "\"}");
        for (;;) {
            auto message = ws_.Read(120s);
            if (!message) return Json::Value();
            Json::Value const parsed = Parse(message->substr(0, message->find("\r\n\r\n")));
            if (parsed.isMember("event")) {
                Heard(parsed);
                continue;
            }
            if (parsed["cmdId"].asString() == cmdId) return parsed;
        }
    }

    // One feeder batch, until the end of its transfers; the pages it brought.
    int Batch() {
        ended_ = false;
        transfers_ = 0;
        heard_.clear();
        Json::Value const reply =
            Call("method", "AcquireImage",
                 "[{\"SelectSourceByIndex\":0,\"IfShowUI\":false,\"IfFeederEnabled\":true,\"PixelType\":1,"
                 "\"BitDepth\":8,\"Resolution\":" +
                     std::to_string(kResolution) + "}]");
        if (!reply.isObject()) return 0;
        while (!ended_) {
            auto message = ws_.Read(60s);
            if (!message) break;
            Json::Value const parsed = Parse(*message);
            if (parsed.isMember("event")) Heard(parsed);
        }
        if (transfers_ != kPagesPerBatch) {
            std::fprintf(stderr, "the batch's reply: %s", reply.toStyledString().c_str());
            std::fprintf(stderr, "the batch's events:%s\n", heard_.c_str());
        }
        return transfers_;
    }

private:
    void Heard(const Json::Value& event) {
        std::string const name = event["event"].asString();
        heard_ += " " + name;
        if (kWaitingEvents.count(name))
            ws_.SendText("{\"id\":\"bench\",\"event\":\"" + name + "\",\"parameter\":[\"" +
                         event["result"][0].asString() + "\"],\"cmdId\":\"" + std::to_string(++next_) + "\"}");
        if (name == "OnPostTransfer") ++transfers_;
        if (name == "OnPostAllTransfers") ended_ = true;
    }

    ServiceProcess service_;
    kvbench::PageSocket ws_;
    int next_ = 0;
    int transfers_ = 0;
    bool ended_ = false;
    std::string heard_;  // the names of the batch's events, for a batch that went wrong
};

Stack* g_stack = nullptr;
// The scan area in millimetres, as our side's first page shows it.
double g_widthMm = 0, g_heightMm = 0;
// Pages per minute of each run of each side: with --benchmark_repetitions the summary gives
// the medians, which the loaded machine's swings disturb far less than a single run.
std::vector<double> g_ourPagesPerMinute, g_theirPagesPerMinute;

// Batches that did not bring their pages. They are not skipped with an error: the library's
// statistics over repetitions read the first run's fields even when that run was skipped, and
// crash. The run is kept out of the medians instead, and the program ends with a failure.
std::vector<std::string> g_failures;

void Report(benchmark::State& state, double seconds, int pages, std::vector<double>* perMinute, bool failed) {
    state.counters["pages"] = pages;
    state.counters["pages_per_minute"] = seconds > 0 ? pages * 60.0 / seconds : 0;
    state.counters["failed"] = failed ? 1 : 0;
    if (!failed) perMinute->push_back(seconds > 0 ? pages * 60.0 / seconds : 0);
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t const middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void BM_WholeStack(benchmark::State& state) {
    double seconds = 0;
    int pages = 0;
    bool failed = false;
    for (auto _ : state) {
        g_stack->Call("method", "RemoveAllImages");
        auto const start = std::chrono::steady_clock::now();
        int const got = g_stack->Batch();
        double const took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(took);
        seconds += took;
        pages += got;
        if (got != kPagesPerBatch) {
            failed = true;
            g_failures.push_back("a batch brought " + std::to_string(got) + " pages");
        }
    }
    Report(state, seconds, pages, &g_ourPagesPerMinute, failed);
}

// The area that the reference scans: the size of our side's first page at the resolution,
// from a batch before the measured ones (which also lets both sides start warm, whichever
// runs first).
bool LearnArea(Stack& stack) {
    stack.Call("method", "RemoveAllImages");
    if (stack.Batch() != kPagesPerBatch) return false;
    std::string const info = stack.Call("method", "GetImageInfo", "[0]")["result"][0].asString();
    int width = 0, height = 0;
    if (std::sscanf(info.c_str(), "%d,%d", &width, &height) != 2 || width <= 0 || height <= 0) return false;
    g_widthMm = width * 25.4 / kResolution;
    g_heightMm = height * 25.4 / kResolution;
    return true;
}

void BM_Scanimage(benchmark::State& state) {
    double seconds = 0;
    int pages = 0;
    bool failed = false;
    char area[128];
    std::snprintf(area, sizeof area, "-l 0 -t 0 -x %.3f -y %.3f", g_widthMm, g_heightMm);
    for (auto _ : state) {
        fs::remove_all(Folders().pages);
        fs::create_directories(Folders().pages);
        std::string const command = "SANE_CONFIG_DIR='" + Folders().sane +
                                    "' timeout 120 scanimage -d test:0 --source 'Automatic Document Feeder'"
                                    " --mode Gray --depth 8 --resolution " +
                                    std::to_string(kResolution) + " " + area + " --format=tiff --batch='" +
                                    Folders().pages + "/p%d.tif' > /dev/null 2>&1";
        auto const start = std::chrono::steady_clock::now();
        int const status = std::system(command.c_str());
        double const took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(took);
        seconds += took;
        int got = 0;
        for ([[maybe_unused]] const auto& page : fs::directory_iterator(Folders().pages)) ++got;
        pages += got;
        if (status == -1 || got != kPagesPerBatch) {
            failed = true;
            g_failures.push_back("scanimage brought " + std::to_string(got) + " pages");
        }
    }
    Report(state, seconds, pages, &g_theirPagesPerMinute, failed);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    {
        Stack stack;
        if (!stack.Start()) {
            std::fprintf(stderr, "the service did not start:\n%s", stack.Log().c_str());
            return 1;
        }
        if (!LearnArea(stack)) {
            std::fprintf(stderr, "the first batch did not bring %d pages:\n%s", kPagesPerBatch, stack.Log().c_str());
            return 1;
        }
        g_stack = &stack;
        benchmark::RegisterBenchmark("FeederBatch/WholeStack", BM_WholeStack)
            ->Iterations(kBatches)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("FeederBatch/Scanimage", BM_Scanimage)
            ->Iterations(kBatches)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        g_stack = nullptr;
    }
    std::printf("\narea %.1f x %.1f mm at %d dpi, grey 8 bits, %d batches of %d pages\n", g_widthMm, g_heightMm,
                kResolution, kBatches, kPagesPerBatch);
    double const ours = Median(g_ourPagesPerMinute), theirs = Median(g_theirPagesPerMinute);
    std::printf("%-14s %18s %6s\n", "side", "pages per minute", "runs");
    std::printf("%-14s %18.1f %6zu\n", "whole stack", ours, g_ourPagesPerMinute.size());
    std::printf("%-14s %18.1f %6zu\n", "scanimage", theirs, g_theirPagesPerMinute.size());
    if (theirs > 0) std::printf("ratio %.2f (medians; goal at least 0.80)\n", ours / theirs);
    for (const std::string& failure : g_failures) std::fprintf(stderr, "failed: %s\n", failure.c_str());
    std::error_code ignored;
    fs::remove_all(Folders().root, ignored);
    return g_failures.empty() ? 0 : 1;
}
