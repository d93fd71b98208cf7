/*
 * Moves the store's published pointer to a view on another generation, by a prepare call followed
 * by a publish call. Each takes the exclusive lock for itself, so the pointer may move between
 * them and both compare it with what the caller expects. What links the two is the transaction
 * record: the prepare call stores the old and new view in it, and the publish call reads them back
 * by transaction ID. Markers in the transaction's directory tell the publish call which state it
 * is in.
 */
#include <algorithm>
#include <cstdint>
#include <string>

#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/GenerationRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/StoreFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TransactionRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TransactionRecovery.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ViewHistory.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"

namespace orvel::trusted_core {

using store_files::kPreparedName;
using store_files::kCommittedName;
using store_files::kAbortedName;
using store_files::kReclaimingName;

using internal::PublicationRequestIdentity;

namespace fs = std::filesystem;

// A publication moves the published view in two calls. The first re-logs the
// published view's events in a new overlay on the target generation, chained
// to the old route, and prepares the transaction of the resulting view; the
// second swaps the pointer to that view and marks the transaction committed.
// Both are idempotent: the transaction is named by the request, and a
// committed transaction answers its request again for good.

namespace {

using store_files::kRequestIDCharacters;


}  // namespace

TrustedPreparedPublication TrustedProtectedViewStore::freezeRebaseAndPrepare(
    const std::string& requestID, const std::optional<std::string>& expectedViewHash,
    const std::optional<std::string>& expectedRouteHash, const std::string& targetGenerationID) const {
    const ViewHistory history(*this);
    const TransactionRecords transactions(*this);
    return withExclusiveStoreLock([&]() -> TrustedPreparedPublication {
        if (validatedGenesisImportIsPendingLocked()) {
            throw TrustedViewStoreError::conflict("genesis import is pending");
        }
        // Runs before the pointer and the request's own transaction are read, so both are seen as
        // recovery leaves them. Its result is not needed here.
        static_cast<void>(TransactionRecovery(*this).recoverLocked());
        TrustedStoreDisk::validateToken(requestID, "request id", kRequestIDCharacters);
        if (!TrustedSupportedNamespaceInventoryHasher::isHash(targetGenerationID)) {
            throw TrustedViewStoreError::invalidInput("target generation id");
        }
        // The target and its content are proven once for the whole call.
        VerifiedHistory verified;
        // Leaves the proven generation in the history that the trial materialization below is
        // given.
        static_cast<void>(
            GenerationRecords(*this).readAndVerifyGeneration(targetGenerationID, true, verified.generations));

        // Both expectations are hashed along with the target, so the same request ID with another
        // expected view has another hash.
        PublicationRequestIdentity identity;
        identity.requestID = requestID;
        identity.expectedViewHash = expectedViewHash;
        identity.expectedRouteHash = expectedRouteHash;
        identity.targetGenerationID = targetGenerationID;
        const std::string requestHash = identity.digest();
        // Must come before the pointer is compared. Once this request has been published, the
        // pointer no longer names the expected view, and a repeat would fail as moved instead of
        // getting its answer.
        if (auto replayed = replayedPreparedPublication(requestID, requestHash)) {
            return std::move(*replayed);
        }

        // Both stay empty when nothing is published yet: the first publication has no parent view
        // and no events to carry over.
        std::optional<TrustedViewReceipt> base;
        OverlayEvents events;
        if (const auto pointer = transactions.readPublishedPointer()) {
            base = history.readAndVerifyView(pointer->viewHash);
            // A missing expectation is a conflict too: a caller who believes that nothing is
            // published must not replace a view it has not seen.
            if (!expectedViewHash || *expectedViewHash != base->viewHash) {
                throw TrustedViewStoreError::conflict("published view moved");
            }
            // The route is compared as well as the view, and each has its own error text, so the
            // caller learns which of its two expectations failed.
            if (!expectedRouteHash || *expectedRouteHash != base->overlayRouteHash) {
                throw TrustedViewStoreError::conflict("overlay route moved");
            }
            const TrustedOverlayRouteReceipt route = history.readAndVerifyRoute(base->overlayRouteHash);
            // These are the events that are tried on the target below and then logged again in its
            // new overlay.
            events = history.readAndVerifyOverlay(route.overlay);
        } else {
            // With no pointer, the only expectation that holds is none at all, for the view and
            // for the route.
            if (expectedViewHash) {
                throw TrustedViewStoreError::conflict("published view moved");
            }
            if (expectedRouteHash) {
                throw TrustedViewStoreError::conflict("overlay route moved");
            }
        }

        // The published events must still apply on the target; what refuses
        // them is reported as the one rendered error of a rebase conflict.
        try {
            // The resulting map is dropped, since only success or failure counts. This happens
            // before anything is persisted, so a refused rebase leaves no new route, view or
            // transaction. Exceptions of other types pass through unchanged.
            static_cast<void>(history.materialize(targetGenerationID, events, true, verified));
        } catch (const TrustedViewStoreError& error) {
            throw TrustedViewStoreError::rebaseConflict({error.rendered()});
        }

        const std::optional<std::string> baseViewHash =
            base ? std::optional<std::string>(base->viewHash) : std::nullopt;
        const std::optional<std::string> baseRouteHash =
            base ? std::optional<std::string>(base->overlayRouteHash) : std::nullopt;
        // Each step needs the result of the one before: the view takes the route, and the
        // transaction takes both. The transaction comes last, so its record names only a route and
        // a view that have already been built. The published pointer is not touched here.
        const TrustedOverlayRouteReceipt route = history.buildOverlayRoute(targetGenerationID, events, baseRouteHash);
        const TrustedViewReceipt view = history.persistView(targetGenerationID, route, baseViewHash);
        const TrustedTransactionRecord record = transactions.persistPreparedTransaction(
            TrustedTransactionKind::publication, requestID, requestHash, baseViewHash, view, route, std::nullopt);

        TrustedPreparedPublication prepared;
        prepared.transactionID = record.transactionID;
        prepared.requestID = requestID;
        // This is the value the caller has to pass to publishCAS, which compares it with the old
        // view in the record. It is empty for a first publication.
        prepared.oldViewHash = baseViewHash;
        prepared.newView = view;
        prepared.newRoute = route;
        return prepared;
    });
}

// Rebuilds the earlier answer from the transaction record instead of doing the work again. An
// empty result means that there is no transaction to replay and that the caller should prepare
// one. It takes no lock itself and is called with the exclusive lock held.
std::optional<TrustedPreparedPublication> TrustedProtectedViewStore::replayedPreparedPublication(
    const std::string& requestID, const std::string& requestHash) const {
    const ViewHistory history(*this);
    const auto record =
        TransactionRecords(*this).replayableTransaction(requestID, requestHash, TrustedTransactionKind::publication);
    if (!record) {
        return std::nullopt;
    }
    TrustedPreparedPublication prepared;
    prepared.transactionID = record->transactionID;
    prepared.requestID = requestID;
    prepared.oldViewHash = record->oldViewHash;
    // The record holds only hashes, so the view and the route are read and verified anew before
    // they are handed out.
    prepared.newView = history.readAndVerifyView(record->newViewHash);
    prepared.newRoute = history.readAndVerifyRoute(record->newRouteHash);
    return prepared;
}

TrustedViewReceipt TrustedProtectedViewStore::publishCAS(const std::string& transactionID,
                                                         const std::optional<std::string>& expectedViewHash) const {
    const ViewHistory history(*this);
    const TransactionRecords transactions(*this);
    return withExclusiveStoreLock([&]() -> TrustedViewReceipt {
        if (validatedGenesisImportIsPendingLocked()) {
            throw TrustedViewStoreError::conflict("genesis import is pending");
        }
        // The ID becomes a directory name next, so its shape is checked before a path is built
        // from it.
        if (!TrustedSupportedNamespaceInventoryHasher::isHash(transactionID)) {
            throw TrustedViewStoreError::invalidInput("transaction id");
        }
        const fs::path directory = transactions.transactionDirectory(transactionID);
        if (!TrustedStoreDisk::itemExists(directory)) {
            throw TrustedViewStoreError::of(TrustedViewStoreError::Case::transactionNotFound);
        }
        // Tested before PREPARED, so a transaction that was prepared and then aborted is reported
        // as aborted. One being reclaimed gets the same answer.
        if (TrustedStoreDisk::markerExists(kReclaimingName, directory) ||
            TrustedStoreDisk::markerExists(kAbortedName, directory)) {
            throw TrustedViewStoreError::of(TrustedViewStoreError::Case::transactionAborted);
        }
        // The record of an unprepared transaction is not readable yet, so
        // its state is told before the record is read.
        if (!TrustedStoreDisk::markerExists(kPreparedName, directory)) {
            throw TrustedViewStoreError::corruptStore("transaction is not prepared");
        }
        const TrustedTransactionRecord record = transactions.readTransaction(transactionID);
        // Transactions of other kinds exist as well, and publishing one of them through this call
        // is refused.
        if (record.kind != TrustedTransactionKind::publication) {
            throw TrustedViewStoreError::invalidInput("publication transaction");
        }
        // Compares the optionals themselves: two empty ones match, as in a first publication,
        // while an empty one never matches a hash.
        if (record.oldViewHash != expectedViewHash) {
            throw TrustedViewStoreError::conflict("publication expectation mismatch");
        }

        // A repeat after success does not need its view to be the current one. If this transaction
        // moved A to B and a later one moved B to C, the call still returns B, because B is an
        // ancestor of C. A pointer that is missing, or whose view does not descend from B, means
        // that the store went backward.
        if (TrustedStoreDisk::markerExists(kCommittedName, directory)) {
            TrustedViewReceipt published = history.readAndVerifyView(record.newViewHash);
            const auto pointer = transactions.readPublishedPointer();
            if (!pointer) {
                throw TrustedViewStoreError::corruptStore("committed pointer moved backward");
            }
            const TrustedViewReceipt current = history.readAndVerifyView(pointer->viewHash);
            if (!history.viewIsAncestor(published.viewHash, current.viewHash)) {
                throw TrustedViewStoreError::corruptStore("committed pointer moved backward");
            }
            return published;
        }

        // The lock was released after preparing, so another publication may have moved the pointer
        // since. This comparison and the replacement below share one lock, so nothing can come
        // between them.
        if (const auto pointer = transactions.readPublishedPointer()) {
            const TrustedViewReceipt current = history.readAndVerifyView(pointer->viewHash);
            if (!expectedViewHash || *expectedViewHash != current.viewHash) {
                throw TrustedViewStoreError::conflict("published view moved");
            }
        } else if (expectedViewHash) {
            throw TrustedViewStoreError::conflict("published view moved");
        }
        // Verified while the old view is still the published one, so a damaged new view is refused
        // before the pointer names it.
        TrustedViewReceipt published = history.readAndVerifyView(record.newViewHash);
        // The order is the rule here: pointer, then COMMITTED, then the pending entry. A marker
        // written first could claim a commit that the pointer does not show, which the branch
        // above treats as corruption. The pending entry goes last, so an interruption before that
        // leaves the transaction listed as possibly open.
        transactions.replacePublishedPointer(expectedViewHash, published.viewHash);
        faultInjector_(TrustedViewStoreFailpoint::afterPublishedPointerDurable);
        TrustedStoreDisk::writeMarker(kCommittedName, directory, durabilityBarrier_);
        faultInjector_(TrustedViewStoreFailpoint::afterCommittedMarkerDurable);
        transactions.removePendingTransaction(transactionID);
        return published;
    });
}

}  // namespace orvel::trusted_core
