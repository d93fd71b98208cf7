// What the projection coordinator drains: the projection commit receipts the
// view store has still to finalise, their evidence in the journal, and the
// write-assembly owners it has still to retire; and the two decisions that
// record back that it did.

#include <algorithm>
#include <string>
#include <tuple>
#include <variant>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_core_service {

namespace {

using Error = TrustedUnifiedAuthorityError;

Error receiptConflict() { return Error::of(Error::Case::conflict); }

}  // namespace

std::string TrustedUnifiedAuthorityStore::projectionFinalizedDecisionID(
    const TrustedUnifiedProjectionCommitReceipt& receipt) {
    // The receipt's sequence keeps the identifier unique when a transaction
    // identifier comes back (a retry after its candidate was aborted and
    // reclaimed): the earlier finalisation then never answers for it.
    return "projection-finalized-" + receipt.transactionID + "-" + std::to_string(receipt.sequence);
}

std::string TrustedUnifiedAuthorityStore::writeAssemblyOwnerRetiredDecisionID(
    const trusted_core::TrustedProjectionWriteAssemblyOwner& owner) {
    return "write-assembly-owner-retired-" + hashFields({owner.mountID, owner.leaseID.value_or("")});
}

std::vector<TrustedUnifiedProjectionCommitReceipt>
TrustedUnifiedAuthorityStore::pendingProjectionCommitReceiptsLocked() const {
    std::vector<TrustedUnifiedProjectionCommitReceipt> receipts;
    receipts.reserve(state_.pendingProjectionReceipts.size());
    for (const auto& [transactionID, receipt] : state_.pendingProjectionReceipts) receipts.push_back(receipt);
    std::stable_sort(receipts.begin(), receipts.end(), [](const auto& a, const auto& b) {
        return std::tie(a.sequence, a.transactionID) < std::tie(b.sequence, b.transactionID);
    });
    return receipts;
}

std::vector<TrustedUnifiedProjectionCommitReceipt> TrustedUnifiedAuthorityStore::pendingProjectionCommitReceipts() {
    return withAuthorityLock("pendingProjectionCommitReceipts()", true, [&] {
        failIfPoisoned();
        followJournalLocked();
        return pendingProjectionCommitReceiptsLocked();
    });
}

std::vector<TrustedUnifiedProjectionAuthorityEvidence>
TrustedUnifiedAuthorityStore::pendingProjectionAuthorityEvidence() {
    return withAuthorityLock("pendingProjectionAuthorityEvidence()", true, [&] {
        failIfPoisoned();
        followJournalLocked();
        std::vector<TrustedUnifiedProjectionAuthorityEvidence> evidence;
        for (auto& receipt : pendingProjectionCommitReceiptsLocked()) {
            const TrustedUnifiedJournalEnvelope envelope = journalEnvelope(receipt.sequence);
            const auto* decision = std::get_if<TrustedUnifiedDecision>(&envelope.event.payload);
            // The successor's equality covers the transaction, the candidate,
            // the old view hash, the three views (hash, generation and route
            // each) and the outcome.
            if (decision == nullptr || decision->decisionID != receipt.decisionID || !decision->projection ||
                !(*decision->projection == receipt.successor())) {
                throw Error::corruptStore("projection receipt WAL binding");
            }
            evidence.push_back(TrustedUnifiedProjectionAuthorityEvidence{std::move(receipt), envelope.receiptHash});
        }
        return evidence;
    });
}

void TrustedUnifiedAuthorityStore::acknowledgeProjectionFinalized(const std::string& transactionID,
                                                                  const std::string& expectedViewHash) {
    withAuthorityLock("acknowledgeProjectionFinalized(transactionID:expectedViewHash:)", true, [&] {
        failIfPoisoned();
        followJournalLocked();
        trusted_ipc::TrustedXPCWireValidation::identifier(transactionID, "projection.transactionID");
        if (!state_.publishedView || state_.publishedView->viewHash != expectedViewHash) throw receiptConflict();
        const auto pending = state_.pendingProjectionReceipts.find(transactionID);
        if (pending == state_.pendingProjectionReceipts.end() ||
            pending->second.authoritativeView.viewHash != expectedViewHash) {
            throw receiptConflict();
        }
        TrustedUnifiedDecision decision;
        decision.decisionID = projectionFinalizedDecisionID(pending->second);
        decision.expectedViewHash = expectedViewHash;
        decision.finalizedProjectionTransactionID = transactionID;
        decision.replayRetention = TrustedUnifiedReplayRetention::retainedUntilExpiry;
        decideLocked(decision);
    });
}

std::vector<trusted_core::TrustedProjectionWriteAssemblyOwner>
TrustedUnifiedAuthorityStore::pendingWriteAssemblyOwnerRetirements() {
    return withAuthorityLock("pendingWriteAssemblyOwnerRetirements()", true, [&] {
        failIfPoisoned();
        followJournalLocked();
        // The set already iterates by mount, then lease with an absent lease
        // ordering as the empty text.
        return std::vector<trusted_core::TrustedProjectionWriteAssemblyOwner>(
            state_.pendingWriteAssemblyOwnerRetirements.begin(), state_.pendingWriteAssemblyOwnerRetirements.end());
    });
}

void TrustedUnifiedAuthorityStore::acknowledgeWriteAssemblyOwnerRetired(
    const trusted_core::TrustedProjectionWriteAssemblyOwner& owner) {
    withAuthorityLock("acknowledgeWriteAssemblyOwnerRetired(_:)", true, [&] {
        failIfPoisoned();
        followJournalLocked();
        if (!state_.publishedView || !state_.pendingWriteAssemblyOwnerRetirements.contains(owner)) throw receiptConflict();
        TrustedUnifiedDecision decision;
        decision.decisionID = writeAssemblyOwnerRetiredDecisionID(owner);
        decision.expectedViewHash = state_.publishedView->viewHash;
        decision.finalizedWriteAssemblyOwnerRetirement = owner;
        decideLocked(decision);
    });
}

}  // namespace orvel::trusted_core_service
