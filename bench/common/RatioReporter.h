// A console reporter that also keeps each benchmark's fastest repetition, the one least
// disturbed by other work on the machine, so that ratios printed after the table compare like
// with like.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace benchratio {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;
    void ReportRuns(std::vector<Run> const& runs) override {
        for (Run const& run : runs) {
            // With only aggregates reported, the median stands in for the repetitions.
            if (run.run_type != Run::RT_Iteration && run.aggregate_name != "median") continue;
            std::string const name = run.run_name.function_name;
            double const t = run.GetAdjustedRealTime();
            auto found = times.find(name);
            if (found == times.end() || t < found->second) times[name] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace benchratio
