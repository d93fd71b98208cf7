// Direct admission commit rate of a protected view store with a history,
// against SQLite committing the same bytes, measured in the same run on the
// same disk.
//
//   Store/<history>   `admitMutation` of a 4 KiB `createFile`, 1,000 times,
//                     on a fresh store object over a store holding <history>
//                     committed transactions, with the system durability
//                     barrier (fsync, fdatasync as its fallback) wrapped in
//                     a counter. The first admission of the object (the one
//                     that sweeps the whole store) is reported on its own;
//                     the rate is that of the 999 after it.
//   SQLite/<history>  one INSERT of the same 4 KiB per commit, each its own
//                     transaction, 1,000 times, into a table pre-filled with
//                     <history> rows, journal_mode=WAL and synchronous=FULL.
//
// The history is seeded under a barrier that syncs nothing: one generation
// of 200 files with one published view (ProtectedViewStoreSeeding.hpp), then
// <history> committed mutation transactions (record, "PREPARED",
// "COMMITTED", no pending entry) written by the store's own transaction
// routines. A write walks exactly those transaction directories; the views,
// routes and overlays of the history are not seeded. Each seeding and each
// measurement runs in a child process of its own, so that `maxrss_MB` (the
// child's peak resident size) belongs to the row alone; `heap_MB` is
// the most operator-new bytes live at once during the measured admissions,
// above what was live before them. Syncs are counted per commit: full
// flushes (fsync) and fallbacks (fdatasync) of the store's barrier.
//
// The stores live in a directory made below $ORVEL_BENCH_DIR, or the
// current directory when unset; the program refuses a tmpfs. Everything it
// made is removed at the end. Sizes: 10^4 and 3 x 10^4 committed
// transactions, 10^4 and 10^5 with ORVEL_BENCH_FULL=1;
// ORVEL_ADMISSION_BENCH_SIZES="10000" (comma-separated) picks others.
//
// `sync_ms/c` is the time per commit spent inside the barrier. SQLite
// allocates with malloc, so its `heap_MB` (operator new only) stays 0.
//
// Figures (release preset, ext4 on a virtio disk, 15 cores, other builds
// running; one run per history, both systems in it):
//
//   row            rate/s  first_ms  full/c  sync_ms/c  heap_MB  rss_MB  disk_MB
//   Store/10000      10.1     663.7   45.49      23.24    10.81    20.6    364.6
//   SQLite/10000   3294.9       1.3       -          -        -     5.7     48.4
//   Store/100000      8.7    7097.5   45.49      34.80    10.81    20.9   1780.1
//   SQLite/100000  1906.2       1.6       -          -        -     5.7    444.0
//
//   ratio 1/327 at 10^4 and 1/220 at 10^5 (the disk was slower during the
//   10^5 run: SQLite lost more than the store, whose syncs took half as long
//   again); no fallback syncs; the first admission of the object made 47
//   full syncs. The processor time of a steady commit (its time less its
//   syncs) was 76 ms at 10^4 and 80 ms at 10^5, in another 10^4 run 76 ms.
//   Those runs predate flushing each directory entry once per call: a steady
//   admission now makes 33.49 full syncs, and the first 35.
//
// Where a steady admission goes: about a quarter of its time in its syncs,
// the rest on the processor. There, about a third is reading and
// verifying the published view's generation (manifest, tree, inventory
// digest), once per admission: transaction recovery verifies the published
// view into the call's verified history, and the request and the read-back
// of the view the admission wrote find the generation and the route there.
// The rest is mostly reading and verifying overlay logs (the published one,
// and the new one when it is read back), verifying the content objects of
// the overlay's events while materialising (up to 256), re-logging those
// events and creating the new files. The history only costs the first
// admission (the sweep of every transaction directory, linear in it); the
// steady rate does not depend on it. Each commit adds about 200 KB to the
// store (its overlay re-logs every earlier event of the overlay, and a fold
// writes the whole tree as a generation), against about 4.5 KB a row for
// SQLite.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "OrvelTrustedCore/TrustedStoreDisk/TrustedStoreDisk.hpp"
#include "ProtectedViewStoreSeeding.hpp"
#include "StoreBenchSupport.hpp"

