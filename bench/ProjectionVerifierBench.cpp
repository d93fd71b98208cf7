// The inode high-water verifier the authority store runs at every checkpoint
// commit and every start-up: the view store's full verification of a view
// and the walk over every live node (structure, parents, inode range, no
// identifier or inode met twice), against one plain enumeration walk of the
// same view, measured in the same run on the same store.
//
//   Verifier/<nodes>   one plain walk and one verifier call per iteration,
//                      each timed; the verifier's time is the row's time.
//                      The verifier reads the view once (the view store's
//                      reads of one verified view); the plain walk asks the
//                      view store for each page, and each such read verifies
//                      and rebuilds the view
//
// Each view is a wide tree of <nodes> nodes (the root, directories of 1000
// files below it, each file its own content; see
// Tests/OrvelTrustedCoreServiceTests/ProjectionVerifierTestSupport.hpp) in a
// store with the production limits, seeded once per size under a barrier
// that syncs nothing, in a directory below $TMPDIR (or /tmp).
//
// Counters: `plain_ms` (one plain walk: every directory listed page by page
// in pages of 1024, depth first, each entry counted), `verifier_ms`
// (structural check plus live-inode walk), `structure_ms` (the structural
// check alone, measured once), `ratio` (verifier_ms over plain_ms, the goal
// is at most 1.5), `seeding_s`. Before timing, each row checks the
// verifier's answers: the view passes at its highest inode and is refused
// one inode lower; at 10^5 nodes the view is exactly the production bound.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "OrvelTrustedCoreService/TrustedProductionProjectionAuthority.hpp"
#include "OrvelTrustedCoreServiceTests/ProjectionVerifierTestSupport.hpp"

#include "BenchGoalRun.hpp"

namespace {

namespace fs = std::filesystem;
namespace support = orvel::trusted_core_service::projection_verifier_test_support;
using orvel::trusted_core::TrustedNodeKind;
using orvel::trusted_core::TrustedProjectionEnumerationCursor;
using orvel::trusted_core::TrustedProjectionViewCoordinate;
using orvel::trusted_core::TrustedProtectedViewStore;
using orvel::trusted_core::TrustedViewStoreLimits;
using orvel::trusted_core_service::TrustedProductionProjectionAuthority;
using orvel::trusted_core_service::TrustedProductionProjectionVerifierSet;
using orvel::trusted_core_service::TrustedUnifiedAuthorityError;
using orvel::trusted_core_service::TrustedUnifiedPublishedView;

fs::path benchDirectory() {
    static const fs::path directory = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                              "/quillbank-projection-verifier-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        return fs::canonical(pattern);
    }();
    return directory;
}

void removeBenchDirectoryAtExit() {
    static const bool registered = [] {
        static_cast<void>(benchDirectory());
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(benchDirectory(), ignored);
        });
        return true;
    }();
    static_cast<void>(registered);
}

struct SeededView {
    std::shared_ptr<const TrustedProtectedViewStore> store;
    TrustedUnifiedPublishedView view;
    std::uint64_t highestInode = 0;
    double seedingSeconds = 0;
};

const SeededView& seededView(std::int64_t nodes) {
    static std::map<std::int64_t, SeededView> views;
    if (const auto found = views.find(nodes); found != views.end()) return found->second;
    removeBenchDirectoryAtExit();
    const auto start = std::chrono::steady_clock::now();
    auto configuration = support::verifierStoreConfiguration(benchDirectory() / ("store-" + std::to_string(nodes)),
                                                             TrustedViewStoreLimits{}.maximumGenerationEntries);
    configuration.limits = TrustedViewStoreLimits{};
    SeededView seeded;
    seeded.store = std::make_shared<const TrustedProtectedViewStore>(std::move(configuration));
    const auto view = support::persistedViewOf(
        *seeded.store, support::wideTreeInput(seeded.store->authoritativeRootLogicalID(),
                                              {nodes, 1000, true, "bench-" + std::to_string(nodes)}));
    seeded.view = support::publishedViewOf(view);
    seeded.highestInode = static_cast<std::uint64_t>(nodes) + 1;
    seeded.seedingSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return views.emplace(nodes, std::move(seeded)).first->second;
}

