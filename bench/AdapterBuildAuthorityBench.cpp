// One stage + activate cycle of the signed adapter-build authority, on an
// empty state and on a full one, against baselines measured in the same
// run on the same disk.
//
//   Empty        a root bootstrapped with the genesis state of an authority
//                without release enrollment; one unbound update 7 -> 8,
//                staged and activated (two store updates, each validating
//                the state before and after its change).
//   Full         the same cycle on a root seeded with 510 receipts and 64
//                signed history authorizations, so that the cycle's two
//                receipts fill the log (512) and the 65th activation drops
//                the oldest one from history. Every authorization is a real
//                Ed25519 signature, verified by the real verifier.
//   SQLite       journal_mode=WAL, synchronous=FULL: one transaction with
//                one INSERT per operation, of the canonical bytes of the
//                operation's receipt (two commits per cycle), into a table
//                that holds as many receipts as the row's state.
//   Plain        per operation, write + fsync of a fresh file with the bytes
//                of the slot envelope that operation published, rename over
//                the target, fsync of the directory (two per cycle).
//   store        two `update`s of the same store with a body that changes
//                nothing, on the state the cycle left: the store's share
//                (typed decode and encode, the save and its proofs).
//   verify       the cycle's calls of the signature verifier and their time.
//
// Each row runs in a child process of its own. Its peak resident size is
// read from VmHWM after resetting it ("5" into /proc/self/clear_refs) just
// before the timed cycle, so `peak_MB` is the highest resident size during
// the cycle and `grow_MB` that minus the resident size just before it;
// `heap_MB` is the C++ heap's peak above its level before the cycle. The
// state size is the canonical state's bytes. Times are medians over the
// samples; each sample uses a fresh root (seeding and the authority's
// construction are not timed).
//
// The roots live in a directory made below $ORVEL_BENCH_DIR, or the current
// directory when unset; a tmpfs is refused. Everything made is removed at
// the end. ORVEL_ADAPTER_BUILD_BENCH_SAMPLES sets the samples per row
// (default 25, at most 64).
//
// Figures before (release preset, ext4 on a shared virtio disk, 25 samples per
// row; on cores 0-1 after other work left them, and the same within 3% on
// cores 2-14 while builds and tests of other work ran there):
//
//   row    cycle_ms  plain_ms  sqlite_ms  verify n/ms  x_sqlite  x_plain  state_B  peak_MB  grow_MB  heap_MB
//   Empty     9.49     1.13      0.63       5/0.64      15.1      8.4      1695    11.2     0.09     0.08
//   Full     86.25     2.23      0.67     260/31.9     129.6     38.7    188295    28.9     7.84    10.88
//
//   store (two unchanged updates): 10.0 ms empty, 81.5 ms full; state check
//   (recovery report less its read): 0.15 ms empty, 8.3 ms full; one strict
//   parse, typed decode and canonical encode of the full state 4.5 ms; one
//   parsed JSON tree of it 0.83 MB.
//
// After the store's loads shared one decoded envelope, the store wrote a
// state's canonical bytes once per envelope, grapheme counting answered
// ASCII without ICU and the authority remembered the signatures its
// verifier accepted (release preset, ext4 on a virtio disk, taskset -c 2-14
// while other work ran, best of three runs; the figures above are before):
//
//   row    cycle_ms  plain_ms  sqlite_ms  verify n/ms  x_sqlite  x_plain  state_B  peak_MB  grow_MB  heap_MB
//   Empty     9.13     1.33      0.66       1.0/0.14    12.7-14.0  6.1-6.9   1695    10.1     0.18     0.06
//   Full     31.83     2.48      0.74       1.0/0.13    42.3-46.2 12.6-12.9 188295    22.8     4.61     6.33
//
//   (before, the same three runs: Empty 9.49 ms, Full 85.5 ms, 260 verifier
//   calls / 32 ms per full cycle, peak 29.1 MB, heap 10.9 MB.) The cycle now
//   verifies only the authorization it stages; the rest is the store's
//   update. Still none of the goals is met: Full is 13x the plain
//   replacement (goal 2x), Empty 13x SQLite (goal 3x), the peak 121x the
//   state (goal 8x). What remains is the store's per-update handling of the
//   whole state as JSON trees (typed decode, canonicalising round trip, the
//   proving parse of the leaf just written) and its metadata proofs.
//
// Before those changes none of the three goals was met either. Empty: 15x SQLite (goal 3x). Full: 39x
// the plain replacement (goal 2x). Peak resident size: 161x the full state
// (goal 8x); even the growth during the cycle is 44x and the C++ heap peak
// 61x. The cycle is on the processor (84 of its 86 ms are CPU time); the
// syncs are not what costs.
//
// Where the time goes:
// - The state check runs twice per operation (before and after the change),
//   and each one verifies every history authorization and the pending one
//   again: 260 Ed25519 verifications per full cycle, 32 ms (37%).
// - The store's update costs some 4.5 ms whatever the state (the empty row:
//   some 3,600 metadata calls per update, statx, inode flags, ACL and
//   attribute reads, at every seam, as ActivationStateUpdateBench counts),
//   and then grows with the state: 25-45 ms per update at 188 KB (by which
//   slots the proven-envelope cache still holds), five to ten times a
//   strict parse + typed decode + canonical encode of the state (4.5 ms).
//   Each load of a slot or pending leaf parses its bytes into a JSON tree,
//   runs the typed canonical check (decode and encode again) and writes the
//   canonical bytes to compare and hash them; the update decodes the state
//   once more for its body, encodes the result, and its save runs the typed
//   check again and writes the state for its hash and in the envelope. The
//   cache spares only some of the parses, and freeing the trees is itself
//   a tenth of the profile.
// - Memory: a parsed tree is 4.6x the state's bytes, and the cache keeps
//   three decoded envelopes beside the selection's, the update's typed
//   copies and the authority's checks: about thirteen trees' worth at peak.
//   The process's own resident size (11 MB with an empty state) already is
//   60 times the full state.
//
// What would help (the signature memory and the shared decoded envelope are
// now in place; the rest is not): verify each authorization once, when
// it is staged, and let the state check trust signatures it already proved
// in this process (a cache of verified authorization digests), or check
// after the change only what the change added; in the store, keep the
// decoded state and the bytes' hash of an envelope it wrote or proved
// instead of its JSON tree, skip the typed round trip for bytes it has just
// encoded itself, and re-prove the metadata of a file once per seam rather
// than at every load.

