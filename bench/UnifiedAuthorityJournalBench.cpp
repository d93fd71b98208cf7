// Commit rate of the unified authority journal against SQLite committing the
// same bytes, measured in the same run on the same disk.
//
//   Store/<bytes>/<history>   keyed decision records (a replay key, digest
//                     and result whose payload sets the record's size) of
//                     about <bytes> bytes, each its own admitted operation:
//                     `withAuthorityLock` around `commitLocked`, with
//                     checkpoints every 128 sequences, 1,000 times on a
//                     fresh store object over a journal whose state is that
//                     of <history> such decisions. Each record costs eight
//                     real full syncs (two reservations, two directory
//                     syncs, the record, the journal, HEAD, the root).
//                     `reopen_ms` is the recovery of a new store
//                     object over the root after the 1,000 commits.
//   SQLite/<bytes>/<history>  one INSERT of the same record bytes per
//                     commit, each its own transaction, 1,000 times, into a
//                     table pre-filled with <history> rows, journal_mode=WAL
//                     and synchronous=FULL.
//
// The history is seeded without syncs: the decisions are applied in memory
// and compacted every 128 sequences as the commit does, and the store writes
// the resulting state as one checkpoint record at the history's sequence
// (with its HEAD; the journal keeps nothing older). Each seeding and each
// measurement runs in a child process of its own, so `rss_MB` (the child's
// peak resident size) belongs to the row alone; `heap_MB` is the most
// operator-new bytes live at once during the measured commits above what was
// live before them.
//
// The roots live in a directory made below $ORVEL_BENCH_DIR, or the current
// directory when unset; the program refuses a tmpfs. Everything it made is
// removed at the end. ORVEL_UNIFIED_JOURNAL_BENCH_SIZES="10000,100000"
// (comma-separated histories) and ORVEL_UNIFIED_JOURNAL_BENCH_COMMITS=1000
// pick others.
//
// The body of each admitted operation does what the decide path does around
// its one journal record: when the applied-decision table is full (1024
// entries) it first commits a capacity checkpoint compacted to 1023, then
// the decision. Every history here fills that table, so in these rows each
// decision commits a checkpoint record before its own record.
//
// Figures (release preset, ext4 on a virtio disk, other builds running;
// the SQLite rows of one size differ by as much as the disk did):
//
//   row                   rate/s  first_ms  reopen_ms  record_B  heap_MB  rss_MB  disk_MB
//   Store/1331/10000        26.4      75.8       27.1      1331     3.78     9.8      0.4
//   SQLite/1331/10000      972.2         -          -         -        -     6.2     45.3
//   Store/1331/100000       22.0      39.1       33.8      1331     3.78     9.9      0.4
//   SQLite/1331/100000     969.8         -          -         -        -     6.7    440.9
//   Store/5120/10000        23.8      33.9       23.5      5119     3.78     9.9      0.4
//   SQLite/5120/10000     2321.0         -          -         -        -     7.0     49.2
//   Store/5120/100000       27.6      37.9       28.4      5119     3.78     9.9      0.4
//   SQLite/5120/100000    1426.8         -          -         -        -     6.8    444.8
//
//   ratio 1/37 and 1/44 (1.3 KiB), 1/98 and 1/52 (5 KiB). Each decision
//   here writes two records (the capacity checkpoint, the whole compacted
//   state, then the decision). Below a full applied-decision table (history 300, one
//   record per decision) the ratio was 1/3.7 to 1/7.8. Counted once with
//   strace: 8 fsync, 2 fallocate and 2 renameat per record (and one fsync
//   per prune), against one fdatasync per SQLite commit. The rate, the heap
//   and the resident size do not grow with the history, and the reopen
//   stays at 23 to 34 ms: pruning keeps the journal at the records since
//   the newest checkpoint, so a reopen reads at most 128 records whatever
//   the history.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReplayKey.hpp"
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

