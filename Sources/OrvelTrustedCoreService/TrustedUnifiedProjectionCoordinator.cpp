/*
 * Carries a prepared projection through a fixed sequence across two stores: the journal decides,
 * the view store applies the decision, the journal acknowledges, and the view store reclaims and
 * compacts. Commit, abort and recovery differ in how the decision comes about but share one
 * finalising routine, which insists that a single decision is pending. The journal is the source
 * of truth, so a stop after the decision is repaired by running the finalising steps again. The
 * public operations hold one non-recursive lock throughout, and the private helpers rely on it
 * being held.
 */
#include "OrvelTrustedCoreService/TrustedUnifiedProjectionCoordinator.hpp"

#include <set>
#include <stdexcept>
#include <utility>

namespace orvel::trusted_core_service {

namespace {

using Error = TrustedUnifiedProjectionCoordinatorError;
using Outcome = TrustedUnifiedProjectionSuccessor::Outcome;
using Step = TrustedUnifiedProjectionCoordinatorStep;
using trusted_core::TrustedProjectionViewCoordinate;

TrustedUnifiedPublishedView publishedViewOf(const TrustedProjectionViewCoordinate& coordinate) {
    return TrustedUnifiedPublishedView{coordinate.viewHash, coordinate.generationID, coordinate.routeHash};
}

TrustedProjectionViewCoordinate coordinateOf(const TrustedUnifiedPublishedView& view) {
    return TrustedProjectionViewCoordinate{view.viewHash, view.generationID, view.routeHash};
}

bool sameCoordinate(const TrustedProjectionViewCoordinate& a, const TrustedProjectionViewCoordinate& b) {
    return a.viewHash == b.viewHash && a.generationID == b.generationID && a.routeHash == b.routeHash;
}

}  // namespace

TrustedUnifiedProjectionCoordinator::TrustedUnifiedProjectionCoordinator(
    std::shared_ptr<TrustedUnifiedAuthorityStore> authority,
    std::shared_ptr<const trusted_core::TrustedProtectedViewStore> projection, StepObserver stepObserver)
    : authority_(std::move(authority)), projection_(std::move(projection)), stepObserver_(std::move(stepObserver)) {
    // Tests the members, since the parameters were moved from, and does so before the next line
    // dereferences both stores.
    if (!authority_ || !projection_) throw std::invalid_argument("projection coordinator needs both stores");
    if (authority_->enrollment().checkoutID != projection_->checkoutID()) throw Error(Error::Case::checkoutMismatch);
}

// Transaction "t1" with the journal at 41 gives "projection-orphan-abort-t1-41".
std::string TrustedUnifiedProjectionCoordinator::orphanAbortDecisionID(const std::string& transactionID,
                                                                       std::int64_t journalSequence) {
    return "projection-orphan-abort-" + transactionID + "-" + std::to_string(journalSequence);
}

// The observer runs on the calling thread with processLock_ held, so it must not call a public
// operation of this coordinator. An exception it throws leaves the operation at that step, with
// the earlier steps already done.
void TrustedUnifiedProjectionCoordinator::observe(Step step, const std::string& transactionID) const {
    if (stepObserver_) stepObserver_(step, transactionID);
}

trusted_core::TrustedProjectionAuthorityHead TrustedUnifiedProjectionCoordinator::authoritativeHead(
    const TrustedUnifiedCommitPreflightReceipt& preflight, const TrustedUnifiedPublishedView& published) {
    return trusted_core::TrustedProjectionAuthorityHead{preflight.journalSequence, preflight.journalHeadHash,
                                                        coordinateOf(published)};
}

// Dereferences the candidate's old view without a test, so a caller must have made sure there is
// one: recover() skips candidates without it and abort() throws. No next view is set, because an
// abort publishes nothing new.
TrustedUnifiedDecision TrustedUnifiedProjectionCoordinator::abortDecision(
    std::string decisionID, const trusted_core::TrustedProjectionCandidateInventoryRecord& candidate,
    const TrustedUnifiedPublishedView& published) {
    const TrustedUnifiedPublishedView oldView = publishedViewOf(*candidate.oldView);
    TrustedUnifiedDecision decision;
    decision.decisionID = std::move(decisionID);
    // The expected hash is that of the view published now, which need not be the candidate's old
    // view. If the candidate was prepared from view A and B is published since, the decision
    // expects B, records A as the old view and names B as the view that stands.
    decision.expectedViewHash = published.viewHash;
    decision.projection = TrustedUnifiedProjectionSuccessor{candidate.transactionID,
                                                            candidate.candidateDigest,
                                                            oldView.viewHash,
                                                            oldView,
                                                            publishedViewOf(candidate.newView),
                                                            published,
                                                            Outcome::aborted};
    decision.replayRetention = TrustedUnifiedReplayRetention::retainedUntilExpiry;
    return decision;
}

bool TrustedUnifiedProjectionCoordinator::genesisImportIsOpen() const {
    // An acknowledged import stays closed; its claim stays in the store.
    if (projection_->genesisImportAcknowledgement()) return false;
    return projection_->genesisImportClaim().has_value();
}

// The reachability snapshot is taken at the moment of the call, so compaction must follow the
// journal's acknowledgement to work from the state after it.
void TrustedUnifiedProjectionCoordinator::compact() {
    static_cast<void>(projection_->compactAndReclaimProjection(authority_->projectionReachabilitySnapshot()));
}

// Runs the steps after a decision, in an order that lets a stopped run be repeated: the journal
// acknowledges only what the view store has applied, and the candidate is reclaimed only once that
// is acknowledged. Needs pending evidence for the transaction, otherwise it throws before touching
// the view store.
void TrustedUnifiedProjectionCoordinator::finalizePendingProjection(const std::string& transactionID) {
    const std::vector<TrustedUnifiedProjectionAuthorityEvidence> pending =
        authority_->pendingProjectionAuthorityEvidence();
    const TrustedUnifiedProjectionAuthorityEvidence* evidence = nullptr;
    for (const auto& piece : pending) {
        if (piece.receipt.transactionID == transactionID) {
            // Points into the local vector, which is not changed afterwards, so the pointer holds
            // for the rest of the method.
            evidence = &piece;
            break;
        }
    }
    // Tested before the count, so two pending decisions that both belong to other transactions are
    // reported as missing evidence, not as inconsistent evidence.
    if (evidence == nullptr) throw Error(Error::Case::missingAuthorityEvidence);
    // Finalisation proceeds only while exactly this one decision is pending.
    if (pending.size() > 1) throw Error(Error::Case::inconsistentAuthorityEvidence);

    // The journal's head first, then its published view.
    const TrustedUnifiedCommitPreflightReceipt preflight = authority_->projectionRecoveryPreflight();
    const TrustedUnifiedPublishedView published = authority_->publishedView();
    static_cast<void>(projection_->recoverProjection(authoritativeHead(preflight, published),
                                                     {evidence->projectionDecision()}));
    observe(Step::viewStoreRecovered, transactionID);
    // Acknowledging before the view store has recovered would let the journal forget a decision
    // that was not yet applied. A stop just before this call leaves the decision pending for
    // recover().
    authority_->acknowledgeProjectionFinalized(transactionID, published.viewHash);
    observe(Step::finalizationAcknowledged, transactionID);
    // The digest comes from the journal's evidence, so the candidate reclaimed is the one the
    // journal decided.
    projection_->reclaimFinalizedProjection(transactionID, evidence->receipt.candidateDigest);
    observe(Step::reclaimed, transactionID);
    compact();
    observe(Step::compacted, transactionID);
}

// Reads the pending list again on each pass and takes its first entry. It ends because finalising
// acknowledges that entry, and an error from a pass leaves the loop. An empty journal list gives
// 0.
std::int64_t TrustedUnifiedProjectionCoordinator::finalizeAllPendingAuthorityOutcomes() {
    std::int64_t passes = 0;
    for (;;) {
        const auto receipts = authority_->pendingProjectionCommitReceipts();
        if (receipts.empty()) return passes;
        finalizePendingProjection(receipts.front().transactionID);
        ++passes;
    }
}

void TrustedUnifiedProjectionCoordinator::finalizeRetiredWriteAssemblyOwners() {
    for (;;) {
        const auto owners = authority_->pendingWriteAssemblyOwnerRetirements();
        if (owners.empty()) return;
        const auto& owner = owners.front();
        // Retired in the view store first and acknowledged second. A stop between the two repeats
        // the retirement on the next recovery; the other order could lose it.
        projection_->retireProjectionWriteAssemblies(owner.mountID, owner.leaseID);
        authority_->acknowledgeWriteAssemblyOwnerRetired(owner);
    }
}

TrustedUnifiedProjectionRecoveryReceipt TrustedUnifiedProjectionCoordinator::recover() {
    // Held to the end of the recovery. std::mutex is not recursive, so the steps below must use
    // the private helpers and not commit() or abort().
    std::lock_guard guard(processLock_);
    TrustedUnifiedProjectionRecoveryReceipt receipt;

    // 1. Everything the journal already decided.
    receipt.finalized = finalizeAllPendingAuthorityOutcomes();

    // While its genesis import is open the view store belongs to that
    // import: it lists no candidate but the import's own (an import starts on
    // a store without transactions, and refuses every other preparation), a
    // preparation of it that stopped part-way is settled by the import's
    // retry, and the view store refuses steps 3 to 6 until the import is
    // acknowledged. Steps 2 to 6 are therefore left to the first recovery
    // after it, so that a crash inside the import never refuses every start.
    const bool genesisImportOpen = genesisImportIsOpen();

    // A preparation that stopped before "PREPARED" left a pending entry that
    // the candidate listing refuses; only the view store's recovery removes
    // it. Settling it at the journal's head first keeps such a crash from
    // refusing every later recovery. Prepared candidates stay for the pass
    // below.
    if (!genesisImportOpen) {
        // The evidence list passed here is empty, because step 1 has already finalised what the
        // journal held.
        const TrustedUnifiedCommitPreflightReceipt settled = authority_->projectionRecoveryPreflight();
        static_cast<void>(
            projection_->recoverProjection(authoritativeHead(settled, authority_->publishedView()), {}));
    }

    // 2. Orphans, one per pass. Each pass aborts and finalises one candidate
    // or ends, so the loop ends. A candidate without an old view is left to
    // its genesis import: there is no view to return to, and refusing it
    // would refuse every recovery until that import finishes.
    while (!genesisImportOpen) {
        // Built anew on each pass, so a candidate the journal has already decided is never taken
        // for an orphan and aborted against its decision.
        std::set<std::string> decided;
        for (const auto& pending : authority_->pendingProjectionCommitReceipts()) decided.insert(pending.transactionID);
        std::optional<trusted_core::TrustedProjectionCandidateInventoryRecord> orphan;
        for (auto& candidate : projection_->pendingProjectionCandidates()) {
            if (decided.contains(candidate.transactionID) || !candidate.oldView) continue;
            // One candidate is taken and the listing dropped, since finalising it reclaims and
            // compacts in the view store and would make the rest of the list stale.
            orphan = std::move(candidate);
            break;
        }
        if (!orphan) break;
        const TrustedUnifiedPublishedView published = authority_->publishedView();
        // Read on each pass, because the abort of the previous orphan was itself journaled. The
        // identifier then carries the journal position at which this abort is decided.
        const std::int64_t journalSequence = authority_->projectionRecoveryPreflight().journalSequence;
        static_cast<void>(authority_->decide(
            abortDecision(orphanAbortDecisionID(orphan->transactionID, journalSequence), *orphan, published)));
        observe(Step::decisionJournaled, orphan->transactionID);
        finalizePendingProjection(orphan->transactionID);
        ++receipt.abortedOrphans;
        // An aborted orphan counts in both totals: two decisions found in the journal and one
        // orphan give 3 finalised and 1 aborted.
        ++receipt.finalized;
    }

    // 3. The view store at the journal's head.
    const TrustedUnifiedCommitPreflightReceipt head = authority_->projectionRecoveryPreflight();
    const TrustedUnifiedPublishedView published = authority_->publishedView();
    if (!genesisImportOpen) {
        static_cast<void>(projection_->recoverProjection(authoritativeHead(head, published), {}));

        // 4-6. Write-assembly owners, readiness, compaction.
        finalizeRetiredWriteAssemblyOwners();
        // Checked after the retired owners' write assemblies are gone and before compaction, so an
        // error here leaves the view store uncompacted.
        projection_->validateProjectionWriteAssemblyReadiness();
        compact();
    }

    // 7-8.
    const TrustedUnifiedCommitPreflightReceipt preflight = authority_->preflight();
    receipt.authoritativeView = published;
    receipt.authoritySequence = preflight.journalSequence;
    receipt.authorityReceiptHash = preflight.journalHeadHash;
    return receipt;
}

// Safe to repeat with the same arguments after a stop: the journaled receipt is found again, and
// the transaction is either finalised now or, if that was done before, only checked and compacted.
// The full decision is built first because the lookup compares against it.
TrustedUnifiedDecisionReceipt TrustedUnifiedProjectionCoordinator::commit(
    const std::string& decisionID, const trusted_core::TrustedPreparedProjectionCandidate& prepared,
    const TrustedUnifiedPublishedView& expectedView, const std::vector<TrustedUnifiedLifecycleSuccessor>& lifecycles,
    const std::optional<TrustedUnifiedReplayKey>& replayKey, const std::optional<std::string>& replayCursorRequestID,
    const std::optional<std::string>& replayDigest, const std::optional<TrustedUnifiedReplayResult>& replayResult,
    TrustedUnifiedReplayRetention replayRetention, const std::optional<TrustedUnifiedNodeBinding>& inodeAllocation,
    const std::optional<TrustedUnifiedInodeAllocationBatch>& inodeAllocationBatch,
    const std::vector<TrustedUnifiedLeaseViewAdvance>& leaseViewAdvances,
    const std::vector<TrustedUnifiedOpenPinChange>& openPinChanges) {
    std::lock_guard guard(processLock_);
    const std::string& transactionID = prepared.publication.transactionID;
    const auto& newReceipt = prepared.publication.newView;
    const TrustedUnifiedPublishedView newView{newReceipt.viewHash, newReceipt.generationID,
                                              newReceipt.overlayRouteHash};

    // 1. The decision.
    TrustedUnifiedDecision decision;
    decision.decisionID = decisionID;
    decision.expectedViewHash = expectedView.viewHash;
    decision.nextView = newView;
    // For a commit the last two views are both the new view: the one the candidate proposes and
    // the one that stands afterwards. An abort puts the published view in the last place.
    decision.projection = TrustedUnifiedProjectionSuccessor{
        transactionID, prepared.candidateDigest, expectedView.viewHash, expectedView, newView, newView,
        Outcome::committed};
    decision.inodeAllocation = inodeAllocation;
    decision.inodeAllocationBatch = inodeAllocationBatch;
    decision.leaseViewAdvances = leaseViewAdvances;
    decision.lifecycles = lifecycles;
    decision.replayKey = replayKey;
    decision.replayCursorRequestID = replayCursorRequestID;
    decision.replayDigest = replayDigest;
    decision.replayResult = replayResult;
    decision.replayRetention = replayRetention;
    decision.openPinChanges = openPinChanges;

    // 2-4. The receipt of the same decision journaled before, or a new one.
    std::optional<TrustedUnifiedDecisionReceipt> receipt = authority_->replayedDecisionReceipt(decision);
    if (!receipt) {
        if (!authority_->hasConfiguredProjectionAdmissionVerifier()) {
            // Without the store's own view verifier the candidate is checked
            // here, before anything is journaled.
            const TrustedProjectionViewCoordinate expected = coordinateOf(expectedView);
            const TrustedProjectionViewCoordinate next = coordinateOf(newView);
            const trusted_core::TrustedProjectionAdmissionReceipt admission =
                projection_->verifyPreparedProjection(transactionID, prepared.candidateDigest, expected, next);
            // The admission must repeat the transaction, the digest and both views that were asked
            // for; an absent expected view is refused too. The throw comes before decide(), so the
            // journal is unchanged.
            if (admission.transactionID != transactionID || admission.candidateDigest != prepared.candidateDigest ||
                !admission.expectedView || !sameCoordinate(*admission.expectedView, expected) ||
                !sameCoordinate(admission.view, next)) {
                throw Error(Error::Case::inconsistentAuthorityEvidence);
            }
        }
        receipt = authority_->decide(decision);
        observe(Step::decisionJournaled, transactionID);
    }

    // 5. Finalise it, or, finalised before, check the view and compact.
    bool pending = false;
    // The test looks at the journal, not at whether the receipt is new: a replayed decision whose
    // first run stopped before its acknowledgement is still pending and must be finalised.
    for (const auto& candidate : authority_->pendingProjectionCommitReceipts()) {
        if (candidate.transactionID == transactionID) {
            pending = true;
            break;
        }
    }
    if (pending) {
        finalizePendingProjection(transactionID);
    } else {
        // Reached when the decision was finalised earlier. The structure of this commit's own new
        // view is verified, whichever view is published by now.
        static_cast<void>(projection_->verifyProjectionStructure(coordinateOf(newView)));
        compact();
    }
    return *receipt;
}

void TrustedUnifiedProjectionCoordinator::abort(const std::string& decisionID,
                                                const trusted_core::TrustedProjectionCandidateInventoryRecord& candidate,
                                                const std::optional<TrustedUnifiedReplayKey>& replayKey,
                                                const std::optional<std::string>& replayCursorRequestID,
                                                const std::optional<std::string>& replayDigest,
                                                const std::optional<TrustedUnifiedReplayResult>& replayResult) {
    std::lock_guard guard(processLock_);
    // Refused before anything is journaled, and before abortDecision() dereferences the old view.
    if (!candidate.oldView) throw Error(Error::Case::missingAuthoritativeBase);
    // The published view is read under the lock, so no other operation of this coordinator can
    // replace it before the decision is journaled.
    TrustedUnifiedDecision decision = abortDecision(decisionID, candidate, authority_->publishedView());
    decision.replayKey = replayKey;
    decision.replayCursorRequestID = replayCursorRequestID;
    decision.replayDigest = replayDigest;
    decision.replayResult = replayResult;
    static_cast<void>(authority_->decide(decision));
    observe(Step::decisionJournaled, candidate.transactionID);
    // If this throws, the abort stays in the journal and recover() finishes it.
    finalizePendingProjection(candidate.transactionID);
}

}  // namespace orvel::trusted_core_service