#include <fcntl.h>
#include <time.h>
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
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "OrvelTrustedCoreServiceTests/AdapterBuildAuthorityTestSupport.hpp"
#include "StoreBenchSupport.hpp"

#include "BenchGoals.hpp"

namespace {

namespace fs = std::filesystem;
namespace service = orvel::trusted_core_service;
namespace support = orvel::bench_store_support;
namespace fixtures = orvel::adapter_build_test;
using State = service::TrustedAdapterBuildState;
using Authority = service::TrustedSignedAdapterBuildAuthority;
using Store = service::TrustedActivationAtomicState<State>;
using SteadyClock = std::chrono::steady_clock;

constexpr int kMaxSamples = 64;

double secondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// This process's CPU time, user and system.
double cpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One row's samples; trivially copyable, sent back from the row's child.
struct CycleRow {
    int samples = 0;
    double cycle[kMaxSamples] = {};
    double stage[kMaxSamples] = {};
    double store[kMaxSamples] = {};
    double plain[kMaxSamples] = {};
    double sqlite[kMaxSamples] = {};
    double cycleCpu[kMaxSamples] = {};
    double storeCpu[kMaxSamples] = {};
    double codec[kMaxSamples] = {};
    double read[kMaxSamples] = {};
    double recovery[kMaxSamples] = {};
    double verifySeconds = 0;
    std::int64_t verifyCalls = 0;
    std::int64_t stateBytes = 0;
    std::int64_t envelopeBytes = 0;
    double peakMegabytes = 0;
    double growMegabytes = 0;
    double heapMegabytes = 0;
    double domMegabytes = 0;
    char error[256] = {};
};

// A kilobyte figure of /proc/self/status ("VmRSS:", "VmHWM:") in megabytes.
double statusMegabytes(const char* key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::string(key).size(), nullptr) / 1024.0;
    }
    return 0;
}

