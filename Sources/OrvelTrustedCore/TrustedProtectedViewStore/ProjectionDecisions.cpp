#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/GenerationRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionCandidates.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionDecisions.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionVerification.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/StoreFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TerminalMarker.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TransactionRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/VerifiedHistory.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/VerifiedRecordMemo.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ViewHistory.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {

using internal::TerminalMarker;
using internal::terminalMarkerOf;
using store_files::kPreparedName;
using store_files::kCommittedName;
using store_files::kAbortedName;
using store_files::kReclaimingName;

using internal::PointerIdentity;

namespace fs = std::filesystem;

// A prepared candidate becomes part of the projection only through the
// unified authority. Admission proves the candidate is the one the authority
// is about to decide on and that its new content is complete; a decision then
// writes the transaction's terminal marker, removes its pending entry and
// derives the published pointer from the authority's sequence and view.
//
// The durable steps of a decision, in order: terminal marker and its
// failpoint; pending entry removed; beforePublishedPointerReplace; pointer
// temporary durable (afterMutableStateTemporaryDurable); pointer renamed into
// place; afterPublishedPointerDurable. The same decision applied again after
// a crash at any of them finishes the rest: the marker is not written twice,
// the pending removal tolerates absence and the pointer is written whole.

namespace {

constexpr std::int64_t kAuthorityDecisionIDCharacters = 128;


void requireHashShaped(const std::string& text, const char* field) {
    if (!TrustedSupportedNamespaceInventoryHasher::isHash(text)) {
        throw TrustedViewStoreError::invalidInput(field);
    }
}

// The record's old view against the expected one: both absent, or both
// present and equal.
void requireExpectation(const TrustedTransactionRecord& record,
                        const std::optional<TrustedProjectionViewCoordinate>& expectedView) {
    const bool matches = expectedView ? record.oldViewHash == expectedView->viewHash : !record.oldViewHash.has_value();
    if (!matches) {
        throw TrustedViewStoreError::conflict("projection authority expectation mismatch");
    }
}

bool viewMatches(const TrustedViewReceipt& view, const TrustedProjectionViewCoordinate& coordinate) {
    return view.viewHash == coordinate.viewHash && view.generationID == coordinate.generationID &&
           view.overlayRouteHash == coordinate.routeHash;
}

}  // namespace

// --- Admission ---------------------------------------------------------------------------------

TrustedProjectionAdmissionReceipt TrustedProtectedViewStore::verifyPreparedProjection(
    const std::string& transactionID, const std::string& candidateDigest,
    const std::optional<TrustedProjectionViewCoordinate>& expectedView,
    const TrustedProjectionViewCoordinate& newView) const {
    const TransactionRecords transactions(*this);
    return withSharedStoreLock([&] {
        requireHashShaped(transactionID, "transaction id");
        requireHashShaped(candidateDigest, "projection candidate digest");

        // "transactions" is walked to once; the markers and the record are
        // read in the transaction's directory opened below it.
        const platform::files::UniqueFd parent(transactions.openTransactions());
        if (!TrustedStoreDisk::itemExists(parent.get(), transactionID)) {
            throw TrustedViewStoreError::of(TrustedViewStoreError::Case::transactionNotFound);
        }
        const platform::files::UniqueFd directory(TrustedStoreDisk::openChildDirectory(parent.get(), transactionID));
        // "COMMITTED" is not looked at: a committed candidate is admitted again.
        if (!TrustedStoreDisk::markerExists(kPreparedName, directory.get()) ||
            TrustedStoreDisk::markerExists(kReclaimingName, directory.get()) ||
            TrustedStoreDisk::markerExists(kAbortedName, directory.get())) {
            throw TrustedViewStoreError::of(TrustedViewStoreError::Case::transactionAborted);
        }
        const TrustedTransactionRecord record = transactions.readTransactionInDirectory(transactionID, directory.get());
        requireExpectation(record, expectedView);
        // The candidate's views and their generation are proven once for
        // the whole call.
        VerifiedHistory verified;
        if (ProjectionCandidates(*this).projectionCandidateDigest(record, verified) != candidateDigest) {
            throw TrustedViewStoreError::conflict("projection candidate digest mismatch");
        }
        const TrustedViewReceipt& view = ViewHistory(*this).readAndVerifyView(record.newViewHash, verified);
        if (!viewMatches(view, newView) || record.newRouteHash != newView.routeHash) {
            throw TrustedViewStoreError::conflict("projection authority candidate mismatch");
        }
        const TrustedProjectionVerificationReceipt delta =
            ProjectionDecisions(*this).verifyProjectionDeltaLocked(expectedView, newView, verified);
        return TrustedProjectionAdmissionReceipt{transactionID, candidateDigest, expectedView, delta.view,
                                                 delta.overlayCheckpointHash, delta.verifiedObjectCount};
    });
}

