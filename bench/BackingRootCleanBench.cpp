// Drive backing-root classification: backingRootIsClean on a drive folder
// crowded with 100,000 entries (the starter content plus 100,000 empty files)
// against the same call on a folder holding exactly the starter content. The
// walk must stop after a handful of entries whatever the folder holds, so the
// crowded folder should cost about what the starter folder costs.
//
//   Crowded   reports `starter_us`, the starter folder's time per call
//             measured right after it in the same process, and `ratio`, its
//             own time per call over that (goal: 2 or less)
//   Starter   the starter folder alone
//
// The folders live in a fresh folder under $TMPDIR (else /tmp): run it on the
// file system whose figures you want. Run with --benchmark_repetitions=5 for
// medians and spread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "OrvelSyncModel/Accounts/QuillbankStarterFiles.hpp"
#include "Quillbank/BackingRootClassification.hpp"

#include "BenchGoalRun.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvel::quillbank::BackingRootClassification;

constexpr int crowdedEntries = 100'000;

class BenchHomes {
public:
    BenchHomes() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qb-backing-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        seed(starter());
        seed(crowded());
        for (int i = 0; i < crowdedEntries; ++i) {
            const auto name = crowded() / ("entry-" + std::to_string(i));
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) throw std::runtime_error("cannot create " + name.string());
            ::close(fd);
        }
    }
    ~BenchHomes() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    fs::path starter() const { return BackingRootClassification::root({path_ / "starter", "/"}); }
    fs::path crowded() const { return BackingRootClassification::root({path_ / "crowded", "/"}); }

private:
    static void seed(const fs::path& drive) {
        for (const auto& directory : orvel::sync_model::QuillbankStarterFiles::directories()) {
            fs::create_directories(drive / directory);
        }
        for (const auto& [name, text] : orvel::sync_model::QuillbankStarterFiles::text()) {
            std::ofstream(drive / name, std::ios::binary) << text;
        }
    }

    fs::path path_;
};

BenchHomes& benchHomes() {
    static BenchHomes shared;
    return shared;
}

double microsecondsPerCall(const std::function<bool()>& call, std::int64_t times) {
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < times; ++i) benchmark::DoNotOptimize(call());
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(times);
}

void BM_Crowded(benchmark::State& state) {
    const BenchHomes& homes = benchHomes();
    bool clean = true;
    const auto start = Clock::now();
    for (auto _ : state) {
        clean = BackingRootClassification::isClean(homes.crowded());
        benchmark::DoNotOptimize(clean);
    }
    const double own = std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                       static_cast<double>(state.iterations());
    if (clean) state.SkipWithError("a crowded folder read as clean");
    const double starter =
        microsecondsPerCall([&] { return BackingRootClassification::isClean(homes.starter()); }, state.iterations());
    state.counters["starter_us"] = starter;
    state.counters["ratio"] = own / starter;
}
BENCHMARK(BM_Crowded)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Starter(benchmark::State& state) {
    const BenchHomes& homes = benchHomes();
    bool clean = false;
    for (auto _ : state) {
        clean = BackingRootClassification::isClean(homes.starter());
        benchmark::DoNotOptimize(clean);
    }
    if (!clean) state.SkipWithError("the starter folder read as not clean");
}
BENCHMARK(BM_Starter)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
        using orvel::bench::Goal;
        runs.reportCounter("100,000-entry folder / starter folder", "BM_Crowded", "ratio", Goal::atMost(2));
    });
}
