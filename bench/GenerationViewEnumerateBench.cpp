// Generation view: listing a folder of 100,000 children through
// GenerationFileProviderView::enumerate, the first page and then every page
// by its token at page size 1000, against std::sort of the same
// (isDirectory, filename, logicalID) tuples compared as bytes, measured right
// after it in the same run.
//
//   EnumerateAllPages   every page of one listing; its `ratio` is its time per
//                       listing over `sort_ms`, the sort of the tuples (copied
//                       from the same children first, as the view copies
//                       them from its backing)
//   SortTuples          the floor on its own
//
// One child in 10 is a directory; one name in 50 carries a precomposed
// accent, one identifier in 50 a decomposed one, so the normal forms are
// really computed. Pins are released on a manual executor run after each
// listing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/GenerationView/GenerationFileProviderView.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/System/Clock.hpp"

#include "BenchGoalRun.hpp"

namespace {

using namespace orvel::sync_model;
using Clock = std::chrono::steady_clock;

constexpr int benchChildren = 100'000;
// With 100,000 children, full pages of this size make 100 enumerate calls per listing.
constexpr std::int64_t benchPageSize = 1000;
const std::string benchFolderID = "folder:bench";

// Each call builds the same values, so the backing's current pin and the ledger's latest record
// name one identity.
GenerationViewIdentity benchIdentity() {
    GenerationViewIdentity identity;
    identity.checkoutID = "checkout-bench";
    identity.viewHash = std::string(64, 'a');
    identity.generationID = std::string(64, 'b');
    identity.overlay = {"overlay-bench", std::string(64, 'b'), 1, 2, std::string(64, 'c')};
    return identity;
}

std::vector<GenerationViewItem> benchChildrenItems() {
    std::vector<GenerationViewItem> items;
    items.reserve(benchChildren);
    for (int i = 0; i < benchChildren; ++i) {
        // 1,000,003 is prime and larger than i, so the numbers are distinct but not ascending: i =
        // 126 gives 997794, i = 127 wraps to 5710. The children thus reach the sort out of name
        // order, and no two names are equal.
        const std::string n = std::to_string(static_cast<std::int64_t>(i) * 7919 % 1'000'003);
        const bool isDirectory = i % 10 == 0;
        // The remainders 7 and 9 fall on files, as directories have i % 10 == 0, and on different
        // children: i = 7 is named name-55433-café.txt, while i = 9 has the accented identifier.
        std::string name = "name-" + n + (i % 50 == 7 ? "-caf\xC3\xA9" : "") + ".txt";
        std::string id = "item:" + std::to_string(i) + (i % 50 == 9 ? "-cafe\xCC\x81" : "");
        // Directories carry 0 and no 64-character string: i = 10 gets 0 and nullopt, i = 11 gets
        // 1011 and the string.
        items.push_back({std::move(id), benchFolderID, std::move(name), isDirectory, isDirectory ? 0 : 1000 + i,
                         isDirectory ? std::nullopt : std::optional<std::string>(std::string(64, 'e')), "v1"});
    }
    return items;
}

// An in-memory backing that ignores which pin, folder or item is asked for, so it fits only this
// one flat folder. It keeps no count of pins, and release does nothing.
class BenchGenerationBacking final : public GenerationViewBacking {
public:
    // Built once with the backing and read directly by the sort, so both sides of the ratio work
    // on the same children.
    std::vector<GenerationViewItem> children_ = benchChildrenItems();

    GenerationViewPin pinCurrentView() override { return {"pin", benchIdentity()}; }
    GenerationViewPin pin(const GenerationViewIdentity& identity) override { return {"pin", identity}; }
    void release(const GenerationViewPin&) noexcept override {}
    // Returns by value: a call copies all 100,000 items, and that copy counts in the listing's
    // time.
    std::vector<GenerationViewItem> children(const GenerationViewPin&, const std::string&) override {
        return children_;
    }
    GenerationViewItem item(const GenerationViewPin&, const std::string&) override { return children_.front(); }
    orvel::platform::crypto::Bytes content(const GenerationViewPin&, const std::string&, const std::string&) override {
        return {};
    }
};

// Stores nothing: record hands its argument back, and latestRecord keeps giving the fixed identity
// whatever was recorded before.
class BenchGenerationLedger final : public GenerationRebindLedger {
public:
    GenerationRebindRecord record(const GenerationRebindRecord& record) override { return record; }
    std::optional<GenerationRebindRecord> latestRecord() override {
        return GenerationRebindRecord{"bench", std::nullopt, benchIdentity()};
    }
};

class BenchGenerationSink final : public GenerationOverlayMutationSink {
public:
    GenerationOverlayWriteReceipt apply(const GenerationOverlayWriteRequest&) override { return {}; }
};

// Keeps the concrete backing and executor beside the view, because the benchmarks need the raw
// children and must run the queued releases themselves.
struct BenchGenerationView {
    std::shared_ptr<BenchGenerationBacking> backing = std::make_shared<BenchGenerationBacking>();
    std::shared_ptr<ManualExecutor> releases = std::make_shared<ManualExecutor>();
    std::unique_ptr<GenerationFileProviderView> view;

