// Commit rate of the projection engine as the history of one store grows,
// against SQLite committing the same bytes, measured in the same run on the
// same disk.
//
//   ProjectionEngineBench [--window=N] [--synced-fill] [--tree-commits=N] [count ...]
//
// One transaction is the whole road of one change: `prepareProjectionMutation`
// of a 4 KiB `modifyFile` (explicit metadata, the file pinned at its item
// version) on the authoritative view of a 1,000-node tree (the root, 48
// directories, 951 files), `verifyPreparedProjection` of the candidate on
// that view, `finalizeProjection` of the authority's committed decision (its
// sequence one above the last) and `reclaimFinalizedProjection` of the
// transaction; the finalised view is the next transaction's base. Each
// transaction changes the next file in turn with content unlike any other.
//
// The counts (default 1000 3000, which take some ten minutes; 1000 10000
// take tens of minutes, and the full size, 10000 100000, hours: those with
// ORVEL_BENCH_FULL=1) are points in one growing store: at each, the last N
// transactions (the window, default 200) run on a store object with the
// system durability barrier (fsync, fdatasync as its fallback) wrapped in a
// counter, and their rate is reported with the time of each of the four
// calls, the syncs per commit (in all and per call) and the time spent in
// them. The transactions between windows run on a second object over the
// same store whose barrier syncs nothing, so that the history grows at the
// processor's pace; they write exactly the same files (--synced-fill syncs
// them as well). The very first transaction runs on the synced object and
// is reported on its own: it is the one that sweeps the store.
//
// At each point: `rss_MB` is the process's peak resident size so far
// (getrusage), `cur_MB` its resident size now, `heap_MB` the most operator-new
// bytes live at once during the window above what was live before it;
// `disk_MB` is what the store holds on disk, `B/commit` its growth over the
// seeded tree divided by the transactions run. The SQLite row of a point
// commits the window's count of single INSERTs of a 4 KiB payload, each its own
// transaction, into a table already holding (count - window) rows,
// journal_mode=WAL and synchronous=FULL, in a child process of its own.
//
// Last, the cost of a commit against the size of the tree: on two fresh
// stores, one of the 1,000-node tree above and one of about 10,000 nodes
// (9,523 files in directories of 20), --tree-commits transactions each
// (default 300), the time per commit of each taken over the last two thirds
// of them, all on the synced store object; the larger tree's over the
// smaller's is held to at most 2, in all and in processor time alone (the
// thread's user and system time, which waiting for the shared disk leaves
// out). Each window also gives its processor time per commit against the
// time of its syncs, held to at most that.
//
// The store lives in a directory made below $ORVEL_BENCH_DIR, or the current
// directory when unset; the program refuses a tmpfs. Everything it made is
// removed at the end.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "ProtectedViewStoreSeeding.hpp"
#include "StoreBenchSupport.hpp"

#include "BenchGoals.hpp"

