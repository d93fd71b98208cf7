/*
 * Answers whether a request was already carried out, using the replay, tombstone, receipt and
 * epoch maps of the recovered state, and lets a caller acknowledge a stored reply. The public
 * methods take the authority lock, refuse a poisoned store and follow the journal before they read
 * state_; that order has to be kept, because the answers rest on what the journal has recorded. A
 * replay lookup that finds nothing ends in a freshness check of the request's cursor, so an empty
 * result means the request is unknown and still recent enough to run. Only the acknowledgement
 * goes on to make a decision; the other methods just read.
 */
#include <algorithm>
#include <string>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireRequestID.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_core_service {

namespace {

using Error = TrustedUnifiedAuthorityError;
using trusted_ipc::TrustedXPCWireValidation;

// Keys equal in all four fields.
bool sameKey(const TrustedUnifiedReplayKey& a, const TrustedUnifiedReplayKey& b) {
    // The maps are searched by key hash alone, so comparing the fields confirms that the entry
    // found belongs to this very key.
    return a.recoveryIdentityHash == b.recoveryIdentityHash && a.operation == b.operation &&
           a.stableID == b.stableID && a.chunkIndex == b.chunkIndex;
}

}  // namespace

std::optional<TrustedUnifiedReplayResult> TrustedUnifiedAuthorityStore::replay(
    const TrustedUnifiedReplayKey& key, const std::string& digest, const std::optional<std::string>& cursorRequestID) {
    return withAuthorityLock("replay(key:digest:cursorRequestID:)", true, [&] {
        failIfPoisoned();
        followJournalLocked();
        return replayLocked(key, digest, cursorRequestID);
    });
}

// Runs with the authority lock held and the journal followed. Tombstones are asked first, then
// stored replies, and only an unknown key reaches the cursor check, so a stored reply is returned
// however old its request is.
std::optional<TrustedUnifiedReplayResult> TrustedUnifiedAuthorityStore::replayLocked(
    const TrustedUnifiedReplayKey& key, const std::optional<std::string>& digest,
    const std::optional<std::string>& cursorRequestID) {
    // A missing digest is reported as a corrupt store, not as a conflict; replay() always supplies
    // one.
    if (!digest) throw Error::corruptStore("replay digest");
    const std::string keyHash = key.keyHash();

    if (const auto tombstone = state_.replayTombstones.find(keyHash); tombstone != state_.replayTombstones.end()) {
        // The reply was retired: the same request cannot be answered again.
        if (tombstone->second.digest == *digest) throw Error::of(Error::Case::capacityUnavailable);
        // The key was used before with another digest, so this is a different request under an old
        // identity.
        throw Error::of(Error::Case::replayConflict);
    }
    if (const auto stored = state_.replays.find(keyHash); stored != state_.replays.end()) {
        if (stored->second.digest != *digest) throw Error::of(Error::Case::replayConflict);
        return stored->second.result;
    }

    // Without a cursor of its own, the request is dated by the key's stableID, which must then be
    // a valid request ID too.
    const std::string& requestID = cursorRequestID ? *cursorRequestID : key.stableID;
    TrustedXPCWireValidation::identifier(requestID, "replay requestID");
    std::int64_t milliseconds = 0;
    // The request ID carries its own time. Only the identity error is translated here; other
    // exceptions pass through unchanged.
    try {
        milliseconds = trusted_ipc::TrustedWireRequestID::validating(requestID).milliseconds();
    } catch (const trusted_ipc::TrustedWireIdentityError&) {
        throw Error::of(Error::Case::invalidReplayCursor);
    }
    requireFreshReplayCursor(TrustedUnifiedReplayCursor{milliseconds, requestID});
    return std::nullopt;
}

// Accepts a cursor that is not in the future and lies above the floor. With now at 1,000,000 and a
// retention of 600,000 the window starts at 400,000, while a cursor dated 1,000,001 is refused as
// invalid.
void TrustedUnifiedAuthorityStore::requireFreshReplayCursor(const TrustedUnifiedReplayCursor& cursor) const {
    const std::int64_t now = now_();
    if (now < 0 || now < cursor.milliseconds) throw Error::of(Error::Case::invalidReplayCursor);
    // now >= 0, so the difference cannot overflow for a retention >= 0; a
    // negative retention is refused by the configuration check.
    const std::int64_t retention = std::max<std::int64_t>(configuration_.replayRetentionMilliseconds, 0);
    // Early clock values are clamped: now 500 with retention 600 gives -100, which becomes 0.
    auto floor = TrustedUnifiedReplayCursor::floor(std::max<std::int64_t>(0, now - retention));
    // The higher floor wins, so a clock set back or a longer retention cannot reopen a range below
    // the recorded floor.
    if (state_.replayFloor && floor < *state_.replayFloor) floor = *state_.replayFloor;
    // The comparison is strict: a cursor equal to the floor is refused as well.
    if (!(floor < cursor)) throw Error::of(Error::Case::capacityUnavailable);
}

