// The re-entrant reader/writer lock beside std::shared_mutex in the same run: one thread taking
// it for reading and for writing with nobody else about, and eight threads taking it at once,
// for writing only and mostly for reading. At the end each case is printed as ours over the
// standard lock.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "Pub/ReaderWriterLock.h"
#include "common/RatioReporter.h"

namespace {

CReaderWriterLock g_ours;
std::shared_mutex g_reference;
// What the holders touch, so that the work inside cannot be left out.
long g_shared = 0;

constexpr int kWriteEvery = 16;

void Ours_Read(benchmark::State& state) {
    for (auto _ : state) {
        CAutoReadLockT<CReaderWriterLock> guard(&g_ours);
        benchmark::DoNotOptimize(g_shared);
    }
}

void Ref_Read(benchmark::State& state) {
    for (auto _ : state) {
        std::shared_lock<std::shared_mutex> guard(g_reference);
        benchmark::DoNotOptimize(g_shared);
    }
}

void Ours_Write(benchmark::State& state) {
    for (auto _ : state) {
        CAutoWriteLockT<CReaderWriterLock> guard(&g_ours);
        ++g_shared;
    }
}

void Ref_Write(benchmark::State& state) {
    for (auto _ : state) {
        std::unique_lock<std::shared_mutex> guard(g_reference);
        ++g_shared;
    }
}

void Ours_Mixed(benchmark::State& state) {
    int turn = 0;
    for (auto _ : state) {
        if (++turn % kWriteEvery == 0) {
            CAutoWriteLockT<CReaderWriterLock> guard(&g_ours);
            ++g_shared;
        } else {
            CAutoReadLockT<CReaderWriterLock> guard(&g_ours);
            benchmark::DoNotOptimize(g_shared);
        }
    }
}

void Ref_Mixed(benchmark::State& state) {
    int turn = 0;
    for (auto _ : state) {
        if (++turn % kWriteEvery == 0) {
            std::unique_lock<std::shared_mutex> guard(g_reference);
            ++g_shared;
        } else {
            std::shared_lock<std::shared_mutex> guard(g_reference);
            benchmark::DoNotOptimize(g_shared);
        }
    }
}

struct Case {
    const char* name;
    void (*ours)(benchmark::State&);
    void (*reference)(benchmark::State&);
    int threads;
};

const Case kCases[] = {
    {"Alone/Read", Ours_Read, Ref_Read, 1},
    {"Alone/Write", Ours_Write, Ref_Write, 1},
    {"Eight/Write", Ours_Write, Ref_Write, 8},
    {"Eight/MostlyRead", Ours_Mixed, Ref_Mixed, 8},
};

}  // namespace

int main(int argc, char** argv) {
    for (const Case& c : kCases) {
        for (bool ours : {true, false}) {
            std::string name = std::string(c.name) + (ours ? "/Ours" : "/Ref");
            benchmark::RegisterBenchmark(name.c_str(), ours ? c.ours : c.reference)
                ->Threads(c.threads)
                ->UseRealTime()
                ->Unit(benchmark::kNanosecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchratio::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\ncase                 ours / std::shared_mutex\n");
    for (const Case& c : kCases) {
        auto ours = reporter.times.find(std::string(c.name) + "/Ours");
        auto reference = reporter.times.find(std::string(c.name) + "/Ref");
        if (ours != reporter.times.end() && reference != reporter.times.end() && reference->second > 0)
            std::printf("%-20s %8.2fx\n", c.name, ours->second / reference->second);
    }
    benchmark::Shutdown();
    return 0;
}