namespace {

namespace fs = std::filesystem;
namespace seeding = orvel::trusted_core::bench_seeding;
namespace support = orvel::bench_store_support;
using orvel::trusted_core::ByteView;
using orvel::trusted_core::TrustedAuthorityIdentity;
using orvel::trusted_core::TrustedCanonical;
using orvel::trusted_core::TrustedDurabilityBarrier;
using orvel::trusted_core::TrustedItemPrecondition;
using orvel::trusted_core::TrustedMutationKind;
using orvel::trusted_core::TrustedMutationRequest;
using orvel::trusted_core::TrustedNodeKind;
using orvel::trusted_core::TrustedNodeMapApplication;
using orvel::trusted_core::TrustedNodeMetadata;
using orvel::trusted_core::TrustedProjectionAuthorityDecision;
using orvel::trusted_core::TrustedProjectionAuthorityOutcome;
using orvel::trusted_core::TrustedProjectionViewCoordinate;
using orvel::trusted_core::TrustedProtectedViewStore;
using orvel::trusted_core::TrustedViewReceipt;
using Internals = orvel::trusted_core::TrustedProtectedViewStoreInternals;
using Clock = std::chrono::steady_clock;

// 1 + 48 + 951 nodes: the seeding puts 20 files in each directory.
constexpr std::int64_t kTreeFiles = 951;
// 1 + 477 + 9,523 nodes, the tree of the size comparison.
constexpr std::int64_t kLargeTreeFiles = 9523;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The processor time this thread has used, in user space and in the
// kernel: what a commit costs apart from waiting for the disk.
struct ProcessorTime {
    double user = 0;
    double system = 0;
};

double secondsOf(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

ProcessorTime threadProcessorTime() {
    rusage usage {};
    ::getrusage(RUSAGE_THREAD, &usage);
    return {secondsOf(usage.ru_utime), secondsOf(usage.ru_stime)};
}

TrustedProjectionViewCoordinate coordinateOf(const TrustedViewReceipt& view) {
    return {view.viewHash, view.generationID, view.overlayRouteHash};
}

// The resident size of this process now.
double currentResidentMegabytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// What a file of the tree needs for its next modification: where it sits
// (which no transaction changes) and its item version and metadata now.
struct TrackedFile {
    std::string logicalID;
    std::string parentLogicalID;
    std::string parentItemVersion;
    std::string path;
    std::string name;
    std::string itemVersion;
    TrustedNodeMetadata metadata;
};

// The sync counts and time of a barrier over the system's sync calls.
struct SyncCounter {
    std::int64_t full = 0;
    std::int64_t fallback = 0;
    double seconds = 0;
};

TrustedDurabilityBarrier countingSystemBarrier(const std::shared_ptr<SyncCounter>& counter) {
    const TrustedDurabilityBarrier& system = TrustedDurabilityBarrier::system();
    const auto timed = [counter](const TrustedDurabilityBarrier::SyncCall& call, int descriptor) {
        const auto start = Clock::now();
        const int result = call(descriptor);
        counter->seconds += secondsSince(start);
        return result;
    };
    return TrustedDurabilityBarrier(
        [counter, timed, call = system.fullSyncCall()](int descriptor) {
            ++counter->full;
            return timed(call, descriptor);
        },
        [counter, timed, call = system.fallbackSyncCall()](int descriptor) {
            ++counter->fallback;
            return timed(call, descriptor);
        });
}

// The time and the syncs of each call of a run of transactions, summed.
struct Phases {
    double prepare = 0;
    double verify = 0;
    double finalize = 0;
    double reclaim = 0;
    std::int64_t prepareSyncs = 0;
    std::int64_t verifySyncs = 0;
    std::int64_t finalizeSyncs = 0;
    std::int64_t reclaimSyncs = 0;
    // The thread's processor time over the four calls (of it in user
    // space), and the time spent in the syncs they made.
    double processor = 0;
    double user = 0;
    double syncs = 0;
    double total() const { return prepare + verify + finalize + reclaim; }
};

// One store and the transactions run on it so far.
class Engine {
public:
    Engine(const fs::path& root, bool syncedFill)
        : root_(root),
          counter_(std::make_shared<SyncCounter>()),
          synced_(syncedConfiguration(root, counter_)),
          fill_(syncedFill ? syncedConfiguration(root, counter_) : seeding::seededStoreConfiguration(root)) {
        const auto published = synced_.currentView();
        if (!published) {
            throw std::runtime_error("no published view");
        }
        base_ = coordinateOf(*published);
        const auto route = Internals::readAndVerifyRoute(synced_, base_.routeHash);
        const auto events = Internals::readAndVerifyOverlay(synced_, route.overlay);
        const auto nodes = Internals::materialize(synced_, base_.generationID, events, false);
        nodeCount_ = static_cast<std::int64_t>(nodes.size());
        for (const auto& [logicalID, node] : nodes) {
            if (node.kind != TrustedNodeKind::file) {
                continue;
            }
            const std::string& parent = *node.parentLogicalID;
            files_.push_back({logicalID, parent, nodes.at(parent).itemVersion,
                              TrustedNodeMapApplication::authorityPath(logicalID, nodes,
                                                                       synced_.authoritativeRootLogicalID()),
                              node.name, node.itemVersion, node.metadata});
        }
        const auto pointer = Internals::readPublishedPointer(synced_);
        sequence_ = pointer ? pointer->sequence : 0;
    }

    std::int64_t nodeCount() const { return nodeCount_; }
    std::int64_t transactions() const { return transactions_; }
    const SyncCounter& syncs() const { return *counter_; }

    // One transaction on the synced store object, or on the filling one.
    void transact(bool synced, Phases& phases) {
        const TrustedProtectedViewStore& store = synced ? synced_ : fill_;
        TrackedFile& file = files_[static_cast<std::size_t>(transactions_) % files_.size()];
        const std::vector<std::uint8_t> content = support::payload(1, transactions_);

        TrustedMutationRequest request;
        request.requestID = "projection-" + std::to_string(transactions_);
        request.expectedViewHash = base_.viewHash;
        request.expectedRouteHash = base_.routeHash;
        request.kind = TrustedMutationKind::modifyFile;
        request.logicalID = file.logicalID;
        request.bytes = content;
        request.preconditions = {TrustedItemPrecondition{file.logicalID, file.itemVersion}};
        request.metadata = file.metadata;

        const ProcessorTime processorStart = threadProcessorTime();
        const double syncSecondsStart = counter_->seconds;
        std::int64_t syncs = syncCount();
        auto start = Clock::now();
        const auto prepared = store.prepareProjectionMutation(request, base_);
        phases.prepare += secondsSince(start);
        phases.prepareSyncs += syncCount() - syncs;

        const auto& candidate = prepared.candidate;
        const TrustedProjectionViewCoordinate newView = coordinateOf(candidate.publication.newView);
        syncs = syncCount();
        start = Clock::now();
        store.verifyPreparedProjection(candidate.publication.transactionID, candidate.candidateDigest, base_, newView);
        phases.verify += secondsSince(start);
        phases.verifySyncs += syncCount() - syncs;

        TrustedProjectionAuthorityDecision decision;
        decision.authoritySequence = ++sequence_;
        decision.authorityDecisionID = "decision-" + std::to_string(decision.authoritySequence);
        decision.authorityReceiptHash =
            TrustedCanonical::hash(std::string_view("receipt " + std::to_string(decision.authoritySequence)));
        decision.transactionID = candidate.publication.transactionID;
        decision.candidateDigest = candidate.candidateDigest;
        decision.expectedView = base_;
        decision.authoritativeView = newView;
        decision.outcome = TrustedProjectionAuthorityOutcome::committed;
        syncs = syncCount();
        start = Clock::now();
        const TrustedViewReceipt finalized = store.finalizeProjection(decision);
        phases.finalize += secondsSince(start);
        phases.finalizeSyncs += syncCount() - syncs;

        syncs = syncCount();
        start = Clock::now();
        store.reclaimFinalizedProjection(candidate.publication.transactionID, candidate.candidateDigest);
        phases.reclaim += secondsSince(start);
        phases.reclaimSyncs += syncCount() - syncs;
        const ProcessorTime processorEnd = threadProcessorTime();
        phases.processor +=
            processorEnd.user + processorEnd.system - processorStart.user - processorStart.system;
        phases.user += processorEnd.user - processorStart.user;
        phases.syncs += counter_->seconds - syncSecondsStart;

        if (finalized.viewHash != newView.viewHash) {
            throw std::runtime_error("the finalised view is not the candidate's");
        }
        base_ = coordinateOf(finalized);
        file.itemVersion = TrustedAuthorityIdentity::itemVersion(
            file.logicalID, file.parentLogicalID, file.parentItemVersion, file.path, file.name, TrustedNodeKind::file,
            TrustedCanonical::hash(ByteView(content.data(), content.size())), file.metadata);
        ++transactions_;
    }

    // The store's own item version of the file changed last equals the one
    // kept here, or the run stops.
    void checkTrackedVersion() const {
        if (transactions_ == 0) {
            return;
        }
        const TrackedFile& file = files_[static_cast<std::size_t>(transactions_ - 1) % files_.size()];
        if (synced_.projectionAttributes(base_, file.logicalID).itemVersion != file.itemVersion) {
            throw std::runtime_error("the item version kept for " + file.logicalID + " is not the store's");
        }
    }

private:
    std::int64_t syncCount() const { return counter_->full + counter_->fallback; }

    static TrustedProtectedViewStore::Configuration syncedConfiguration(const fs::path& root,
                                                                        const std::shared_ptr<SyncCounter>& counter) {
        auto configuration = seeding::seededStoreConfiguration(root);
        configuration.durabilityBarrier = countingSystemBarrier(counter);
        return configuration;
    }

    fs::path root_;
    std::shared_ptr<SyncCounter> counter_;
    TrustedProtectedViewStore synced_;
    TrustedProtectedViewStore fill_;
    TrustedProjectionViewCoordinate base_;
    std::vector<TrackedFile> files_;
    std::int64_t nodeCount_ = 0;
    std::int64_t sequence_ = 0;
    std::int64_t transactions_ = 0;
};

struct Options {
    std::int64_t window = 200;
    bool syncedFill = false;
    std::int64_t treeCommits = 300;
    std::vector<std::int64_t> counts;
};

std::int64_t positive(const std::string& text, const char* what) {
    std::size_t used = 0;
    long long value = 0;
    try {
        value = std::stoll(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || value < 1) {
        throw std::invalid_argument(std::string(what) + " must be a positive whole number, not '" + text + "'");
    }
    return value;
}

Options parse(int argc, char** argv) {
    Options options;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument.rfind("--window=", 0) == 0) {
            options.window = positive(argument.substr(9), "the window");
        } else if (argument == "--synced-fill") {
            options.syncedFill = true;
        } else if (argument.rfind("--tree-commits=", 0) == 0) {
            options.treeCommits = positive(argument.substr(15), "the tree commits");
        } else {
            options.counts.push_back(positive(argument, "a count"));
        }
    }
    if (options.counts.empty()) {
        options.counts = orvel::bench::fullSizesRequested() ? std::vector<std::int64_t>{10000, 100000}
                                                            : std::vector<std::int64_t>{1000, 3000};
    }
    std::sort(options.counts.begin(), options.counts.end());
    options.counts.erase(std::unique(options.counts.begin(), options.counts.end()), options.counts.end());
    if (options.counts.front() <= options.window) {
        throw std::invalid_argument("every count must be above the window");
    }
    return options;
}

// The database file and its write-ahead log.
std::uintmax_t databaseBytes(const fs::path& file) {
    std::uintmax_t bytes = 0;
    for (const fs::path& part : {file, fs::path(file.string() + "-wal")}) {
        struct stat record {};
        if (::lstat(part.c_str(), &record) == 0) {
            bytes += static_cast<std::uintmax_t>(record.st_blocks) * 512;
        }
    }
    return bytes;
}

// The allocated bytes below each folder of the store root.
std::map<std::string, std::uintmax_t> folderBytes(const fs::path& root) {
    std::map<std::string, std::uintmax_t> folders;
    for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.is_directory()) {
            folders[entry.path().filename().string()] = support::diskBytes(entry.path());
        }
    }
    return folders;
}

