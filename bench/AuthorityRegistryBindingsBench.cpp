// Registry operations on a registry that already holds many bound
// resources, against a plain durable insert of the same record, in the same
// directory and run.
//
//   bindResource/<n>         `bindResource` of a new key under the active
//                            handle on a registry holding <n> bound
//                            resources: one store update that reads and
//                            checks the whole state, adds the resource and a
//                            chained receipt, and publishes the next
//                            generation (three full syncs).
//   acquireReleaseFence/<n>  `acquireReleaseFence` of a new release under the
//                            active handle on the same registry: the same
//                            update, with a scan of every bound resource for
//                            another fence of the authority and epoch. One
//                            authority holds one fence per epoch, so the
//                            previous fence is abandoned first, outside the
//                            timing.
//   plain                    per operation, an insert into an in-memory hash
//                            map of <n> records of the record the operation
//                            binds, plus one write(2) of that record's
//                            canonical bytes to a fresh file and its fsync.
//
// The registry is seeded through the store's bootstrap: one authority
// registered and made active by real operations on a scratch root, then <n>
// mount resources bound to it at epoch 1 written into that state, which
// becomes the first state of the measured root. (The log holds at most 2048
// operations over a root's life, so binds one by one could never reach
// 10^4.) `state_KiB` is the canonical state once the row is done (the
// fence row's holds an acquire and an abandon receipt per operation);
// `peak_KiB` the growth of this process's peak resident size (VmHWM, reset
// through /proc/self/clear_refs after the heap's free pages were handed
// back) over its resident size before the row; `rss_x` that growth over the
// state size.
//
// The roots live in a directory made below $ORVEL_BENCH_DIR, or /var/tmp
// when unset; a tmpfs is refused. ORVEL_BINDINGS_BENCH_OPERATIONS sets the
// operations per row (default 100 at 10^3, a fifth of that at 10^4).
// Further rows go in `measuredOperations` below: each gets the seeded
// registry, its active handle and the row's size, an untimed preparation
// before each call, and is set against the same plain baseline.
//
// Figures (release preset, ext4 on a virtio disk under /var/tmp, pinned to
// cores 0-1; two runs while the disk was quiet, an fsync'd record write
// taking 0.3 ms):
//
//   row                         ms/op   plain ms/op   ratio   state_KiB   peak_KiB   rss_x
//   bindResource/1000         27.2-28.2  0.33-0.34    80-86      121.7      11650      96
//   bindResource/10000         237-259   0.35-0.39   611-731     789.5      78800     100
//   acquireReleaseFence/1000  29.6-29.7  0.28-0.32    91-105     180.3      15340      85
//   acquireReleaseFence/10000  228-255   0.33-0.38   677-682     801.4      78850      98
//   growth 10^3 to 10^4: bind 8.7-9.2x, acquire 7.7-8.6x the time per operation (linear: 10x)
//
// Three more runs while other work kept the disk busy (a record write 4 ms)
// gave acquire 56-66 and 375-426 ms (ratio 14-17 and 100-108), growth
// 5.7-7.1x, and the same resident figures. Before the heap was trimmed
// ahead of each row, memory the seeding had freed hid much of the growth
// (bind 40-58x, and 0 for a row run after a larger one).
//
// Goals, before the changes below: within 4x of the plain insert at 10^3
// (not met: about 90x for both); from 10^3 to 10^4 no worse than linear (met: the time follows the
// state size, 7.7-9.2x); peak resident growth under 10x the state size
// (not met: 85-100x).
//
// After the store's loads shared one decoded envelope, the store wrote a
// state's canonical bytes once per envelope, grapheme counting answered
// ASCII without ICU and the authority remembered the signatures its
// verifier accepted (release preset, ext4 on a virtio disk, taskset -c 2-14
// while other work ran, best of three runs, measured before the heap trim
// above was added, so its peaks compare with the 40-58x of that time):
//
//   row                     ms/op    plain ms/op    ratio   state_KiB   peak_KiB   rss_x
//   bindResource/1000       13.81     0.41-0.57     24-34      121.7       4296    35.3
//   bindResource/10000      93.22     0.43-0.53    181-215     789.5      17204    21.8
//   growth 10^3 to 10^4: 6.7-6.9x the time per operation
//
//   (before, the same runs: 25.9 and 235 ms per bind, peak 7152 and
//   31452 KiB.) Within 4x at 10^3 and the resident growth under 10x are
//   still not met.
//
// Where the time goes (perf, 10^4 row of bind; the fence row samples the
// same): about three quarters of an operation is the store's save, most of
// it reloading and decoding the envelope it has just written and freeing
// the JSON trees of the selections (loadEnvelope alone over half);
// canonical encoding is about a fifth; the syncs about 1%; the registry's
// own checks of the whole state (twice per update) and the acquisition's
// scan of the bound resources stay below 1% of the samples. Both the time
// and the resident peak are the store's per-update handling of the whole
// state as JSON trees, the same cost the activation state update benchmark
// records; no operation can come near one fsync'd record write while
// every update re-proves the whole state.

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "BenchDiskScratch.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedRootMultiAuthorityRegistry.hpp"

