// Steady-state update rate of the activation state store against a plain
// atomic file replacement of the same bytes, in the same directory and run.
//
//   Store/<size>     `update` transitions of a state whose canonical envelope
//                    is about <size> bytes, each one a new generation: the
//                    pending leaf written and synced, renamed onto the
//                    alternate slot by swap, the root synced, the displaced
//                    predecessor removed and the root synced again (three
//                    full syncs), with every file re-proven at each seam.
//   Plain/<size>     write + fsync of a fresh file, rename over the target,
//                    fsync of the directory (two full syncs), same bytes.
//
// `reread_KiB` is what one update reads back through read(2)/pread(2)
// (rchar of /proc/self/io), and `reread_x` that over the envelope size: the
// store proves each slot, marker and leaf by reading it again at its seams.
//
// The roots live in a directory made below $ORVEL_BENCH_DIR, or the current
// directory when unset; a tmpfs is refused. ORVEL_ACTIVATION_BENCH_UPDATES
// sets the updates of the 4 KiB row (default 200; 1 MiB runs a quarter of
// them, 4 MiB a tenth).
//
// Figures before (release preset, ext4 on a virtio disk, other builds and tests
// running; the plain rate moved most between runs):
//
//   row      rate/s       plain/s       ratio       reread_KiB   reread_x
//   4KiB     214-265      1207-1342     4.9-6.1          339.2       83.9
//   1MiB     27-30        442-543       16-18          83979.1       82.0
//   4MiB     5.7-6.8      157-201       26-33         335875.1       82.0
//
// Before the leaf checks shared one fstat and the store remembered the
// envelope bytes it had proven, the same runs gave 133-160, 5.4 and 1.4-1.6
// updates per second.
//
// After the store's loads shared one decoded envelope, the store wrote a
// state's canonical bytes once per envelope, grapheme counting answered
// ASCII without ICU and the authority remembered the signatures its
// verifier accepted (release preset, ext4 on a virtio disk, taskset -c 2-14
// while other work ran, best of three runs; the figures above are before):
//
//   row      rate/s   plain/s      reread_KiB   reread_x
//   4KiB     212.2    1244-1517       339.2       83.9
//   1MiB     33.1     372-458       83979.1       82.0
//   4MiB     8.2      98-109       335875.1       82.0
//
//   (before, the same runs: 214.1, 31.7 and 7.7 updates per second.) This
//   row is bound by the metadata proofs and re-reads below, which stay, so
//   it moved within noise.
//
// The goal of 2x at 4 KiB (three syncs against two) is not met. The syncs
// are not what costs: one update makes about 3,600 metadata calls (strace:
// per update some 1,000 statx, 850 ioctl for inode flags and generation,
// 850 flistxattr and 850 fgetxattr, 80 getdents64). They are the proofs
// themselves: some 425 leaf or root checks (fstat, ACL, attribute policy)
// at the lock boundary, each parse, each selection phase and each seam, two
// per revalidation. Each load and revalidation also reads its file again,
// 82 times the envelope in all; the JSON of an envelope is now decoded once
// per distinct file, and from 1 MiB on those re-reads and their comparisons
// are the cost.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>

#include "BenchDiskScratch.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationAtomicState.hpp"

#include "BenchGoals.hpp"