void resetPeakResidentSize() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

std::string fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void syncOrThrow(int fd, const char* what) {
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), what);
}

// write + fsync + rename + directory fsync of each of `contents` in turn.
double plainReplacements(const fs::path& directory, const std::vector<std::string>& contents) {
    fs::create_directories(directory);
    const int dirFD = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFD < 0) throw std::system_error(errno, std::generic_category(), "open directory");
    const auto start = SteadyClock::now();
    for (const std::string& content : contents) {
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
    }
    const double seconds = secondsSince(start);
    ::close(dirFD);
    return seconds;
}

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// A database holding `rows` receipts, as the row's state does.
void seedReceiptTable(const fs::path& file, std::size_t rows) {
    const support::Database database(file);
    database.execute("CREATE TABLE content (id INTEGER PRIMARY KEY, bytes BLOB NOT NULL)");
    const support::Insertion insert(database);
    database.execute("BEGIN");
    for (std::size_t i = 1; i <= rows; ++i) {
        insert(bytesOf(service::TrustedActivationCanonical::data(
            fixtures::fillerReceipt("seeded-" + std::to_string(i), static_cast<std::int64_t>(i)))));
    }
    database.execute("COMMIT");
    database.execute("PRAGMA wal_checkpoint(TRUNCATE)");
}

// The signature verifier of the fixtures, counting its calls and time.
struct VerifierTally {
    std::int64_t calls = 0;
    double seconds = 0;
};

Authority::SignatureVerifier countingVerifier(const std::shared_ptr<VerifierTally>& tally) {
    return [inner = fixtures::signerVerifier(), tally](std::string_view payload, orvel::platform::crypto::ByteView signature) {
        const auto start = SteadyClock::now();
        const bool valid = inner(payload, signature);
        tally->seconds += secondsSince(start);
        ++tally->calls;
        return valid;
    };
}

