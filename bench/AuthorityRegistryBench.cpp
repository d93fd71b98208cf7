// The root multi-authority registry over 10^3 and 10^4 authorities: one
// `registerAuthority` (unsigned) and one `activeAuthority`, against a plain
// in-memory map insert or find of the same descriptor plus one fsync'd
// write of its canonical bytes, in the same directory and run.
//
//   register/<n>   a new authority on a registry holding n, each active on
//                  a coordinate of its own: its three directories prepared
//                  and synced, then one store update (state read and
//                  validated, the change, validated again, the next slot
//                  written, renamed and synced, every file re-proven).
//   active/<n>     the handle of one coordinate: one store read, the state
//                  decoded and validated.
//   plain          std::map insert (or find) of the descriptor, then
//                  open + write + fsync + close of its canonical bytes.
//
// A registry records at most 2048 operations in its life, so each root is
// seeded with its n authorities through the store's own bootstrap; the
// registry opens it and validates it. Each size runs in a child process of
// its own; `rss_MiB` is that child's peak resident set (VmHWM) above its
// resident set before it opened the registry, `state_MiB` the canonical
// state as stored.
//
// The roots live in a directory made below $ORVEL_BENCH_DIR, or /var/tmp
// when unset; a tmpfs is refused. ORVEL_REGISTRY_BENCH_CALLS sets the calls
// of each measured row at 10^3 (default 40; 10^4 runs a quarter of them).
//
// Figures before (release preset, ext4 on a virtio disk; three runs on cores 0-1
// with nothing else pinned there, and three earlier ones on cores 2-14
// while other builds and tests ran):
//
//   row             registry_ms  plain_ms   ratio      state_MiB  rss_MiB
//   cores 0-1:
//   register/1000   58.9-61.4    0.29-0.31  194-203    0.26       29.3-29.6
//   active/1000     14.6-15.6    0.29-0.31  48-53
//   register/10000  663-716      0.40-0.44  1514-1794  2.62       226.2-226.4
//   active/10000    174-206      0.40-0.44  397-485
//   cores 2-14:
//   register/1000   59.8-66.7    0.37-0.40  162-174    0.26       29.1-29.5
//   active/1000     14.7-16.2    0.37-0.40  38-44
//
//   growth 10^3 -> 10^4 (10.1x the state): register 11.2-12.1x, active
//   11.9-13.2x on cores 0-1; peak RSS growth 115-116x the state at 10^3 and
//   86.5x at 10^4 (absolute peaks 33 and 230 MiB). The plain map insert or
//   find is under 1 us; the fsync'd write is all of the plain time.
//
// After the store's loads shared one decoded envelope, the store wrote a
// state's canonical bytes once per envelope, grapheme counting answered
// ASCII without ICU and the authority remembered the signatures its
// verifier accepted (release preset, ext4 on a virtio disk, taskset -c 2-14
// while other work ran, best of three runs; the figures above are before):
//
//   row             registry_ms  plain_ms   ratio      state_MiB  rss_MiB
//   register/1000   27.9         0.35-0.38  76-83      0.26       20.0
//   active/1000     3.87         0.35-0.38  10-11
//   register/10000  263          0.33-0.44  609-814    2.62       146.6
//   active/10000    29.1         0.33-0.44  67-88
//
//   (before, the same runs: 57.5, 14.5, 688 and 175 ms; 29.5 and 226 MiB.)
//   growth 10^3 -> 10^4: register 9.1-9.7x, active 7.5-7.7x; peak RSS 78x
//   the state at 10^3 and 56x at 10^4. Linear growth is now met; register
//   (about 80x, goal 4x), activeAuthority (about 10x, goal 2x) and the
//   peak RSS (goal 10x) are not.
//
// Before those changes none of the goals was met (register within 4x and activeAuthority within
// 2x at 10^3, linear growth, peak RSS under 10x the state). Both calls are
// CPU-bound; the syncs are under 1% of a registration. perf at 10^3:
//   activeAuthority: some 63% is the store's read. Every envelope load takes
//     a copy of the proven envelope's decoded JSON (a loaded envelope holds
//     its envelope by value) and every selection destroys its copies: the
//     DOM copies, their destruction and malloc/free are about 45%. The
//     registry's state validation is 24%, 17% of it ICU grapheme counting
//     (the identifier check counts the four identifiers of every authority,
//     and every active entry's coordinate key is rebuilt); the typed decode
//     of the state 5%.
//   registerAuthority: 63% is the save. The leaf just written is read,
//     parsed and decoded again (decodeEnvelope 13%) and copied per load;
//     the state is decoded and encoded once more to canonicalise it (12%);
//     beginning the update 12%; the two full validations of the registry
//     11%.
//   Peak RSS: by estimate some ten DOM-sized copies of the state are alive
//     at once (the proof memory's three, the loads' copies, the typed state,
//     its changed copy, the encoded JSON).
// What would help, outside this program: loads sharing one immutable
// decoded envelope per proven entry; the save seeding its proof memory with
// the bytes it wrote; no canonicalising round trip of a state the typed
// store has just encoded; a grapheme count that answers ASCII text without
// ICU (a CR LF pair counting one); and above all the registry keeping its
// last validated state keyed by the envelope hash the store proved, so a
// read of an unchanged state skips decoding and validation.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "BenchDiskScratch.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedRootMultiAuthorityRegistry.hpp"

