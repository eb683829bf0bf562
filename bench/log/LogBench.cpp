// A log line's cost beside the least that a whole-line append can cost: one write of the same
// bytes to a file kept open for appending, in the same run. Also a line that is not due (its
// type is above the file's level), beside one stat of the configuration file, which is what
// looking for a changed level took before the folder was watched. At the end each case is
// printed as ours over its reference. The "8" cases run 8 threads at once, as a service does
// with 8 connections: a line then waits for the others' turns.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/KSLog.h"
#include "common/RatioReporter.h"

namespace {

// Writes the configuration with the given level and dates it an hour back, as a file that the
// service has long been running with is.
bool WriteConfiguration(const std::string& path, int level) {
    FILE* ini = std::fopen(path.c_str(), "w");
    if (ini == nullptr) return false;
    std::fprintf(ini, "[KS]\nLogLevel=%d\n", level);
    std::fclose(ini);
    timeval past[2] = {};
    gettimeofday(&past[0], nullptr);
    past[0].tv_sec -= 3600;
    past[1] = past[0];
    return utimes(path.c_str(), past) == 0;
}

// A typical command line of the service.
constexpr const char* kFormat = "CTwainClient::DoOperationInNewProcessInner task=%s seq=%d status=%d\r\n";
std::string g_folder;

void Ours_Line(benchmark::State& state) {
    for (auto _ : state) Log(0, kFormat, "ErrorCode", 12345, 0);
}

void Ref_Line(benchmark::State& state) {
    char line[256];
    const int length = std::snprintf(line, sizeof line,
                                     "[Process:%6d Thread:%6d] [12/27/2026 15:00:00.000] [Debug]: "
                                     "CTwainClient::DoOperationInNewProcessInner task=%s seq=%d status=%d\n",
                                     1, 1, "ErrorCode", 12345, 0);
    int fd = open((g_folder + "/bare.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    unsigned count = 0;
    for (auto _ : state) {
        if (write(fd, line, static_cast<size_t>(length)) != length) state.SkipWithError("write failed");
        // Bounded like our own log, which moves aside at its size bound: runs of many threads
        // would otherwise fill the disk.
        if (++count % 65536 == 0 && ftruncate(fd, 0) != 0) state.SkipWithError("truncate failed");
    }
    close(fd);
}

void Ours_NotDue(benchmark::State& state) {
    for (auto _ : state) LogDebug("not due %d", 1);
}

void Ref_NotDue(benchmark::State& state) {
    struct stat info {};
    for (auto _ : state) benchmark::DoNotOptimize(stat(g_init_file.c_str(), &info));
}

}  // namespace

int main(int argc, char** argv) {
    char folder[] = "/tmp/kv_log_bench_XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    g_folder = folder;
    g_init_file = g_folder + "/KSConfiguration.ini";
    // The service's layout: the log files in a folder of their own beside the configuration.
    const std::string logs = g_folder + "/log";
    if (mkdir(logs.c_str(), 0700) != 0) return 1;
    g_log_file = logs + "/brs.log";
    // Level 14 writes debug lines, which is what "Log" with type 0 writes.
    if (!WriteConfiguration(g_init_file, 14)) return 1;
    benchmark::RegisterBenchmark("Line/Ours", Ours_Line);
    benchmark::RegisterBenchmark("Line/Ref", Ref_Line);
    benchmark::RegisterBenchmark("Line8/Ours", Ours_Line)->Threads(8)->UseRealTime();
    benchmark::RegisterBenchmark("Line8/Ref", Ref_Line)->Threads(8)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchratio::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The same process with debug lines left out.
    if (!WriteConfiguration(g_init_file, 6)) return 1;
    benchmark::ClearRegisteredBenchmarks();
    benchmark::RegisterBenchmark("NotDue/Ours", Ours_NotDue);
    benchmark::RegisterBenchmark("NotDue/Ref", Ref_NotDue);
    benchmark::RegisterBenchmark("NotDue8/Ours", Ours_NotDue)->Threads(8)->UseRealTime();
    benchmark::RegisterBenchmark("NotDue8/Ref", Ref_NotDue)->Threads(8)->UseRealTime();
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\ncase        ours / reference\n");
    for (const char* name : {"Line", "Line8", "NotDue", "NotDue8"}) {
        auto ours = reporter.times.find(std::string(name) + "/Ours");
        auto reference = reporter.times.find(std::string(name) + "/Ref");
        if (ours != reporter.times.end() && reference != reporter.times.end() && reference->second > 0)
            std::printf("%-10s %8.2fx\n", name, ours->second / reference->second);
    }
    benchmark::Shutdown();
    std::string cleanup = std::string("rm -rf ") + folder;
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