double rateOf(std::int64_t commits, double seconds) { return static_cast<double>(commits) / seconds; }

// Seconds per commit over the last two thirds of `commits` transactions on
// a fresh store of a tree of `files` files below `scratch`, all on the
// synced store object: in all, of processor time and in syncs.
struct TreeCommits {
    double seconds = 0;
    double processor = 0;
    double user = 0;
    double syncs = 0;
};

TreeCommits secondsPerCommitOnTree(const fs::path& scratch, std::int64_t files, std::int64_t commits,
                                   std::int64_t& nodes) {
    const fs::path root = scratch / ("tree-" + std::to_string(files));
    fs::create_directory(root);
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
    static_cast<void>(seeding::seedProtectedViewStore(root, 1, files));
    TreeCommits perCommit;
    {
        Engine engine(root, true);
        nodes = engine.nodeCount();
        const std::int64_t warm = commits / 3;
        Phases ignored;
        Phases measured;
        for (std::int64_t index = 0; index < commits; ++index) {
            engine.transact(true, index < warm ? ignored : measured);
        }
        engine.checkTrackedVersion();
        const auto count = static_cast<double>(commits - warm);
        perCommit = {measured.total() / count, measured.processor / count, measured.user / count,
                     measured.syncs / count};
    }
    fs::remove_all(root);
    return perCommit;
}

