#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentReply.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentXPC.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCPeerAuthorityContext.hpp"

namespace orvel::trusted_ipc {

// Makes the sync-agent handler idempotent in memory and within fixed bounds.
// Per (peer recovery identity, operation, request ID) it remembers the digest
// of what was asked and, when it fits, the reply that was sent: a repeat gets
// the stored reply marked as replayed, a request ID reused for another digest
// is refused with `replay`, a second copy of a running request and a lane
// already running its share of requests are refused with `unavailable`.
// Records and retained reply bytes are split evenly over four lanes; each
// lane evicts its own oldest records, so one lane's traffic never evicts
// another's. Shared by every sync-agent connection of a daemon; the lock is
// held for admission and commit only, never while the request body runs.
class TrustedSyncAgentReplayLedger {
public:
    enum class Lane { evidence, fetch, acknowledgement, control };
    static constexpr std::size_t laneCount = 4;
    static Lane lane(TrustedSyncAgentOperation operation) noexcept;

    struct Metrics {
        std::int64_t recordCount = 0;
        std::int64_t retainedReplyBytes = 0;
        friend bool operator==(const Metrics&, const Metrics&) = default;
    };

    static constexpr std::int64_t defaultMaximumRetainedReplyBytes = 8388608;

    // invalidRequest("replayCacheBounds") unless maximumEntries is 4...4096
    // and maximumRetainedReplyBytes 4096...16777216.
    explicit TrustedSyncAgentReplayLedger(
        std::int64_t maximumEntries = TrustedSyncAgentXPC::maximumReplayEntries,
        std::int64_t maximumRetainedReplyBytes = defaultMaximumRetainedReplyBytes);
    TrustedSyncAgentReplayLedger(const TrustedSyncAgentReplayLedger&) = delete;
    TrustedSyncAgentReplayLedger& operator=(const TrustedSyncAgentReplayLedger&) = delete;

    // Runs `body` once for a new request and records it; answers a recorded
    // repeat from memory. The body's reply must pass the reply shape rules of
    // `operation`. A failing body or shape check leaves no record and frees
    // the key for a retry.
    TrustedSyncAgentReply perform(const TrustedSyncAgentPeerAuthorityContext& peerAuthority,
                                  const std::string& requestID, TrustedSyncAgentOperation operation,
                                  const std::string& digest, bool cacheReply,
                                  const std::function<TrustedSyncAgentReply()>& body);

    // The handler's look-up before it asks the backend for a committed
    // outcome: the replayed copy of a recorded reply for the same request;
    // none when nothing is recorded or the record holds no reply. `replay`
    // when the key is recorded or running for another operation or digest,
    // `unavailable` when the same request is still running.
    std::optional<TrustedSyncAgentReply> recordedReply(const std::string& recoveryIdentityHash,
                                                       const std::string& requestID,
                                                       TrustedSyncAgentOperation operation,
                                                       const std::string& digest) const;

    std::int64_t maximumEntriesPerLane() const noexcept { return maximumEntriesPerLane_; }
    std::int64_t maximumRetainedBytesPerLane() const noexcept { return maximumRetainedBytesPerLane_; }
    std::int64_t maximumInFlightPerLane() const noexcept { return maximumInFlightPerLane_; }

    // Diagnostic views of the ledger's size, read under the lock.
    Metrics testingMetrics() const;
    Metrics testingMetrics(Lane lane) const;

    // The retained-size estimate of a reply.
    static std::int64_t estimatedRetainedBytes(const TrustedSyncAgentReply& reply);

private:
    struct ReplayKey {
        std::string recoveryIdentityHash;
        TrustedSyncAgentOperation operation;
        std::string requestID;
        friend bool operator==(const ReplayKey&, const ReplayKey&) = default;
    };
    struct ReplayKeyHash {
        std::size_t operator()(const ReplayKey& key) const noexcept;
    };
    struct Record {
        TrustedSyncAgentOperation operation;
        Lane lane;
        std::string digest;
        std::optional<TrustedSyncAgentReply> reply;
        std::int64_t retainedBytes = 0;
    };
    struct Running {
        TrustedSyncAgentOperation operation;
        Lane lane;
        std::string digest;
    };
    struct Decision {
        std::optional<TrustedSyncAgentReply> replay;
        bool recordExists = false;
    };

    Decision admit(const ReplayKey& key, TrustedSyncAgentOperation operation, const std::string& digest, Lane lane);
    void release(const ReplayKey& key);
    void commit(const ReplayKey& key, TrustedSyncAgentOperation operation, Lane lane, const std::string& digest,
                std::optional<TrustedSyncAgentReply> reply, std::int64_t bytes);
    // Requires the lock.
    void evictOldest(Lane lane);
    bool evictOldestOther(Lane lane, const ReplayKey& keep);

    mutable std::mutex lock_;
    std::unordered_map<ReplayKey, Record, ReplayKeyHash> records_;
    std::array<std::deque<ReplayKey>, laneCount> order_;
    std::array<std::int64_t, laneCount> retainedBytes_{};
    std::unordered_map<ReplayKey, Running, ReplayKeyHash> inFlight_;
    std::array<std::int64_t, laneCount> inFlightCount_{};
    std::int64_t maximumEntriesPerLane_;
    std::int64_t maximumRetainedBytesPerLane_;
    std::int64_t maximumInFlightPerLane_;
};

}  // namespace orvel::trusted_ipc
