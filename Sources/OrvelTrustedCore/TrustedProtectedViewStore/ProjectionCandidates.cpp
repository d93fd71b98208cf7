#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/GenerationRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/PendingTransactions.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionCandidates.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionVerification.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/StoreFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TransactionRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ViewHistory.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {

using store_files::kPendingName;
using store_files::kPreparedName;
using store_files::kCommittedName;
using store_files::kAbortedName;
using store_files::kReclaimingName;

using internal::PublicationRequestIdentity;
using platform::files::UniqueFd;

namespace fs = std::filesystem;

// A projection candidate is a prepared publication transaction the unified
// authority decides on: the authoritative view's events carried onto a new
// generation, written as overlay, route, view and prepared transaction, and
// named by its candidate digest. Nothing here touches the published pointer;
// the decision does.

namespace {

using store_files::kRequestIDCharacters;
using store_files::kMaximumEntryNameBytes;


// Whether the transaction directory held open is unresolved: being
// reclaimed, never prepared, or prepared without exactly one terminal
// marker. A decided transaction is resolved however long it stays; one with
// both markers is counted and left for recovery to refuse.
bool isUnresolvedTransaction(int directory) {
    if (TrustedStoreDisk::markerExists(kReclaimingName, directory) ||
        !TrustedStoreDisk::markerExists(kPreparedName, directory)) {
        return true;
    }
    return TrustedStoreDisk::markerExists(kCommittedName, directory) ==
           TrustedStoreDisk::markerExists(kAbortedName, directory);
}

TrustedProjectionViewCoordinate coordinateOf(const TrustedViewReceipt& view) {
    return {view.viewHash, view.generationID, view.overlayRouteHash};
}

}  // namespace

TrustedPreparedProjectionCandidate TrustedProtectedViewStore::prepareProjectionCandidate(
    const std::string& requestID, const std::optional<TrustedProjectionViewCoordinate>& authoritativeBase,
    const std::string& targetGenerationID) const {
    return withExclusiveStoreLock([&] {
        if (validatedGenesisImportIsPendingLocked()) {
            throw TrustedViewStoreError::conflict("genesis import is pending");
        }
        return ProjectionCandidates(*this).prepareProjectionCandidateLocked(requestID, authoritativeBase,
                                                                            targetGenerationID);
    });
}

TrustedPreparedProjectionCandidate TrustedProtectedViewStore::ProjectionCandidates::prepareProjectionCandidateLocked(
    const std::string& requestID, const std::optional<TrustedProjectionViewCoordinate>& authoritativeBase,
    const std::string& targetGenerationID) const {
    const ViewHistory history(store_);
    const TransactionRecords transactions(store_);
    ensureProjectionPreparationCapacity();
    TrustedStoreDisk::validateToken(requestID, "request id", kRequestIDCharacters);
    if (!TrustedSupportedNamespaceInventoryHasher::isHash(targetGenerationID)) {
        throw TrustedViewStoreError::invalidInput("target generation id");
    }
    // Everything read below is proven once for the whole call.
    VerifiedHistory verified;
    static_cast<void>(
        GenerationRecords(store_).readAndVerifyGeneration(targetGenerationID, true, verified.generations));
    if (authoritativeBase) {
        static_cast<void>(ProjectionVerification(store_).verifyProjectionStructureLocked(*authoritativeBase, verified));
    }

    PublicationRequestIdentity identity;
    identity.requestID = requestID;
    identity.targetGenerationID = targetGenerationID;
    if (authoritativeBase) {
        identity.expectedViewHash = authoritativeBase->viewHash;
        identity.expectedRouteHash = authoritativeBase->routeHash;
    }
    const std::string requestHash = identity.digest();
    if (auto replayed = store_.replayedPreparedPublication(requestID, requestHash)) {
        const TrustedTransactionRecord record = transactions.readTransaction(replayed->transactionID);
        std::string digest = projectionCandidateDigest(record, verified);
        return TrustedPreparedProjectionCandidate{std::move(*replayed), std::move(digest)};
    }

    OverlayEvents events;
    if (authoritativeBase) {
        const auto& route = history.readAndVerifyRoute(authoritativeBase->routeHash, verified);
        events = history.readAndVerifyOverlay(route.overlay, verified);
    }
    // The base's events must still apply on the target; what refuses them
    // is reported as the one rendered error of a rebase conflict.
    try {
        static_cast<void>(history.materialize(targetGenerationID, events, true, verified));
    } catch (const TrustedViewStoreError& error) {
        throw TrustedViewStoreError::rebaseConflict({error.rendered()});
    }

    const std::optional<std::string> baseViewHash =
        authoritativeBase ? std::optional<std::string>(authoritativeBase->viewHash) : std::nullopt;
    const std::optional<std::string> baseRouteHash =
        authoritativeBase ? std::optional<std::string>(authoritativeBase->routeHash) : std::nullopt;
    const TrustedOverlayRouteReceipt route = history.buildOverlayRoute(targetGenerationID, events, baseRouteHash);
    const TrustedViewReceipt view = history.persistView(targetGenerationID, route, baseViewHash);
    const TrustedTransactionRecord record = transactions.persistPreparedTransaction(
        TrustedTransactionKind::publication, requestID, requestHash, baseViewHash, view, route, std::nullopt);

    TrustedPreparedProjectionCandidate candidate;
    candidate.publication.transactionID = record.transactionID;
    candidate.publication.requestID = requestID;
    candidate.publication.oldViewHash = baseViewHash;
    candidate.publication.newView = view;
    candidate.publication.newRoute = route;
    candidate.candidateDigest = projectionCandidateDigest(record, verified);
    return candidate;
}

