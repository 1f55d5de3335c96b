// SPDX-License-Identifier: MIT
// A console reporter that keeps each benchmark's times, to print ratios of their medians.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace quillon::bench {

// The middle value (the upper of the two middle ones for an even count); 0 for none.
inline double MedianOf(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Keeps each benchmark's times per iteration to print the ratio of their medians at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> times;
    std::map<std::string, double> medians;  // from repetitions' aggregates, when reported
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            if (r.run_type == Run::RT_Iteration) times[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                medians[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double Median(const std::string& name) {
        if (auto m = medians.find(name); m != medians.end()) return m->second;
        return MedianOf(times[name]);
    }
};

}  // namespace quillon::bench