#include "BenchGoals.hpp"

namespace {

namespace fs = std::filesystem;
namespace seeding = orvel::trusted_core::bench_seeding;
namespace support = orvel::bench_store_support;
using orvel::trusted_core::TrustedDurabilityBarrier;
using orvel::trusted_core::TrustedMutationKind;
using orvel::trusted_core::TrustedMutationRequest;
using orvel::trusted_core::TrustedProtectedViewStore;
using orvel::trusted_core::TrustedStoreDisk;
using orvel::trusted_core::TrustedTransactionKind;
using Internals = orvel::trusted_core::TrustedProtectedViewStoreInternals;
using support::diskMegabytes;
using support::fileSystemOf;
using support::kPayloadBytes;
using support::payload;

constexpr std::int64_t kTreeFiles = 200;
constexpr std::int64_t kTreeDirectories = kTreeFiles / 20;
constexpr std::int64_t kCommits = 1000;

// What a measuring child sends back through its pipe.
struct Measurement {
    double firstSeconds = 0;      // the first commit
    double steadySeconds = 0;     // the commits after the first, summed
    double firstFullSyncs = 0;    // store only
    double firstFallbackSyncs = 0;
    double steadyFullSyncs = 0;   // per commit, store only
    double steadyFallbackSyncs = 0;
    double steadySyncSeconds = 0;  // within the barrier, store only
    double peakHeapMegabytes = 0;
    char error[256] = {};
};

using ChildResult = support::ChildResult<Measurement>;

ChildResult inChild(const std::function<Measurement()>& body) { return support::inChild(body); }

// --- Seeding ---------------------------------------------------------------------------------

// The seeded tree and its published view, then `history` committed mutation
// transactions naming that view, as admissions leave them.
Measurement seedStore(const fs::path& root, std::int64_t history) {
    fs::create_directory(root);
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
    const seeding::SeededStore seeded = seeding::seedProtectedViewStore(root, 1, kTreeFiles);
    const auto start = std::chrono::steady_clock::now();
    const TrustedProtectedViewStore store(seeding::seededStoreConfiguration(root));
    const TrustedDurabilityBarrier noSync([](int) { return 0; }, [](int) { return 0; });
    const std::string& viewHash = seeded.viewHashes.back();
    const auto view = Internals::readAndVerifyView(store, viewHash);
    const auto route = Internals::readAndVerifyRoute(store, view.overlayRouteHash);
    for (std::int64_t index = 0; index < history; ++index) {
        const std::string requestID = "history-" + std::to_string(index);
        const std::string requestHash = orvel::trusted_core::TrustedCanonical::hash(std::string_view(requestID));
        const auto record = Internals::persistPreparedTransaction(store, TrustedTransactionKind::mutation, requestID,
                                                                  requestHash, viewHash, view, route, requestHash);
        TrustedStoreDisk::writeMarker("COMMITTED", root / "transactions" / record.transactionID, noSync);
        Internals::removePendingTransaction(store, record.transactionID);
    }
    Measurement measurement;
    measurement.steadySeconds =
        seeded.seedingSeconds + std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return measurement;
}

Measurement seedDatabase(const fs::path& file, std::int64_t history) {
    Measurement measurement;
    measurement.steadySeconds = support::seedDatabase(file, history);
    return measurement;
}

// --- Measurements ----------------------------------------------------------------------------

Measurement measureStore(const fs::path& root, std::int64_t series) {
    auto fullSyncs = std::make_shared<std::int64_t>(0);
    auto fallbackSyncs = std::make_shared<std::int64_t>(0);
    auto syncSeconds = std::make_shared<double>(0);
    const TrustedDurabilityBarrier& system = TrustedDurabilityBarrier::system();
    TrustedProtectedViewStore::Configuration configuration = seeding::seededStoreConfiguration(root);
    const auto timed = [syncSeconds](const TrustedDurabilityBarrier::SyncCall& call, int descriptor) {
        const auto start = std::chrono::steady_clock::now();
        const int result = call(descriptor);
        *syncSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return result;
    };
    configuration.durabilityBarrier = TrustedDurabilityBarrier(
        [fullSyncs, timed, call = system.fullSyncCall()](int descriptor) {
            ++*fullSyncs;
            return timed(call, descriptor);
        },
        [fallbackSyncs, timed, call = system.fallbackSyncCall()](int descriptor) {
            ++*fallbackSyncs;
            return timed(call, descriptor);
        });
    const TrustedProtectedViewStore store(configuration);
    const auto published = store.currentView();
    if (!published) {
        throw std::runtime_error("no published view");
    }
    std::string viewHash = published->viewHash;
    std::string routeHash = published->overlayRouteHash;

    Measurement measurement;
    const std::size_t heapStart = support::restartHeapPeak();
    for (std::int64_t index = 0; index < kCommits; ++index) {
        TrustedMutationRequest request;
        request.requestID = "admission-" + std::to_string(series) + "-" + std::to_string(index);
        request.expectedViewHash = viewHash;
        request.expectedRouteHash = routeHash;
        request.kind = TrustedMutationKind::createFile;
        request.logicalID = seeding::seededID("admitted-" + std::to_string(series) + "-" + std::to_string(index));
        request.parentLogicalID = seeding::seededID("d" + std::to_string(index % kTreeDirectories));
        request.name = "admitted-" + std::to_string(index) + ".bin";
        request.bytes = payload(series, index);
        request.preconditions = {{request.logicalID, std::nullopt}};
        const std::int64_t fullBefore = *fullSyncs;
        const std::int64_t fallbackBefore = *fallbackSyncs;
        const double syncBefore = *syncSeconds;

        const auto start = std::chrono::steady_clock::now();
        const auto receipt = store.admitMutation(request);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        if (receipt.replayed || receipt.oldViewHash != viewHash) {
            throw std::runtime_error("admission did not move the published view");
        }
        const auto full = static_cast<double>(*fullSyncs - fullBefore);
        const auto fallback = static_cast<double>(*fallbackSyncs - fallbackBefore);
        if (index == 0) {
            measurement.firstSeconds = seconds;
            measurement.firstFullSyncs = full;
            measurement.firstFallbackSyncs = fallback;
        } else {
            measurement.steadySeconds += seconds;
            measurement.steadySyncSeconds += *syncSeconds - syncBefore;
            measurement.steadyFullSyncs += full;
            measurement.steadyFallbackSyncs += fallback;
        }
        // The next request's expectations, outside the timed call.
        viewHash = receipt.newViewHash;
        routeHash = Internals::readAndVerifyView(store, viewHash).overlayRouteHash;
    }
    measurement.steadyFullSyncs /= static_cast<double>(kCommits - 1);
    measurement.steadyFallbackSyncs /= static_cast<double>(kCommits - 1);
    measurement.peakHeapMegabytes = support::peakHeapMegabytesAbove(heapStart);
    return measurement;
}

Measurement measureDatabase(const fs::path& file, std::int64_t series) {
    const support::DatabaseCommits commits = support::measureDatabase(file, series, kCommits);
    Measurement measurement;
    measurement.firstSeconds = commits.firstSeconds;
    measurement.steadySeconds = commits.steadySeconds;
    measurement.peakHeapMegabytes = commits.peakHeapMegabytes;
    return measurement;
}

std::vector<std::int64_t> sizes() {
    // 10^5 takes some fifteen minutes, most of it seeding and walking the
    // million files; by default the second point is 3 x 10^4.
    std::vector<std::int64_t> chosen{10000, orvel::bench::fullSizesRequested() ? 100000 : 30000};
    if (const char* text = std::getenv("ORVEL_ADMISSION_BENCH_SIZES"); text != nullptr && *text != '\0') {
        chosen.clear();
        std::stringstream list(text);
        for (std::string item; std::getline(list, item, ',');) {
            chosen.push_back(std::stoll(item));
        }
    }
    return chosen;
}

double steadyRate(const Measurement& measurement) {
    return static_cast<double>(kCommits - 1) / measurement.steadySeconds;
}

int run(const fs::path& scratch) {
    std::printf("scratch %s (file system type %s), %lld commits of %zu bytes per row\n", scratch.c_str(),
                fileSystemOf(scratch).c_str(), static_cast<long long>(kCommits), kPayloadBytes);
    std::printf("%-15s %10s %10s %9s %9s %9s %12s %9s %8s %9s %8s\n", "row", "rate/s", "first_ms", "full/c",
                "fallbk/c", "sync_ms/c", "first_syncs", "heap_MB", "rss_MB", "disk_MB", "seed_s");
    std::vector<double> ratios;
    int status = 0;
    for (const std::int64_t history : sizes()) {
        const fs::path root = scratch / ("store-" + std::to_string(history));
        const fs::path file = scratch / ("sqlite-" + std::to_string(history) + ".db");
        const double storeSeeding = inChild([&] { return seedStore(root, history); }).measurement.steadySeconds;
        const double databaseSeeding =
            inChild([&] { return seedDatabase(file, history); }).measurement.steadySeconds;
        const double storeBefore = diskMegabytes(root);
        std::optional<ChildResult> store;
        try {
            store = inChild([&] { return measureStore(root, history); });
        } catch (const std::exception& error) {
            // The SQLite row still runs, so the baseline is on record.
            std::printf("%-15s failed: %s\n", ("Store/" + std::to_string(history)).c_str(), error.what());
            status = 1;
        }
        const double storeAfter = diskMegabytes(root);
        const ChildResult database = inChild([&] { return measureDatabase(file, history); });
        const double databaseDisk = diskMegabytes(scratch) - diskMegabytes(root);

        const Measurement& d = database.measurement;
        if (store) {
            const Measurement& s = store->measurement;
            std::printf("%-15s %10.1f %10.2f %9.2f %9.2f %9.2f %5.0f+%-6.0f %9.2f %8.1f %9.1f %8.1f\n",
                        ("Store/" + std::to_string(history)).c_str(), steadyRate(s), 1000 * s.firstSeconds,
                        s.steadyFullSyncs, s.steadyFallbackSyncs,
                        1000 * s.steadySyncSeconds / static_cast<double>(kCommits - 1), s.firstFullSyncs,
                        s.firstFallbackSyncs,
                        s.peakHeapMegabytes, store->maxResidentMegabytes, storeAfter, storeSeeding);
        }
        std::printf("%-15s %10.1f %10.2f %9s %9s %9s %12s %9.2f %8.1f %9.1f %8.1f\n",
                    ("SQLite/" + std::to_string(history)).c_str(), steadyRate(d), 1000 * d.firstSeconds, "-", "-",
                    "-", "-", d.peakHeapMegabytes, database.maxResidentMegabytes, databaseDisk, databaseSeeding);
        if (store) {
            const double ratio = steadyRate(store->measurement) / steadyRate(d);
            ratios.push_back(ratio);
            std::printf("%-15s ratio %.4f (1/%.1f), store grew %.1f MB over the row\n",
                        ("Ratio/" + std::to_string(history)).c_str(), ratio, 1 / ratio, storeAfter - storeBefore);
            orvel::bench::reportRatio("admission rate / SQLite, " + std::to_string(history) + " transactions", ratio,
                                      orvel::bench::Goal::atLeast(1.0 / 40, "1/40"));
        } else {
            orvel::bench::reportNotMeasured("admission rate / SQLite, " + std::to_string(history) + " transactions",
                                            orvel::bench::Goal::atLeast(1.0 / 40, "1/40"), "the store row failed");
        }
        std::fflush(stdout);
        fs::remove_all(root);
        support::removeDatabase(file);
    }
    if (ratios.size() >= 2) {
        std::printf("ratio at the last size over the ratio at the first: %.3f\n", ratios.back() / ratios.front());
        orvel::bench::reportRatio("admission ratio, last size / first size", ratios.back() / ratios.front(),
                                  orvel::bench::Goal::atLeast(0.8));
    }
    return status;
}

}  // namespace

int main() {
    fs::path scratch;
    int status = 1;
    try {
        scratch = support::makeScratchDirectory("quillbank-admission-bench");
        status = run(scratch);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ProtectedViewStoreAdmissionBench: %s\n", error.what());
    }
    if (!scratch.empty()) {
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    }
    return status;
}