int run(const fs::path& scratch, const Options& options) {
    const fs::path root = scratch / "store";
    fs::create_directory(root);
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
    const auto seeded = seeding::seedProtectedViewStore(root, 1, kTreeFiles);
    const std::uintmax_t seededBytes = support::diskBytes(root);
    const std::map<std::string, std::uintmax_t> seededFolders = folderBytes(root);

    Engine engine(root, options.syncedFill);
    std::printf("scratch %s (file system type %s); tree of %lld nodes, %zu-byte modifyFile per transaction, "
                "window %lld, %s fill; seeded in %.1f s, %.1f MB\n",
                scratch.c_str(), support::fileSystemOf(scratch).c_str(), static_cast<long long>(engine.nodeCount()),
                support::kPayloadBytes, static_cast<long long>(options.window),
                options.syncedFill ? "synced" : "unsynced", seeded.seedingSeconds,
                static_cast<double>(seededBytes) / (1024.0 * 1024.0));

    Phases first;
    const SyncCounter before = engine.syncs();
    engine.transact(true, first);
    engine.checkTrackedVersion();
    std::printf("first transaction %.1f ms (%lld full syncs, %lld fallbacks)\n", 1000 * first.total(),
                static_cast<long long>(engine.syncs().full - before.full),
                static_cast<long long>(engine.syncs().fallback - before.fallback));
    std::printf("%-14s %8s %8s %8s %8s %8s %8s %7s %9s %8s %8s %8s %9s %9s %8s\n", "row", "rate/s", "prep_ms",
                "verif_ms", "final_ms", "recl_ms", "sync_ms", "syncs/c", "heap_MB", "rss_MB", "cur_MB", "disk_MB",
                "B/commit", "fill_s", "ratio");

    std::vector<double> rates;
    int status = 0;
    double fillSeconds = 0;
    for (const std::int64_t count : options.counts) {
        const auto fillStart = Clock::now();
        Phases ignored;
        while (engine.transactions() < count - options.window) {
            engine.transact(options.syncedFill, ignored);
            if (engine.transactions() % 1000 == 0) {
                std::fprintf(stderr, "  %lld transactions, %.0f s\n", static_cast<long long>(engine.transactions()),
                             fillSeconds + secondsSince(fillStart));
            }
        }
        fillSeconds += secondsSince(fillStart);

        Phases window;
        const SyncCounter syncsBefore = engine.syncs();
        const std::size_t heapStart = support::restartHeapPeak();
        while (engine.transactions() < count) {
            engine.transact(true, window);
        }
        const double heap = support::peakHeapMegabytesAbove(heapStart);
        engine.checkTrackedVersion();
        const auto windowCommits = static_cast<double>(options.window);
        const double syncMilliseconds = 1000 * (engine.syncs().seconds - syncsBefore.seconds) / windowCommits;
        const double syncsPerCommit =
            static_cast<double>(engine.syncs().full + engine.syncs().fallback - syncsBefore.full -
                                syncsBefore.fallback) /
            windowCommits;
        const std::uintmax_t disk = support::diskBytes(root);
        const double rate = rateOf(options.window, window.total());
        rates.push_back(rate);
        std::printf("%-14s %8.1f %8.2f %8.2f %8.2f %8.2f %8.2f %7.1f %9.2f %8.1f %8.1f %8.1f %9.0f %9.1f %8s\n",
                    ("Store/" + std::to_string(count)).c_str(), rate, 1000 * window.prepare / windowCommits,
                    1000 * window.verify / windowCommits, 1000 * window.finalize / windowCommits,
                    1000 * window.reclaim / windowCommits, syncMilliseconds, syncsPerCommit, heap,
                    support::maxResidentMegabytes(), currentResidentMegabytes(),
                    static_cast<double>(disk) / (1024.0 * 1024.0),
                    static_cast<double>(disk - seededBytes) / static_cast<double>(count), fillSeconds, "-");
        std::printf("%-14s syncs per commit: prepare %.1f, verify %.1f, finalize %.1f, reclaim %.1f\n", "",
                    static_cast<double>(window.prepareSyncs) / windowCommits,
                    static_cast<double>(window.verifySyncs) / windowCommits,
                    static_cast<double>(window.finalizeSyncs) / windowCommits,
                    static_cast<double>(window.reclaimSyncs) / windowCommits);
        std::printf("%-14s processor per commit %.2f ms (the thread's user and system time; user %.2f ms), "
                    "syncs %.2f ms\n",
                    "", 1000 * window.processor / windowCommits, 1000 * window.user / windowCommits,
                    1000 * window.syncs / windowCommits);
        orvel::bench::reportRatio("processor time / sync time per commit, after " + std::to_string(count) +
                                      " transactions",
                                  window.processor / window.syncs, orvel::bench::Goal::atMost(1));
        std::printf("%-14s bytes on disk per commit by folder:", "");
        for (const auto& [folder, bytes] : folderBytes(root)) {
            const auto seededFolder = seededFolders.find(folder);
            const std::uintmax_t before = seededFolder == seededFolders.end() ? 0 : seededFolder->second;
            std::printf(" %s %.0f", folder.c_str(),
                        static_cast<double>(bytes - std::min(bytes, before)) / static_cast<double>(count));
        }
        std::printf("\n");
        std::fflush(stdout);

        const fs::path file = scratch / ("sqlite-" + std::to_string(count) + ".db");
        try {
            support::inChild<support::DatabaseCommits>([&] {
                support::seedDatabase(file, count - options.window);
                return support::DatabaseCommits{};
            });
            const auto database = support::inChild<support::DatabaseCommits>(
                [&] { return support::measureDatabase(file, 3, options.window); });
            const double databaseRate =
                rateOf(options.window, database.measurement.firstSeconds + database.measurement.steadySeconds);
            char ratio[32];
            std::snprintf(ratio, sizeof ratio, "1/%.1f", databaseRate / rate);
            std::printf("%-14s %8.1f %8s %8s %8s %8s %8s %7s %9.2f %8.1f %8s %8.1f %9.0f %9s %8s\n",
                        ("SQLite/" + std::to_string(count)).c_str(), databaseRate, "-", "-", "-", "-", "-", "-",
                        database.measurement.peakHeapMegabytes, database.maxResidentMegabytes, "-",
                        static_cast<double>(databaseBytes(file)) / (1024.0 * 1024.0),
                        static_cast<double>(databaseBytes(file)) / static_cast<double>(count),
                        "-", ratio);
            // The goal is set at 10^4 transactions; the shorter histories of the
            // default run are held to it as well.
            orvel::bench::reportRatio("commit rate / SQLite, after " + std::to_string(count) + " transactions",
                                      rate / databaseRate,
                                      count <= 10000 ? orvel::bench::Goal::atLeast(1.0 / 60, "1/60")
                                                     : orvel::bench::Goal::none());
        } catch (const std::exception& error) {
            std::printf("%-14s failed: %s\n", ("SQLite/" + std::to_string(count)).c_str(), error.what());
            orvel::bench::reportNotMeasured("commit rate / SQLite, after " + std::to_string(count) + " transactions",
                                            orvel::bench::Goal::atLeast(1.0 / 60, "1/60"), "the SQLite row failed");
            status = 1;
        }
        support::removeDatabase(file);
        std::fflush(stdout);
    }
    if (options.treeCommits >= 3) {
        std::int64_t smallNodes = 0;
        std::int64_t largeNodes = 0;
        const TreeCommits smallTree = secondsPerCommitOnTree(scratch, kTreeFiles, options.treeCommits, smallNodes);
        const TreeCommits largeTree =
            secondsPerCommitOnTree(scratch, kLargeTreeFiles, options.treeCommits, largeNodes);
        const double small = smallTree.seconds;
        const double large = largeTree.seconds;
        std::printf("per commit over %lld transactions: %.2f ms on %lld nodes, %.2f ms on %lld nodes, ratio %.3f\n",
                    static_cast<long long>(options.treeCommits), 1000 * small, static_cast<long long>(smallNodes),
                    1000 * large, static_cast<long long>(largeNodes), large / small);
        // The syncs wait on a disk other work shares; the processor time is
        // the commit's own.
        std::printf("  of it processor %.2f ms (user %.2f) and syncs %.2f ms on %lld nodes, processor %.2f ms "
                    "(user %.2f) and syncs %.2f ms on %lld nodes, processor ratio %.3f, user ratio %.3f\n",
                    1000 * smallTree.processor, 1000 * smallTree.user, 1000 * smallTree.syncs,
                    static_cast<long long>(smallNodes), 1000 * largeTree.processor, 1000 * largeTree.user,
                    1000 * largeTree.syncs, static_cast<long long>(largeNodes),
                    largeTree.processor / smallTree.processor, largeTree.user / smallTree.user);
        orvel::bench::reportRatio("processor time per commit, " + std::to_string(largeNodes) + " / " +
                                      std::to_string(smallNodes) + " nodes",
                                  largeTree.processor / smallTree.processor, orvel::bench::Goal::atMost(2));
        orvel::bench::reportRatio("time per commit, " + std::to_string(largeNodes) + " / " +
                                      std::to_string(smallNodes) + " nodes",
                                  large / small, orvel::bench::Goal::atMost(2));
    }
    if (rates.size() >= 2) {
        std::printf("rate at %lld over the rate at %lld: %.3f\n", static_cast<long long>(options.counts.back()),
                    static_cast<long long>(options.counts.front()), rates.back() / rates.front());
        orvel::bench::reportRatio("commit rate after " + std::to_string(options.counts.back()) + " / after " +
                                      std::to_string(options.counts.front()) + " transactions",
                                  rates.back() / rates.front(), orvel::bench::Goal::atLeast(0.8));
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path scratch;
    int status = 1;
    try {
        const Options options = parse(argc, argv);
        scratch = support::makeScratchDirectory("quillbank-projection-bench");
        status = run(scratch, options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ProjectionEngineBench: %s\n", error.what());
    }
    if (!scratch.empty()) {
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    }
    return status;
}
