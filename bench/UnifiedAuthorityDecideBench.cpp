// The decide path against the journal commit it ends in, measured in the
// same run on the same disk.
//
//   decide/<history>   1,000 keyed query decisions (a new replay key each,
//                      as reads make them) through the public `decide`, on
//                      a fresh store object over a journal whose state is
//                      that of <history> such decisions.
//   commit/<history>   the same 1,000 decision records, each committed
//                      alone: `withAuthorityLock` around `commitLocked`, on
//                      a second root seeded the same way.
//
// Both run with checkpoints every 128 sequences. `ratio` is decide's time
// over commit's; `B/decision` the bytes the process wrote (from
// /proc/self/io, checkpoints included) per decision; `rss_MB` the child's
// peak resident size. Each seeding and measurement runs in a child process
// of its own.
//
// The history is seeded without syncs: the decisions are applied in memory
// and compacted as the decide path's capacity checkpoints compact them, and
// the state is written as one checkpoint record at the history's sequence.
//
// The roots live below $ORVEL_BENCH_DIR (the current directory when unset);
// the program refuses a tmpfs. ORVEL_UNIFIED_DECIDE_BENCH_SIZES="10000,100000"
// picks other histories.
//
// Figures (release preset, ext4 on a virtio disk, other builds running;
// medians of four runs, alternated with runs of the build before commits
// stopped copying the state: decide 225 and 219 per second, commit 225 and
// 229, ratio 0.93 and 1.09). Each column is its own median, the ratio the
// median of each run's own ratio, so it need not be the quotient of the
// rates beside it:
//
//   row                 rate/s  records  B/decision   rss_MB   ratio
//   commit/10000         314.8     1007       12476     14.5       -
//   decide/10000         393.6     1015       15038     12.8    0.84
//   commit/100000        349.1     1007       12484     14.5       -
//   decide/100000        281.0     1016       15466     12.8    1.36
//
//   decide is within the disk's noise of the bare commit at both sizes: the
//   eight syncs of each record dominate, now that neither copies the state
//   nor encodes a record more than once. Its 8 or 9 extra records are the
//   replay-capacity checkpoints, one per 64 new replies once 256 are held;
//   they account for the ~2.5 KB more written per decision. The resident
//   size is the same at 10^4 and 10^5: the tables are bounded and pruning
//   keeps the journal at the records since the newest checkpoint.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireRequestID.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedAuthorityStoreTestSupport.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedRecordTestSupport.hpp"
#include "StoreBenchSupport.hpp"

#include "BenchGoals.hpp"

namespace {

using namespace orvel::trusted_core_service;
namespace support = orvel::bench_store_support;
namespace fs = std::filesystem;
using Access = TrustedUnifiedAuthorityStoreTestAccess;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kInterval = 128;
constexpr std::int64_t kDecisions = 1000;
constexpr std::int64_t kNow = 1700000000000;

using unified_record_test_support::repeated;

// The keyed query decision `index` of `series`, its request made at
// `milliseconds`: the history's requests one millisecond apart well before
// the clock, the measured ones in the last second before it, so that each
// sorts after the replay floor the history's compactions leave.
TrustedUnifiedDecision queryDecision(std::int64_t series, std::int64_t index, std::int64_t milliseconds) {
    const std::string requestID = orvel::trusted_ipc::TrustedWireRequestID::minted(
                                      milliseconds, std::to_string(series), std::to_string(index))
                                      .rawValue();
    TrustedUnifiedDecision d;
    d.decisionID = "xpc-" + std::to_string(series) + "-" + std::to_string(index);
    d.expectedViewHash = repeated('d');
    d.replayKey = TrustedUnifiedReplayKey{repeated('7'), "view.lookup", requestID, 0};
    d.replayDigest = TrustedUnifiedCanonical::hashBytes(d.decisionID);
    TrustedUnifiedReplayResult result;
    result.ok = true;
    result.message = "view.lookup";
    d.replayResult = std::move(result);
    d.replayRetention = TrustedUnifiedReplayRetention::retainedUntilExpiry;
    return d;
}

Access::Dependencies fixedClock() {
    Access::Dependencies dependencies;
    dependencies.now = [] { return kNow; };
    return dependencies;
}

struct Seeding {
    char error[256] = {};
};

// A root whose journal holds one checkpoint at `history`.
Seeding seedRoot(const fs::path& root, std::int64_t history) {
    auto store = Access::openNonProduction(Access::configuration(root, kInterval), fixedClock());
    Access::recover(*store);
    Access::commit(*store, TrustedUnifiedJournalEvent::enroll(unified_record_test_support::boundEnrollment()),
                   "enroll");
    TrustedUnifiedRecoveredState state = Access::state(*store);
    std::int64_t position = 1;
    for (std::int64_t index = 0; position < history - 1; ++index) {
        state.apply(TrustedUnifiedJournalEvent::decision(queryDecision(1, index, kNow - 1000000 + index)), ++position);
        // The capacity checkpoints of the decide path: replies to 192 past
        // 255, applied decisions to 768 at 1024.
        if (state.replays.size() > 255 || state.appliedDecisionHashes.size() >= 1024) {
            state.compactForCheckpoint(position, kNow, 604800000, 192, 384, 768);
        }
    }
    Access::setJournalPosition(*store, state, TrustedUnifiedJournalHead{2, 2, position, repeated('0')}, 0);
    Access::commit(*store, TrustedUnifiedJournalEvent::checkpoint(state), "seed");
    return Seeding{};
}

// Bytes this process has written so far.
std::int64_t writtenBytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::int64_t value = 0;
    while (io >> key >> value) {
        if (key == "write_bytes:") return value;
    }
    return 0;
}