#include "BenchGoals.hpp"

namespace {

namespace fs = std::filesystem;
namespace service = orvel::trusted_core_service;
using Registry = service::TrustedRootMultiAuthorityRegistry;
using Handle = service::TrustedUnifiedAuthorityActivationHandle;
using Kind = service::TrustedUnifiedScopedResourceKind;

fs::path makeScratch() { return orvel::bench::makeDiskScratch("authority-registry-bindings-bench", fs::path("/var/tmp")); }

long statusKiB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == key) {
            long value = 0;
            status >> value;
            return value;
        }
    }
    return 0;
}

// Hands the heap's free pages back first, so that memory an earlier row
// freed but kept does not hide this row's growth; then makes the peak the
// current resident size.
void resetPeak() {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

service::TrustedUnifiedActivationStoreConfiguration configurationOf(const fs::path& root) {
    return service::TrustedUnifiedActivationStoreConfiguration(root, static_cast<std::uint32_t>(::geteuid()), true,
                                                                 false);
}

const service::TrustedUnifiedAuthorityDescriptor kAuthority{"A", "acct", "main", "A-root", "com.vorne.orvel.adapter"};

// A registry root whose first state holds `resources` mount resources
// "r<i>" bound to A, active at epoch 1 for (acct, main).
void seedRegistry(const fs::path& scratch, const fs::path& root, std::size_t resources) {
    const fs::path history = scratch / (root.filename().string() + "-history");
    service::TrustedAuthorityRegistryState state;
    {
        Registry registry(configurationOf(history), {}, [](const service::TrustedUnifiedAuthorityTargetPreflight&) {});
        registry.registerAuthority(kAuthority, "reg-A");
        const service::TrustedUnifiedAuthorityTargetPreflight preflight{
            "A", std::string(64, '1'), std::string(64, '2'), std::string(64, '3'), std::string(64, '4'), 1,
            "com.vorne.orvel.adapter"};
        registry.stageAuthoritySwitch("acct", "main", std::nullopt, "A", preflight, "stage-A");
        registry.commitAuthoritySwitch(
            "acct", "main",
            service::TrustedUnifiedAuthorityCutoverEvidence{"stage-A", "A", preflight.digest(), std::string(64, '5'),
                                                            std::string(64, '6'), std::string(64, '7'), {}},
            "commit-A");
        state = registry.readValidatedState();
    }
    for (std::size_t i = 0; i < resources; ++i) {
        const service::TrustedRegistryResource resource{Kind::mount, "r" + std::to_string(i), "A", 1};
        state.resources.emplace(resource.key(), resource);
    }
    Registry::Store store(configurationOf(root));
    store.locked([&] { return store.bootstrap(std::string(Registry::authorityIdentity), [&] { return state; }); });
    fs::remove_all(history);
}

void syncOrThrow(int fd, const char* what) {
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), what);
}

// One measured registry operation: its j-th call on a registry seeded with
// the row's resources, under the active handle, after an untimed
// preparation; `record` is the resource record the j-th call binds, which
// the plain row inserts and writes.
struct MeasuredOperation {
    const char* name;
    std::function<void(Registry& registry, const Handle& active, int j)> run;
    std::function<service::TrustedRegistryResource(const Handle& active, int j)> record;
    std::function<void(Registry& registry, const Handle& active, int j)> prepare = {};
};

