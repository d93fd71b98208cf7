// Lifecycle journal replay over 10^4 and 10^5 records, as recovery reads a
// journal from disk: each stored record read canonically (strict parse,
// decode, re-encoding compared), its receipt hash recomputed and compared,
// and its event applied to the replay state; a checkpoint every 256 records,
// as the store commits them.
//
// The journal is a steady workload on one mount: acquire, two renews and a
// release per lease, one second apart. Checkpoints retire and drop the old
// leases, so the state stays bounded by the caps however long the journal.
// The journal is written record by record to one file (each record a 4-byte
// little-endian length and its canonical bytes) in a scratch folder under
// TMPDIR, removed at exit, and read back one record at a time: only the
// current record and the state are held in memory.
//
//   replay     read the next record, canonical decode, receipt hash, apply
//   baseline   the same file in the same order: read the next record, strict
//              parse, SHA-256 of its bytes
//
// Each size runs in a child process of its own (the journal written in one
// child, the replay and baseline timed in another), so each peak resident
// size (VmHWM) is that size's alone. Printed per size: time per record of
// both (best of three runs, the page cache warm), their ratio, the largest
// state (mounts, leases and index entries) and the peak resident size. A
// plain program with its own timing.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedCanonicalText.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalEnvelope.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRecoveredState.hpp"
#include "OrvelTrustedCoreTests/ProtectedLifecycleTestSupport.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "Platform/Json/JsonReader.hpp"

#include "BenchGoals.hpp"