    BenchGenerationView() {
        view = std::make_unique<GenerationFileProviderView>(
            GenerationFileProviderConfiguration{true, benchPageSize}, backing,
            std::make_shared<BenchGenerationLedger>(), std::make_shared<BenchGenerationSink>(),
            GenerationFileProviderView::Environment{releases, std::make_shared<orvel::platform::system::SystemClock>(),
                                                    std::make_shared<orvel::platform::crypto::SystemRandomSource>(),
                                                    {}});
        // Done once at construction, so it comes before every enumerate call and outside the timed
        // loops.
        view->recoverRebind();
    }
};

// Built on the first call and shared by both benchmarks. They call it ahead of their timing, so
// making the children is not measured.
BenchGenerationView& benchView() {
    static BenchGenerationView shared;
    return shared;
}

std::size_t enumerateAllPages(BenchGenerationView& bench) {
    std::size_t items = 0;
    GenerationEnumerationPage page = bench.view->enumerate(benchFolderID, std::nullopt);
    items += page.items.size();
    while (page.nextPageToken) {
        // The old page's token stays valid during the call, since page is assigned only after
        // enumerate has returned.
        page = bench.view->enumerate(benchFolderID, page.nextPageToken);
        items += page.items.size();
        benchmark::DoNotOptimize(page.items.data());
    }
    // Runs inside the timed listing, so releases count in its cost and do not pile up from one
    // iteration to the next.
    bench.releases->runAll();
    return items;
}

std::size_t sortTuples(const std::vector<GenerationViewItem>& children) {
    // Fresh tuples on each call keep the input unsorted; sorting in place would hand later
    // iterations sorted data.
    std::vector<std::tuple<bool, std::string, std::string>> tuples;
    tuples.reserve(children.size());
    for (const auto& child : children) tuples.emplace_back(child.isDirectory, child.filename, child.logicalID);
    // false sorts before true, so files precede directories: name-7919.txt (i = 1) comes before
    // the directory name-0.txt (i = 0). Names are unique here, so the identifier never has to
    // break a tie.
    std::sort(tuples.begin(), tuples.end());
    benchmark::DoNotOptimize(tuples.data());
    return tuples.size();
}

// Mean wall time of one run in milliseconds; times must be above zero, as it is the divisor. The
// std::function call is paid once per run, not per child.
double benchMillisecondsOf(const std::function<std::size_t()>& run, std::int64_t times) {
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < times; ++i) benchmark::DoNotOptimize(run());
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / static_cast<double>(times);
}

void BM_EnumerateAllPages(benchmark::State& state) {
    BenchGenerationView& bench = benchView();
    std::size_t items = 0;
    const auto start = Clock::now();
    for (auto _ : state) items = enumerateAllPages(bench);
    // Timed by hand because the ratio is needed inside the benchmark, in the same unit as the
    // sort: 90 ms per listing over a 40 ms sort would give 2.25.
    const double own = std::chrono::duration<double, std::milli>(Clock::now() - start).count() /
                       static_cast<double>(state.iterations());
    // Checks the count of the last iteration only; a wrong count marks the run as an error.
    if (items != static_cast<std::size_t>(benchChildren)) state.SkipWithError("the listing lost children");
    // Runs after the state loop, so the benchmark's own reported time leaves the sort out, and for
    // as many iterations as the listing had.
    const double sort = benchMillisecondsOf([&] { return sortTuples(bench.backing->children_); }, state.iterations());
    state.counters["sort_ms"] = sort;
    state.counters["ratio"] = own / sort;
    state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_EnumerateAllPages)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SortTuples(benchmark::State& state) {
    BenchGenerationView& bench = benchView();
    std::size_t items = 0;
    for (auto _ : state) items = sortTuples(bench.backing->children_);
    state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_SortTuples)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
        using orvel::bench::Goal;
        // The benchmark name and counter key must match the strings used above. The ratio already
        // holds its own sort time, so this goal does not depend on BM_SortTuples having run.
        runs.reportCounter("every page of 10^5 children / sort of the tuples", "BM_EnumerateAllPages", "ratio",
                           Goal::atMost(3));
    });
}