// The fences of the acquisition row: release "release-<j>" of one installer
// envelope.
std::string fenceRelease(int j) { return "release-" + std::to_string(j); }
const std::string kEnvelope(64, 'e');

// What the adapter-build authority hands over when release `j` is cancelled
// before it was staged: its `aborted` receipt.
service::TrustedAdapterBuildTransitionReceipt abortedReceipt(int j) {
    service::TrustedAdapterBuildTransitionReceipt receipt;
    receipt.operationID = fenceRelease(j);
    receipt.phase = service::TrustedAdapterBuildTransitionReceipt::Phase::aborted;
    receipt.active = {"com.vorne.orvel.adapter", 7};
    receipt.authorizationOperationID = fenceRelease(j);
    receipt.authorizationDigest = std::string(64, '4');
    receipt.revision = 2;
    receipt.authorityReceiptHash = std::string(64, 'a');
    return receipt;
}

const std::vector<MeasuredOperation>& measuredOperations() {
    static const std::vector<MeasuredOperation> operations{
        {"bindResource",
         [](Registry& registry, const Handle& active, int j) {
             const std::string id = std::to_string(j);
             registry.bindResource(active, Kind::mount, "new-" + id, "bind-" + id);
         },
         [](const Handle& active, int j) {
             return service::TrustedRegistryResource{Kind::mount, "new-" + std::to_string(j), active.authorityID,
                                                     active.activationEpoch};
         }},
        // One authority holds one bound fence per epoch: the fence of the
        // (j-1)-th acquisition is abandoned, outside the timing, before the
        // j-th is acquired.
        {"acquireReleaseFence",
         [](Registry& registry, const Handle& active, int j) {
             registry.acquireReleaseFence(active, fenceRelease(j), kEnvelope);
         },
         [](const Handle& active, int j) {
             return service::TrustedRegistryResource{Kind::releaseFence,
                                                     Registry::releaseFenceDigest(active, fenceRelease(j), kEnvelope),
                                                     active.authorityID, active.activationEpoch};
         },
         [](Registry& registry, const Handle& active, int j) {
             if (j == 0) return;
             const service::TrustedUnifiedRegistryReleaseFence held{
                 active, fenceRelease(j - 1), kEnvelope,
                 Registry::releaseFenceDigest(active, fenceRelease(j - 1), kEnvelope), false, false};
             registry.abandonReleaseFence(held, abortedReceipt(j - 1));
         }},
    };
    return operations;
}

// The baseline: a map of `resources` records, then per operation one
// insert of the record the operation binds and one fsync'd write of its
// canonical bytes to a fresh file. Milliseconds per operation.
double measurePlain(const fs::path& directory, const MeasuredOperation& operation, const Handle& active,
                    std::size_t resources, int operations) {
    fs::create_directory(directory);
    std::unordered_map<std::string, service::TrustedRegistryResource> table;
    table.reserve(resources + static_cast<std::size_t>(operations));
    for (std::size_t i = 0; i < resources; ++i) {
        service::TrustedRegistryResource resource{Kind::mount, "r" + std::to_string(i), "A", 1};
        table.emplace(resource.key(), std::move(resource));
    }
    std::vector<service::TrustedRegistryResource> records;
    for (int j = 0; j < operations; ++j) records.push_back(operation.record(active, j));
    const int dirFD = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFD < 0) throw std::system_error(errno, std::generic_category(), "open directory");
    const auto start = std::chrono::steady_clock::now();
    for (int j = 0; j < operations; ++j) {
        service::TrustedRegistryResource resource = std::move(records[static_cast<std::size_t>(j)]);
        const std::string bytes = service::TrustedActivationCanonical::data(resource);
        const std::string name = "record-" + std::to_string(j);
        table.emplace(resource.key(), std::move(resource));
        const int fd = ::openat(dirFD, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "create");
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("short write");
        }
        syncOrThrow(fd, "fsync record");
        ::close(fd);
    }
    const double seconds = secondsSince(start);
    ::close(dirFD);
    if (table.size() != resources + static_cast<std::size_t>(operations)) throw std::runtime_error("plain table");
    return seconds * 1000.0 / operations;
}

