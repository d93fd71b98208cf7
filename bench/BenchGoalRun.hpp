// Google Benchmark programs with goals: the registered benchmarks run as
// BENCHMARK_MAIN runs them, printed by the console reporter, and each run's
// figures are kept so that, once all have run, the program reports its
// ratios (BenchGoals.hpp) from them.
//
//   int main(int argc, char** argv) {
//       return orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
//           runs.reportCounter("render / copy", "BM_Render10k", "ratio", orvel::bench::Goal::atMost(4));
//       });
//   }
//
// A run is named by its function and arguments as registered, without the
// options the console adds ("BM_Bind/10000", not "BM_Bind/10000/real_time").
// With repetitions, a figure is the median over them (the "_median"
// aggregate when only aggregates are shown).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchGoals.hpp"

namespace orvel::bench {

// The figures of every run of one program, by run name.
class BenchmarkResults {
public:
    // Real and CPU time per iteration, in nanoseconds.
    std::optional<double> realNanoseconds(std::string_view run) const { return figure(run, realKey); }
    std::optional<double> cpuNanoseconds(std::string_view run) const { return figure(run, cpuKey); }
    // A user counter as the console shows it (rates already divided).
    std::optional<double> counter(std::string_view run, std::string_view name) const {
        return figure(run, "counter:" + std::string(name));
    }
    // Why a run has no figures: it reported an error, or it did not run.
    std::string whyMissing(std::string_view run) const {
        const auto found = errors_.find(std::string(run));
        return found != errors_.end() ? found->second : std::string(run) + " did not run";
    }

    // A counter of one run that is itself a ratio.
    void reportCounter(std::string_view ratio, std::string_view run, std::string_view name, const Goal& goal) const {
        const auto value = counter(run, name);
        if (value) {
            reportRatio(ratio, *value, goal);
        } else {
            reportNotMeasured(ratio, goal, whyMissing(run));
        }
    }
    // The real time per iteration of one run over another's.
    void reportTimeRatio(std::string_view ratio, std::string_view run, std::string_view baseline,
                         const Goal& goal) const {
        const auto own = realNanoseconds(run);
        const auto base = realNanoseconds(baseline);
        if (!own) {
            reportNotMeasured(ratio, goal, whyMissing(run));
        } else if (!base) {
            reportNotMeasured(ratio, goal, whyMissing(baseline));
        } else {
            reportRatio(ratio, *own / *base, goal);
        }
    }
    // One counter of a run over the same or another counter of another run.
    void reportCounterRatio(std::string_view ratio, std::string_view run, std::string_view name,
                            std::string_view baseline, std::string_view baselineName, const Goal& goal) const {
        const auto own = counter(run, name);
        const auto base = counter(baseline, baselineName);
        if (!own) {
            reportNotMeasured(ratio, goal, whyMissing(run));
        } else if (!base) {
            reportNotMeasured(ratio, goal, whyMissing(baseline));
        } else {
            reportRatio(ratio, *own / *base, goal);
        }
    }

    // Kept by the reporter below.
    void record(const benchmark::BenchmarkReporter::Run& run) {
        const std::string name = nameOf(run);
        if (run.error_occurred) {
            errors_[name] = name + ": " + run.error_message;
            return;
        }
        const bool median = run.run_type == benchmark::BenchmarkReporter::Run::RT_Aggregate;
        if (median && run.aggregate_name != "median") return;
        const double toNanoseconds = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
        Samples& samples = runs_[name];
        const auto add = [&](const std::string& key, double value) {
            (median ? samples.medians : samples.values)[key].push_back(value);
        };
        add(realKey, run.GetAdjustedRealTime() * toNanoseconds);
        add(cpuKey, run.GetAdjustedCPUTime() * toNanoseconds);
        for (const auto& [key, counter] : run.counters) add("counter:" + key, counter.value);
    }

private:
    static constexpr const char* realKey = "real";
    static constexpr const char* cpuKey = "cpu";
    struct Samples {
        std::map<std::string, std::vector<double>> values;   // one per repetition
        std::map<std::string, std::vector<double>> medians;  // the aggregate's
    };

    static std::string nameOf(const benchmark::BenchmarkReporter::Run& run) {
        const auto& name = run.run_name;
        return name.args.empty() ? name.function_name : name.function_name + "/" + name.args;
    }

    std::optional<double> figure(std::string_view run, const std::string& key) const {
        const auto found = runs_.find(std::string(run));
        if (found == runs_.end()) return std::nullopt;
        for (const auto* table : {&found->second.medians, &found->second.values}) {
            const auto values = table->find(key);
            if (values == table->end() || values->second.empty()) continue;
            std::vector<double> sorted = values->second;
            std::sort(sorted.begin(), sorted.end());
            const std::size_t n = sorted.size();
            return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
        }
        return std::nullopt;
    }

    std::map<std::string, Samples> runs_;
    std::map<std::string, std::string> errors_;
};

// The console reporter, keeping every run it prints.
class GoalReporter : public benchmark::ConsoleReporter {
public:
    explicit GoalReporter(BenchmarkResults& results)
        : benchmark::ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Color : OO_None), results_(results) {}

    void ReportRuns(const std::vector<Run>& reports) override {
        for (const Run& run : reports) results_.record(run);
        benchmark::ConsoleReporter::ReportRuns(reports);
    }

private:
    BenchmarkResults& results_;
};

// What BENCHMARK_MAIN does, then `report` over the runs' figures.
inline int runBenchmarksWithGoals(int argc, char** argv,
                                  const std::function<void(const BenchmarkResults&)>& report) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    BenchmarkResults results;
    GoalReporter reporter(results);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    report(results);
    benchmark::Shutdown();
    return 0;
}

}  // namespace orvel::bench