namespace {

using namespace orvel::trusted_core;
using namespace orvel::trusted_core::lifecycle_testing;
using Clock = std::chrono::steady_clock;
using Factory = TrustedProtectedJournalEvent::Factory;
namespace crypto = orvel::platform::crypto;
namespace fs = std::filesystem;

constexpr std::int64_t kCheckpointInterval = 256;
constexpr int kRuns = 3;

std::size_t stateEntries(const TrustedProtectedRecoveredState& state) {
    std::size_t count = state.mounts.size() + state.leases.size() + state.mountByInstanceID.size() +
                        state.mountRequestIDs.size() + state.rebindRequestDigests.size() +
                        state.acquireRequestIDs.size() + state.renewRequestDigests.size() +
                        state.releaseRequestDigests.size();
    for (const auto& [id, lease] : state.leases) count += lease.renewReplays.size();
    return count;
}

// "VmHWM" of this process, in KiB.
long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Writes a journal of `records` records to `path`, one record at a time.
void writeJournal(const fs::path& path, std::size_t records) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create " + path.string());
    TrustedProtectedRecoveredState state;
    std::optional<TrustedProtectedJournalHead> head;
    std::int64_t lastCheckpoint = 0;
    std::size_t written = 0;
    std::int64_t now = kLifecycleNow;
    const auto configuration = TrustedProtectedStoreConfiguration::injected("/tmp/lifecycle-bench", 0);
    const auto commit = [&](const TrustedProtectedJournalEvent& event) {
        state.apply(event);
        const auto record = TrustedProtectedJournalEnvelope::sealing(TrustedProtectedJournalBody::following(head, event));
        head = record.head();
        const auto text = lifecycleCanonical(record);
        const auto size = static_cast<std::uint32_t>(text.size());
        const std::array<char, 4> length{static_cast<char>(size & 0xffU), static_cast<char>((size >> 8) & 0xffU),
                                         static_cast<char>((size >> 16) & 0xffU),
                                         static_cast<char>((size >> 24) & 0xffU)};
        out.write(length.data(), length.size());
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        ++written;
        if (event.kind == "checkpoint") lastCheckpoint = record.sequence;
    };
    const auto enrollment = lifecycleEnrollment();
    const auto mount = lifecycleMountRecord(enrollment, now);
    commit(Factory::initialize(lifecycleInitialization()));
    commit(Factory::enroll(enrollment));
    commit(Factory::mount(mount));
    TrustedProtectedAcquireRecord lease;
    int phase = 0;
    while (written < records) {
        now += 1'000;
        if (static_cast<std::int64_t>(written) - lastCheckpoint >= kCheckpointInterval) {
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
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Reads the journal at `path` one record at a time into `text`, reusing its
// buffer, and calls `visit` with each. Returns the number of records.
template <typename Visit>
std::size_t eachRecord(const fs::path& path, Visit&& visit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::string text;
    std::size_t count = 0;
    std::array<unsigned char, 4> length{};
    while (in.read(reinterpret_cast<char*>(length.data()), length.size())) {
        const std::uint32_t size = std::uint32_t{length[0]} | (std::uint32_t{length[1]} << 8) |
                                   (std::uint32_t{length[2]} << 16) | (std::uint32_t{length[3]} << 24);
        text.resize(size);
        if (!in.read(text.data(), static_cast<std::streamsize>(size))) throw std::runtime_error("short record");
        visit(text);
        ++count;
    }
    return count;
}

struct SizeResult {
    std::uint64_t records = 0;
    double replayNs = 0;
    double baselineNs = 0;
    std::uint64_t peakState = 0;
    long peakKiB = 0;
    char error[128] = {};
};

SizeResult measure(const fs::path& path) {
    SizeResult result;
    double bestReplay = 0;
    double bestBaseline = 0;
    std::size_t peak = 0;
    for (int run = 0; run < kRuns; ++run) {
        auto start = Clock::now();
        TrustedProtectedRecoveredState state;
        const auto records = eachRecord(path, [&](const std::string& text) {
            const auto envelope =
                TrustedProtectedCanonicalText::decode<TrustedProtectedJournalEnvelope>(crypto::bytesOf(text));
            if (TrustedProtectedJournalEnvelope::sealing(envelope.body()).receiptHash != envelope.receiptHash) {
                throw std::runtime_error("receipt hash mismatch");
            }
            state.apply(envelope.event);
            peak = std::max(peak, stateEntries(state));
        });
        const double replay = std::chrono::duration<double, std::nano>(Clock::now() - start).count();

        start = Clock::now();
        eachRecord(path, [](const std::string& text) {
            const auto parsed = orvel::platform::json::parseStrict(text);
            const auto digest = orvel::trusted_ipc::TrustedIPCSHA256::hex(crypto::bytesOf(text));
            if (digest.empty()) std::abort();
            static_cast<void>(parsed);
        });
        const double baseline = std::chrono::duration<double, std::nano>(Clock::now() - start).count();

        result.records = records;
        bestReplay = run == 0 ? replay : std::min(bestReplay, replay);
        bestBaseline = run == 0 ? baseline : std::min(bestBaseline, baseline);
    }
    result.replayNs = bestReplay / static_cast<double>(result.records);
    result.baselineNs = bestBaseline / static_cast<double>(result.records);
    result.peakState = peak;
    result.peakKiB = peakResidentKiB();
    return result;
}

// Runs `body` in a child process and returns what it reports.
template <typename Body>
SizeResult inChild(Body&& body) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
        ::close(fds[0]);
        SizeResult result;
        try {
            result = body();
        } catch (const std::exception& error) {
            std::snprintf(result.error, sizeof result.error, "%s", error.what());
        }
        const auto* bytes = reinterpret_cast<const char*>(&result);
        std::size_t done = 0;
        while (done < sizeof result) {
            const auto put = ::write(fds[1], bytes + done, sizeof result - done);
            if (put <= 0) ::_exit(2);
            done += static_cast<std::size_t>(put);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    SizeResult result;
    auto* bytes = reinterpret_cast<char*>(&result);
    std::size_t done = 0;
    while (done < sizeof result) {
        const auto got = ::read(fds[0], bytes + done, sizeof result - done);
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (done != sizeof result || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("child process failed");
    }
    if (result.error[0] != '\0') throw std::runtime_error(result.error);
    return result;
}

// A scratch folder under TMPDIR, removed when it goes out of scope.
class ScratchFolder {
public:
    ScratchFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/lifecycle-replay-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a scratch folder");
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

int main() {
    try {
        const ScratchFolder scratch;
        std::printf("%-8s %15s %15s %7s %18s %13s\n", "records", "replay ns/rec", "baseline ns/rec", "ratio",
                    "peak_state_entries", "peak RSS KiB");
        long firstPeakKiB = 0;
        for (const std::size_t records : {std::size_t{10'000}, std::size_t{100'000}}) {
            const auto path = scratch.path() / ("journal-" + std::to_string(records));
            inChild([&] {
                writeJournal(path, records);
                return SizeResult{};
            });
            const auto result = inChild([&] { return measure(path); });
            std::printf("%-8llu %15.0f %15.0f %7.2f %18llu %13ld\n", static_cast<unsigned long long>(result.records),
                        result.replayNs, result.baselineNs, result.replayNs / result.baselineNs,
                        static_cast<unsigned long long>(result.peakState), result.peakKiB);
            std::fflush(stdout);
            orvel::bench::reportRatio("replay / strict parse + SHA-256, " + std::to_string(records) + " records",
                                      result.replayNs / result.baselineNs, orvel::bench::Goal::atMost(3));
            if (firstPeakKiB == 0) {
                firstPeakKiB = result.peakKiB;
            } else {
                // The caps bound the state: the peak does not grow with the journal.
                orvel::bench::reportRatio("peak RSS, " + std::to_string(records) + " / 10000 records",
                                          static_cast<double>(result.peakKiB) / static_cast<double>(firstPeakKiB),
                                          orvel::bench::Goal::atMost(1.25));
            }
            fs::remove(path);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "TrustedLifecycleReplayBench: %s\n", error.what());
        return 1;
    }
    return 0;
}
