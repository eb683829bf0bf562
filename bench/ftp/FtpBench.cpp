// 100 MB downloaded and uploaded by the FTP client, each beside curl's command line moving the
// same file against the same pyftpdlib server on 127.0.0.1 in the same run; then the same
// between local files through the engine's front ends (the file read whole, sent, fetched and
// written), beside curl reading and writing the same files. The ratios of the fastest
// repetitions are printed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "BrevantaBase/BrevantaBase.h"
#include "BrevantaService/KSConfig.h"
#include "NPArvoBrevantaMac/Web/FTPClient.h"
#include "Pub/MemoryBlocks.h"
#include "bench/common/RatioReporter.h"
#include "tests/NPArvoBrevantaMac/Web/FtpServerProcess.h"

namespace {

constexpr size_t kSize = 100u * 1024 * 1024;

// Takes the downloaded file and forgets it, as a buffer that refused nothing would.
class Sink final : public FTPClientOwner {
public:
    void OnInternetTransferPercentage(short, signed char*) override {}
    signed char* GetCancelTransferFlag() override { return &cancel; }
    long GetErrorCode() override { return error; }
    void SetErrorCode(long code) override { error = code; }
    void SetErrorString(const char*) override {}
    void SetResponseText(const char*) override {}
    int GetTransferType() override { return 1; }
    const char* GetLocalFilePath() override { return ""; }
    bool GetIfSSL() override { return false; }
    bool SaveDataToFile(const char*, unsigned char*, unsigned) override { return true; }
    // Accepts a download of exactly 104857600 bytes; a shorter or longer one is refused.
    bool OpenImage(const unsigned char*, unsigned length, signed char) override { return length == kSize; }
    signed char cancel = 0;
    long error = 0;
};

// What all the benchmarks share: one server, one local file for the uploads and the same bytes in
// memory. The server is held by a raw pointer because main ends it explicitly, before the folder
// is removed.
struct Setup {
    std::string folder;
    ftptest::FtpServer* server = nullptr;
    std::string local;
    unsigned char* bytes = nullptr;
};

// Builds the setup on the first call and returns the same object afterwards. The static is
// initialised once, so the server and both 100 MB files are made a single time; main makes that
// first call so that no benchmark is timed while doing it.
Setup& Shared() {
    static Setup setup = [] {
        Setup s;
        // A writable array, because mkdtemp replaces the X's in place.
        char pattern[] = "/tmp/kv_bench_ftp_XXXXXX";
        s.folder = mkdtemp(pattern);
        s.server = new ftptest::FtpServer(s.folder, {"--user", "bench", "--password", "bench"});
        s.local = s.folder + "/local.bin";
        s.bytes = static_cast<unsigned char*>(GlobalAlloc(0, kSize));
        // A cheap, repeatable pattern: bits 13 to 20 of the product become the byte, so i = 0, 1,
        // 2 gives 0, 187, 119. It repeats every 2 MiB.
        for (size_t i = 0; i < kSize; ++i) s.bytes[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
        FILE* f = std::fopen((s.server->Root() + "/down.bin").c_str(), "wb");
        std::fwrite(s.bytes, 1, kSize, f);
        std::fclose(f);
        f = std::fopen(s.local.c_str(), "wb");
        std::fwrite(s.bytes, 1, kSize, f);
        std::fclose(f);
        return s;
    }();
    return setup;
}

std::string Url(const char* name) { return Shared().server->Url(name); }

void BM_OursDownload(benchmark::State& state) {
    std::string url = Url("down.bin");
    for (auto _ : state) {
        // Sink and client are made anew in each iteration, inside the timing, as each curl run is
        // a new process.
        Sink sink;
        FTPClient client;
        if (!client.FTPDownload(url.c_str(), &sink, true, "bench", "bench", nullptr, nullptr, nullptr, nullptr))
            state.SkipWithError("download failed");
    }
    // With two iterations this is 209715200 bytes, from which the library works out the rate.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_CurlDownload(benchmark::State& state) {
    // The data goes to /dev/null to match the sink, which stores nothing. -s hides the progress
    // meter while -S keeps error messages.
    std::string command = "curl -s -S -u bench:bench -o /dev/null '" + Url("down.bin") + "'";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_OursUpload(benchmark::State& state) {
    std::string url = Url("up.bin");
    for (auto _ : state) {
        // Allocating and copying 100 MB is kept out of the timing. The copy leaves the shared
        // bytes untouched for later iterations.
        state.PauseTiming();
        auto* block = static_cast<unsigned char*>(GlobalAlloc(0, kSize));
        std::memcpy(block, Shared().bytes, kSize);
        state.ResumeTiming();
        Sink sink;
        FTPClient client;
        if (!client.FTPUpload(url.c_str(), &sink, block, kSize, true, "bench", "bench", nullptr, nullptr, nullptr,
                              nullptr))
            state.SkipWithError("upload failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_CurlUpload(benchmark::State& state) {
    // Here curl reads the file within the timed part, while the upload above starts from bytes
    // already in memory.
    std::string command = "curl -s -S -u bench:bench -T '" + Shared().local + "' '" + Url("up.bin") + "'";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// The engine as a page sets it up: the server's port and the account in its settings.
struct FrontEnds {
    // Needs the shared server to be running, since its port is copied here. The scanning-process
    // flag is set outside the engine object, so the destructor puts it back to false for the
    // benchmarks that follow.
    FrontEnds() {
        // The file steps run here, as they do in the worker.
        SetIfScanningProcess(true);
        engine.m_nFTPPort = Shared().server->Port();
        std::strcpy(engine.m_szFTPUserName, "bench");
        std::strcpy(engine.m_szFTPPassword, "bench");
    }
    ~FrontEnds() { SetIfScanningProcess(false); }
    CBrevantaBase engine;
};

void BM_OursFileDownload(benchmark::State& state) {
    // Made before the loop, so that setting up the engine is not timed and one engine serves all
    // iterations of the run.
    FrontEnds ends;
    std::string target = Shared().folder + "/ours-down.bin";
    // Only host and path are passed; port, user and password come from the engine's fields set in
    // FrontEnds.
    for (auto _ : state)
        if (!ends.engine.WebFTPDownloadEx("127.0.0.1", "/down.bin", target.c_str()))
            state.SkipWithError("download failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_CurlFileDownload(benchmark::State& state) {
    // Written to the same folder as the engine's copy, so both sides use the same file system.
    std::string command =
        "curl -s -S -u bench:bench -o '" + Shared().folder + "/curl-down.bin' '" + Url("down.bin") + "'";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_OursFileUpload(benchmark::State& state) {
    FrontEnds ends;
    for (auto _ : state)
        if (!ends.engine.WebFTPUploadEx("127.0.0.1", "/up.bin", "RemoteFile", Shared().local.c_str(), 0, 0x7fff))
            state.SkipWithError("upload failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// The curl upload already reads from a file, so the same work is registered under a second name,
// which gives main's table a partner for BM_OursFileUpload.
void BM_CurlFileUpload(benchmark::State& state) { BM_CurlUpload(state); }

// The counts are fixed instead of left to the library: 4 repetitions of 2 transfers move 800 MB
// per benchmark. The BM_Ours and BM_Curl names must end alike, because main pairs them by that
// ending.
BENCHMARK(BM_OursDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(4);
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(4);
BENCHMARK(BM_OursUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(4);
BENCHMARK(BM_CurlUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(4);
BENCHMARK(BM_OursFileDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(4);
BENCHMARK(BM_CurlFileDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(4);
BENCHMARK(BM_OursFileUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(4);
BENCHMARK(BM_CurlFileUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(4);

} // namespace

int main(int argc, char** argv) {
    // Starts the server and writes the files before any benchmark runs.
    Shared();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Real time: curl's work is done in a child process, which no CPU time of ours shows.
    benchratio::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-22s %12s %12s %8s\n", "ours (real time)", "ours ms", "curl ms", "ratio");
    for (const char* name : {"Download", "Upload", "FileDownload", "FileUpload"}) {
        auto ours = reporter.times.find(std::string("BM_Ours") + name);
        auto curl = reporter.times.find(std::string("BM_Curl") + name);
        // A benchmark left out, for instance by a filter on the command line, has no entry, and
        // its row is skipped.
        if (ours == reporter.times.end() || curl == reporter.times.end()) continue;
        // A ratio above 1 means curl was faster: 150 ms against 100 ms prints 1.50x.
        std::printf("%-22s %12.1f %12.1f %7.2fx\n", name, ours->second, curl->second, ours->second / curl->second);
    }
    benchmark::Shutdown();
    // The server goes before the folder it was started on. Nothing may call Url after this, as the
    // pointer is not reset.
    delete Shared().server;
    std::error_code ignored;
    std::filesystem::remove_all(Shared().folder, ignored);
    return 0;
}
