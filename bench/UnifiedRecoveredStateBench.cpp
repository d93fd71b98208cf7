// The unified authority's recovered state with every table at its bound
// (1026 protected views, 64 mounts, 32 provisional mounts, 256 leases, 1024
// open pins, 256 replays with 4096-byte payloads, 512 tombstones, 1024
// applied decisions, 256 consumed receipts), as a checkpoint writes and the
// journal's recovery reads it: encode, decode, encode again with a byte
// compare, SHA-256 of the bytes. Measured against a plain nlohmann-json
// parse plus dump of the same bytes in the same run; `ratio` is the one over
// the other, `encoded_bytes` the size of the state.
//
//   CheckpointRoundTrip   the four steps above, per state
//   PeakMemory            one round trip; `peak_over_encoded` is the growth
//                         of the process's peak resident size during it over
//                         the encoded size (Linux: VmHWM, reset first)
//
// Run with --benchmark_repetitions=10 for medians and spread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityFormat.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedRecoveredState.hpp"

#include "BenchGoalRun.hpp"

namespace {

using namespace orvel::trusted_core_service;
using Clock = std::chrono::steady_clock;
using Format = TrustedUnifiedAuthorityFormat;

// Gives a 64-character lowercase hex string, the length of a SHA-256 in hex: 48 fill characters,
// then the value as 16 zero-padded digits. hex(10, 'a') is 48 times "a" followed by
// "000000000000000a". A fill must itself be a hex digit for the result to look like a hash;
// different fills keep fields built from the same index apart.
std::string hex(std::size_t value, char fill = '0') {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016zx", value);
    std::string out(48, fill);
    return out + digits;
}

// The same index gives the same view on each call, so leases and pins can name a view by
// recomputing viewAt(i).viewHash instead of looking it up in the state.
TrustedUnifiedPublishedView viewAt(std::size_t index) {
    return TrustedUnifiedPublishedView{hex(index, 'a'), hex(index, 'b'), hex(index, 'c')};
}

// Fills the tables from their indices alone, without clock or randomness, so each call builds an
// equal state and the encoded size is the same from run to run. The maps are filled with emplace,
// which silently drops a duplicate key: each key has to differ per index, or a table would end
// below its bound and the measured state would be smaller than intended.
TrustedUnifiedRecoveredState fullState() {
    TrustedUnifiedRecoveredState state;
    state.publishedView = viewAt(0);
    state.allocatedInodeHighWater = 1u << 20;
    // One above the high water mark; the inodes of the pins below, 2 to 1025 with 1024 pins, stay
    // well under both.
    state.nextInode = (1u << 20) + 1;
    state.replayFloor = TrustedUnifiedReplayCursor::floor(1700000000000);
    // Index 0 is the published view set above, so that one is among the protected views too.
    for (std::int64_t i = 0; i < Format::maximumProtectedViews; ++i) {
        const auto view = viewAt(static_cast<std::size_t>(i));
        state.protectedViews.emplace(view.viewHash, view);
    }
    for (std::int64_t i = 0; i < Format::maximumMounts; ++i) {
        const std::string id = "mount-" + std::to_string(i);
        state.mounts.emplace(id, TrustedUnifiedMountState{id, hex(i, '1'), hex(i, '2'), std::nullopt, hex(i, '3'),
                                                          hex(i, '4'), i % 2 == 0, false});
    }
    for (std::int64_t i = 0; i < Format::maximumProvisionalMounts; ++i) {
        const std::string id = "provisional-" + std::to_string(i);
        state.provisionalMounts.emplace(
            id, TrustedUnifiedProvisionalMountState{id, "mount-p" + std::to_string(i), hex(i, '1'), hex(i, '2'),
                                                    hex(i, '3'), hex(i, '4'), hex(i, '5'),
                                                    "lease-p" + std::to_string(i), 1700000000000 + i, false});
    }
    for (std::int64_t i = 0; i < Format::maximumLeases; ++i) {
        const std::string id = "lease-" + std::to_string(i);
        // The literal 64 matches the mount bound, so each lease names a mount that was added
        // above: lease-70 belongs to mount-6. A smaller mount bound would leave leases pointing at
        // absent mounts.
        state.leases.emplace(id, TrustedUnifiedLeaseState{id, "mount-" + std::to_string(i % 64),
                                                          viewAt(static_cast<std::size_t>(i)).viewHash,
                                                          1700000000000 + i, false});
    }
    // Since 64 divides 256, the mount of a pin is also the mount of its lease: open-300 names
    // mount-44 and lease-44, and lease-44 was given mount-44. Changing one modulus alone can break
    // that agreement. The views stay in range as long as there are at least as many protected
    // views as pins.
    for (std::int64_t i = 0; i < Format::maximumOpenPins; ++i) {
        const std::string id = "open-" + std::to_string(i);
        const std::string node = "n-" + std::to_string(i + 2);
        state.openPins.emplace(id, TrustedUnifiedOpenPinState{
                                       id, "mount-" + std::to_string(i % 64), "lease-" + std::to_string(i % 256),
                                       viewAt(static_cast<std::size_t>(i)).viewHash, node,
                                       static_cast<std::uint64_t>(i + 2), node,
                                       orvel::trusted_ipc::TrustedVolumeOpenMode::readWrite, 0644, hex(i, 'd'),
                                       hex(i, 'e'), 1700000000000, 1700000000001});
    }
    Bytes payload(static_cast<std::size_t>(Format::maximumReplayResultBytes));
    // The cast keeps the low eight bits: 7, 138, 13 and so on. As 131 is odd, each run of 256
    // bytes holds every byte value once, so the payload has no long repeats and covers the values
    // a text encoding has to escape or transform.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 131 + 7);
    for (std::int64_t i = 0; i < Format::maximumReplayResults; ++i) {
        const TrustedUnifiedReplayKey key{hex(i, 'f'), "overlay.write", "request-1700000000000-" + hex(i, 'a'), 0};
        TrustedUnifiedReplayResult result;
        result.ok = true;
        result.message = "written";
        result.payload = payload;
        // Stored under the hash of its own key, so map key and record agree; the index inside the
        // key is what makes the hashes differ.
        state.replays.emplace(key.keyHash(),
                              TrustedUnifiedReplayState{key,
                                                        hex(i, '9'),
                                                        result,
                                                        TrustedUnifiedReplayRetention::retainedUntilAcknowledged,
                                                        std::nullopt,
                                                        std::nullopt,
                                                        i + 1,
                                                        {1700000000000, key.stableID}});
    }
    for (std::int64_t i = 0; i < Format::maximumReplayTombstones; ++i) {
        // Another operation and other fills than the replay keys above, so no request appears both
        // as a kept result and as a tombstone.
        const TrustedUnifiedReplayKey key{hex(i, 'e'), "view.lookup", "request-1700000000000-" + hex(i, 'b'), 0};
        state.replayTombstones.emplace(
            key.keyHash(), TrustedUnifiedReplayTombstone{key, hex(i, '8'), i + 1, {1700000000000, key.stableID}});
    }
    for (std::int64_t i = 0; i < Format::maximumConsumedAuthorityReceipts; ++i) {
        const std::string id = "receipt-" + std::to_string(i);
        state.consumedAuthorityReceipts.emplace(
            id, TrustedUnifiedAuthorityReceiptConsumption{id, "repo-" + std::to_string(i % 16), "sync.restore", i + 1,
                                                          hex(i, '7'), Bytes{1, 2, 3}, hex(i, '6'), true});
        // The 256 receipts share 16 repositories, and the index only rises, so the last assignment
        // leaves the highest epoch: repo-0 ends at 241 (receipt-240), repo-15 at 256.
        state.authorityEpochHighWater["repo-" + std::to_string(i % 16)] = i + 1;
    }
    for (std::int64_t i = 0; i < Format::maximumAppliedDecisionIDs; ++i) {
        const std::string id = "d-" + std::to_string(i);
        state.appliedDecisionHashes.emplace(id, TrustedUnifiedAppliedDecisionState{id, hex(i, '5'), i + 1});
    }
    for (int i = 0; i < 8; ++i) {
        state.pendingWriteAssemblyOwnerRetirements.insert(
            orvel::trusted_core::TrustedProjectionWriteAssemblyOwner{"mount-" + std::to_string(i), std::nullopt});
    }
    return state;
}

// One checkpoint written and read back as the journal does.
std::string roundTrip(const TrustedUnifiedRecoveredState& state) {
    // These bytes and the decoded state both stay alive while the state is encoded a second time,
    // so the peak that BM_PeakMemory sees includes two encodings and one decoded state.
    const std::string bytes = TrustedUnifiedCanonical::data(state);
    const auto decoded = TrustedUnifiedCanonical::decode<TrustedUnifiedRecoveredState>(bytes);
    // Comparing bytes catches whatever decoding loses or encoding orders differently; the
    // exception is not caught here and so ends the benchmark instead of reporting a time for a
    // wrong result.
    if (TrustedUnifiedCanonical::data(decoded) != bytes) throw std::runtime_error("checkpoint does not re-encode");
    return TrustedUnifiedCanonical::hashBytes(bytes);
}

// Mean wall time of one parse and dump. The count must be above zero, as it is the divisor.
double baselineNanoseconds(const std::string& bytes, std::int64_t iterations) {
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < iterations; ++i) benchmark::DoNotOptimize(nlohmann::json::parse(bytes).dump());
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(iterations);
}