CycleRow measureCycles(const fs::path& scratch, const char* name, const std::optional<State>& seeded, int samples) {
    CycleRow row;
    row.samples = std::min(samples, kMaxSamples);
    const fs::path database = scratch / (std::string(name) + ".sqlite");
    seedReceiptTable(database, seeded ? seeded->operations.size() : 0);
    const support::Database sqlite(database);
    const support::Insertion insert(sqlite);
    const auto tally = std::make_shared<VerifierTally>();
    const std::int64_t now = fixtures::kStartTime;

    for (int sample = 0; sample < row.samples; ++sample) {
        const fs::path root = scratch / (std::string(name) + "-" + std::to_string(sample));
        fs::create_directory(root);
        fs::permissions(root, fs::perms::owner_all);
        const service::TrustedUnifiedActivationStoreConfiguration configuration(
            root, static_cast<std::uint32_t>(::geteuid()), true, false);
        if (seeded) {
            Store store(configuration);
            store.locked([&] {
                return store.bootstrap(Authority::authorityIdentity(fixtures::kEnrolledBuild), [&] { return *seeded; });
            });
        }
        Authority authority(configuration, fixtures::kEnrolledBuild, std::nullopt, countingVerifier(tally),
                            [now] { return now; }, service::neutralTrustedUnifiedActivationFaultInjector());
        const auto authorization = fixtures::unboundUpdate(7, 8, "update-8");
        *tally = {};

        const double residentBefore = statusMegabytes("VmRSS:");
        resetPeakResidentSize();
        const std::size_t heapLevel = support::restartHeapPeak();
        const double cpuStart = cpuSeconds();
        const auto start = SteadyClock::now();
        const auto staged = authority.stage(authorization);
        row.stage[sample] = secondsSince(start);
        const auto activated = authority.activate("update-8", "activate-8", std::nullopt);
        row.cycle[sample] = secondsSince(start);
        row.cycleCpu[sample] = cpuSeconds() - cpuStart;
        row.peakMegabytes = std::max(row.peakMegabytes, statusMegabytes("VmHWM:"));
        row.growMegabytes = std::max(row.growMegabytes, statusMegabytes("VmHWM:") - residentBefore);
        row.heapMegabytes = std::max(row.heapMegabytes, support::peakHeapMegabytesAbove(heapLevel));
        row.verifyCalls += tally->calls;
        row.verifySeconds += tally->seconds;
        if (activated.revision != (seeded ? 512 : 2)) throw std::runtime_error("unexpected revision");

        // A read of the state, and the recovery report: the same read and
        // the authority's state check (warm, as in the cycle).
        authority.recoveryReceipt();
        {
            const auto readStart = SteadyClock::now();
            authority.recoveryReceipt();
            row.recovery[sample] = secondsSince(readStart);
            Store reader(configuration);
            reader.read();
            const auto plainReadStart = SteadyClock::now();
            reader.read();
            row.read[sample] = secondsSince(plainReadStart);
        }

        // Generation 1 (stage) went to STATE-B, generation 2 (activate) to STATE-A.
        const std::vector<std::string> envelopes{fileBytes(root / "STATE-B"), fileBytes(root / "STATE-A")};
        {
            // A store object that has proven both slots once, as the
            // authority's own had when it ran the cycle.
            Store store(configuration);
            const auto unchanged = [](State&) {};
            store.update(service::neutralTrustedUnifiedActivationFaultInjector(), unchanged);
            const double storeCpuStart = cpuSeconds();
            const auto storeStart = SteadyClock::now();
            for (int i = 0; i < 2; ++i) store.update(service::neutralTrustedUnifiedActivationFaultInjector(), unchanged);
            row.store[sample] = secondsSince(storeStart);
            row.storeCpu[sample] = cpuSeconds() - storeCpuStart;

            // One strict parse and typed decode of the state and one
            // canonical encode, as every load and save of it needs.
            const State state = store.read();
            const std::string bytes = service::TrustedActivationCanonical::data(state);
            row.stateBytes = static_cast<std::int64_t>(bytes.size());
            row.envelopeBytes = static_cast<std::int64_t>(envelopes.back().size());
            const std::size_t domLevel = support::restartHeapPeak();
            const auto dom = orvel::adapter_build_test::parsed(bytes);
            row.domMegabytes = std::max(row.domMegabytes, support::peakHeapMegabytesAbove(domLevel));
            const auto codecStart = SteadyClock::now();
            const State decoded = orvel::adapter_build_test::decodeRecord<State>(bytes);
            const std::string again = service::TrustedActivationCanonical::data(decoded);
            row.codec[sample] = secondsSince(codecStart);
            if (again != bytes) throw std::runtime_error("state does not re-encode to its bytes");
        }
        row.plain[sample] = plainReplacements(scratch / (std::string(name) + "-plain"), envelopes);
        const auto sqliteStart = SteadyClock::now();
        insert(bytesOf(service::TrustedActivationCanonical::data(staged)));
        insert(bytesOf(service::TrustedActivationCanonical::data(activated)));
        row.sqlite[sample] = secondsSince(sqliteStart);
        fs::remove_all(root);
    }
    return row;
}

double median(const double* values, int count) {
    std::vector<double> sorted(values, values + count);
    std::sort(sorted.begin(), sorted.end());
    return count % 2 == 1 ? sorted[static_cast<std::size_t>(count / 2)]
                          : (sorted[static_cast<std::size_t>(count / 2 - 1)] + sorted[static_cast<std::size_t>(count / 2)]) / 2;
}

int sampleCount() {
    const char* text = std::getenv("ORVEL_ADAPTER_BUILD_BENCH_SAMPLES");
    const int value = text != nullptr ? std::atoi(text) : 0;
    return value > 0 ? std::min(value, kMaxSamples) : 25;
}

