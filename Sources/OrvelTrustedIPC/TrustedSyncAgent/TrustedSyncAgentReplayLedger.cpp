/*
 * Runs a request body at most once at a time per key and answers repeats from stored replies. A
 * call to perform goes through admit, which replays, refuses or claims the key; then the body runs
 * without the lock; then commit turns the claim into a record, or release drops it after a
 * failure. Records sit in one map, while a queue per lane keeps their age for eviction. The map,
 * queues, byte totals and in-flight counts change together under the lock.
 */
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentReplayLedger.hpp"

#include <algorithm>

#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentWireValidation.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"

namespace orvel::trusted_ipc {

namespace {

using Case = TrustedXPCError::Case;

std::size_t index(TrustedSyncAgentReplayLedger::Lane lane) noexcept { return static_cast<std::size_t>(lane); }

std::int64_t length(const std::optional<std::string>& text) {
    return text ? static_cast<std::int64_t>(text->size()) : 0;
}

}  // namespace

TrustedSyncAgentReplayLedger::Lane TrustedSyncAgentReplayLedger::lane(TrustedSyncAgentOperation operation) noexcept {
    switch (operation) {
        case TrustedSyncAgentOperation::submitRemoteGenerationEvidence: return Lane::evidence;
        case TrustedSyncAgentOperation::fetchPublicationOutbox: return Lane::fetch;
        case TrustedSyncAgentOperation::acknowledgeUpload:
        case TrustedSyncAgentOperation::semanticReplayAcknowledgement: return Lane::acknowledgement;
        case TrustedSyncAgentOperation::integrityAttest:
        case TrustedSyncAgentOperation::historyQuery:
        case TrustedSyncAgentOperation::restore: return Lane::control;
    }
    // The switch covers each declared operation, so this is reached only by a value outside the
    // enum.
    return Lane::control;
}

// Mixes in the same three members that key equality compares, so equal keys hash alike. A
// collision is harmless, as the map still compares the keys themselves.
std::size_t TrustedSyncAgentReplayLedger::ReplayKeyHash::operator()(const ReplayKey& key) const noexcept {
    std::size_t seed = std::hash<std::string>{}(key.recoveryIdentityHash);
    const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(static_cast<std::size_t>(key.operation));
    mix(std::hash<std::string>{}(key.requestID));
    return seed;
}

TrustedSyncAgentReplayLedger::TrustedSyncAgentReplayLedger(std::int64_t maximumEntries,
                                                           std::int64_t maximumRetainedReplyBytes) {
    // The lower bounds keep the per-lane shares usable: 4 entries leave one for each lane, and
    // 4096 bytes leave 1024.
    if (maximumEntries < 4 || maximumEntries > TrustedSyncAgentXPC::maximumReplayEntries ||
        maximumRetainedReplyBytes < 4096 || maximumRetainedReplyBytes > 16777216) {
        throw TrustedXPCError::invalidRequest("replayCacheBounds");
    }
    // Integer division drops the remainder: with 10 entries each lane gets 2, and the other 2 go
    // unused.
    maximumEntriesPerLane_ = maximumEntries / 4;
    maximumRetainedBytesPerLane_ = maximumRetainedReplyBytes / 4;
    // Never more than 16, and never more than the lane can record: 4096 entries give 16, 8 entries
    // give 2.
    maximumInFlightPerLane_ = std::min<std::int64_t>(maximumEntries / 4, 16);
}

// An estimate from content sizes plus fixed allowances of 64 per reply and 128 per outbox entry,
// not a measure of allocated memory. A reply with a 2-byte code, no message, operation "restore"
// and a 64-byte receipt hash counts 64 + 2 + 7 + 64 = 137.
std::int64_t TrustedSyncAgentReplayLedger::estimatedRetainedBytes(const TrustedSyncAgentReply& reply) {
    const auto& f = reply.fields();
    std::int64_t total = 64 + static_cast<std::int64_t>(f.code.size() + f.message.size() + f.operation.size());
    total += length(f.receiptHash) + length(f.nextCursor) + length(f.encryptedResultHash);
    if (f.encryptedResult) total += static_cast<std::int64_t>(f.encryptedResult->size());
    if (f.entries) {
        for (const auto& entry : *f.entries) {
            total += 128 + static_cast<std::int64_t>(entry.entryID.size() + entry.repositoryID.size() +
                                                     entry.generationID.size() + entry.semanticCommitHash.size() +
                                                     entry.uploadIdempotencyKey.size() + entry.cipherSuite.size() +
                                                     entry.sealedPayloadHash.size() + entry.sealedPayload.size());
        }
    }
    return total;
}

TrustedSyncAgentReply TrustedSyncAgentReplayLedger::perform(const TrustedSyncAgentPeerAuthorityContext& peerAuthority,
                                                            const std::string& requestID,
                                                            TrustedSyncAgentOperation operation,
                                                            const std::string& digest, bool cacheReply,
                                                            const std::function<TrustedSyncAgentReply()>& body) {
    // Comes before the key is built, so a context that fails validation claims nothing.
    peerAuthority.validate();
    const ReplayKey key{peerAuthority.recoveryIdentityHash, operation, requestID};
    const Lane requestLane = lane(operation);

    Decision decision;
    {
        std::lock_guard guard(lock_);
        decision = admit(key, operation, digest, requestLane);
    }
    if (decision.replay) return std::move(*decision.replay);

    // The reply type has no default constructor, so the optional holds its place until the body
    // returns.
    std::optional<TrustedSyncAgentReply> reply;
    try {
        reply.emplace(body());
        // Inside the try block on purpose: a reply of the wrong shape must free the key just as a
        // throwing body does, or later copies would be refused as still running.
        TrustedSyncAgentWireValidation::reply(*reply, operation);
    } catch (...) {
        release(key);
        throw;
    }

    const std::int64_t estimate = estimatedRetainedBytes(*reply);
    // A reply too large for the whole lane is still returned, but recorded without its content.
    // With the default 8388608 bytes a lane holds 2097152, so an estimate of 3000000 is not kept.
    // The digest stays on record, and a repeat runs the body again.
    const bool retain = cacheReply && estimate <= maximumRetainedBytesPerLane_;
    // The reply is copied here, not moved, because the next line still returns it.
    commit(key, operation, requestLane, digest, retain ? reply : std::nullopt, retain ? estimate : 0);
    // An existing record means this request was already completed once and its reply not kept, so
    // the fresh result is marked as replayed.
    return decision.recordExists ? reply->asReplay() : std::move(*reply);
}

// Applies the same matching rules as admit but claims nothing, so a caller that gets none must
// still go through perform.
std::optional<TrustedSyncAgentReply> TrustedSyncAgentReplayLedger::recordedReply(
    const std::string& recoveryIdentityHash, const std::string& requestID, TrustedSyncAgentOperation operation,
    const std::string& digest) const {
    const ReplayKey key{recoveryIdentityHash, operation, requestID};
    std::lock_guard guard(lock_);
    if (const auto record = records_.find(key); record != records_.end()) {
        if (record->second.operation != operation || record->second.digest != digest) {
            throw TrustedXPCError(Case::replay);
        }
        if (record->second.reply) return record->second.reply->asReplay();
        return std::nullopt;
    }
    if (const auto running = inFlight_.find(key); running != inFlight_.end()) {
        if (running->second.operation == operation && running->second.digest == digest) {
            throw TrustedXPCError(Case::unavailable);
        }
        throw TrustedXPCError(Case::replay);
    }
    return std::nullopt;
}

// The caller must hold the lock. Every refusal is thrown before anything is changed; only the last
// steps claim the key and raise the lane's count.
TrustedSyncAgentReplayLedger::Decision TrustedSyncAgentReplayLedger::admit(const ReplayKey& key,
                                                                           TrustedSyncAgentOperation operation,
                                                                           const std::string& digest, Lane lane) {
    const auto record = records_.find(key);
    if (record != records_.end()) {
        // The operation is part of the key, so the same request ID under another operation is a
        // separate request. What is refused here is the same ID and operation with changed
        // content.
        if (record->second.operation != operation || record->second.digest != digest) {
            throw TrustedXPCError(Case::replay);
        }
        if (record->second.reply) return Decision{record->second.reply->asReplay(), true};
    }
    if (const auto running = inFlight_.find(key); running != inFlight_.end()) {
        if (running->second.operation == operation && running->second.digest == digest) {
            throw TrustedXPCError(Case::unavailable);
        }
        throw TrustedXPCError(Case::replay);
    }
    // Tested after the record look-up, so a full lane still answers recorded repeats.
    if (inFlightCount_[index(lane)] >= maximumInFlightPerLane_) throw TrustedXPCError(Case::unavailable);
    inFlight_.emplace(key, Running{operation, lane, digest});
    ++inFlightCount_[index(lane)];
    // True only for a record without a reply, since one with a reply has already been returned
    // above.
    return Decision{std::nullopt, record != records_.end()};
}

void TrustedSyncAgentReplayLedger::release(const ReplayKey& key) {
    std::lock_guard guard(lock_);
    // The lane comes from the claim itself, so the count that goes down is the one admit raised.
    // It must be read before the erase invalidates the iterator.
    if (const auto running = inFlight_.find(key); running != inFlight_.end()) {
        --inFlightCount_[index(running->second.lane)];
        inFlight_.erase(running);
    }
}

void TrustedSyncAgentReplayLedger::commit(const ReplayKey& key, TrustedSyncAgentOperation operation, Lane lane,
                                          const std::string& digest, std::optional<TrustedSyncAgentReply> reply,
                                          std::int64_t bytes) {
    // Dropping the claim and storing the record happen under one hold of the lock. Between two
    // separate holds, a copy of the request could find the key neither running nor recorded and
    // run the body again.
    std::lock_guard guard(lock_);
    if (const auto running = inFlight_.find(key); running != inFlight_.end()) {
        --inFlightCount_[index(running->second.lane)];
        inFlight_.erase(running);
    }
    // A reference, because the eviction helpers lower this same element and the loops below must
    // see the new total.
    std::int64_t& laneBytes = retainedBytes_[index(lane)];

    if (auto existing = records_.find(key); existing != records_.end()) {
        // A record kept without its reply: it keeps its operation, digest and
        // place, and takes the new reply only within the lane's byte bound,
        // evicting the lane's oldest other records to make room. With no
        // other record left to evict it stays without a reply.
        laneBytes = std::max<std::int64_t>(0, laneBytes - existing->second.retainedBytes);
        existing->second.reply.reset();
        existing->second.retainedBytes = 0;
        // For a lane bound of 1024 with 900 in use, a 300-byte reply needs room: evicting a
        // 200-byte record leaves 700 + 300 = 1000, which fits. With no reply to store, bytes is 0
        // and nothing is evicted.
        while (bytes > 0 && laneBytes + bytes > maximumRetainedBytesPerLane_) {
            if (!evictOldestOther(lane, key)) {
                reply.reset();
                bytes = 0;
            }
        }
        // The look-up succeeds because evictOldestOther never removes this key.
        Record& record = records_.find(key)->second;
        record.reply = std::move(reply);
        record.retainedBytes = bytes;
        laneBytes += bytes;
        return;
    }

    // Also the path for a record that was evicted while its request ran again; it returns as the
    // newest of its lane.
    auto& laneOrder = order_[index(lane)];
    // The count uses >= because one more entry is about to be added: at a limit of 2, a lane
    // holding 2 evicts one first. The byte test already includes the new reply, so > is enough.
    while (static_cast<std::int64_t>(laneOrder.size()) >= maximumEntriesPerLane_ ||
           laneBytes + bytes > maximumRetainedBytesPerLane_) {
        // Ends the loop when nothing is left to evict, where evictOldest would return without
        // progress. The new reply fits an empty lane, as perform keeps none above the lane's
        // bound.
        if (laneOrder.empty()) {
            laneBytes = 0;
            break;
        }
        evictOldest(lane);
    }
    records_.emplace(key, Record{operation, lane, digest, std::move(reply), bytes});
    // Map and queue must gain the key together: a record missing from the queue could never be
    // evicted.
    laneOrder.push_back(key);
    laneBytes += bytes;
}

void TrustedSyncAgentReplayLedger::evictOldest(Lane lane) {
    auto& laneOrder = order_[index(lane)];
    if (laneOrder.empty()) return;
    // Moved out before pop_front destroys the element, since the key is still needed to find the
    // record.
    const ReplayKey oldest = std::move(laneOrder.front());
    laneOrder.pop_front();
    if (const auto record = records_.find(oldest); record != records_.end()) {
        std::int64_t& laneBytes = retainedBytes_[index(lane)];
        laneBytes = std::max<std::int64_t>(0, laneBytes - record->second.retainedBytes);
        records_.erase(record);
    }
}

bool TrustedSyncAgentReplayLedger::evictOldestOther(Lane lane, const ReplayKey& keep) {
    auto& laneOrder = order_[index(lane)];
    // The queue runs from oldest to newest, so the first key other than the kept one is the oldest
    // candidate. The kept key holds its place in the queue.
    const auto victim = std::find_if(laneOrder.begin(), laneOrder.end(),
                                     [&keep](const ReplayKey& key) { return !(key == keep); });
    if (victim == laneOrder.end()) return false;
    const ReplayKey oldest = std::move(*victim);
    laneOrder.erase(victim);
    if (const auto record = records_.find(oldest); record != records_.end()) {
        std::int64_t& laneBytes = retainedBytes_[index(lane)];
        laneBytes = std::max<std::int64_t>(0, laneBytes - record->second.retainedBytes);
        records_.erase(record);
    }
    return true;
}

TrustedSyncAgentReplayLedger::Metrics TrustedSyncAgentReplayLedger::testingMetrics() const {
    std::lock_guard guard(lock_);
    Metrics metrics;
    metrics.recordCount = static_cast<std::int64_t>(records_.size());
    for (const std::int64_t bytes : retainedBytes_) metrics.retainedReplyBytes += bytes;
    return metrics;
}

// Counts the lane's queue, which has one key per record. Requests still running are not included.
TrustedSyncAgentReplayLedger::Metrics TrustedSyncAgentReplayLedger::testingMetrics(Lane lane) const {
    std::lock_guard guard(lock_);
    return Metrics{static_cast<std::int64_t>(order_[index(lane)].size()), retainedBytes_[index(lane)]};
}

}  // namespace orvel::trusted_ipc