TrustedProjectionVerificationReceipt TrustedProtectedViewStore::ProjectionDecisions::verifyProjectionDeltaLocked(
    const std::optional<TrustedProjectionViewCoordinate>& expectedView,
    const TrustedProjectionViewCoordinate& newView) const {
    VerifiedHistory verified;
    return verifyProjectionDeltaLocked(expectedView, newView, verified);
}

TrustedProjectionVerificationReceipt TrustedProtectedViewStore::ProjectionDecisions::verifyProjectionDeltaLocked(
    const std::optional<TrustedProjectionViewCoordinate>& expectedView, const TrustedProjectionViewCoordinate& newView,
    VerifiedHistory& verified) const {
    const ProjectionVerification verification(store_);
    SharedNodeMap oldNodes = std::make_shared<const NodeMap>();
    if (expectedView) {
        oldNodes = verification.verifyProjectionStructureLocked(*expectedView, verified).second;
    }
    const auto [receipt, newNodes] = verification.verifyProjectionStructureLocked(newView, verified);
    const ViewHistory history(store_);
    const OverlayEvents& newEvents =
        history.readAndVerifyOverlay(history.readAndVerifyRoute(newView.routeHash, verified).overlay, verified);
    VerifiedRecordMemo* const memo = store_.verifiedRecordMemo_.get();

    // The new view's overlay may be the old one's with events added, on the
    // same generation: its map is then the old map with those events applied,
    // and an event changes the kind, size or content of the node it names
    // alone (a directory moved re-versions its subtree, nothing more). Every
    // other file keeps the very reference it has in the old map, so only the
    // files the added events name can differ; the others need only carry
    // their reference, which a map the memo has found complete already does.
    std::optional<std::set<std::string>> named;
    bool othersComplete = false;
    if (expectedView && expectedView->generationID == newView.generationID) {
        const OverlayEvents& oldEvents = history.readAndVerifyOverlay(
            history.readAndVerifyRoute(expectedView->routeHash, verified).overlay, verified);
        if (oldEvents.size() <= newEvents.size() &&
            std::equal(oldEvents.begin(), oldEvents.end(), newEvents.begin(),
                       [](const TrustedOverlayEvent& old, const TrustedOverlayEvent& now) {
                           return old.eventHash == now.eventHash;
                       })) {
            named.emplace();
            for (auto event = newEvents.begin() + static_cast<std::ptrdiff_t>(oldEvents.size());
                 event != newEvents.end(); ++event) {
                named->insert(event->operation.logicalID);
                if (event->operation.replacedLogicalID) {
                    named->insert(*event->operation.replacedLogicalID);
                }
            }
            othersComplete = memo && memo->nodeMapReferencesComplete(expectedView->generationID, oldEvents, *oldNodes);
        }
    }

    std::int64_t verifiedObjects = 0;
    // The old node of an ID, if any, judged as the step has it: skipped
    // only when its reference is equal in every field, the chunk size
    // included (the content was proved when the old view was admitted).
    const auto proveUnlessUnchanged = [&](const TrustedContentReference& reference,
                                          const TrustedStoredGenerationNode* old) {
        if (old && old->contentReference == reference) {
            return;
        }
        store_.contentAuthority_->verifyComplete(reference, verified.content);
        ++verifiedObjects;
    };
    if (named && othersComplete) {
        // In logical ID order, as the walk below meets them.
        for (const std::string& logicalID : *named) {
            const auto found = newNodes->find(logicalID);
            if (found == newNodes->end() || found->second.kind != TrustedNodeKind::file) {
                continue;
            }
            const TrustedContentReference& reference =
                TrustedNodeMapApplication::requiredContentReferenceOf(found->second);
            const auto old = oldNodes->find(logicalID);
            proveUnlessUnchanged(reference, old == oldNodes->end() ? nullptr : &old->second);
        }
    } else {
        // Both maps are in logical ID order: the old node of an ID, if any,
        // is met by walking the old map along with the new one.
        auto old = oldNodes->begin();
        for (const auto& [logicalID, node] : *newNodes) {
            if (node.kind != TrustedNodeKind::file) {
                continue;
            }
            const TrustedContentReference& reference = TrustedNodeMapApplication::requiredContentReferenceOf(node);
            if (named && !named->contains(logicalID)) {
                continue;
            }
            while (old != oldNodes->end() && old->first < logicalID) {
                ++old;
            }
            proveUnlessUnchanged(reference, old != oldNodes->end() && old->first == logicalID ? &old->second : nullptr);
        }
    }
    // Every file of the new map carries its reference now: the others as
    // the old map's did, or as the walk found.
    if (memo) {
        memo->rememberNodeMapReferencesComplete(newView.generationID, newEvents, *newNodes);
    }
    return {newView, receipt.overlayCheckpointHash, verifiedObjects};
}