using unified_record_test_support::repeated;

// The keyed decision `index` of a series, its reply payload `payloadBytes` long.
TrustedUnifiedDecision keyedDecision(std::int64_t series, std::int64_t index, std::size_t payloadBytes) {
    const std::int64_t milliseconds = 1700000000000 + index;
    const std::string requestID =
        orvel::trusted_ipc::TrustedWireRequestID::minted(milliseconds, std::to_string(series), std::to_string(index))
            .rawValue();
    TrustedUnifiedDecision d;
    d.decisionID = "xpc-" + std::to_string(series) + "-" + std::to_string(index);
    d.expectedViewHash = repeated('d');
    d.replayKey = TrustedUnifiedReplayKey{repeated('7'), "view.lookup", requestID, 0};
    d.replayDigest = TrustedUnifiedCanonical::hashBytes(d.decisionID);
    TrustedUnifiedReplayResult result;
    result.ok = true;
    result.message = "view.lookup";
    result.payload = support::payload(series, index);
    result.payload.resize(payloadBytes);
    d.replayResult = std::move(result);
    d.replayRetention = TrustedUnifiedReplayRetention::retainedUntilExpiry;
    return d;
}

// The payload length that makes decision records about `recordBytes` long.
std::size_t payloadFor(std::size_t recordBytes) {
    const auto encoded = [](std::size_t payload) {
        TrustedUnifiedJournalBody body;
        body.sequence = 100000;
        body.previousReceiptHash = repeated('0');
        body.event = TrustedUnifiedJournalEvent::decision(keyedDecision(1, 1, payload));
        return TrustedUnifiedCanonical::data(TrustedUnifiedJournalEnvelope::sealing(body)).size();
    };
    const std::size_t base = encoded(0);
    // Base64 takes four characters for every three bytes.
    return recordBytes > base ? (recordBytes - base) * 3 / 4 : 0;
}

struct Seeding {
    double seconds = 0;
    char error[256] = {};
};

// A root whose journal holds one checkpoint at `history`: the state of the
// enrollment and history - 1 keyed decisions, compacted as commits would.
Seeding seedRoot(const fs::path& root, std::int64_t history, std::size_t payloadBytes) {
    const auto start = Clock::now();
    auto store = Access::openNonProduction(Access::configuration(root, kInterval));
    Access::recover(*store);
    Access::commit(*store, TrustedUnifiedJournalEvent::enroll(unified_record_test_support::boundEnrollment()),
                   "enroll");
    TrustedUnifiedRecoveredState state = Access::state(*store);
    // Compacted at the store's own clock: the requests (from 2023) are past
    // their retention by then, so each checkpoint turns their replies into
    // tombstones and the replay table stays within its bound between
    // checkpoints, as the capacity checkpoints of the decide path keep it.
    const std::int64_t now = Access::now(*store);
    std::int64_t position = 1;  // the newest sequence the history has taken
    std::int64_t lastCheckpoint = 0;
    for (std::int64_t index = 2; position < history - 1; ++index) {
        state.apply(TrustedUnifiedJournalEvent::decision(keyedDecision(2, index, payloadBytes)), ++position);
        if (position - lastCheckpoint >= kInterval && position < history - 1) {
            state.compactForCheckpoint(position, now, 604800000, 256, 512, 1024);
            lastCheckpoint = ++position;
        }
    }
    state.compactForCheckpoint(position, now, 604800000, 256, 512, 1024);
    // The checkpoint takes the history's sequence, chained to a stand-in hash.
    Access::setJournalPosition(*store, state, TrustedUnifiedJournalHead{2, 2, position, repeated('0')}, lastCheckpoint);
    Access::commit(*store, TrustedUnifiedJournalEvent::checkpoint(state), "seed");
    Seeding seeding;
    seeding.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return seeding;
}