struct Commits {
    double seconds = 0;
    std::int64_t bytes = 0;
    std::int64_t records = 0;
    char error[256] = {};
};

Commits measure(const fs::path& root, bool throughDecide) {
    auto store = Access::openNonProduction(Access::configuration(root, kInterval), fixedClock());
    Access::recover(*store);
    const std::int64_t before = Access::head(*store)->sequence;
    ::sync();
    const std::int64_t startBytes = writtenBytes();
    const auto start = Clock::now();
    for (std::int64_t index = 0; index < kDecisions; ++index) {
        const auto decision = queryDecision(2, index, kNow - kDecisions + index);
        if (throughDecide) {
            (void)store->decide(decision);
        } else {
            Access::withAuthorityLock(*store, "decide(_:)", [&] {
                Access::commit(*store, TrustedUnifiedJournalEvent::decision(decision), "decision");
            });
        }
    }
    Commits commits;
    commits.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    commits.bytes = writtenBytes() - startBytes;
    commits.records = Access::head(*store)->sequence - before;
    return commits;
}

std::vector<std::int64_t> sizes() {
    std::vector<std::int64_t> found;
    const char* text = std::getenv("ORVEL_UNIFIED_DECIDE_BENCH_SIZES");
    std::stringstream list(text != nullptr ? text : "10000,100000");
    for (std::string item; std::getline(list, item, ',');) found.push_back(std::stoll(item));
    return found;
}

}  // namespace

int main() {
    try {
        const fs::path scratch = support::makeScratchDirectory("unified-decide-bench");
        std::printf("file system %s, %lld decisions per row\n", support::fileSystemOf(scratch).c_str(),
                    static_cast<long long>(kDecisions));
        std::printf("%-16s %9s %8s %11s %8s %7s\n", "row", "rate/s", "records", "B/decision", "rss_MB", "ratio");
        for (const std::int64_t history : sizes()) {
            double seconds[2] = {};
            for (const bool throughDecide : {false, true}) {
                const fs::path root = scratch / ((throughDecide ? "decide-" : "commit-") + std::to_string(history));
                (void)support::inChild<Seeding>([&] { return seedRoot(root, history); });
                const auto result = support::inChild<Commits>([&] { return measure(root, throughDecide); });
                seconds[throughDecide ? 1 : 0] = result.measurement.seconds;
                const std::string row = std::string(throughDecide ? "decide/" : "commit/") + std::to_string(history);
                std::printf("%-16s %9.1f %8lld %11lld %8.1f", row.c_str(),
                            static_cast<double>(kDecisions) / result.measurement.seconds,
                            static_cast<long long>(result.measurement.records),
                            static_cast<long long>(result.measurement.bytes / kDecisions),
                            result.maxResidentMegabytes);
                if (throughDecide) {
                    std::printf(" %7.2f\n", seconds[1] / seconds[0]);
                    orvel::bench::reportRatio("decide / commit alone, " + std::to_string(history) + " decisions",
                                              seconds[1] / seconds[0], orvel::bench::Goal::atMost(1.5));
                } else {
                    std::printf(" %7s\n", "-");
                }
                fs::remove_all(root);
            }
        }
        fs::remove_all(scratch);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "UnifiedAuthorityDecideBench: %s\n", error.what());
        return 1;
    }
    return 0;
}