void report(const char* name, const CycleRow& row) {
    const int n = row.samples;
    const double cycle = median(row.cycle, n) * 1000;
    const double stage = median(row.stage, n) * 1000;
    const double store = median(row.store, n) * 1000;
    const double plain = median(row.plain, n) * 1000;
    const double sqlite = median(row.sqlite, n) * 1000;
    const double verify = row.verifySeconds / n * 1000;
    const double cycleCpu = median(row.cycleCpu, n) * 1000;
    const double storeCpu = median(row.storeCpu, n) * 1000;
    const double codec = median(row.codec, n) * 1000;
    const double stateMB = static_cast<double>(row.stateBytes) / (1024.0 * 1024.0);
    std::printf("%-6s %8.2f %8.2f %8.2f %8.2f %8.2f %6.1f/%-5.2f %7.2f %7.2f  %8lld %7.2f %7.2f %7.2f\n", name, cycle,
                stage, store, plain, sqlite, static_cast<double>(row.verifyCalls) / n, verify, cycle / sqlite,
                cycle / plain, static_cast<long long>(row.stateBytes), row.peakMegabytes, row.growMegabytes,
                row.heapMegabytes);
    const double read = median(row.read, n) * 1000;
    const double recovery = median(row.recovery, n) * 1000;
    std::printf("       cpu: cycle %.2f ms, store %.2f ms; one decode + encode of the state %.2f ms\n", cycleCpu,
                storeCpu, codec);
    std::printf("       read %.2f ms, recovery report (read + state check) %.2f ms: state check %.2f ms\n", read,
                recovery, recovery - read);
    std::printf("       peak/state %.1fx, growth/state %.1fx, heap/state %.1fx (state %.3f MB, envelope %lld bytes);"
                " one parsed JSON tree of the state %.2f MB\n",
                row.peakMegabytes / stateMB, row.growMegabytes / stateMB, row.heapMegabytes / stateMB, stateMB,
                static_cast<long long>(row.envelopeBytes), row.domMegabytes);
}

// Empty state within 3x of SQLite, full state within 2x of a plain
// replacement, the full cycle's peak resident size under 8x its state.
void reportGoals(const CycleRow& empty, const CycleRow& full) {
    using orvel::bench::Goal;
    orvel::bench::reportRatio("stage + activate / SQLite commits, empty state",
                              median(empty.cycle, empty.samples) / median(empty.sqlite, empty.samples),
                              Goal::atMost(3));
    orvel::bench::reportRatio("stage + activate / write + fsync + rename, full state",
                              median(full.cycle, full.samples) / median(full.plain, full.samples), Goal::atMost(2));
    orvel::bench::reportRatio("peak RSS / state, full state",
                              full.peakMegabytes / (static_cast<double>(full.stateBytes) / (1024.0 * 1024.0)),
                              Goal::atMost(8));
}

}  // namespace

int main() {
    try {
        const fs::path scratch = support::makeScratchDirectory("adapter-build-bench");
        std::printf("file system %s at %s, %d samples per row\n", support::fileSystemOf(scratch).c_str(),
                    scratch.c_str(), sampleCount());
        std::printf("%-6s %8s %8s %8s %8s %8s %12s %7s %7s  %8s %7s %7s %7s\n", "row", "cycle_ms", "stage_ms",
                    "store_ms", "plain_ms", "sqlite_ms", "verify n/ms", "x_sql", "x_plain", "state_B", "peak_MB",
                    "grow_MB", "heap_MB");
        const int samples = sampleCount();
        const auto empty = support::inChild<CycleRow>([&] { return measureCycles(scratch, "empty", std::nullopt, samples); });
        report("Empty", empty.measurement);
        const State full = fixtures::seededLegacyState(510, 64);
        const auto filled = support::inChild<CycleRow>([&] { return measureCycles(scratch, "full", full, samples); });
        report("Full", filled.measurement);
        reportGoals(empty.measurement, filled.measurement);
        fs::remove_all(scratch);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "AdapterBuildAuthorityBench: %s\n", error.what());
        return 1;
    }
    return 0;
}
