// A console reporter that also remembers each benchmark's CPU times (over repetitions, when
// --benchmark_repetitions asks for them) and, at the end, prints ours / the reference for every
// pair that the pairing function names, of the fastest and of the median runs, so the ratio comes
// from one run on one machine. On a loaded machine the median of many repetitions, interleaved
// with --benchmark_enable_random_interleaving=true, is the steadier figure.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace benchratio {

// Maps the name of one of our runs to the name of its reference's run ("" when it has none).
using Pairing = std::function<std::string(const std::string&)>;

class CRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            const double ms = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e3;
            const std::string name = run.run_name.str();
            auto it = m_Times.find(name);
            if (it == m_Times.end()) {
                m_Order.push_back(name);
                m_Times[name] = {ms};
            } else {
                it->second.push_back(ms);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios(const Pairing& pairing) const {
        std::printf("\n%-44s %10s %10s %7s %10s %10s %7s\n", "ours (CPU time)", "fastest", "reference", "ratio", "median",
                    "reference", "ratio");
        for (const std::string& name : m_Order) {
            const std::string ref = pairing(name);
            auto it = m_Times.find(ref);
            if (ref.empty() || it == m_Times.end()) continue;
            const std::vector<double>& ours = m_Times.at(name);
            const double fast = Fastest(ours), refFast = Fastest(it->second);
            const double mid = Median(ours), refMid = Median(it->second);
            std::printf("%-44s %10.2f %10.2f %6.2fx %10.2f %10.2f %6.2fx   (%s, %zu runs)\n", name.c_str(), fast, refFast,
                        fast / refFast, mid, refMid, mid / refMid, ref.c_str(), ours.size());
        }
    }

private:
    static double Fastest(const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); }
    static double Median(std::vector<double> times) {
        std::sort(times.begin(), times.end());
        const size_t n = times.size();
        return n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    }

    std::vector<std::string> m_Order;
    std::map<std::string, std::vector<double>> m_Times;
};

// The body of main for a benchmark program with reference pairs.
inline int RunWithRatios(int argc, char** argv, const Pairing& pairing) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios(pairing);
    benchmark::Shutdown();
    return 0;
}

// The usual pairing: "BM_Ours_X/args" against "BM_Ref_X/args".
inline std::string OursAgainstRef(const std::string& name) {
    const std::string prefix = "BM_Ours_";
    if (name.compare(0, prefix.size(), prefix) != 0) return "";
    return "BM_Ref_" + name.substr(prefix.size());
}

}  // namespace benchratio
