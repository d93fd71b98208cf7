// Lifecycle journal replay: each stored record read canonically (strict
// parse, decode, re-encoding compared), its receipt hash recomputed and
// compared, and its event applied to the replay state; a checkpoint every
// 256 records, as the store commits them. `ratio` is the replay time per
// record divided by the time of a strict parse plus one SHA-256 of the same
// bytes, measured right after it in the same process.
//
// The journal is a steady workload on one mount: acquire, two renews and a
// release per lease, one second apart. Checkpoints retire and drop the old
// leases, so the state stays bounded by the caps however long the journal;
// `peak_state_entries` (mounts, leases and index entries at their largest)
// shows it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedCanonicalText.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalEnvelope.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRecoveredState.hpp"
#include "OrvelTrustedCoreTests/ProtectedLifecycleTestSupport.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace {

using namespace orvel::trusted_core;
using namespace orvel::trusted_core::lifecycle_testing;
using Clock = std::chrono::steady_clock;
using Factory = TrustedProtectedJournalEvent::Factory;
namespace crypto = orvel::platform::crypto;

constexpr std::int64_t kCheckpointInterval = 256;

std::size_t stateEntries(const TrustedProtectedRecoveredState& state) {
    std::size_t count = state.mounts.size() + state.leases.size() + state.mountByInstanceID.size() +
                        state.mountRequestIDs.size() + state.rebindRequestDigests.size() +
                        state.acquireRequestIDs.size() + state.renewRequestDigests.size() +
                        state.releaseRequestDigests.size();
    for (const auto& [id, lease] : state.leases) count += lease.renewReplays.size();
    return count;
}

// The stored bytes of a journal of `records` records.
const std::vector<std::string>& journal(std::size_t records) {
    static std::vector<std::string> bytes;
    static std::size_t built = 0;
    if (built == records) return bytes;
    bytes.clear();
    TrustedProtectedRecoveredState state;
    std::optional<TrustedProtectedJournalHead> head;
    std::int64_t lastCheckpoint = 0;
    std::int64_t now = kLifecycleNow;
    const auto configuration = TrustedProtectedStoreConfiguration::injected("/tmp/lifecycle-bench", 0);
    const auto commit = [&](const TrustedProtectedJournalEvent& event) {
        state.apply(event);
        const auto record = TrustedProtectedJournalEnvelope::sealing(TrustedProtectedJournalBody::following(head, event));
        head = record.head();
        bytes.push_back(lifecycleCanonical(record));
        if (event.kind == "checkpoint") lastCheckpoint = record.sequence;
    };
    const auto enrollment = lifecycleEnrollment();
    const auto mount = lifecycleMountRecord(enrollment, now);
    commit(Factory::initialize(lifecycleInitialization()));
    commit(Factory::enroll(enrollment));
    commit(Factory::mount(mount));
    TrustedProtectedAcquireRecord lease;
    int phase = 0;
    while (bytes.size() < records) {
        now += 1'000;
        if (static_cast<std::int64_t>(bytes.size()) - lastCheckpoint >= kCheckpointInterval) {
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
    built = records;
    return bytes;
}

void BM_LifecycleReplay(benchmark::State& benchState) {
    const auto& records = journal(static_cast<std::size_t>(benchState.range(0)));
    std::size_t peak = 0;
    double replayNs = 0;
    for (auto _ : benchState) {
        const auto start = Clock::now();
        TrustedProtectedRecoveredState state;
        for (const auto& text : records) {
            const auto envelope =
                TrustedProtectedCanonicalText::decode<TrustedProtectedJournalEnvelope>(crypto::bytesOf(text));
            if (TrustedProtectedJournalEnvelope::sealing(envelope.body()).receiptHash != envelope.receiptHash) {
                benchState.SkipWithError("receipt hash mismatch");
                return;
            }
            state.apply(envelope.event);
            peak = std::max(peak, stateEntries(state));
        }
        benchmark::DoNotOptimize(state);
        replayNs += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    }
    const auto start = Clock::now();
    for (std::int64_t round = 0; round < benchState.iterations(); ++round) {
        for (const auto& text : records) {
            benchmark::DoNotOptimize(orvel::platform::json::parseStrict(text));
            benchmark::DoNotOptimize(orvel::trusted_ipc::TrustedIPCSHA256::hex(crypto::bytesOf(text)));
        }
    }
    const double baselineNs = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    const double perRecord = static_cast<double>(benchState.iterations()) * static_cast<double>(records.size());
    benchState.counters["replay_ns_per_record"] = replayNs / perRecord;
    benchState.counters["baseline_ns_per_record"] = baselineNs / perRecord;
    benchState.counters["ratio"] = replayNs / baselineNs;
    benchState.counters["peak_state_entries"] = static_cast<double>(peak);
}

BENCHMARK(BM_LifecycleReplay)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