struct RegistryRow {
    Handle active;
    double millisecondsPerOperation = 0;
    double stateKiB = 0;
    long peakGrowthKiB = 0;
};

RegistryRow measureRegistry(const fs::path& scratch, const MeasuredOperation& operation, std::size_t resources,
                            int operations) {
    const fs::path root = scratch / (std::string(operation.name) + "-" + std::to_string(resources));
    seedRegistry(scratch, root, resources);
    Registry registry(configurationOf(root));
    const Handle active = registry.activeAuthority("acct", "main");
    // One call before timing, so every timed one finds the store's two slots.
    if (operation.prepare) operation.prepare(registry, active, 0);
    operation.run(registry, active, 0);
    resetPeak();
    const long rssBefore = statusKiB("VmRSS:");
    double seconds = 0;
    for (int j = 1; j <= operations; ++j) {
        if (operation.prepare) operation.prepare(registry, active, j);
        const auto start = std::chrono::steady_clock::now();
        operation.run(registry, active, j);
        seconds += secondsSince(start);
    }
    RegistryRow row;
    row.active = active;
    row.millisecondsPerOperation = seconds * 1000.0 / operations;
    row.peakGrowthKiB = statusKiB("VmHWM:") - rssBefore;
    row.stateKiB = static_cast<double>(service::TrustedActivationCanonical::data(registry.readValidatedState()).size()) /
                   1024.0;
    return row;
}

int operationsAt(std::size_t resources) {
    const char* text = std::getenv("ORVEL_BINDINGS_BENCH_OPERATIONS");
    const int value = text != nullptr ? std::atoi(text) : 0;
    const int base = value > 0 ? value : 100;
    return resources >= 10000 ? std::max(base / 5, 5) : base;
}

}  // namespace

int main() {
    try {
        const fs::path scratch = makeScratch();
        std::printf("%-22s %9s %12s %8s %11s %10s %7s\n", "row", "ms/op", "plain ms/op", "ratio", "state_KiB",
                    "peak_KiB", "rss_x");
        for (const MeasuredOperation& operation : measuredOperations()) {
            double first = 0;
            for (const std::size_t resources : {std::size_t{1000}, std::size_t{10000}}) {
                const int operations = operationsAt(resources);
                const RegistryRow row = measureRegistry(scratch, operation, resources, operations);
                const double plain = measurePlain(
                    scratch / ("plain-" + std::string(operation.name) + "-" + std::to_string(resources)), operation,
                    row.active, resources, operations);
                const std::string name = std::string(operation.name) + "/" + std::to_string(resources);
                std::printf("%-22s %9.2f %12.2f %8.1f %11.1f %10ld %7.1f\n", name.c_str(),
                            row.millisecondsPerOperation, plain, row.millisecondsPerOperation / plain, row.stateKiB,
                            row.peakGrowthKiB, static_cast<double>(row.peakGrowthKiB) / row.stateKiB);
                using orvel::bench::Goal;
                const std::string label =
                    std::string(operation.name) + (resources == 1000 ? ", 10^3" : ", 10^4") + " resources";
                orvel::bench::reportRatio(label + " / map insert + fsync'd write", row.millisecondsPerOperation / plain,
                                          resources == 1000 ? Goal::atMost(4) : Goal::none());
                orvel::bench::reportRatio(label + ": peak RSS growth / state",
                                          static_cast<double>(row.peakGrowthKiB) / row.stateKiB, Goal::atMost(10));
                if (first == 0) {
                    first = row.millisecondsPerOperation;
                } else {
                    std::printf("%-22s growth 10^3 to 10^4: %.1fx the time per operation (linear: 10x)\n",
                                operation.name, row.millisecondsPerOperation / first);
                    // No worse than linear: at most the tenfold of the resources.
                    orvel::bench::reportRatio(std::string(operation.name) + " time, 10^4 / 10^3 resources",
                                              row.millisecondsPerOperation / first, Goal::atMost(10));
                }
            }
        }
        fs::remove_all(scratch);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "AuthorityRegistryBindingsBench: %s\n", error.what());
        return 1;
    }
    return 0;
}