void BM_CheckpointRoundTrip(benchmark::State& state) {
    const auto recovered = fullState();
    const std::string bytes = TrustedUnifiedCanonical::data(recovered);
    // Timed by hand beside the library's own timer, because the ratio needs a figure taken with
    // the same clock and in the same way as the baseline.
    const auto start = Clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(roundTrip(recovered));
    const double own = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                       static_cast<double>(state.iterations());
    // Runs after the measured loop, so it does not enter the reported time, and with the same
    // number of iterations, so both means rest on equally many samples.
    const double baseline = baselineNanoseconds(bytes, state.iterations());
    state.counters["baseline_ns"] = baseline;
    // Both are nanoseconds per iteration: 30 ms against 12 ms gives 2.5, within the goal of 3 set
    // in main.
    state.counters["ratio"] = own / baseline;
    state.counters["encoded_bytes"] = static_cast<double>(bytes.size());
    // Counts the encoded size once per iteration, although a round trip passes over those bytes
    // several times.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_CheckpointRoundTrip)->Unit(benchmark::kMillisecond);

// Kilobytes of the named line of /proc/self/status ("VmHWM:", "VmRSS:").
double statusKilobytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The field must include its colon: stod skips the blanks after it and stops before " kB",
        // but would throw on a leading colon.
        if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size()));
    }
    // An absent file or field reads as zero instead of failing.
    return 0;
}