#include "BenchGoals.hpp"

namespace {

namespace fs = std::filesystem;
namespace service = orvel::trusted_core_service;
using Registry = service::TrustedRootMultiAuthorityRegistry;
using State = service::TrustedAuthorityRegistryState;
using Descriptor = service::TrustedUnifiedAuthorityDescriptor;

fs::path makeScratch() { return orvel::bench::makeDiskScratch("authority-registry-bench", fs::path("/var/tmp")); }

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
std::int64_t statusKiB(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::atoll(line.c_str() + key.size() + 1);
    }
    return 0;
}

// Authority i of a registry: account "acct-<i>", checkout "main", all with
// the same adapter.
Descriptor descriptorAt(std::size_t i) {
    const std::string id = std::to_string(i);
    return Descriptor{"authority-" + id, "acct-" + id, "main", "authority-" + id + "-root", "com.vorne.orvel.adapter"};
}

// n authorities, each active at epoch 1 on its own coordinate; no operation
// recorded.
State stateOf(std::size_t n) {
    State state = State::genesis();
    for (std::size_t i = 0; i < n; ++i) {
        const Descriptor descriptor = descriptorAt(i);
        const std::string key = Registry::coordinate(descriptor.accountID, descriptor.checkoutID);
        state.authorities[descriptor.authorityID] = descriptor;
        state.active[key] = service::TrustedRegistryActivation{descriptor.authorityID, 1};
        state.lastEpoch[key] = 1;
    }
    return state;
}

service::TrustedUnifiedActivationStoreConfiguration configurationOf(const fs::path& root) {
    return service::TrustedUnifiedActivationStoreConfiguration(root, static_cast<std::uint32_t>(::geteuid()), true,
                                                               false);
}

struct Row {
    double registerSeconds = 0;
    double activeSeconds = 0;
    double stateBytes = 0;
    double peakGrowthKiB = 0;
    double peakKiB = 0;
};

// Bootstraps `root` with the state of n authorities, as the store keeps it;
// the size of its canonical bytes.
double seedRegistry(const fs::path& root, std::size_t n) {
    Registry::Store store(configurationOf(root));
    store.locked([&] { return store.bootstrap(std::string(Registry::authorityIdentity), [&] { return stateOf(n); }); });
    return static_cast<double>(service::TrustedActivationCanonical::data(store.read()).size());
}