void TrustedProtectedViewStore::ProjectionCandidates::ensureProjectionPreparationCapacity() const {
    const std::int64_t maximum = store_.limits_.maximumRecoveryTransactions;
    const fs::path transactions = store_.root_ / "transactions";
    const auto pending = TrustedStoreDisk::directoryEntries(transactions / kPendingName, maximum + 1, std::nullopt);
    if (static_cast<std::int64_t>(pending.size()) >= maximum) {
        throw TrustedViewStoreError::limitExceeded("pending transactions");
    }
    // What the limit bounds is the work a recovery may meet: transactions
    // still open or being reclaimed. Decided ones only wait for their
    // reclaim, and those the direct road commits stay for good (their
    // requests replay), so `transactions` grows with that road's history and
    // is read as a stream, as the recovery's walk of it is; the count stops
    // at the limit. A temporary is only ever a lower-case UUID; any other
    // name that is no transaction is counted.
    std::int64_t unresolved = 0;
    UniqueFd parent(TrustedStoreDisk::openDirectory(transactions));
    TrustedStoreDisk::streamDirectoryEntries(parent.get(), kMaximumEntryNameBytes, [&](const std::string& name) {
        if (name == kPendingName || TrustedStoreDisk::isTemporaryName(name)) {
            return;
        }
        if (TrustedSupportedNamespaceInventoryHasher::isHash(name)) {
            UniqueFd directory(TrustedStoreDisk::openChildDirectory(parent.get(), name));
            if (!isUnresolvedTransaction(directory.get())) {
                return;
            }
        }
        if (++unresolved >= maximum) {
            throw TrustedViewStoreError::limitExceeded("projection transaction inventory");
        }
    });
}

std::string TrustedProtectedViewStore::ProjectionCandidates::projectionCandidateDigest(
    const TrustedTransactionRecord& record) const {
    VerifiedHistory verified;
    return projectionCandidateDigest(record, verified);
}

std::string TrustedProtectedViewStore::ProjectionCandidates::projectionCandidateDigest(
    const TrustedTransactionRecord& record, VerifiedHistory& verified) const {
    const ViewHistory history(store_);
    const auto& view = history.readAndVerifyView(record.newViewHash, verified);
    const auto& route = history.readAndVerifyRoute(record.newRouteHash, verified);
    return trusted_core::projectionCandidateDigest(record, view, route);
}

std::vector<TrustedProjectionCandidateInventoryRecord> TrustedProtectedViewStore::pendingProjectionCandidates() const {
    return withSharedStoreLock([&] { return ProjectionCandidates(*this).undecidedProjectionCandidatesLocked(true); });
}

std::vector<TrustedProjectionCandidateInventoryRecord>
TrustedProtectedViewStore::ProjectionCandidates::undecidedProjectionCandidatesLocked(bool withDigests) const {
    const ViewHistory history(store_);
    const TransactionRecords transactions(store_);
    const std::int64_t maximum = store_.limits_.maximumRecoveryTransactions;
    // One entry past the limit is asked for, which must itself be a count.
    if (maximum == std::numeric_limits<std::int64_t>::max()) {
        throw TrustedViewStoreError::limitExceeded("pending transactions");
    }
    auto names =
        TrustedStoreDisk::directoryEntries(store_.root_ / "transactions" / kPendingName, maximum + 1, std::nullopt);
    if (static_cast<std::int64_t>(names.size()) > maximum) {
        throw TrustedViewStoreError::limitExceeded("pending transactions");
    }
    std::sort(names.begin(), names.end());

    VerifiedHistory verified;
    std::vector<TrustedProjectionCandidateInventoryRecord> candidates;
    for (const auto& name : names) {
        PendingTransactions(store_).verifyPendingTransaction(name);
        const fs::path directory = transactions.transactionDirectory(name);
        if (!TrustedStoreDisk::itemExists(directory)) {
            throw TrustedViewStoreError::of(TrustedViewStoreError::Case::transactionNotFound);
        }
        if (!TrustedStoreDisk::markerExists(kPreparedName, directory)) {
            throw TrustedViewStoreError::corruptStore("transaction is not prepared");
        }
        // A decision or reclaim that stopped before removing the entry.
        if (TrustedStoreDisk::markerExists(kReclaimingName, directory) ||
            TrustedStoreDisk::markerExists(kCommittedName, directory) ||
            TrustedStoreDisk::markerExists(kAbortedName, directory)) {
            continue;
        }
        const TrustedTransactionRecord record = transactions.readTransaction(name);
        TrustedProjectionCandidateInventoryRecord candidate;
        candidate.newView = coordinateOf(history.readAndVerifyView(record.newViewHash, verified));
        if (record.oldViewHash) {
            candidate.oldView = coordinateOf(history.readAndVerifyView(*record.oldViewHash, verified));
        }
        candidate.transactionID = name;
        candidate.requestID = record.requestID;
        if (withDigests) {
            candidate.candidateDigest = projectionCandidateDigest(record, verified);
        }
        candidates.push_back(std::move(candidate));
    }
    return candidates;
}

}  // namespace orvel::trusted_core
