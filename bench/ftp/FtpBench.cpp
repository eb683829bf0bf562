// 100 MB downloaded and uploaded by the FTP client, each beside curl's command line moving the
// same file against the same pyftpdlib server on 127.0.0.1 in the same run. The ratios of the
// fastest repetitions are printed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "NPArvoBrevantaMac/Web/FTPClient.h"
#include "Pub/MemoryBlocks.h"
#include "bench/imagemodel/Ratios.h"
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
    bool OpenImage(const unsigned char*, unsigned length, signed char) override { return length == kSize; }
    signed char cancel = 0;
    long error = 0;
};

struct Setup {
    std::string folder;
    ftptest::FtpServer* server = nullptr;
    std::string local;
    unsigned char* bytes = nullptr;
};

Setup& Shared() {
    static Setup setup = [] {
        Setup s;
        char pattern[] = "/tmp/kv_bench_ftp_XXXXXX";
        s.folder = mkdtemp(pattern);
        s.server = new ftptest::FtpServer(s.folder, {"--user", "bench", "--password", "bench"});
        s.local = s.folder + "/local.bin";
        s.bytes = static_cast<unsigned char*>(GlobalAlloc(0, kSize));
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
        Sink sink;
        FTPClient client;
        if (!client.FTPDownload(url.c_str(), &sink, true, "bench", "bench", nullptr, nullptr, nullptr, nullptr))
            state.SkipWithError("download failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_CurlDownload(benchmark::State& state) {
    std::string command = "curl -s -S -u bench:bench -o /dev/null '" + Url("down.bin") + "'";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_OursUpload(benchmark::State& state) {
    std::string url = Url("up.bin");
    for (auto _ : state) {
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
    std::string command = "curl -s -S -u bench:bench -T '" + Shared().local + "' '" + Url("up.bin") + "'";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_OursDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OursUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    Shared();
    int rc = benchratio::RunWithRatios(argc, argv, [](const std::string& name) {
        std::string ours = "BM_Ours", reference = "BM_Curl";
        if (name.rfind(ours, 0) != 0) return std::string();
        return reference + name.substr(ours.size());
    });
    delete Shared().server;
    std::error_code ignored;
    std::filesystem::remove_all(Shared().folder, ignored);
    return rc;
}