struct StoreCommits {
    double firstSeconds = 0;
    double steadySeconds = 0;
    double reopenSeconds = 0;
    double peakHeapMegabytes = 0;
    std::int64_t recordBytes = 0;
    char error[256] = {};
};

StoreCommits measureStore(const fs::path& root, std::int64_t commits, std::size_t payloadBytes) {
    StoreCommits measurement;
    {
        auto store = Access::openNonProduction(Access::configuration(root, kInterval));
        Access::recover(*store);
        const std::size_t heapStart = support::restartHeapPeak();
        for (std::int64_t index = 0; index < commits; ++index) {
            const auto event = TrustedUnifiedJournalEvent::decision(keyedDecision(3, index, payloadBytes));
            const auto start = Clock::now();
            Access::withAuthorityLock(*store, "decide(_:)", [&] {
                // The decide path's capacity checkpoint: a full applied-decision
                // table is compacted to its low-water mark first.
                if (Access::state(*store).appliedDecisionHashes.size() >= 1024) {
                    Access::commitCapacityCheckpoint(*store, "decision-capacity-checkpoint", false);
                }
                Access::commit(*store, event, "decide(_:)");
            });
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            (index == 0 ? measurement.firstSeconds : measurement.steadySeconds) += seconds;
        }
        measurement.peakHeapMegabytes = support::peakHeapMegabytesAbove(heapStart);
    }
    const auto start = Clock::now();
    auto reopened = Access::openNonProduction(Access::configuration(root, kInterval));
    Access::recover(*reopened);
    measurement.reopenSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    TrustedUnifiedJournalBody body;
    body.sequence = 100000;
    body.previousReceiptHash = repeated('0');
    body.event = TrustedUnifiedJournalEvent::decision(keyedDecision(3, 0, payloadBytes));
    measurement.recordBytes =
        static_cast<std::int64_t>(TrustedUnifiedCanonical::data(TrustedUnifiedJournalEnvelope::sealing(body)).size());
    return measurement;
}

struct DatabaseCommits {
    double steadySeconds = 0;
    char error[256] = {};
};