// The registry rows of one size over a seeded root, in a process of their
// own (the peak is the process's).
Row measureRegistry(const fs::path& root, std::size_t n, int calls) {
    Row row;
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak at the current resident set
    const std::int64_t residentBefore = statusKiB("VmRSS");

    Registry registry(configurationOf(root));
    // One call of each first: the store's proven-envelope memory and the
    // directory "authorities" exist from then on, as in steady use.
    registry.registerAuthority(descriptorAt(n), "warm-register");
    registry.activeAuthority("acct-0", "main");

    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        registry.registerAuthority(descriptorAt(n + 1 + static_cast<std::size_t>(i)), "register-" + std::to_string(i));
    }
    row.registerSeconds = secondsSince(start) / calls;

    start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        const std::string account = "acct-" + std::to_string((static_cast<std::size_t>(i) * 7919) % n);
        if (registry.activeAuthority(account, "main").activationEpoch != 1) throw std::runtime_error("epoch");
    }
    row.activeSeconds = secondsSince(start) / calls;
    row.peakKiB = static_cast<double>(statusKiB("VmHWM"));
    row.peakGrowthKiB = row.peakKiB - static_cast<double>(residentBefore);
    return row;
}

struct PlainRow {
    double insertSeconds = 0;
    double findSeconds = 0;
    double writeSeconds = 0;
};

// The baseline: a map of n descriptors, one insert and one find of a
// descriptor, and one durable write of its canonical bytes to a fresh file.
PlainRow measurePlain(const fs::path& directory, std::size_t n, int calls) {
    fs::create_directory(directory);
    std::map<std::string, Descriptor> authorities;
    for (std::size_t i = 0; i < n; ++i) {
        Descriptor descriptor = descriptorAt(i);
        authorities.emplace(descriptor.authorityID, std::move(descriptor));
    }
    std::vector<Descriptor> added;
    for (int i = 0; i < calls; ++i) added.push_back(descriptorAt(n + 1 + static_cast<std::size_t>(i)));
    PlainRow row;

    auto start = std::chrono::steady_clock::now();
    for (const Descriptor& descriptor : added) authorities.emplace(descriptor.authorityID, descriptor);
    row.insertSeconds = secondsSince(start) / calls;

    start = std::chrono::steady_clock::now();
    std::size_t found = 0;
    for (int i = 0; i < calls; ++i) {
        found += authorities.count("authority-" + std::to_string((static_cast<std::size_t>(i) * 7919) % n));
    }
    row.findSeconds = secondsSince(start) / calls;
    if (found != static_cast<std::size_t>(calls)) throw std::runtime_error("find");

    const int directoryFD = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFD < 0) throw std::system_error(errno, std::generic_category(), "open directory");
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        const std::string bytes = service::TrustedActivationCanonical::data(added[static_cast<std::size_t>(i)]);
        const std::string name = "descriptor-" + std::to_string(i);
        const int fd = ::openat(directoryFD, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "create");
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("short write");
        }
        if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
        ::close(fd);
    }
    row.writeSeconds = secondsSince(start) / calls;
    ::close(directoryFD);
    return row;
}

// Runs `body` in a child and hands its result back through a pipe.
template <typename Result, typename Body>
Result inChild(Body&& body) {
    int channel[2];
    if (::pipe(channel) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    const pid_t child = ::fork();
    if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (child == 0) {
        ::close(channel[0]);
        int code = 0;
        try {
            const Result result = body();
            if (::write(channel[1], &result, sizeof result) != static_cast<ssize_t>(sizeof result)) code = 2;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "AuthorityRegistryBench: %s\n", error.what());
            code = 1;
        }
        ::_exit(code);
    }
    ::close(channel[1]);
    Result result{};
    const ssize_t got = ::read(channel[0], &result, sizeof result);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got != static_cast<ssize_t>(sizeof result) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("a measuring child failed");
    }
    return result;
}

int baseCalls() {
    const char* text = std::getenv("ORVEL_REGISTRY_BENCH_CALLS");
    const int value = text != nullptr ? std::atoi(text) : 0;
    return value > 0 ? value : 40;
}

}  // namespace