// --- Decisions ---------------------------------------------------------------------------------

TrustedViewReceipt TrustedProtectedViewStore::finalizeProjection(
    const TrustedProjectionAuthorityDecision& decision) const {
    return withExclusiveStoreLock([&] {
        VerifiedHistory verified;
        ProjectionDecisions(*this).applyProjectionDecision(decision, TrustedProjectionAuthorityOutcome::committed,
                                                           verified);
        return ViewHistory(*this).readAndVerifyView(decision.authoritativeView.viewHash, verified);
    });
}

void TrustedProtectedViewStore::abortProjection(const TrustedProjectionAuthorityDecision& decision) const {
    withExclusiveStoreLock([&] {
        ProjectionDecisions(*this).applyProjectionDecision(decision, TrustedProjectionAuthorityOutcome::aborted);
    });
}

void TrustedProtectedViewStore::ProjectionDecisions::applyProjectionDecision(
    const TrustedProjectionAuthorityDecision& decision, TrustedProjectionAuthorityOutcome requiredOutcome) const {
    VerifiedHistory verified;
    applyProjectionDecision(decision, requiredOutcome, verified);
}

void TrustedProtectedViewStore::ProjectionDecisions::applyProjectionDecision(
    const TrustedProjectionAuthorityDecision& decision, TrustedProjectionAuthorityOutcome requiredOutcome,
    VerifiedHistory& verified) const {
    if (store_.validatedGenesisImportIsPendingLocked()) {
        throw TrustedViewStoreError::conflict("genesis import is pending");
    }
    if (decision.outcome != requiredOutcome) {
        throw TrustedViewStoreError::invalidInput("projection authority outcome");
    }
    static_cast<void>(applyProjectionDecisionLocked(decision, verified));
    const std::optional<std::string> previousViewHash =
        decision.expectedView ? std::optional<std::string>(decision.expectedView->viewHash) : std::nullopt;
    repairDerivedPointer(decision.authoritySequence, previousViewHash, decision.authoritativeView, verified);
    store_.faultInjector_(TrustedViewStoreFailpoint::afterPublishedPointerDurable);
}

void TrustedProtectedViewStore::ProjectionDecisions::validateAuthorityDecision(
    const TrustedProjectionAuthorityDecision& decision) const {
    VerifiedHistory verified;
    validateAuthorityDecision(decision, verified);
}

void TrustedProtectedViewStore::ProjectionDecisions::validateAuthorityDecision(
    const TrustedProjectionAuthorityDecision& decision, VerifiedHistory& verified) const {
    const ProjectionVerification verification(store_);
    TrustedStoreDisk::validateToken(decision.authorityDecisionID, "authority decision id",
                                    kAuthorityDecisionIDCharacters);
    if (decision.authoritySequence < 1) {
        throw TrustedViewStoreError::invalidInput("authority sequence");
    }
    requireHashShaped(decision.authorityReceiptHash, "authority receipt hash");
    requireHashShaped(decision.transactionID, "transaction id");
    requireHashShaped(decision.candidateDigest, "projection candidate digest");
    if (decision.expectedView) {
        static_cast<void>(verification.verifyProjectionStructureLocked(*decision.expectedView, verified));
    }
    static_cast<void>(verification.verifyProjectionStructureLocked(decision.authoritativeView, verified));
    if (decision.outcome == TrustedProjectionAuthorityOutcome::aborted && !decision.expectedView) {
        throw TrustedViewStoreError::invalidInput("aborted projection expected view");
    }
}

bool TrustedProtectedViewStore::ProjectionDecisions::applyProjectionDecisionLocked(
    const TrustedProjectionAuthorityDecision& decision) const {
    VerifiedHistory verified;
    return applyProjectionDecisionLocked(decision, verified);
}

