/*
 * Carries a decision on the authority store from the lock to its receipt. decide,
 * replayedDecisionReceipt and bindExternalReplay each take the authority lock, refuse a poisoned
 * store and follow the journal before they read state_; the functions they call under that lock
 * rely on this order. decideLocked first answers repeats from state_, then makes room with
 * checkpoints where a table is full, checks the decision against the state and commits it as one
 * journal event. An external reply is wrapped in a decision and takes the same path. A per-thread
 * chain of call markers lets one call follow the journal just once.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityFormat.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/StoreInternal.hpp"

namespace orvel::trusted_core_service {

namespace {

using Error = TrustedUnifiedAuthorityError;
using Outcome = TrustedUnifiedProjectionSuccessor::Outcome;
using PinKind = TrustedUnifiedOpenPinChange::Kind;
using trusted_ipc::TrustedXPCWireValidation;

using unified_store_internal::kLargestSequence;
using unified_store_internal::kLargestInode;

// What one decision may change at most.
constexpr std::size_t kMaximumLifecyclesPerDecision = 64;
// The limit is inclusive: decideLocked lets 1024 pin changes through and refuses 1025 with
// limitExceeded, before it hashes the decision.
constexpr std::size_t kMaximumOpenPinChangesPerDecision = 1024;

// When a capacity checkpoint is due: a table at its limit.
constexpr std::size_t kAppliedDecisionLimit = 1024;
// Tested with >, so 1025 views still admit a new one and 1026 call for a checkpoint. The
// applied-decision limit above is tested with >= and triggers at 1024 itself.
constexpr std::size_t kProtectedViewThreshold = 1025;  // more entries than this, and a new view finds no room
// With 255 replies held a new one goes in as the 256th; with 256 held a checkpoint must come
// first. The low-water mark of 192 is three quarters of that 256.
constexpr std::size_t kReplayThreshold = 255;           // more retained replies than this: no room for a new one
constexpr std::size_t kTombstoneThreshold = 511;        // more tombstones than this: no room for a new one

// What a capacity checkpoint compacts to: three quarters of each table's
// limit, so that one checkpoint makes room for many decisions instead of one.
constexpr std::int64_t kLowWaterReplays = 192;
// The threshold of 511 allows 512 tombstones, and three quarters of 512 is 384.
constexpr std::int64_t kLowWaterTombstones = 384;
// Once compacted to 768, the table takes 256 more decisions before it reaches 1024 and the next
// new one calls for another checkpoint.
constexpr std::int64_t kLowWaterAppliedDecisions = 768;

// Reported as the receipt hash, beside sequence 0, while the store has no journal head.
const std::string kZeroHash(64, '0');

[[noreturn]] void refuseConflict() { throw Error::of(Error::Case::conflict); }
// Not an assertion: it runs in every build and throws conflict, which tells the caller that the
// decision does not fit the present state.
void require(bool condition) {
    if (!condition) refuseConflict();
}

using unified_store_internal::compactionNow;

bool samePublishedView(const TrustedUnifiedPublishedView& a, const TrustedUnifiedPublishedView& b) { return a == b; }

// A true result also means that decision.nextView holds a value; the inode checks rely on this
// when they dereference it to verify nodes.
bool committedWithNextView(const TrustedUnifiedDecision& decision) {
    return decision.projection && decision.projection->outcome == Outcome::committed && decision.nextView;
}

}  // namespace

TrustedUnifiedDecisionReceipt TrustedUnifiedAuthorityStore::decide(const TrustedUnifiedDecision& decision) {
    return withAuthorityLock("decide(_:)", true, [&] {
        failIfPoisoned();
        // Must come before the decision is judged: another opener of the same root may have moved
        // the journal since this store last looked.
        followJournalLocked();
        return decideLocked(decision);
    });
}

// Looks up an earlier outcome without committing a decision. A known identifier with the same
// digest gives the stored receipt, and one with another digest throws replayConflict.
std::optional<TrustedUnifiedDecisionReceipt> TrustedUnifiedAuthorityStore::replayedDecisionReceipt(
    const TrustedUnifiedDecision& decision) {
    return withAuthorityLock("replayedDecisionReceipt(_:)", true,
                             [&]() -> std::optional<TrustedUnifiedDecisionReceipt> {
                                 failIfPoisoned();
                                 followJournalLocked();
                                 validateDecision(decision);
                                 const std::string digest = TrustedUnifiedCanonical::hash(decision);
                                 const auto applied = state_.appliedDecisionHashes.find(decision.decisionID);
                                 // An empty result says only that the table does not hold the
                                 // identifier now. Checkpoints compact this table, so it does not
                                 // prove that the decision was never applied.
                                 if (applied == state_.appliedDecisionHashes.end()) return std::nullopt;
                                 if (applied->second.digest != digest) throw Error::of(Error::Case::replayConflict);
                                 if (!state_.publishedView) throw Error::of(Error::Case::unprovisioned);
                                 return appliedDecisionReceiptLocked(decision);
                             });
}

TrustedUnifiedDecisionReceipt TrustedUnifiedAuthorityStore::bindExternalReplay(
    const std::string& decisionID, const TrustedUnifiedReplayKey& key, const std::string& requestDigest,
    const TrustedUnifiedReplayResult& result) {
    return withAuthorityLock("bindExternalReplay(decisionID:key:requestDigest:result:)", true, [&] {
        failIfPoisoned();
        followJournalLocked();
        if (!key.operation.starts_with("sync.")) throw Error::invalidDecision("external replay operation");
        if (!state_.publishedView || !head_) throw Error::of(Error::Case::unprovisioned);
        // Looked up by replay key before a decision is built, so a retry under a fresh decisionID
        // still gets the first answer and writes nothing.
        if (auto stored = replayLocked(key, requestDigest, key.stableID)) {
            return storedReplyReceiptLocked(std::move(stored));
        }
        TrustedUnifiedDecision decision;
        decision.decisionID = decisionID;
        // Taken from the state just followed under this lock, so the decision names the view that
        // is current at this moment.
        decision.expectedViewHash = state_.publishedView->viewHash;
        decision.replayKey = key;
        decision.replayCursorRequestID = key.stableID;
        decision.replayDigest = requestDigest;
        decision.replayResult = result;
        // Such a reply stays in the table until it is acknowledged or, when the table is full,
        // given up by retireUnacknowledgedReplies. There it ranks after the lifecycle replies,
        // because its operation starts with "sync.".
        decision.replayRetention = TrustedUnifiedReplayRetention::retainedUntilAcknowledged;
        return decideLocked(decision);
    });
}

void TrustedUnifiedAuthorityStore::followJournalLocked() {
    // An equal head means state_ already reflects the journal, so the cost of a recovery is paid
    // only when the head has changed.
    if (readHead() == head_) return;
    recoverLocked();
}

namespace {

// Head of a linked list of the markers now alive on this thread. Being thread-local it needs no
// lock, and a marker set on one thread has no effect on another.
thread_local TrustedUnifiedAuthorityStore::JournalFollowedForCall* innermostFollowedCall = nullptr;

}  // namespace

TrustedUnifiedAuthorityStore::JournalFollowedForCall::JournalFollowedForCall(
    const TrustedUnifiedAuthorityStore& store) noexcept
    : storeSerial_(store.admissionDepthSerial_), enclosing_(innermostFollowedCall) {
    innermostFollowedCall = this;
}

// Restores the enclosing marker, so markers must be destroyed in reverse order of construction and
// on the thread that made them, as scoped locals are. Any other order would leave the list
// pointing at a dead object.
TrustedUnifiedAuthorityStore::JournalFollowedForCall::~JournalFollowedForCall() {
    innermostFollowedCall = enclosing_;
}

TrustedUnifiedAuthorityStore::JournalFollowedForCall* TrustedUnifiedAuthorityStore::JournalFollowedForCall::of(
    std::uint64_t storeSerial) noexcept {
    // Calls into different stores can nest on one thread: with a marker for store 1 and then one
    // for store 2, a search for 1 steps over 2. If one store is marked twice, the innermost marker
    // is found.
    for (JournalFollowedForCall* call = innermostFollowedCall; call != nullptr; call = call->enclosing_) {
        if (call->storeSerial_ == storeSerial) return call;
    }
    return nullptr;
}

// Follows the journal at most once per marked call. Without a marker for this store, each use
// follows it again.
void TrustedUnifiedAuthorityStore::followJournalForCallLocked() {
    JournalFollowedForCall* call = JournalFollowedForCall::of(admissionDepthSerial_);
    if (call != nullptr && call->followed_) return;
    followJournalLocked();
    // Set only after the follow has returned, so one that throws leaves the marker unset and the
    // next use tries again.
    if (call != nullptr) call->followed_ = true;
}

// Dereferences publishedView without a test, so callers must have checked it first. Sequence, hash
// and view describe the store as it is now, not as it was when the reply was first given; only the
// reply itself is the old one.
TrustedUnifiedDecisionReceipt TrustedUnifiedAuthorityStore::storedReplyReceiptLocked(
    std::optional<TrustedUnifiedReplayResult> result) const {
    TrustedUnifiedDecisionReceipt receipt;
    receipt.sequence = head_ ? head_->sequence : 0;
    receipt.receiptHash = head_ ? head_->receiptHash : kZeroHash;
    receipt.view = *state_.publishedView;
    receipt.replayed = true;
    receipt.replayResult = std::move(result);
    return receipt;
}

TrustedUnifiedDecisionReceipt TrustedUnifiedAuthorityStore::appliedDecisionReceiptLocked(
    const TrustedUnifiedDecision& decision) {
    std::optional<TrustedUnifiedReplayResult> result;
    // A decision without a replay key has no stored reply, and its receipt then carries an empty
    // replayResult.
    if (decision.replayKey) {
        result = replayLocked(*decision.replayKey, decision.replayDigest, decision.replayCursorRequestID);
    }
    return storedReplyReceiptLocked(std::move(result));
}

// Turns unacknowledged replies into tombstones until at most `limit` replies remain. With 256
// replies, a limit of 192 and 50 lifecycle candidates, it retires those 50 and the 14 oldest of
// the others. Replies with another retention are not touched, so the table can stay above the
// limit.
void TrustedUnifiedAuthorityStore::retireUnacknowledgedReplies(TrustedUnifiedRecoveredState& state,
                                                               std::int64_t sequence, std::size_t limit) {
    if (state.replays.size() <= limit) return;
    // Lifecycle replies first (their identity cannot acknowledge them), then
    // the others; within each, oldest cursor first, ties by key hash.
    struct Candidate {
        bool other;
        TrustedUnifiedReplayCursor cursor;
        std::string keyHash;
        bool operator<(const Candidate& b) const {
            // `other` is false for lifecycle replies, so when the two sides differ the lifecycle
            // one sorts first. The key hash is unique in the table, which makes the order total
            // and the choice repeatable.
            if (other != b.other) return !other;
            if (cursor != b.cursor) return cursor < b.cursor;
            return keyHash < b.keyHash;
        }
    };
    std::vector<Candidate> candidates;
    for (const auto& [keyHash, replay] : state.replays) {
        if (replay.retention != TrustedUnifiedReplayRetention::retainedUntilAcknowledged) continue;
        // Copies the cursor and key hash, because the loop below moves out of the map's entries
        // and erases them.
        candidates.push_back(Candidate{!replay.key.operation.starts_with("lifecycle."), replay.cursor, keyHash});
    }
    std::sort(candidates.begin(), candidates.end());
    for (const auto& candidate : candidates) {
        if (state.replays.size() <= limit) break;
        const auto found = state.replays.find(candidate.keyHash);
        auto& replay = found->second;
        // The tombstone takes over key, digest and cursor but not the reply's result. The entry is
        // left moved-from, so it must be erased right after.
        state.replayTombstones.insert_or_assign(
            candidate.keyHash, TrustedUnifiedReplayTombstone{std::move(replay.key), std::move(replay.digest), sequence,
                                                             std::move(replay.cursor)});
        state.replays.erase(found);
    }
}

void TrustedUnifiedAuthorityStore::commitCapacityCheckpointLocked(const std::string& operation,
                                                                  bool retireUnacknowledged) {
    const std::int64_t sequence = head_ ? head_->sequence : 0;
    const std::int64_t retention = configuration_.replayRetentionMilliseconds;
    const std::int64_t now = compactionNow(now_(), retention);
    // Works on a copy: if the clock, the compaction or the retirement throws, state_ is still what
    // it was.
    TrustedUnifiedRecoveredState compacted = state_;
    compacted.compactForCheckpoint(sequence, now, retention, kLowWaterReplays, kLowWaterTombstones,
                                   kLowWaterAppliedDecisions);
    // Only reached in earnest when the ordinary compaction left more than 255 replies and the
    // caller allows giving some up.
    if (retireUnacknowledged && compacted.replays.size() > kReplayThreshold) {
        // Replies nobody retires would keep the table full for good: the
        // oldest are given up. A late retry of one meets its tombstone and
        // is refused, never answered with a second effect.
        retireUnacknowledgedReplies(compacted, sequence, static_cast<std::size_t>(kLowWaterReplays));
        // The new tombstones may push that table over its mark.
        compacted.compactForCheckpoint(sequence, now, retention, kLowWaterReplays, kLowWaterTombstones,
                                       kLowWaterAppliedDecisions);
    }
    commitLocked(TrustedUnifiedJournalEvent::checkpoint(std::move(compacted)), operation);
}

// Changes nothing and throws at the first mismatch. publishedView must hold a value, since the
// first line dereferences it.
void TrustedUnifiedAuthorityStore::checkDecisionAgainstState(const TrustedUnifiedDecision& decision) const {
    const TrustedUnifiedPublishedView& published = *state_.publishedView;
    const auto verifyNode = [&](const TrustedUnifiedPublishedView& view, const TrustedUnifiedNodeBinding& node) {
        // A missing node verifier refuses only decisions that bring a node to verify; others never
        // get here.
        if (!protectedNodeVerifier_) throw Error::of(Error::Case::unprovisioned);
        protectedNodeVerifier_(view, node);
    };

    // Projection and next view.
    if (!decision.projection) {
        require(!decision.nextView);
    } else {
        const auto& projection = *decision.projection;
        // Unsettled projection receipts block a further projection, an aborted one included, while
        // decisions without a projection pass.
        require(state_.pendingProjectionReceipts.empty());
        require(projection.oldViewHash == projection.oldView.viewHash);
        TrustedXPCWireValidation::identifier(projection.transactionID, "projection.transactionID");
        TrustedXPCWireValidation::hash(projection.candidateDigest, "projection.candidateDigest");
        if (projection.outcome == Outcome::aborted) {
            // An abort leaves the published view in force, so it may bring no next view and must
            // name the published one as authoritative.
            require(!decision.nextView);
            require(samePublishedView(projection.authoritativeView, published));
        } else {
            // Here the old view must be the published one, and both the new and the authoritative
            // view must equal nextView. Its hash may match neither the published view nor a
            // protected one, so an earlier view cannot be published again while it is still held.
            require(decision.nextView.has_value());
            const auto& next = *decision.nextView;
            require(samePublishedView(projection.oldView, published));
            require(next.viewHash != published.viewHash && !state_.protectedViews.contains(next.viewHash));
            require(samePublishedView(projection.newView, next) && samePublishedView(projection.authoritativeView, next));
        }
        protectedViewVerifier_(projection.newView, projection);
    }

    // Inode allocation, single or batched.
    const auto nextInodeFits = [&](std::uint64_t inode) {
        // Inodes are handed out without gaps: with a high-water mark of 41, nextInode must be 42
        // and the request must ask for 42. The mark is compared with the largest inode before 1 is
        // added, so the sum cannot pass it.
        return state_.nextInode && state_.allocatedInodeHighWater && *state_.allocatedInodeHighWater != kLargestInode &&
               inode == *state_.nextInode && *state_.nextInode == *state_.allocatedInodeHighWater + 1;
    };
    if (const auto& node = decision.inodeAllocation) {
        require(nextInodeFits(node->inode) && *state_.nextInode != kLargestInode && node->handleID == node->logicalID &&
                committedWithNextView(decision));
        verifyNode(*decision.nextView, *node);
    }
    if (const auto& batch = decision.inodeAllocationBatch) {
        // The digest is recomputed from the nodes themselves, so a list that does not match its
        // inventoryDigest is refused before a node reaches the verifier.
        require(nextInodeFits(batch->firstInode) && batch->lastInode != kLargestInode &&
                committedWithNextView(decision) && TrustedUnifiedCanonical::hash(batch->nodes) == batch->inventoryDigest);
        for (const auto& node : batch->nodes) verifyNode(*decision.nextView, node);
    }

    // Lease view advances.
    for (const auto& advance : decision.leaseViewAdvances) {
        const auto lease = state_.leases.find(advance.leaseID);
        require(lease != state_.leases.end() && lease->second.mountID == advance.mountID);
        // A released lease may still advance while it drains: it must hold a pin in the state, and
        // this same decision must drop a pin of that mount and lease.
        if (lease->second.released) {
            const bool pinned = std::any_of(state_.openPins.begin(), state_.openPins.end(), [&](const auto& entry) {
                return entry.second.mountID == advance.mountID && entry.second.leaseID == advance.leaseID;
            });
            const bool unpinned =
                std::any_of(decision.openPinChanges.begin(), decision.openPinChanges.end(), [&](const auto& change) {
                    return change.kind == PinKind::unpin && change.mountID == advance.mountID &&
                           change.leaseID == advance.leaseID;
                });
            require(pinned && unpinned);
        }
        // The advance must start from the view the lease holds now, so one prepared against an
        // older view is refused.
        require(advance.oldViewHash == lease->second.viewHash);
        require(decision.nextView && advance.newViewHash == decision.nextView->viewHash);
        if (advance.successorLeaseID) require(!state_.leases.contains(*advance.successorLeaseID));
        if (advance.successorExpiresAtMilliseconds) require(*advance.successorExpiresAtMilliseconds > now_());
    }

    // New pins.
    for (const auto& change : decision.openPinChanges) {
        // Unpins are skipped here; this loop decides whether a new pin has a known view and a live
        // lease behind it.
        if (change.kind != PinKind::pin) continue;
        const TrustedUnifiedPublishedView* view = nullptr;
        if (const auto found = state_.protectedViews.find(change.viewHash); found != state_.protectedViews.end()) {
            // A pin may also name the view this decision is about to publish, which is not yet in
            // protectedViews.
            view = &found->second;
        } else if (decision.nextView && decision.nextView->viewHash == change.viewHash) {
            view = &*decision.nextView;
        }
        const TrustedUnifiedLeaseViewAdvance* advance = nullptr;
        for (const auto& candidate : decision.leaseViewAdvances) {
            // Compared with the resulting lease, so a pin can refer to a successor lease that the
            // same decision introduces.
            if (candidate.mountID == change.mountID && candidate.resultingLeaseID() == change.leaseID &&
                candidate.newViewHash == change.viewHash) {
                advance = &candidate;
                break;
            }
        }
        bool accepted = false;
        if (view) {
            const auto mount = state_.mounts.find(change.mountID);
            const auto lease = state_.leases.find(change.leaseID);
            // The usual way in: a mount with an active session and an unexpired, unreleased lease,
            // already on the pinned view or moved there by the advance found above.
            if (mount != state_.mounts.end() && !mount->second.revoked && mount->second.activePeerSessionBindingHash &&
                lease != state_.leases.end() && lease->second.mountID == change.mountID && !lease->second.released &&
                lease->second.expiresAtMilliseconds > now_() &&
                (lease->second.viewHash == change.viewHash || advance)) {
                // The other way serves, for instance, a successor lease that state_.leases does
                // not hold yet. A missing expiry counts as 0 and so fails against the present
                // time.
                accepted = true;
            } else if (advance && advance->successorExpiresAtMilliseconds.value_or(0) > now_()) {
                accepted = true;
            }
        }
        require(accepted);
        // `accepted` is set only inside the test of `view`, so the pointer is not null here.
        verifyNode(*view, change.nodeBinding());
    }
}

TrustedUnifiedDecisionReceipt TrustedUnifiedAuthorityStore::decideLocked(const TrustedUnifiedDecision& decision) {
    // 1-4. The store, the decision and its size.
    failIfPoisoned();
    if (!state_.publishedView) throw Error::of(Error::Case::unprovisioned);
    validateDecision(decision);
    if (decision.lifecycles.size() > kMaximumLifecyclesPerDecision ||
        decision.openPinChanges.size() > kMaximumOpenPinChangesPerDecision) {
        throw Error::limitExceeded("lifecycle batch");
    }

    // 5. Idempotency by identifier.
    const std::string digest = TrustedUnifiedCanonical::hash(decision);
    // Must precede the checks against the state: a committed decision has itself changed the
    // published view, so its retry would otherwise fail as a conflict instead of getting its
    // receipt.
    if (const auto applied = state_.appliedDecisionHashes.find(decision.decisionID);
        applied != state_.appliedDecisionHashes.end()) {
        if (applied->second.digest != digest) throw Error::of(Error::Case::replayConflict);
        return appliedDecisionReceiptLocked(decision);
    }

    // 6. A finalised retirement must be pending.
    if (const auto& owner = decision.finalizedWriteAssemblyOwnerRetirement) {
        require(state_.pendingWriteAssemblyOwnerRetirements.contains(*owner));
    }

    // A journal at its last sequence takes no decision, and nothing is
    // written: the refusal comes before any capacity checkpoint.
    if (head_ && head_->sequence > kLargestSequence - 5) throw Error::of(Error::Case::capacityUnavailable);

    // 7. Decision capacity.
    {
        const bool full = state_.appliedDecisionHashes.size() >= kAppliedDecisionLimit;
        // A lambda because the answer is needed twice: the checkpoint may drop protected views, so
        // the table has to be measured again afterwards.
        const auto viewNeededNow = [&] {
            return decision.nextView && !state_.protectedViews.contains(decision.nextView->viewHash) &&
                   state_.protectedViews.size() > kProtectedViewThreshold;
        };
        const bool viewNeeded = viewNeededNow();
        if (full || viewNeeded) {
            commitCapacityCheckpointLocked("decision-capacity-checkpoint", false);
            if (state_.appliedDecisionHashes.size() >= kAppliedDecisionLimit || (viewNeeded && viewNeededNow())) {
                throw Error::of(Error::Case::capacityUnavailable);
            }
        }
    }

    // 8-12. The decision against the state.
    checkDecisionAgainstState(decision);

    // 13. A request answered before gets its first answer.
    if (decision.replayKey) {
        // Catches a known request that arrives under a new decisionID. The stored reply is
        // returned and the new decision is not committed.
        if (auto stored = replayLocked(*decision.replayKey, decision.replayDigest, decision.replayCursorRequestID)) {
            return storedReplyReceiptLocked(std::move(stored));
        }
        // 14. Replay capacity.
        const std::string keyHash = decision.replayKey->keyHash();
        if (!state_.replays.contains(keyHash) && !state_.replayTombstones.contains(keyHash) &&
            state_.replays.size() > kReplayThreshold) {
            // The only checkpoint that may give up unacknowledged replies. Replies with another
            // retention are left alone, so the table can still be full, and the size is tested
            // again.
            commitCapacityCheckpointLocked("replay-capacity-checkpoint", true);
            if (state_.replays.size() > kReplayThreshold) throw Error::of(Error::Case::capacityUnavailable);
        }
    }

    // 15. Acknowledgement capacity.
    if (const auto& acknowledgement = decision.replayAcknowledgement) {
        // A key that already has a tombstone needs no new entry, so its acknowledgement passes
        // even when the table is full.
        if (!state_.replayTombstones.contains(acknowledgement->key.keyHash()) &&
            state_.replayTombstones.size() > kTombstoneThreshold) {
            commitCapacityCheckpointLocked("replay-ack-capacity-checkpoint", false);
            if (state_.replayTombstones.size() > kTombstoneThreshold) throw Error::of(Error::Case::capacityUnavailable);
        }
    }

    // 16, 17. The commit applies the decision to the state and takes it back
    // on any failure before the record is durable: a decision the state
    // machine refuses writes nothing and changes nothing.
    commitLocked(TrustedUnifiedJournalEvent::decision(decision), "decision");

    // 18. Post-commit check.
    const auto applied = state_.appliedDecisionHashes.find(decision.decisionID);
    if (applied == state_.appliedDecisionHashes.end() || applied->second.digest != digest || !head_ ||
        !state_.publishedView) {
        // The journal has taken the record but memory does not show it. Poisoning makes later
        // calls stop at failIfPoisoned instead of deciding on a state that cannot be relied on.
        poisoned_ = true;
        throw Error::corruptStore("post-commit state");
    }

    // 19. Receipt.
    TrustedUnifiedDecisionReceipt receipt;
    // Read after the commit, so the receipt names the head and view that now include this
    // decision.
    receipt.sequence = head_->sequence;
    receipt.receiptHash = head_->receiptHash;
    receipt.view = *state_.publishedView;
    receipt.replayed = false;
    receipt.replayResult = decision.replayResult;
    return receipt;
}

}  // namespace orvel::trusted_core_service
