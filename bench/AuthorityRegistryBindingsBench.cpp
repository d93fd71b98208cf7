// Registry operations on a registry that already holds many bound
// resources, against a plain durable insert of the same record, in the same
// directory and run.
//
//   bindResource/<n>   `bindResource` of a new key under the active handle
//                      on a registry holding <n> bound resources: one store
//                      update that reads and checks the whole state, adds
//                      the resource and a chained receipt, and publishes the
//                      next generation (three full syncs).
//   plain/<n>          an insert into an in-memory hash map of <n> records,
//                      plus one write(2) of the same record's canonical bytes
//                      to a fresh file and its fsync.
//
// The registry is seeded through the store's bootstrap: one authority
// registered and made active by real operations on a scratch root, then <n>
// mount resources bound to it at epoch 1 written into that state, which
// becomes the first state of the measured root. (The log holds at most 2048
// operations over a root's life, so binds one by one could never reach
// 10^4.) `state_KiB` is the canonical state once the binds are done;
// `peak_KiB` the growth of this process's peak resident size (VmHWM, reset
// through /proc/self/clear_refs) over its resident size before the binds;
// `rss_x` that growth over the state size.
//
// The roots live in a directory made below $ORVEL_BENCH_DIR, or /var/tmp
// when unset; a tmpfs is refused. ORVEL_BINDINGS_BENCH_OPERATIONS sets the
// operations per row (default 100 at 10^3, a fifth of that at 10^4).
//
// Rows of further operations go in `measuredOperations` below: each gets
// the seeded registry, its active handle and the row's size, and is set
// against the same plain baseline. `acquireReleaseFence` (which scans every
// bound resource) belongs there: acquire/<n>.
//
// Figures before (release preset, ext4 on a virtio disk under /var/tmp, three runs
// pinned to cores 2-14 while another measurement held cores 0-1):
//
//   row                     ms/op    plain ms/op    ratio   state_KiB   peak_KiB   rss_x
//   bindResource/1000       27.7-35.5  0.30-0.32    92-117      121.7   6932-7088  57-58
//   bindResource/10000     237-243     0.30-0.36   670-810      789.5  31328-31412    40
//   growth 10^3 to 10^4: 6.7-8.6x the time per operation (linear: 10x)
//
// After the store's loads shared one decoded envelope, the store wrote a
// state's canonical bytes once per envelope, grapheme counting answered
// ASCII without ICU and the authority remembered the signatures its
// verifier accepted (release preset, ext4 on a virtio disk, taskset -c 2-14
// while other work ran, best of three runs; the figures above are before):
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
// Goals, as they stood before those changes: within 4x of the plain insert at 10^3 (not met: about 90x); from
// 10^3 to 10^4 no worse than linear (met: the time follows the state size,
// 6.5x here); peak resident growth under 10x the state size (not met: 40-58x).
//
// Where the time goes (perf, 10^4 row): about three quarters of a bind is
// the store's save, most of it reloading and decoding the envelope it has
// just written and freeing the JSON trees of the selections (loadEnvelope
// alone over half); canonical encoding is about a fifth; the syncs about 1%;
// the registry's own checks of the whole state (twice per update) stay below
// 1% of the samples. Both the time and the resident peak are the store's
// per-update handling of the whole state as JSON trees, the same cost the
// activation state update benchmark records; a bind cannot come near one
// fsync'd record write while every update re-proves the whole state.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedRootMultiAuthorityRegistry.hpp"

namespace {

namespace fs = std::filesystem;
namespace service = orvel::trusted_core_service;
using Registry = service::TrustedRootMultiAuthorityRegistry;
using Handle = service::TrustedUnifiedAuthorityActivationHandle;
using Kind = service::TrustedUnifiedScopedResourceKind;

constexpr long kTmpfsMagic = 0x01021994;

fs::path makeScratch() {
    const char* base = std::getenv("ORVEL_BENCH_DIR");
    const fs::path parent = base != nullptr && *base != '\0' ? fs::path(base) : fs::path("/var/tmp");
    std::string pattern = (parent / "authority-registry-bindings-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    struct statfs description {};
    if (::statfs(pattern.c_str(), &description) != 0) throw std::system_error(errno, std::generic_category(), "statfs");
    if (static_cast<long>(description.f_type) == kTmpfsMagic) {
        fs::remove(pattern);
        throw std::runtime_error(pattern + " is on a tmpfs; set ORVEL_BENCH_DIR to a directory on a disk");
    }
    return fs::canonical(pattern);
}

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

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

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

// The baseline: a map of `resources` records, then per operation one
// insert and one fsync'd write of the record's canonical bytes to a fresh
// file. Milliseconds per operation.
double measurePlain(const fs::path& directory, std::size_t resources, int operations) {
    fs::create_directory(directory);
    std::unordered_map<std::string, service::TrustedRegistryResource> table;
    table.reserve(resources + static_cast<std::size_t>(operations));
    for (std::size_t i = 0; i < resources; ++i) {
        service::TrustedRegistryResource resource{Kind::mount, "r" + std::to_string(i), "A", 1};
        table.emplace(resource.key(), std::move(resource));
    }
    const int dirFD = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFD < 0) throw std::system_error(errno, std::generic_category(), "open directory");
    const auto start = std::chrono::steady_clock::now();
    for (int j = 0; j < operations; ++j) {
        service::TrustedRegistryResource resource{Kind::mount, "new-" + std::to_string(j), "A", 1};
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

// One measured registry operation: its j-th call on a registry seeded with
// the row's resources, under the active handle.
struct MeasuredOperation {
    const char* name;
    std::function<void(Registry& registry, const Handle& active, int j)> run;
};

const std::vector<MeasuredOperation>& measuredOperations() {
    static const std::vector<MeasuredOperation> operations{
        {"bindResource",
         [](Registry& registry, const Handle& active, int j) {
             const std::string id = std::to_string(j);
             registry.bindResource(active, Kind::mount, "new-" + id, "bind-" + id);
         }},
        // acquireReleaseFence rows go here. One authority holds one bound
        // fence per epoch, so the j-th acquisition needs the fence of the
        // (j-1)-th ended first (released or abandoned, outside the timing),
        // or a row whose seed gives every acquisition its own authority.
    };
    return operations;
}

struct RegistryRow {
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
    operation.run(registry, active, 0);
    resetPeak();
    const long rssBefore = statusKiB("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    for (int j = 1; j <= operations; ++j) operation.run(registry, active, j);
    RegistryRow row;
    row.millisecondsPerOperation = secondsSince(start) * 1000.0 / operations;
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
                const double plain =
                    measurePlain(scratch / ("plain-" + std::to_string(resources)), resources, operations);
                const std::string name = std::string(operation.name) + "/" + std::to_string(resources);
                std::printf("%-22s %9.2f %12.2f %8.1f %11.1f %10ld %7.1f\n", name.c_str(),
                            row.millisecondsPerOperation, plain, row.millisecondsPerOperation / plain, row.stateKiB,
                            row.peakGrowthKiB, static_cast<double>(row.peakGrowthKiB) / row.stateKiB);
                if (first == 0) {
                    first = row.millisecondsPerOperation;
                } else {
                    std::printf("%-22s growth 10^3 to 10^4: %.1fx the time per operation (linear: 10x)\n",
                                operation.name, row.millisecondsPerOperation / first);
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