void BM_PeakMemory(benchmark::State& state) {
    const auto recovered = fullState();
    const std::string bytes = TrustedUnifiedCanonical::data(recovered);
    double growth = 0;
    for (auto _ : state) {
        state.PauseTiming();
        { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets the peak to the present size
        // Read after the reset, with the state and its encoding already resident, so they belong
        // to the starting size and not to the growth.
        const double before = statusKilobytes("VmRSS:");
        state.ResumeTiming();
        benchmark::DoNotOptimize(roundTrip(recovered));
        state.PauseTiming();
        // Memory the allocator keeps from an earlier iteration can already be in the starting size
        // and hide later growth, hence the largest of the iterations and not the last.
        growth = std::max(growth, statusKilobytes("VmHWM:") - before);
        state.ResumeTiming();
    }
    state.counters["peak_growth_bytes"] = growth * 1024;
    // Growth is in KiB, hence the 1024: 30000 KiB over an encoding of 10240000 bytes gives 3.0.
    state.counters["peak_over_encoded"] = growth * 1024 / static_cast<double>(bytes.size());
    state.counters["encoded_bytes"] = static_cast<double>(bytes.size());
}
// A fixed count, since the library would otherwise repeat the round trip until its minimum time is
// reached.
BENCHMARK(BM_PeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    return orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
        using orvel::bench::Goal;
        // Benchmark and counter are found by these strings, which have to match the registered
        // function name and the key set in state.counters.
        runs.reportCounter("checkpoint round trip / nlohmann parse + dump", "BM_CheckpointRoundTrip", "ratio",
                           Goal::atMost(3));
        runs.reportCounter("round trip peak memory / encoded size", "BM_PeakMemory", "peak_over_encoded",
                           Goal::atMost(4));
    });
}