void TrustedUnifiedAuthorityStore::acknowledgeReplay(const TrustedUnifiedReplayKey& key, const std::string& digest,
                                                     const std::string& decisionID) {
    withAuthorityLock("acknowledgeReplay(key:digest:decisionID:)", true, [&] {
        failIfPoisoned();
        followJournalLocked();
        const std::string keyHash = key.keyHash();
        if (const auto tombstone = state_.replayTombstones.find(keyHash);
            tombstone != state_.replayTombstones.end()) {
            // A repeated acknowledgement writes nothing.
            if (sameKey(tombstone->second.key, key) && tombstone->second.digest == digest) return;
            throw Error::of(Error::Case::replayConflict);
        }
        const auto stored = state_.replays.find(keyHash);
        if (stored == state_.replays.end()) throw Error::of(Error::Case::conflict);
        // Only a reply kept until acknowledgement can be acknowledged. A key or digest that
        // differs, or another retention, is a conflict.
        if (!sameKey(stored->second.key, key) || stored->second.digest != digest ||
            stored->second.retention != TrustedUnifiedReplayRetention::retainedUntilAcknowledged) {
            throw Error::of(Error::Case::conflict);
        }
        if (!state_.publishedView) throw Error::of(Error::Case::unprovisioned);
        TrustedUnifiedDecision decision;
        decision.decisionID = decisionID;
        // Read under the same lock that decideLocked runs in, so no other holder of the lock can
        // publish a view in between.
        decision.expectedViewHash = state_.publishedView->viewHash;
        decision.replayAcknowledgement = TrustedUnifiedReplayAcknowledgement{key, digest};
        decision.replayRetention = TrustedUnifiedReplayRetention::retainedUntilExpiry;
        (void)decideLocked(decision);
    });
}

// An empty result means no consumption is recorded for this receipt ID; a value means it was
// consumed for the same repository and digest.
std::optional<TrustedUnifiedAuthorityReceiptConsumption> TrustedUnifiedAuthorityStore::consumedAuthorityReceipt(
    const std::string& receiptID, const std::string& repositoryID, const std::string& receiptDigest) {
    return withAuthorityLock("consumedAuthorityReceipt(receiptID:repositoryID:receiptDigest:)", true,
                             [&]() -> std::optional<TrustedUnifiedAuthorityReceiptConsumption> {
                                 failIfPoisoned();
                                 followJournalLocked();
                                 TrustedXPCWireValidation::identifier(receiptID, "receiptID");
                                 TrustedXPCWireValidation::identifier(repositoryID, "repositoryID");
                                 TrustedXPCWireValidation::hash(receiptDigest, "receiptDigest");
                                 const auto found = state_.consumedAuthorityReceipts.find(receiptID);
                                 if (found == state_.consumedAuthorityReceipts.end()) return std::nullopt;
                                 // The same ID with another repository or digest throws instead of
                                 // returning empty, so a reused ID is not mistaken for an unused
                                 // one.
                                 if (found->second.repositoryID != repositoryID ||
                                     found->second.receiptDigest != receiptDigest) {
                                     throw Error::of(Error::Case::replayConflict);
                                 }
                                 return found->second;
                             });
}

std::int64_t TrustedUnifiedAuthorityStore::authorityEpochHighWater(const std::string& repositoryID) {
    return withAuthorityLock("authorityEpochHighWater(repositoryID:)", true, [&] {
        failIfPoisoned();
        followJournalLocked();
        TrustedXPCWireValidation::identifier(repositoryID, "repositoryID");
        const auto found = state_.authorityEpochHighWater.find(repositoryID);
        // A repository without an entry reads as 0, and the lookup does not create one.
        return found == state_.authorityEpochHighWater.end() ? std::int64_t{0} : found->second;
    });
}

}  // namespace orvel::trusted_core_service