// One INSERT per transaction of the record bytes the store would write.
DatabaseCommits measureDatabase(const fs::path& file, std::int64_t commits, std::size_t payloadBytes) {
    const support::Database database(file);
    const support::Insertion insert(database);
    DatabaseCommits measurement;
    for (std::int64_t index = 0; index < commits; ++index) {
        TrustedUnifiedJournalBody body;
        body.sequence = index + 1;
        body.previousReceiptHash = repeated('0');
        body.event = TrustedUnifiedJournalEvent::decision(keyedDecision(3, index, payloadBytes));
        const std::string text = TrustedUnifiedCanonical::data(TrustedUnifiedJournalEnvelope::sealing(body));
        const std::vector<std::uint8_t> bytes(text.begin(), text.end());
        const auto start = Clock::now();
        insert(bytes);
        if (index > 0) measurement.steadySeconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    return measurement;
}

double databaseMegabytes(const fs::path& file) {
    std::uintmax_t bytes = 0;
    for (const auto* suffix : {"", "-wal", "-shm"}) {
        std::error_code ignored;
        const auto size = fs::file_size(fs::path(file.string() + suffix), ignored);
        if (!ignored) bytes += size;
    }
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

std::vector<std::int64_t> sizes() {
    std::vector<std::int64_t> found;
    const char* text = std::getenv("ORVEL_UNIFIED_JOURNAL_BENCH_SIZES");
    std::stringstream list(text != nullptr ? text : "10000,100000");
    for (std::string item; std::getline(list, item, ',');) found.push_back(std::stoll(item));
    return found;
}

std::int64_t commitCount() {
    const char* text = std::getenv("ORVEL_UNIFIED_JOURNAL_BENCH_COMMITS");
    return text != nullptr ? std::stoll(text) : 1000;
}

// From the first history to the last: the rate flat (at least 0.8 of it),
// and the reopen within 1.2x.
void reportGrowth(std::size_t recordBytes, const std::vector<double>& rates, const std::vector<double>& reopens) {
    const std::vector<std::int64_t> histories = sizes();
    if (rates.size() < 2 || histories.size() < 2) return;
    const std::string span = std::to_string(recordBytes) + " B, " + std::to_string(histories.back()) + " / " +
                             std::to_string(histories.front());
    orvel::bench::reportRatio("commit rate, " + span, rates.back() / rates.front(), orvel::bench::Goal::atLeast(0.8));
    orvel::bench::reportRatio("reopen time, " + span, reopens.back() / reopens.front(),
                              orvel::bench::Goal::atMost(1.2));
}

}  // namespace

int main() {
    try {
        const fs::path scratch = support::makeScratchDirectory("unified-journal-bench");
        std::printf("file system %s, %lld commits per row\n", support::fileSystemOf(scratch).c_str(),
                    static_cast<long long>(commitCount()));
        std::printf("%-22s %9s %9s %10s %9s %8s %8s %9s\n", "row", "rate/s", "first_ms", "reopen_ms", "record_B",
                    "heap_MB", "rss_MB", "disk_MB");
        const std::int64_t commits = commitCount();
        for (const std::size_t recordBytes : {std::size_t{1331}, std::size_t{5120}}) {
            const std::size_t payloadBytes = payloadFor(recordBytes);
            std::vector<double> rates;
            std::vector<double> reopens;
            for (const std::int64_t history : sizes()) {
                const std::string suffix = std::to_string(recordBytes) + "/" + std::to_string(history);
                const fs::path root = scratch / ("store-" + suffix.substr(0, suffix.find('/')) + "-" +
                                                 std::to_string(history));
                (void)support::inChild<Seeding>([&] { return seedRoot(root, history, payloadBytes); });
                const auto store =
                    support::inChild<StoreCommits>([&] { return measureStore(root, commits, payloadBytes); });
                const double storeRate = static_cast<double>(commits - 1) / store.measurement.steadySeconds;
                std::printf("%-22s %9.1f %9.1f %10.1f %9lld %8.2f %8.1f %9.1f\n", ("Store/" + suffix).c_str(),
                            storeRate, store.measurement.firstSeconds * 1000, store.measurement.reopenSeconds * 1000,
                            static_cast<long long>(store.measurement.recordBytes), store.measurement.peakHeapMegabytes,
                            store.maxResidentMegabytes, support::diskMegabytes(root));
                fs::remove_all(root);

                const fs::path file = scratch / ("sqlite-" + std::to_string(recordBytes) + "-" +
                                                 std::to_string(history) + ".db");
                (void)support::inChild<Seeding>([&] {
                    Seeding seeding;
                    seeding.seconds = support::seedDatabase(file, history);
                    return seeding;
                });
                const auto database =
                    support::inChild<DatabaseCommits>([&] { return measureDatabase(file, commits, payloadBytes); });
                const double databaseRate = static_cast<double>(commits - 1) / database.measurement.steadySeconds;
                std::printf("%-22s %9.1f %9s %10s %9s %8s %8.1f %9.1f\n", ("SQLite/" + suffix).c_str(), databaseRate,
                            "-", "-", "-", "-", database.maxResidentMegabytes, databaseMegabytes(file));
                std::printf("  ratio 1/%.1f\n", databaseRate / storeRate);
                orvel::bench::reportRatio("commit rate / SQLite, " + suffix, storeRate / databaseRate,
                                          orvel::bench::Goal::atLeast(1.0 / 8, "1/8"));
                rates.push_back(storeRate);
                reopens.push_back(store.measurement.reopenSeconds);
                support::removeDatabase(file);
            }
            reportGrowth(recordBytes, rates, reopens);
        }
        fs::remove_all(scratch);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "UnifiedAuthorityJournalBench: %s\n", error.what());
        return 1;
    }
    return 0;
}