bool TrustedProtectedViewStore::ProjectionDecisions::applyProjectionDecisionLocked(
    const TrustedProjectionAuthorityDecision& decision, VerifiedHistory& verified) const {
    const TransactionRecords transactions(store_);
    validateAuthorityDecision(decision, verified);
    const fs::path directory = transactions.transactionDirectory(decision.transactionID);
    // "transactions" is walked to once, and the transaction's markers and
    // record are read in its directory opened below it, until the outcome is
    // written.
    platform::files::UniqueFd parent(transactions.openTransactions());
    if (!TrustedStoreDisk::itemExists(parent.get(), decision.transactionID)) {
        throw TrustedViewStoreError::of(TrustedViewStoreError::Case::transactionNotFound);
    }
    platform::files::UniqueFd opened(TrustedStoreDisk::openChildDirectory(parent.get(), decision.transactionID));
    if (TrustedStoreDisk::markerExists(kReclaimingName, opened.get())) {
        throw TrustedViewStoreError::of(TrustedViewStoreError::Case::transactionAborted);
    }
    if (!TrustedStoreDisk::markerExists(kPreparedName, opened.get())) {
        throw TrustedViewStoreError::corruptStore("transaction is not prepared");
    }
    const TrustedTransactionRecord record =
        transactions.readTransactionInDirectory(decision.transactionID, opened.get());
    requireExpectation(record, decision.expectedView);
    if (ProjectionCandidates(store_).projectionCandidateDigest(record, verified) != decision.candidateDigest) {
        throw TrustedViewStoreError::conflict("projection candidate digest mismatch");
    }
    const TrustedViewReceipt& view = ViewHistory(store_).readAndVerifyView(record.newViewHash, verified);
    if (view.overlayRouteHash != record.newRouteHash) {
        throw TrustedViewStoreError::corruptStore("projection transaction route");
    }

    const TerminalMarker terminal = terminalMarkerOf(opened.get());
    opened.reset();
    parent.reset();
    const bool committed = terminal == TerminalMarker::committed;
    const bool aborted = terminal == TerminalMarker::aborted;
    if (decision.outcome == TrustedProjectionAuthorityOutcome::aborted) {
        if (committed) {
            throw TrustedViewStoreError::corruptStore("authority abort contradicts commit marker");
        }
        if (!aborted) {
            TrustedStoreDisk::writeMarker(kAbortedName, directory, store_.durabilityBarrier_);
            store_.faultInjector_(TrustedViewStoreFailpoint::afterAbortedMarkerDurable);
        }
    } else {
        if (aborted) {
            throw TrustedViewStoreError::of(TrustedViewStoreError::Case::transactionAborted);
        }
        if (!viewMatches(view, decision.authoritativeView)) {
            throw TrustedViewStoreError::conflict("projection authority candidate mismatch");
        }
        if (!committed) {
            TrustedStoreDisk::writeMarker(kCommittedName, directory, store_.durabilityBarrier_);
            store_.faultInjector_(TrustedViewStoreFailpoint::afterCommittedMarkerDurable);
        }
    }
    transactions.removePendingTransaction(decision.transactionID);
    return !committed && !aborted;
}

// --- Derived pointer ---------------------------------------------------------------------------

void TrustedProtectedViewStore::ProjectionDecisions::repairDerivedPointer(
    std::int64_t authoritySequence, const std::optional<std::string>& previousViewHash,
    const TrustedProjectionViewCoordinate& authoritativeView) const {
    VerifiedHistory verified;
    repairDerivedPointer(authoritySequence, previousViewHash, authoritativeView, verified);
}

void TrustedProtectedViewStore::ProjectionDecisions::repairDerivedPointer(
    std::int64_t authoritySequence, const std::optional<std::string>& previousViewHash,
    const TrustedProjectionViewCoordinate& authoritativeView, VerifiedHistory& verified) const {
    const TransactionRecords transactions(store_);
    if (authoritySequence < 1) {
        throw TrustedViewStoreError::invalidInput("authority sequence");
    }
    static_cast<void>(ProjectionVerification(store_).verifyProjectionStructureLocked(authoritativeView, verified));

    // The pointer follows the authority's latest decision only: a decision
    // older than the stored pointer, repeated or arriving late, leaves it as
    // it is, and one of the same sequence must be about the same view.
    if (const auto stored = transactions.readPublishedPointer()) {
        if (stored->sequence > authoritySequence) {
            return;
        }
        if (stored->sequence == authoritySequence && stored->viewHash != authoritativeView.viewHash) {
            throw TrustedViewStoreError::corruptStore("published pointer regression");
        }
    }

    PointerIdentity identity;
    identity.checkoutID = store_.checkoutID_;
    identity.sequence = authoritySequence;
    identity.viewHash = authoritativeView.viewHash;
    identity.previousViewHash = previousViewHash;
    transactions.writePublishedPointer(identity.sealed());
}

}  // namespace orvel::trusted_core
