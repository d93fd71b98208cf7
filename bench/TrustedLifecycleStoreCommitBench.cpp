// Commit rate of the first-generation lifecycle store against SQLite
// committing the same record bytes, measured in the same run on the same
// disk, and the open of a legacy journal of 4,096 records.
//
//   Store/<n>    <n> lease commits on one mount: acquire and release in
//                turn, each its own store operation (validation, the record
//                with its syncs, HEAD with its syncs), the production
//                settings (a checkpoint every 256 records, with its prune).
//                The clock moves 1 ms per request.
//   SQLite/<n>   one INSERT per transaction of the canonical bytes of the
//                same <n> acquire and release records (chained as the
//                store chains them; the checkpoint records are not
//                inserted), into an empty table, journal_mode=WAL and
//                synchronous=FULL.
//   Legacy/4096  the open of a root holding a finished legacy store (HEAD,
//                store.lock, a journal of 4,096 records with a checkpoint
//                every 256, no bootstrap state): adoption, the listing,
//                reading and proving every record, the replay from the
//                newest checkpoint.
//
// Each row runs in a child process of its own, so `rss_MB` (the child's
// peak resident size) belongs to the row alone. A store row prints the rate
// of every tenth of its commits as it goes, so a long row shows whether the
// rate holds. `rate/s` counts the commits after the first.
//
// The roots live in a directory made below $ORVEL_BENCH_DIR, or the current
// directory when unset; the program refuses a tmpfs. Everything it made is
// removed at the end. The commit counts are 10^4 and 3 x 10^4, 10^4 and 10^5
// with ORVEL_BENCH_FULL=1; ORVEL_LIFECYCLE_COMMIT_BENCH_SIZES="10000,100000"
// (comma-separated commit counts) picks others.
//
// Figures (release preset, ext4 on a shared virtio disk; the rates follow
// the disk's load from other work, so only rows of one run compare). Medians
// of three runs, each alternated with three of the previous HEAD writer,
// which created a new pending HEAD and renamed it over HEAD:
//
//   row             rate/s   ratio   (previous writer: rate/s, ratio)
//   Store/10000      490.9           (261.5)
//   SQLite/10000    5064.1   1/10.2  (4676.5, 1/17.2)
//   Store/30000      494.7           (297.1)
//   SQLite/30000    4574.4   1/9.9   (4452.3, 1/15.0)
//   Legacy/4096     open 353.1 ms, rss 11.6 MB
//
//   Counted with strace over 1,024 commits: four fsyncs per commit (the
//   record, the journal directory, HEAD, the root), one new file (the
//   record; HEAD is swapped with the file it displaced, which the next
//   commit writes over), one exclusive rename and one exchange, about 20
//   calls in all, against one fdatasync per SQLite commit. Traced with -T,
//   most of the store's time is the record's create (the file system
//   allocating its inode) and the syncs. The rate and the resident size do
//   not grow with the commit count: the prune after each checkpoint keeps
//   the journal at the records since the newest checkpoint.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedAuthorityStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedCanonicalText.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalBody.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalEnvelope.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRecoveredState.hpp"
#include "OrvelTrustedCoreTests/ProtectedLifecycleTestSupport.hpp"
#include "StoreBenchSupport.hpp"

#include "BenchGoals.hpp"

