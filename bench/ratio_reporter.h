// SPDX-License-Identifier: MIT
// A console reporter that keeps each benchmark's times, to print ratios of their medians.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillon::bench {

// The middle value (the upper of the two middle ones for an even count); 0 for none.
inline double MedianOf(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The benchmarks' options: --rounds=N (at least 1) and those of `takes` ("instructions",
// "skip-memory", "trace" for --trace=FILE), which a benchmark accepts besides. Anything else
// prints the usage and gives nothing.
struct BenchOptions {
    int rounds = 1;
    bool instructions = false;
    bool skipMemory = false;
    std::string trace;
};
inline std::optional<BenchOptions> ParseBenchOptions(int argc, char** argv, int rounds,
                                                     const std::vector<std::string>& takes) {
    BenchOptions o;
    o.rounds = rounds;
    auto takesOption = [&](const char* name) { return std::find(takes.begin(), takes.end(), name) != takes.end(); };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--rounds=", 0) == 0) {
            o.rounds = std::max(1, std::atoi(arg.c_str() + 9));
        } else if (arg == "--instructions" && takesOption("instructions")) {
            o.instructions = true;
        } else if (arg == "--skip-memory" && takesOption("skip-memory")) {
            o.skipMemory = true;
        } else if (arg.rfind("--trace=", 0) == 0 && takesOption("trace")) {
            o.trace = arg.substr(8);
        } else {
            std::string usage = std::string("usage: ") + argv[0] + " [--rounds=N]";
            for (const std::string& t : takes) usage += t == "trace" ? " [--trace=FILE]" : " [--" + t + "]";
            std::fprintf(stderr, "%s\n", usage.c_str());
            return std::nullopt;
        }
    }
    return o;
}

// A figure's values over its rounds.
struct Spread {
    double min = 0;
    double median = 0;
    double max = 0;
};
inline Spread SpreadOf(const std::vector<double>& v) {
    if (v.empty()) return {};
    return {*std::min_element(v.begin(), v.end()), MedianOf(v), *std::max_element(v.begin(), v.end())};
}

// One line per figure of the table: min / median / max over the rounds and the goal,
// judged on the median. `atMost`: the goal is an upper bound (else a lower one). True: met.
inline bool PrintFigure(const char* figure, const Spread& s, const char* unit, bool atMost, double goal) {
    const bool met = atMost ? s.median <= goal : s.median >= goal;
    std::printf("%s: min %.3f%s / median %.3f%s / max %.3f%s (goal %s %g%s) %s\n", figure, s.min, unit, s.median,
                unit, s.max, unit, atMost ? "<=" : ">=", goal, unit, met ? "PASS" : "FAIL");
    return met;
}

// The same for a goal of `tolerance` either side of `target`.
inline bool PrintFigureWithin(const char* figure, const Spread& s, double target, double tolerance) {
    const bool met = s.median >= target - tolerance && s.median <= target + tolerance;
    std::printf("%s: min %.5f / median %.5f / max %.5f (goal %g +- %g) %s\n", figure, s.min, s.median, s.max, target,
                tolerance, met ? "PASS" : "FAIL");
    return met;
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