namespace {

namespace fs = std::filesystem;
namespace service = orvel::trusted_core_service;

struct BenchState {
    std::string payload;
    std::int64_t revision = 0;
    static auto unifiedFields() {
        return std::tuple{
            service::unifiedField("payload", &BenchState::payload),
            service::unifiedField("revision", &BenchState::revision),
        };
    }
};
using BenchStore = service::TrustedActivationAtomicState<BenchState>;

fs::path makeScratch() { return orvel::bench::makeDiskScratch("activation-state-bench", fs::current_path()); }

std::int64_t readBytesSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::int64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct StoreRow {
    double rate = 0;
    double rereadBytes = 0;
    std::size_t envelopeBytes = 0;
};

StoreRow measureStore(const fs::path& root, std::size_t payloadBytes, int updates) {
    fs::create_directory(root);
    fs::permissions(root, fs::perms::owner_all);
    service::TrustedUnifiedActivationStoreConfiguration configuration(root, static_cast<std::uint32_t>(::geteuid()),
                                                                      true, false);
    BenchStore store(configuration);
    BenchState initial;
    initial.payload.assign(payloadBytes, 'p');
    store.locked([&] { return store.bootstrap("bench-authority", [&] { return initial; }); });
    const auto step = [&] { store.update(service::neutralTrustedUnifiedActivationFaultInjector(),
                                         [](BenchState& state) { state.revision += 1; }); };
    // Two updates reach the steady state: both slots exist, every save swaps.
    step();
    step();
    const std::int64_t readBefore = readBytesSoFar();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < updates; ++i) step();
    const double seconds = secondsSince(start);
    StoreRow row;
    row.rate = updates / seconds;
    row.rereadBytes = static_cast<double>(readBytesSoFar() - readBefore) / updates;
    row.envelopeBytes = static_cast<std::size_t>(fs::file_size(root / "STATE-A"));
    return row;
}

void syncOrThrow(int fd, const char* what) {
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), what);
}

double measurePlain(const fs::path& directory, std::size_t bytes, int updates) {
    fs::create_directory(directory);
    const std::string content(bytes, 'p');
    const int dirFD = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFD < 0) throw std::system_error(errno, std::generic_category(), "open directory");
    const auto replace = [&] {
        const int fd = ::openat(dirFD, "next", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "create");
        if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
            throw std::runtime_error("short write");
        }
        syncOrThrow(fd, "fsync file");
        ::close(fd);
        if (::renameat(dirFD, "next", dirFD, "current") != 0) {
            throw std::system_error(errno, std::generic_category(), "rename");
        }
        syncOrThrow(dirFD, "fsync directory");
    };
    replace();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < updates; ++i) replace();
    const double seconds = secondsSince(start);
    ::close(dirFD);
    return updates / seconds;
}

int baseUpdates() {
    const char* text = std::getenv("ORVEL_ACTIVATION_BENCH_UPDATES");
    const int value = text != nullptr ? std::atoi(text) : 0;
    return value > 0 ? value : 200;
}

}  // namespace

int main() {
    try {
        const fs::path scratch = makeScratch();
        std::printf("%-16s %9s %9s %7s %12s %9s\n", "row", "rate/s", "plain/s", "ratio", "reread_KiB", "reread_x");
        struct Row {
            const char* name;
            std::size_t payload;
            int updates;
        };
        const int base = baseUpdates();
        // Payloads that put the envelope near 4 KiB, 1 MiB and just below the
        // 4 MiB bound (the envelope adds about 230 bytes).
        for (const Row row : {Row{"4KiB", 4096 - 200, base}, Row{"1MiB", 1048576 - 200, std::max(base / 4, 5)},
                              Row{"4MiB", 4194304 - 300, std::max(base / 10, 3)}}) {
            const StoreRow store = measureStore(scratch / (std::string("store-") + row.name), row.payload, row.updates);
            const double plain = measurePlain(scratch / (std::string("plain-") + row.name), store.envelopeBytes,
                                              row.updates);
            std::printf("%-16s %9.1f %9.1f %7.2f %12.1f %9.1f\n", row.name, store.rate, plain, plain / store.rate,
                        store.rereadBytes / 1024, store.rereadBytes / static_cast<double>(store.envelopeBytes));
            const std::string size = row.name;
            orvel::bench::reportRatio("plain replacement rate / update rate, " + size, plain / store.rate,
                                      size == "4KiB" ? orvel::bench::Goal::atMost(2) : orvel::bench::Goal::none());
            orvel::bench::reportRatio("bytes re-read per update / state, " + size,
                                      store.rereadBytes / static_cast<double>(store.envelopeBytes),
                                      orvel::bench::Goal::none());
        }
        fs::remove_all(scratch);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ActivationStateUpdateBench: %s\n", error.what());
        return 1;
    }
    return 0;
}
