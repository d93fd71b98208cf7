// How one journal event, and above all one decision, changes the recovered
// state. A decision's parts are checked and applied in one fixed order that
// the store relies on: the view binding first, then idempotence (a decision
// applied before is recognised only against the view it was bound to),
// unpins before every other change, lifecycle successors against the view
// published before the decision's projection, lease view advances against
// the view after it, pins last. Every change is recorded in the undo of
// the application before it is made, so a refusal at any step takes the
// earlier steps back.

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityFormat.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedJournal/TrustedUnifiedJournalEvent.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedDecision.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedRecoveredState.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedStateMachine/TrustedUnifiedStateUndo.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireRequestID.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_core_service {

namespace {

using Error = TrustedUnifiedAuthorityError;
using Owner = trusted_core::TrustedProjectionWriteAssemblyOwner;

// Most owners whose write assemblies may wait for retirement at once.
constexpr std::size_t maximumPendingOwnerRetirements = 256;
// Most nodes one inode allocation batch may carry.
constexpr std::size_t maximumInodeBatchNodes = 1024;

Error failure(Error::Case c) { return Error::of(c); }

// Refuses a decision that does not fit the current state, with the `conflict` case. Rules tested
// through it differ from the `corruptStore` throws below, which mark records that are malformed in
// themselves, and from `capacityUnavailable`, which marks full tables.
void requireDecisionRule(bool condition) {
    if (!condition) throw failure(Error::Case::conflict);
}

// Views count as the same when all three fields agree, so an equal hash under another generation
// or route is a different view.
bool sameView(const TrustedUnifiedPublishedView& a, const TrustedUnifiedPublishedView& b) {
    return a.viewHash == b.viewHash && a.generationID == b.generationID && a.routeHash == b.routeHash;
}

// Compares what the unpin claims with what the pin recorded, field by field. `openID` is absent
// because the caller has already used it as the lookup key. A field added to the pin has to be
// added both here and in `pinState`, or an unpin could pass with a stale value.
bool pinMatches(const TrustedUnifiedOpenPinState& pin, const TrustedUnifiedOpenPinChange& change) {
    return pin.mountID == change.mountID && pin.leaseID == change.leaseID && pin.viewHash == change.viewHash &&
           pin.logicalID == change.logicalID && pin.inode == change.inode && pin.handleID == change.handleID &&
           pin.mode == change.mode && pin.nodeMode == change.nodeMode && pin.itemVersion == change.itemVersion &&
           pin.contentDigest == change.contentDigest && pin.createdMilliseconds == change.createdMilliseconds &&
           pin.modifiedMilliseconds == change.modifiedMilliseconds;
}

TrustedUnifiedOpenPinState pinState(const TrustedUnifiedOpenPinChange& change) {
    // The initialiser is positional, so this order must follow the member order of
    // `TrustedUnifiedOpenPinState`. Swapping two members of the same type would still build, and
    // the later unpin would then fail to match.
    return TrustedUnifiedOpenPinState{change.openID,   change.mountID,     change.leaseID,
                                      change.viewHash, change.logicalID,   change.inode,
                                      change.handleID, change.mode,        change.nodeMode,
                                      change.itemVersion, change.contentDigest, change.createdMilliseconds,
                                      change.modifiedMilliseconds};
}

// Adds the view under its own hash, or replaces the entry already there. Repeated calls with one
// view are harmless, which lets `applyProjection` protect overlapping views without checking for
// duplicates.
void protect(TrustedUnifiedRecoveredState& state, const TrustedUnifiedPublishedView& view,
             TrustedUnifiedStateUndo& undo) {
    undo.saveEntry(state.protectedViews, view.viewHash);
    state.protectedViews.insert_or_assign(view.viewHash, view);
}

// Sets up the starting state: the genesis view becomes both the published view and a protected
// one, and the inode counters start just above the genesis maximum. With a maximum of 10 the high
// water is 10 and the next inode 11. An existing enrolment or published view makes a second
// enrolment a corrupt store.
void applyEnrollment(TrustedUnifiedRecoveredState& state, const TrustedUnifiedEnrollment& enrollment,
                     TrustedUnifiedStateUndo& undo) {
    if (state.enrollment || state.publishedView) throw Error::corruptStore("duplicate enrollment");
    undo.saveField(state.enrollment);
    state.enrollment = enrollment;
    undo.saveField(state.publishedView);
    state.publishedView =
        TrustedUnifiedPublishedView{enrollment.genesisViewHash, enrollment.genesisGenerationID,
                                    enrollment.genesisRouteHash};
    protect(state, *state.publishedView, undo);
    // The maximum value has no successor: adding 1 would wrap the next inode to 0. By now the
    // enrolment and view are already set, so this throw depends on the undo to take them back.
    if (enrollment.genesisMaximumInode == UINT64_MAX) throw Error::corruptStore("genesis inode overflow");
    undo.saveField(state.allocatedInodeHighWater);
    undo.saveField(state.nextInode);
    state.allocatedInodeHighWater = enrollment.genesisMaximumInode;
    state.nextInode = enrollment.genesisMaximumInode + 1;
}

// Stores the decision's result under its replay key so that a repeat of the key can be recognised.
// Key, digest and result come together or not at all; a partial set is a corrupt store, not a
// conflict. Tombstones are looked up before live records, and a new record is built completely
// before the map changes.
void applyReplayRecord(TrustedUnifiedRecoveredState& state, const TrustedUnifiedDecision& decision,
                       std::int64_t sequence, TrustedUnifiedStateUndo& undo) {
    if (!decision.replayKey) {
        if (decision.replayDigest || decision.replayResult) throw Error::corruptStore("unkeyed replay decision");
        return;
    }
    if (!decision.replayDigest || !decision.replayResult) throw Error::corruptStore("partial replay decision");
    const std::string keyHash = decision.replayKey->keyHash();
    // A tombstone keeps the digest but not the result. A repeat with the same digest therefore
    // gets `capacityUnavailable`, while a different digest under the same key is a
    // `replayConflict`.
    if (const auto tombstone = state.replayTombstones.find(keyHash); tombstone != state.replayTombstones.end()) {
        throw failure(tombstone->second.digest != *decision.replayDigest ? Error::Case::replayConflict
                                                                          : Error::Case::capacityUnavailable);
    }
    // A live record accepts a repeat only if digest and result both agree. The first record then
    // stays as it is, with its original sequence and cursor, and the remaining steps of the
    // decision still run.
    if (const auto replay = state.replays.find(keyHash); replay != state.replays.end()) {
        if (replay->second.digest != *decision.replayDigest || !(replay->second.result == *decision.replayResult)) {
            throw failure(Error::Case::replayConflict);
        }
        return;
    }
    // The cursor takes the explicit request ID if there is one and otherwise falls back to the
    // stable ID of the key. Whichever is chosen must pass both checks below, so a key without a
    // cursor ID needs a stable ID that is itself a valid request ID.
    const std::string& requestID =
        decision.replayCursorRequestID ? *decision.replayCursorRequestID : decision.replayKey->stableID;
    trusted_ipc::TrustedXPCWireValidation::identifier(requestID, "replay requestID");
    std::int64_t milliseconds = 0;
    try {
        // The time comes out of the request ID itself, not from a clock, so replaying the journal
        // gives the same cursor. Identity errors turn into `invalidReplayCursor` here; an error
        // from the `identifier` check above lies outside the `try` and passes through unchanged.
        milliseconds = trusted_ipc::TrustedWireRequestID::validating(requestID).milliseconds();
    } catch (const trusted_ipc::TrustedWireIdentityError&) {
        throw failure(Error::Case::invalidReplayCursor);
    }
    TrustedUnifiedReplayState replay;
    replay.key = *decision.replayKey;
    replay.digest = *decision.replayDigest;
    replay.result = *decision.replayResult;
    replay.retention = decision.replayRetention;
    // Lifecycle operations also keep the first lifecycle successor and the view the decision was
    // bound to. Other operations leave both fields at their defaults.
    if (decision.replayKey->operation.starts_with("lifecycle.")) {
        if (!decision.lifecycles.empty()) replay.lifecycle = decision.lifecycles.front();
        replay.expectedViewHash = decision.expectedViewHash;
    }
    replay.decisionSequence = sequence;
    replay.cursor = TrustedUnifiedReplayCursor{milliseconds, requestID};
    undo.saveEntry(state.replays, keyHash);
    state.replays.emplace(keyHash, std::move(replay));
}

// Turns a live replay record into a tombstone. The record must exist, carry the acknowledged
// digest and have been retained for acknowledgement. As this runs after `applyReplayRecord`, it
// can also find a record that the same decision has just added.
void applyReplayAcknowledgement(TrustedUnifiedRecoveredState& state, const TrustedUnifiedDecision& decision,
                                std::int64_t sequence, TrustedUnifiedStateUndo& undo) {
    if (!decision.replayAcknowledgement) return;
    const std::string keyHash = decision.replayAcknowledgement->key.keyHash();
    const auto replay = state.replays.find(keyHash);
    requireDecisionRule(replay != state.replays.end() && replay->second.digest == decision.replayAcknowledgement->digest &&
            replay->second.retention == TrustedUnifiedReplayRetention::retainedUntilAcknowledged);
    // Built before the erase, because `replay` no longer points to an entry afterwards. The
    // sequence is that of the acknowledging decision, whereas the cursor is carried over from the
    // original record.
    TrustedUnifiedReplayTombstone tombstone{replay->second.key, replay->second.digest, sequence,
                                            replay->second.cursor};
    undo.erase(state.replays, replay);
    undo.saveEntry(state.replayTombstones, keyHash);
    state.replayTombstones.insert_or_assign(keyHash, std::move(tombstone));
}

// Records a receipt once and raises the epoch high water of its repository. An identical receipt
// is accepted without any change, even when the table is full, because the duplicate test comes
// before the capacity test. The same receipt ID with other contents is a `replayConflict`.
void applyConsumption(TrustedUnifiedRecoveredState& state, const TrustedUnifiedDecision& decision,
                      TrustedUnifiedStateUndo& undo) {
    if (!decision.authorityReceiptConsumption) return;
    const auto& consumption = *decision.authorityReceiptConsumption;
    if (const auto recorded = state.consumedAuthorityReceipts.find(consumption.receiptID);
        recorded != state.consumedAuthorityReceipts.end()) {
        if (!(recorded->second == consumption)) throw failure(Error::Case::replayConflict);
        return;
    }
    if (state.consumedAuthorityReceipts.size() >=
        static_cast<std::size_t>(TrustedUnifiedAuthorityFormat::maximumConsumedAuthorityReceipts)) {
        throw failure(Error::Case::capacityUnavailable);
    }
    const auto highWater = state.authorityEpochHighWater.find(consumption.repositoryID);
    // Epochs may repeat but not go back. With a high water of 7, epochs 7 and 8 pass and 6 is
    // refused; a repository seen for the first time accepts 0 or more.
    requireDecisionRule(highWater == state.authorityEpochHighWater.end() ? consumption.authorityEpoch >= 0
                                                             : consumption.authorityEpoch >= highWater->second);
    undo.saveEntry(state.consumedAuthorityReceipts, consumption.receiptID);
    state.consumedAuthorityReceipts.emplace(consumption.receiptID, consumption);
    undo.saveEntry(state.authorityEpochHighWater, consumption.repositoryID);
    state.authorityEpochHighWater.insert_or_assign(consumption.repositoryID, consumption.authorityEpoch);
}

// Applies the outcome of a projection and leaves a receipt that a later decision must finalise. An
// aborted projection keeps the published view and must name it as authoritative; any other outcome
// moves from the published view to `nextView`, which must equal both the new and the authoritative
// view.
void applyProjection(TrustedUnifiedRecoveredState& state, const TrustedUnifiedDecision& decision,
                     std::int64_t sequence, TrustedUnifiedStateUndo& undo) {
    if (!decision.projection) {
        if (decision.nextView) throw Error::corruptStore("publication without projection");
        return;
    }
    const auto& projection = *decision.projection;
    requireDecisionRule(!decision.finalizedProjectionTransactionID);
    requireDecisionRule(projection.oldViewHash == projection.oldView.viewHash);
    // At most one receipt waits at a time. Since a decision cannot finalise one projection and
    // carry another, the old receipt has to be cleared by an earlier decision.
    requireDecisionRule(state.pendingProjectionReceipts.empty());
    // Step 1 saw a published view; nothing before this step removes it.
    const auto& published = *state.publishedView;
    if (projection.outcome == TrustedUnifiedProjectionSuccessor::Outcome::aborted) {
        requireDecisionRule(!decision.nextView);
        requireDecisionRule(sameView(projection.authoritativeView, published));
    } else {
        requireDecisionRule(decision.nextView.has_value());
        requireDecisionRule(sameView(projection.oldView, published));
        requireDecisionRule(sameView(projection.newView, *decision.nextView));
        requireDecisionRule(sameView(projection.authoritativeView, *decision.nextView));
        // `published` refers to this same field, so after the assignment it reads as the new view.
        // Every comparison with the old published view has to stay above this point.
        undo.saveField(state.publishedView);
        state.publishedView = *decision.nextView;
        protect(state, *decision.nextView, undo);
    }
    // Protects the old and new views whatever the outcome, so the old view remains available after
    // publication has moved on.
    protect(state, projection.oldView, undo);
    protect(state, projection.newView, undo);
    protect(state, projection.authoritativeView, undo);
    undo.saveEntry(state.pendingProjectionReceipts, projection.transactionID);
    // Aborted projections get a receipt too, so they also block the next projection until
    // finalised.
    state.pendingProjectionReceipts.insert_or_assign(
        projection.transactionID, TrustedUnifiedProjectionCommitReceipt::of(projection, decision.decisionID, sequence));
}

// Moves leases to the view that is published by now, either in place or by handing over to a
// successor lease. The advance must name the lease's mount and current view exactly. Advances run
// in list order, so a later one sees the leases as the earlier ones left them.
void applyLeaseViewAdvances(TrustedUnifiedRecoveredState& state, const TrustedUnifiedDecision& decision,
                            const std::set<std::string>& unpinnedLeases, TrustedUnifiedStateUndo& undo) {
    for (const auto& advance : decision.leaseViewAdvances) {
        const auto lease = state.leases.find(advance.leaseID);
        requireDecisionRule(lease != state.leases.end() && lease->second.mountID == advance.mountID);
        // A released lease may still advance if this decision removed one of its pins.
        // `unpinnedLeases` was collected before the unpins, since afterwards the pins that prove
        // it are gone.
        requireDecisionRule(!lease->second.released || unpinnedLeases.contains(advance.leaseID));
        requireDecisionRule(lease->second.viewHash == advance.oldViewHash);
        requireDecisionRule(state.publishedView && state.publishedView->viewHash == advance.newViewHash);
        // A handover needs both the successor ID and its expiry. Without both, the existing lease
        // just changes its view hash and keeps its other fields, so the lease limit does not
        // apply.
        if (!advance.successorLeaseID || !advance.successorExpiresAtMilliseconds) {
            undo.saveEntry(state.leases, advance.leaseID);
            lease->second.viewHash = advance.newViewHash;
            continue;
        }
        // The old lease stays in the table, marked released and still on its old view, so a
        // handover adds an entry and needs a free slot.
        requireDecisionRule(state.leases.size() < static_cast<std::size_t>(TrustedUnifiedAuthorityFormat::maximumLeases));
        requireDecisionRule(!state.leases.contains(*advance.successorLeaseID));
        undo.saveEntry(state.leases, advance.leaseID);
        lease->second.released = true;
        undo.saveEntry(state.leases, *advance.successorLeaseID);
        state.leases.emplace(*advance.successorLeaseID,
                             TrustedUnifiedLeaseState{*advance.successorLeaseID, advance.mountID, advance.newViewHash,
                                                      *advance.successorExpiresAtMilliseconds, false});
    }
}

// The two counters move together, after every check.
void allocateThrough(TrustedUnifiedRecoveredState& state, std::uint64_t lastInode, TrustedUnifiedStateUndo& undo) {
    undo.saveField(state.allocatedInodeHighWater);
    undo.saveField(state.nextInode);
    state.allocatedInodeHighWater = lastInode;
    // Cannot wrap, because both callers have refused `UINT64_MAX` as the last inode. A new caller
    // must do the same.
    state.nextInode = lastInode + 1;
}

// Accepts one inode or one contiguous batch, not both, and it must start exactly at the next free
// inode, so numbers are neither skipped nor reused. With high water 41 and next inode 42, a single
// allocation must be 42 and leaves 42 and 43.
void applyInodeAllocation(TrustedUnifiedRecoveredState& state, const TrustedUnifiedDecision& decision,
                          TrustedUnifiedStateUndo& undo) {
    if (decision.inodeAllocation) {
        requireDecisionRule(!decision.inodeAllocationBatch);
        requireDecisionRule(state.nextInode && state.allocatedInodeHighWater);
        const std::uint64_t highWater = *state.allocatedInodeHighWater;
        requireDecisionRule(highWater < UINT64_MAX);
        requireDecisionRule(*state.nextInode == highWater + 1 && *state.nextInode < UINT64_MAX);
        requireDecisionRule(decision.inodeAllocation->inode == *state.nextInode);
        allocateThrough(state, decision.inodeAllocation->inode, undo);
        return;
    }
    if (!decision.inodeAllocationBatch) return;
    const auto& batch = *decision.inodeAllocationBatch;
    requireDecisionRule(state.nextInode && state.allocatedInodeHighWater);
    requireDecisionRule(!batch.nodes.empty() && batch.nodes.size() <= maximumInodeBatchNodes);
    requireDecisionRule(batch.firstInode == *state.nextInode);
    requireDecisionRule(batch.lastInode >= batch.firstInode && batch.lastInode < UINT64_MAX);
    requireDecisionRule(*state.allocatedInodeHighWater < UINT64_MAX);
    // The count must fill the range exactly: inodes 42 to 44 need three nodes, and the counters
    // end at 44 and 45. The bounds tested above keep the subtraction from going negative and the
    // added 1 from overflowing.
    requireDecisionRule(static_cast<std::uint64_t>(batch.nodes.size()) == batch.lastInode - batch.firstInode + 1);
    // Nodes must be listed in inode order without gaps. The digest below is then taken over the
    // list in that same order.
    for (std::size_t i = 0; i < batch.nodes.size(); ++i) requireDecisionRule(batch.nodes[i].inode == batch.firstInode + i);
    requireDecisionRule(TrustedUnifiedCanonical::hash(batch.nodes) == batch.inventoryDigest);
    allocateThrough(state, batch.lastInode, undo);
}

}  // namespace

// Owns the undo for a single event. `keep` is reached only if nothing threw; otherwise the undo
// goes out of scope without it, and the recorded changes are taken back.
void TrustedUnifiedRecoveredState::apply(const TrustedUnifiedJournalEvent& event, std::int64_t sequence) {
    TrustedUnifiedStateUndo undo(*this);
    apply(event, sequence, undo);
    undo.keep();
}

void TrustedUnifiedRecoveredState::apply(const TrustedUnifiedDecision& decision, std::int64_t sequence) {
    TrustedUnifiedStateUndo undo(*this);
    apply(decision, sequence, undo);
    undo.keep();
}

// Leaves `keep` to whoever owns the undo. Only a decision uses `sequence`; enrolment and
// checkpoint ignore it, and a checkpoint replaces the whole state with the one it carries.
void TrustedUnifiedRecoveredState::apply(const TrustedUnifiedJournalEvent& event, std::int64_t sequence,
                                         TrustedUnifiedStateUndo& undo) {
    switch (event.kind()) {
        case TrustedUnifiedJournalEvent::Kind::enroll:
            applyEnrollment(*this, std::get<TrustedUnifiedEnrollment>(event.payload), undo);
            return;
        case TrustedUnifiedJournalEvent::Kind::decision:
            apply(std::get<TrustedUnifiedDecision>(event.payload), sequence, undo);
            return;
        case TrustedUnifiedJournalEvent::Kind::checkpoint:
            // The store validates the state it restores; nothing is checked here.
            undo.replaceWhole(std::get<TrustedUnifiedRecoveredState>(event.payload));
            return;
    }
}

void TrustedUnifiedRecoveredState::apply(const TrustedUnifiedDecision& decision, std::int64_t sequence,
                                         TrustedUnifiedStateUndo& undo) {
    using PinKind = TrustedUnifiedOpenPinChange::Kind;
    using LifecycleKind = TrustedUnifiedLifecycleSuccessor::Kind;

    // 1. View binding, before idempotence: a decision applied before is
    // answered only while the view it expects is still published.
    requireDecisionRule(publishedView && decision.expectedViewHash == publishedView->viewHash);

    // 2. Idempotence.
    const std::string digest = TrustedUnifiedCanonical::hash(decision);
    // The digest covers the whole decision, so reusing an ID with any hashed difference is a
    // `replayConflict`. A true repeat returns before anything has been recorded in the undo.
    if (const auto applied = appliedDecisionHashes.find(decision.decisionID); applied != appliedDecisionHashes.end()) {
        if (applied->second.digest == digest) return;
        throw failure(Error::Case::replayConflict);
    }

    // 3, 4. Replay record and acknowledgement.
    applyReplayRecord(*this, decision, sequence, undo);
    applyReplayAcknowledgement(*this, decision, sequence, undo);

    // 5. Working sets, computed from the state before any pin changes.
    std::set<std::string> unpinnedLeases;
    for (const auto& change : decision.openPinChanges) {
        if (change.kind != PinKind::unpin) continue;
        const auto pin = openPins.find(change.openID);
        // This test is looser than the one in step 7, but no wrong lease gets through: an unpin
        // that differs in any other field makes step 7 throw.
        if (pin != openPins.end() && pin->second.leaseID == change.leaseID && pin->second.mountID == change.mountID) {
            unpinnedLeases.insert(change.leaseID);
        }
    }
    std::vector<Owner> retiredOwners;
    for (const auto& successor : decision.lifecycles) {
        if (successor.kind == LifecycleKind::close || successor.kind == LifecycleKind::revoke) {
            // Closing or revoking retires the owner for the whole mount, written with no lease ID,
            // while a release retires just the owner of that lease. A release without a lease ID
            // queues nothing.
            retiredOwners.push_back(Owner{successor.mountID, std::nullopt});
        } else if (successor.kind == LifecycleKind::release && successor.leaseID) {
            retiredOwners.push_back(Owner{successor.mountID, successor.leaseID});
        }
    }

    // 6. Authority receipt consumption.
    applyConsumption(*this, decision, undo);

    // 7. Unpins.
    for (const auto& change : decision.openPinChanges) {
        if (change.kind != PinKind::unpin) continue;
        const auto pin = openPins.find(change.openID);
        // Naming one open ID in two unpins fails here, because the first has already erased the
        // pin.
        requireDecisionRule(pin != openPins.end() && pinMatches(pin->second, change));
        undo.erase(openPins, pin);
    }

    // 8, 9. Provisional mount changes, then lifecycle successors.
    for (const auto& change : decision.provisionalMountChanges) apply(change, undo);
    for (const auto& successor : decision.lifecycles) apply(successor, undo);

    // 10. Owner retirements.
    for (auto& owner : retiredOwners) {
        undo.saveEntry(pendingWriteAssemblyOwnerRetirements, owner);
        pendingWriteAssemblyOwnerRetirements.insert(std::move(owner));
    }
    // Measured after the inserts, so an owner that was already waiting does not count twice. With
    // 256 waiting, retiring one of them again passes, and a new one is refused.
    if (pendingWriteAssemblyOwnerRetirements.size() > maximumPendingOwnerRetirements) {
        throw failure(Error::Case::capacityUnavailable);
    }

    // 11. Finalized owner retirement.
    if (decision.finalizedWriteAssemblyOwnerRetirement) {
        // Owners are queued only from lifecycle successors, so requiring none here means that a
        // decision cannot queue an owner and finalise it at once.
        requireDecisionRule(decision.lifecycles.empty() && !decision.projection && !decision.nextView);
        const auto owner = pendingWriteAssemblyOwnerRetirements.find(*decision.finalizedWriteAssemblyOwnerRetirement);
        requireDecisionRule(owner != pendingWriteAssemblyOwnerRetirements.end());
        undo.erase(pendingWriteAssemblyOwnerRetirements, owner);
    }

    // 12. Finalized projection.
    if (decision.finalizedProjectionTransactionID) {
        requireDecisionRule(!decision.nextView && !decision.projection);
        const auto receipt = pendingProjectionReceipts.find(*decision.finalizedProjectionTransactionID);
        requireDecisionRule(receipt != pendingProjectionReceipts.end());
        undo.erase(pendingProjectionReceipts, receipt);
    }

    // 13. Projection outcome; 14. lease view advances against its result.
    applyProjection(*this, decision, sequence, undo);
    applyLeaseViewAdvances(*this, decision, unpinnedLeases, undo);

    // 15. Inode allocation.
    applyInodeAllocation(*this, decision, undo);

    // 16. Pins, last: an open ID unpinned above may be pinned again.
    for (const auto& change : decision.openPinChanges) {
        if (change.kind != PinKind::pin) continue;
        // Tested again for each pin, against a table that step 7 has already reduced. At the
        // limit, a decision with one unpin and one pin still fits, while one with two pins fails
        // on the second.
        requireDecisionRule(openPins.size() < static_cast<std::size_t>(TrustedUnifiedAuthorityFormat::maximumOpenPins));
        requireDecisionRule(!openPins.contains(change.openID));
        undo.saveEntry(openPins, change.openID);
        openPins.emplace(change.openID, pinState(change));
    }

    // 17. Record.
    undo.saveEntry(appliedDecisionHashes, decision.decisionID);
    // This is the entry step 2 looks up. It is written even if the decision changed nothing else,
    // so that its ID cannot be reused with other contents.
    appliedDecisionHashes.insert_or_assign(decision.decisionID,
                                           TrustedUnifiedAppliedDecisionState{decision.decisionID, digest, sequence});
}

}  // namespace orvel::trusted_core_service
