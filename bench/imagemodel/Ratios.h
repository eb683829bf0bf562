// A console reporter that also remembers each benchmark's fastest CPU time (over repetitions, when
// --benchmark_repetitions asks for them) and, at the end, prints ours / the reference for every
// pair that the pairing function names, so the ratio comes from one run on one machine.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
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
            auto it = m_Best.find(name);
            if (it == m_Best.end()) {
                m_Order.push_back(name);
                m_Best[name] = ms;
            } else if (ms < it->second) {
                it->second = ms;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios(const Pairing& pairing) const {
        std::printf("\n%-44s %12s %12s %8s\n", "ours (fastest run, CPU time)", "ours ms", "reference ms", "ratio");
        for (const std::string& name : m_Order) {
            const std::string ref = pairing(name);
            auto it = m_Best.find(ref);
            if (ref.empty() || it == m_Best.end()) continue;
            const double ours = m_Best.at(name);
            std::printf("%-44s %12.2f %12.2f %7.2fx   (%s)\n", name.c_str(), ours, it->second, ours / it->second, ref.c_str());
        }
    }

private:
    std::vector<std::string> m_Order;
    std::map<std::string, double> m_Best;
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