int main() {
    try {
        const fs::path scratch = makeScratch();
        const int base = baseCalls();
        struct Size {
            std::size_t authorities;
            int calls;
        };
        std::vector<Row> rows;
        std::vector<PlainRow> plains;
        const std::vector<Size> sizes{{1000, base}, {10000, std::max(base / 4, 5)}};
        for (const Size size : sizes) {
            const std::string suffix = std::to_string(size.authorities);
            const fs::path root = scratch / ("registry-" + suffix);
            const double stateBytes = inChild<double>([&] { return seedRegistry(root, size.authorities); });
            // Each row starts with nothing left to write back, so no row's
            // syncs wait for the writes of the one before.
            ::sync();
            plains.push_back(inChild<PlainRow>(
                [&] { return measurePlain(scratch / ("plain-" + suffix), size.authorities, size.calls); }));
            ::sync();
            rows.push_back(inChild<Row>([&] { return measureRegistry(root, size.authorities, size.calls); }));
            rows.back().stateBytes = stateBytes;
        }

        std::printf("%-14s %11s %11s %8s %9s %9s %9s %9s\n", "row", "registry_ms", "plain_ms", "ratio", "map_us",
                    "fsync_ms", "state_MiB", "rss_MiB");
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const Row& row = rows[i];
            const PlainRow& plain = plains[i];
            const double registerPlain = plain.insertSeconds + plain.writeSeconds;
            const double activePlain = plain.findSeconds + plain.writeSeconds;
            const std::string n = std::to_string(sizes[i].authorities);
            std::printf("%-14s %11.3f %11.3f %8.2f %9.3f %9.3f %9.2f %9.2f\n", ("register/" + n).c_str(),
                        row.registerSeconds * 1e3, registerPlain * 1e3, row.registerSeconds / registerPlain,
                        plain.insertSeconds * 1e6, plain.writeSeconds * 1e3, row.stateBytes / 1048576,
                        row.peakGrowthKiB / 1024);
            std::printf("%-14s %11.3f %11.3f %8.2f %9.3f %9.3f %9s %9s\n", ("active/" + n).c_str(),
                        row.activeSeconds * 1e3, activePlain * 1e3, row.activeSeconds / activePlain,
                        plain.findSeconds * 1e6, plain.writeSeconds * 1e3, "", "");
        }
        std::printf("growth 10^3 -> 10^4: register %.2fx, active %.2fx; peak RSS over state: %.1fx, %.1fx "
                    "(absolute peak %.1f and %.1f MiB)\n",
                    rows[1].registerSeconds / rows[0].registerSeconds, rows[1].activeSeconds / rows[0].activeSeconds,
                    rows[0].peakGrowthKiB * 1024 / rows[0].stateBytes, rows[1].peakGrowthKiB * 1024 / rows[1].stateBytes,
                    rows[0].peakKiB / 1024, rows[1].peakKiB / 1024);
        using orvel::bench::Goal;
        orvel::bench::reportRatio("register / map insert + fsync'd write, 10^3 authorities",
                                  rows[0].registerSeconds / (plains[0].insertSeconds + plains[0].writeSeconds),
                                  Goal::atMost(4));
        orvel::bench::reportRatio("activeAuthority / map find + fsync'd write, 10^3 authorities",
                                  rows[0].activeSeconds / (plains[0].findSeconds + plains[0].writeSeconds),
                                  Goal::atMost(2));
        // No worse than linear: at most the tenfold of the authorities.
        orvel::bench::reportRatio("register time, 10^4 / 10^3 authorities",
                                  rows[1].registerSeconds / rows[0].registerSeconds, Goal::atMost(10));
        orvel::bench::reportRatio("activeAuthority time, 10^4 / 10^3 authorities",
                                  rows[1].activeSeconds / rows[0].activeSeconds, Goal::atMost(10));
        orvel::bench::reportRatio("peak RSS growth / state, 10^3 authorities",
                                  rows[0].peakGrowthKiB * 1024 / rows[0].stateBytes, Goal::atMost(10));
        orvel::bench::reportRatio("peak RSS growth / state, 10^4 authorities",
                                  rows[1].peakGrowthKiB * 1024 / rows[1].stateBytes, Goal::atMost(10));
        fs::remove_all(scratch);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "AuthorityRegistryBench: %s\n", error.what());
        return 1;
    }
    return 0;
}