namespace {

using namespace orvel::trusted_core;
using namespace orvel::trusted_core::lifecycle_testing;
namespace ipc = orvel::trusted_ipc;
namespace support = orvel::bench_store_support;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Factory = TrustedProtectedJournalEvent::Factory;
using Store = TrustedProtectedAuthorityStore;

constexpr std::int64_t kLegacyRecords = 4096;
constexpr std::int64_t kCheckpointInterval = 256;

class StepClock final : public TrustedProtectedClock {
public:
    std::int64_t nowMilliseconds() const override { return now; }
    std::int64_t now = kLifecycleNow;
};

// A fixed-size system root for the store: "<scratch>/<name>" (0755) holding
// "/stores" (0700), the parent of the store root "/stores/v1".
TrustedProtectedStoreConfiguration configurationIn(const fs::path& systemRoot) {
    fs::create_directories(systemRoot / "stores");
    ::chmod(systemRoot.c_str(), 0755);
    ::chmod((systemRoot / "stores").c_str(), 0700);
    TrustedProtectedStoreConfiguration configuration =
        TrustedProtectedStoreConfiguration::injected("/stores/v1", static_cast<std::uint32_t>(::geteuid()));
    configuration.systemRoot = systemRoot;
    configuration.checkpointIntervalRecords = kCheckpointInterval;
    return configuration;
}

std::unique_ptr<Store> openStore(const TrustedProtectedStoreConfiguration& configuration,
                                 std::shared_ptr<const TrustedProtectedClock> clock,
                                 std::optional<TrustedProtectedEnrollment> enrollment) {
    return std::make_unique<Store>(configuration, "build-1", std::string(kLifecycleCodeIdentity),
                                   TrustedProtectedHostVersion{15, 4, 0}, std::move(enrollment),
                                   std::make_shared<ipc::TrustedSystemNonceSource>(), std::move(clock),
                                   TrustedProtectedDurabilityHook{}, Store::Barrier::system());
}

ipc::TrustedXPCMountRequest mountRequest(std::int64_t minted) {
    const auto enrollment = lifecycleEnrollment();
    ipc::TrustedXPCMountRequest request;
    request.sessionID = "session";
    request.peerSessionBindingHash = lifecycleHash('b');
    request.requestID = lifecycleRequestID(minted, 'a');
    request.accountID = enrollment.accountID;
    request.checkoutID = enrollment.checkoutID;
    request.mountInstanceID = "instance-1";
    request.namespaceID = enrollment.namespaceID;
    request.operatingSystemVersion = "15.4";
    request.capabilityEvidenceHash = enrollment.capabilityEvidenceHash;
    return request;
}

struct StoreCommits {
    double firstSeconds = 0;
    double steadySeconds = 0;
    std::int64_t commits = 0;
    std::int64_t recordBytes = 0;
    char error[256] = {};
};

StoreCommits measureStore(const fs::path& systemRoot, std::int64_t commits, const char* row) {
    StoreCommits measurement;
    const auto clock = std::make_shared<StepClock>();
    const auto configuration = configurationIn(systemRoot);
    auto store = openStore(configuration, clock, lifecycleEnrollment());
    const auto access = store->mount(mountRequest(clock->now));
    std::string leaseID;
    const std::int64_t tenth = std::max<std::int64_t>(commits / 10, 1);
    auto segmentStart = Clock::now();
    for (std::int64_t index = 0; index < commits; ++index) {
        clock->now += 1;
        const auto start = Clock::now();
        if (index % 2 == 0) {
            ipc::TrustedXPCAcquireRequest acquire;
            acquire.peerSessionBindingHash = access.activePeerSessionBindingHash;
            acquire.requestID = lifecycleRequestID(clock->now, 'd');
            acquire.mountID = access.mountID;
            acquire.expectedViewHash = lifecycleEnrollment().currentViewHash;
            acquire.leaseMilliseconds = 30'000;
            leaseID = store->acquire(acquire).first;
        } else {
            ipc::TrustedXPCReleaseRequest release;
            release.peerSessionBindingHash = access.activePeerSessionBindingHash;
            release.requestID = lifecycleRequestID(clock->now, 'f');
            release.mountID = access.mountID;
            release.leaseID = leaseID;
            store->release(release);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        (index == 0 ? measurement.firstSeconds : measurement.steadySeconds) += seconds;
        if ((index + 1) % tenth == 0) {
            const double segment = std::chrono::duration<double>(Clock::now() - segmentStart).count();
            std::printf("  %s: commits %lld..%lld at %.1f/s, rss %.1f MB\n", row,
                        static_cast<long long>(index + 2 - tenth), static_cast<long long>(index + 1),
                        static_cast<double>(tenth) / segment, support::maxResidentMegabytes());
            std::fflush(stdout);
            segmentStart = Clock::now();
        }
    }
    measurement.commits = commits;
    if (store->isPoisoned()) throw std::runtime_error("the store was poisoned");
    return measurement;
}

// The canonical bytes of the acquire and release records of `commits`
// commits like the store row's, chained as the store chains them.
template <typename Visit>
void eachRecordLikeTheStore(std::int64_t commits, Visit&& visit) {
    const auto enrollment = lifecycleEnrollment();
    const auto mount = lifecycleMountRecord(enrollment, kLifecycleNow);
    std::optional<TrustedProtectedJournalHead> head = TrustedProtectedJournalHead{1, 2, 3, lifecycleHash('9')};
    TrustedProtectedAcquireRecord lease;
    std::int64_t now = kLifecycleNow;
    for (std::int64_t index = 0; index < commits; ++index) {
        now += 1;
        TrustedProtectedJournalEvent event;
        if (index % 2 == 0) {
            lease = lifecycleAcquireRecord(mount, enrollment, now);
            event = Factory::acquire(lease);
        } else {
            event = Factory::release(lifecycleReleaseRecord(mount, lease, now));
        }
        const auto record = TrustedProtectedJournalEnvelope::sealing(TrustedProtectedJournalBody::following(head, event));
        head = record.head();
        visit(lifecycleCanonical(record));
    }
}

struct DatabaseCommits {
    double steadySeconds = 0;
    std::int64_t recordBytes = 0;
    char error[256] = {};
};

DatabaseCommits measureDatabase(const fs::path& file, std::int64_t commits) {
    const support::Database database(file);
    database.execute("CREATE TABLE content (id INTEGER PRIMARY KEY, bytes BLOB NOT NULL)");
    const support::Insertion insert(database);
    DatabaseCommits measurement;
    std::int64_t index = 0;
    eachRecordLikeTheStore(commits, [&](const std::string& text) {
        const std::vector<std::uint8_t> bytes(text.begin(), text.end());
        measurement.recordBytes = std::max<std::int64_t>(measurement.recordBytes, static_cast<std::int64_t>(text.size()));
        const auto start = Clock::now();
        insert(bytes);
        if (index++ > 0) measurement.steadySeconds += std::chrono::duration<double>(Clock::now() - start).count();
    });
    return measurement;
}

struct Seeding {
    std::int64_t records = 0;
    char error[256] = {};
};

void writeOwnerOnly(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
    ::chmod(path.c_str(), 0600);
}

// A finished legacy store of `records` records: a store opened with its
// enrolment, a mount, then acquire, two renews and a release per lease one
// second apart, a checkpoint every 256 records, and a detach of the mount's
// session as the last record, written as the store writes records; then
// its bootstrap state removed.
Seeding seedLegacyRoot(const fs::path& systemRoot, std::int64_t records) {
    const auto configuration = configurationIn(systemRoot);
    const auto clock = std::make_shared<StepClock>();
    std::optional<TrustedProtectedJournalHead> head;
    TrustedProtectedRecoveredState state;
    {
        auto store = openStore(configuration, clock, lifecycleEnrollment());
        head = store->currentHead();
        state = store->currentState();
    }
    const fs::path root = systemRoot / "stores" / "v1";
    std::int64_t lastCheckpoint = 0;
    std::int64_t now = kLifecycleNow;
    const auto commit = [&](const TrustedProtectedJournalEvent& event) {
        state.apply(event);
        const auto record = TrustedProtectedJournalEnvelope::sealing(TrustedProtectedJournalBody::following(head, event));
        head = record.head();
        char digits[32];
        std::snprintf(digits, sizeof digits, "%020lld", static_cast<long long>(record.sequence));
        writeOwnerOnly(root / "journal" / (std::string(digits) + "-" + record.receiptHash + ".json"),
                       lifecycleCanonical(record));
        if (event.kind == "checkpoint") lastCheckpoint = record.sequence;
    };
    const auto enrollment = lifecycleEnrollment();
    const auto mount = lifecycleMountRecord(enrollment, now);
    commit(Factory::mount(mount));
    TrustedProtectedAcquireRecord lease;
    int phase = 0;
    while (head->sequence < records - 1) {
        now += 1'000;
        if (head->sequence - lastCheckpoint >= kCheckpointInterval) {
            commit(Factory::checkpoint(state.checkpoint(now, configuration)));
            continue;
        }
        switch (phase++ % 4) {
            case 0:
                lease = lifecycleAcquireRecord(mount, enrollment, now);
                commit(Factory::acquire(lease));
                break;
            case 1:
            case 2:
                commit(Factory::renew(lifecycleRenewRecord(mount, lease, now)));
                break;
            default:
                commit(Factory::release(lifecycleReleaseRecord(mount, lease, now)));
                break;
        }
    }
    TrustedProtectedDetachRecord detach;
    detach.mountIDs = {mount.mountID};
    detach.detachedPeerSessionBindingHash = *state.mounts.at(mount.mountID).activePeerSessionBindingHash;
    detach.detachedAtMilliseconds = now + 1'000;
    commit(Factory::detach(detach));
    writeOwnerOnly(root / ".head-rewrite", lifecycleCanonical(*head));
    fs::rename(root / ".head-rewrite", root / "HEAD");
    fs::remove(systemRoot / "stores" / ".v1.bootstrap.state");
    Seeding seeding;
    seeding.records = head->sequence;
    return seeding;
}

struct LegacyOpen {
    double openSeconds = 0;
    double reopenSeconds = 0;
    std::int64_t journalRecords = 0;
    char error[256] = {};
};

LegacyOpen measureLegacyOpen(const fs::path& systemRoot) {
    LegacyOpen measurement;
    const auto configuration = configurationIn(systemRoot);
    const auto clock = std::make_shared<StepClock>();
    clock->now = kLifecycleNow + 10'000'000;
    auto start = Clock::now();
    {
        auto store = openStore(configuration, clock, std::nullopt);
        measurement.openSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        measurement.journalRecords = store->currentHead()->sequence;
    }
    start = Clock::now();
    { auto again = openStore(configuration, clock, std::nullopt); }
    measurement.reopenSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    return measurement;
}

double fileMegabytes(const fs::path& file) {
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
    const char* text = std::getenv("ORVEL_LIFECYCLE_COMMIT_BENCH_SIZES");
    // 10^5 commits take a quarter of an hour on a busy disk: by default the
    // second point is 3 x 10^4.
    const char* chosen = orvel::bench::fullSizesRequested() ? "10000,100000" : "10000,30000";
    std::stringstream list(text != nullptr ? text : chosen);
    for (std::string item; std::getline(list, item, ',');) found.push_back(std::stoll(item));
    return found;
}

}  // namespace

int main() {
    try {
        const fs::path scratch = support::makeScratchDirectory("lifecycle-commit-bench");
        std::printf("file system %s at %s\n", support::fileSystemOf(scratch).c_str(), scratch.c_str());
        std::fflush(stdout);

        const fs::path legacy = scratch / "legacy";
        const auto seeded = support::inChild<Seeding>([&] { return seedLegacyRoot(legacy, kLegacyRecords); });
        const auto opened = support::inChild<LegacyOpen>([&] { return measureLegacyOpen(legacy); });
        std::printf("Legacy/%lld: open %.1f ms (records after open %lld), reopen %.1f ms, rss %.1f MB, journal %.1f MB\n",
                    static_cast<long long>(seeded.measurement.records), opened.measurement.openSeconds * 1000,
                    static_cast<long long>(opened.measurement.journalRecords), opened.measurement.reopenSeconds * 1000,
                    opened.maxResidentMegabytes, support::diskMegabytes(legacy));
        std::fflush(stdout);
        fs::remove_all(legacy);

        std::vector<double> storeRates;
        for (const std::int64_t commits : sizes()) {
            const std::string storeRow = "Store/" + std::to_string(commits);
            const fs::path systemRoot = scratch / ("store-" + std::to_string(commits));
            const auto store =
                support::inChild<StoreCommits>([&] { return measureStore(systemRoot, commits, storeRow.c_str()); });
            const double storeRate = static_cast<double>(commits - 1) / store.measurement.steadySeconds;
            storeRates.push_back(storeRate);
            std::printf("%-14s rate %.1f/s, first %.1f ms, rss %.1f MB, disk %.1f MB\n", storeRow.c_str(), storeRate,
                        store.measurement.firstSeconds * 1000, store.maxResidentMegabytes,
                        support::diskMegabytes(systemRoot));
            std::fflush(stdout);
            fs::remove_all(systemRoot);

            const fs::path file = scratch / ("sqlite-" + std::to_string(commits) + ".db");
            const auto database = support::inChild<DatabaseCommits>([&] { return measureDatabase(file, commits); });
            const double databaseRate = static_cast<double>(commits - 1) / database.measurement.steadySeconds;
            std::printf("%-14s rate %.1f/s, rss %.1f MB, disk %.1f MB, largest record %lld B\n",
                        ("SQLite/" + std::to_string(commits)).c_str(), databaseRate, database.maxResidentMegabytes,
                        fileMegabytes(file), static_cast<long long>(database.measurement.recordBytes));
            std::printf("  ratio SQLite/Store %.2f\n", databaseRate / storeRate);
            orvel::bench::reportRatio("SQLite rate / commit rate, " + std::to_string(commits) + " commits",
                                      databaseRate / storeRate, orvel::bench::Goal::atMost(5));
            std::fflush(stdout);
            support::removeDatabase(file);
        }
        if (storeRates.size() >= 2) {
            std::printf("store rate of the last size relative to the first: %.3f\n",
                        storeRates.back() / storeRates.front());
            // The rate at the last size within 10% of the first's.
            orvel::bench::reportRatio("commit rate, last size / first size", storeRates.back() / storeRates.front(),
                                      orvel::bench::Goal::atLeast(0.9));
        }
        fs::remove_all(scratch);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "TrustedLifecycleStoreCommitBench: %s\n", error.what());
        return 1;
    }
    return 0;
}