// Every directory of the view listed once, depth first, page by page: what
// the verifier's walk reads, with nothing checked. The number of entries.
std::int64_t plainWalk(const TrustedProtectedViewStore& store, const TrustedProjectionViewCoordinate& view) {
    std::int64_t entries = 0;
    std::vector<std::string> stack{store.authoritativeRootLogicalID()};
    while (!stack.empty()) {
        const std::string directory = std::move(stack.back());
        stack.pop_back();
        std::optional<TrustedProjectionEnumerationCursor> cursor;
        do {
            auto page = store.projectionEnumerate(view, directory, cursor,
                                                  TrustedProductionProjectionAuthority::enumerationPageSize);
            for (auto& entry : page.entries) {
                ++entries;
                if (entry.kind == TrustedNodeKind::directory) stack.push_back(std::move(entry.logicalID));
            }
            cursor = std::move(page.nextCursor);
        } while (cursor);
    }
    return entries;
}

bool refused(const TrustedProductionProjectionVerifierSet& verifiers, const TrustedUnifiedPublishedView& view,
             std::uint64_t highWater) {
    try {
        verifiers.inodeHighWater(view, highWater);
        return false;
    } catch (const TrustedUnifiedAuthorityError& error) {
        return error.errorCase() == TrustedUnifiedAuthorityError::Case::conflict;
    }
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void Verifier(benchmark::State& state) {
    const std::int64_t nodes = state.range(0);
    const SeededView& seeded = seededView(nodes);
    const auto verifiers = TrustedProductionProjectionAuthority::verifierSet(seeded.store);
    const auto coordinate = TrustedProductionProjectionAuthority::coordinateOf(seeded.view);
    if (refused(verifiers, seeded.view, seeded.highestInode) || !refused(verifiers, seeded.view, seeded.highestInode - 1)) {
        state.SkipWithError("the verifier answered a seeded view wrongly");
        return;
    }
    const auto structureStart = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(seeded.store->verifyProjection(coordinate));
    const double structureMilliseconds = millisecondsSince(structureStart);

    double plainTotal = 0;
    double verifierTotal = 0;
    for (auto _ : state) {
        const auto plainStart = std::chrono::steady_clock::now();
        const std::int64_t met = plainWalk(*seeded.store, coordinate);
        plainTotal += millisecondsSince(plainStart);
        if (met != nodes - 1) {
            state.SkipWithError("the plain walk did not meet every node");
            return;
        }
        const auto verifierStart = std::chrono::steady_clock::now();
        verifiers.inodeHighWater(seeded.view, seeded.highestInode);
        const double verifierMilliseconds = millisecondsSince(verifierStart);
        verifierTotal += verifierMilliseconds;
        state.SetIterationTime(verifierMilliseconds / 1000.0);
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["plain_ms"] = plainTotal / iterations;
    state.counters["verifier_ms"] = verifierTotal / iterations;
    state.counters["structure_ms"] = structureMilliseconds;
    state.counters["ratio"] = verifierTotal / plainTotal;
    state.counters["seeding_s"] = seeded.seedingSeconds;
}

// One plain walk of 10^5 nodes lists about a hundred pages, each of which
// rebuilds the whole view: minutes, so that row runs once.
BENCHMARK(Verifier)->Arg(1000)->Arg(10000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Verifier)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
        using orvel::bench::Goal;
        runs.reportCounter("verifier / plain walk, 10^3 nodes", "Verifier/1000", "ratio", Goal::atMost(1.5));
        runs.reportCounter("verifier / plain walk, 10^4 nodes", "Verifier/10000", "ratio", Goal::atMost(1.5));
        runs.reportCounter("verifier / plain walk, 10^5 nodes", "Verifier/100000", "ratio", Goal::atMost(1.5));
    });
}
