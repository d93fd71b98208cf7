#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "OrvelTrustedCore/TrustedProtectedViewStore/MutationConversion.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/MutationPreparation.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionMutations.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/StoreFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TransactionRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TransactionRecovery.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/VerifiedHistory.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ViewHistory.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"

namespace orvel::trusted_core {

using store_files::kCommittedName;

using internal::OverlayEventIdentity;

namespace fs = std::filesystem;

// A direct mutation is admitted in one exclusive critical section: the
// request becomes one overlay event on the published view, the events become
// a new route and view, a prepared mutation transaction records the change,
// the pointer moves to the new view and the transaction is committed. The
// transaction's directory is named by the request ID alone, so a repeated
// request finds its first admission and gets its receipt back.
//
// An overlay holds at most the fold threshold of events: the mutation that
// would go past it first writes the view's tree as a generation of its own,
// and its event starts an empty overlay on that generation. Admissions thus
// never re-log more than the threshold of earlier events.

namespace {

constexpr std::uint64_t kDefaultInodeFloor = std::uint64_t{1} << 52;
constexpr std::uint32_t kDefaultDirectoryMode = 0755;
constexpr std::uint32_t kDefaultFileMode = 0644;
constexpr std::int64_t kMostFoldedEvents = 256;

}  // namespace

// --- Admission ---------------------------------------------------------------------------------

TrustedMutationAdmissionReceipt TrustedProtectedViewStore::admitMutation(const TrustedMutationRequest& request) const {
    const ViewHistory history(*this);
    const TransactionRecords transactions(*this);
    const MutationPreparation preparation(*this);
    return withExclusiveStoreLock([&]() -> TrustedMutationAdmissionReceipt {
        if (validatedGenesisImportIsPendingLocked()) {
            throw TrustedViewStoreError::conflict("genesis import is pending");
        }
        // A transaction an earlier crash left prepared is settled before the
        // request is looked at.
        // What recovery verifies of the published view stays in `verified`
        // for the rest of the call.
        VerifiedHistory verified;
        static_cast<void>(TransactionRecovery(*this).recoverLocked(verified));

        const NormalizedMutation mutation = preparation.normalizeMutationRequest(request);
        const std::string requestHash = mutation.identity.digest();
        if (auto replayed = preparation.replayedMutation(mutation.identity.requestID, requestHash)) {
            return std::move(*replayed);
        }

        const auto pointer = transactions.readPublishedPointer();
        if (!pointer) {
            throw TrustedViewStoreError::invalidInput("published view");
        }
        const TrustedViewReceipt view = history.readAndVerifyView(pointer->viewHash, verified);
        if (view.viewHash != request.expectedViewHash) {
            throw TrustedViewStoreError::conflict("published view moved");
        }
        if (view.overlayRouteHash != request.expectedRouteHash) {
            throw TrustedViewStoreError::conflict("overlay route moved");
        }
        const TrustedOverlayRouteReceipt route = history.readAndVerifyRoute(view.overlayRouteHash, verified);
        OverlayEvents events = history.readAndVerifyOverlay(route.overlay, verified);
        // The call's own map: nothing else holds it, so the mutation is
        // tried on it in place below.
        NodeMap nodes = history.materializeForChange(view.generationID, events, true, verified);

        TrustedNodeMapApplication::validatePreconditions(mutation.preconditions, nodes);
        const TrustedPersistedMutation operation = preparation.persistedMutation(mutation, nodes, requestHash, false);
        // Refuses a mutation that would not apply before anything but its
        // content is written; the result is rebuilt from the events. A fold
        // writes the view's tree as it is, so then the mutation is tried on
        // a copy; otherwise the map is not used again and takes it itself.
        const bool folding = static_cast<std::int64_t>(events.size()) >= preparation.overlayFoldThreshold();
        {
            std::optional<NodeMap> copy;
            if (folding) {
                copy = nodes;
            }
            TrustedNodeMapApplication::apply(
                operation, folding ? *copy : nodes, true, true,
                TrustedNodeMapApplication::Context::over(authoritativeRootLogicalID_, *contentAuthority_,
                                                         verified.content));
        }

        std::string baseGenerationID = view.generationID;
        if (folding) {
            baseGenerationID = ProjectionMutations(*this).persistOverlayFold(
                view, nodes, static_cast<std::int64_t>(events.size()), verified.generations);
            events.clear();
        }

        OverlayEventIdentity identity;
        identity.version = TrustedOverlayEvent::admissionVersion;
        identity.sequence = static_cast<std::int64_t>(events.size()) + 1;
        identity.requestID = mutation.identity.requestID;
        identity.requestHash = requestHash;
        identity.operation = operation;
        if (!events.empty()) {
            identity.previousEventHash = events.back().eventHash;
        }
        events.push_back(identity.sealed());
        const std::string eventHash = events.back().eventHash;

        // The overlay, route, view and transaction go into these directories
        // of the store root: their entries are made durable with one flush of
        // it, and each directory the call makes or flushes into its parent is
        // not flushed there again for the records written into it.
        TrustedStoreDisk::DurableDirectoryEntries& durable = verified.durableDirectories;
        TrustedStoreDisk::createDirectories(root_, {"overlays", "routes", "views", "transactions"},
                                            store_files::kDirectoryPermissions, durabilityBarrier_, durable);
        const TrustedOverlayRouteReceipt newRoute =
            history.buildOverlayRoute(baseGenerationID, events, route.routeHash, verified);
        const TrustedViewReceipt newView = history.persistView(baseGenerationID, newRoute, view.viewHash, verified);
        const TrustedTransactionRecord record = transactions.persistPreparedTransaction(
            TrustedTransactionKind::mutation, mutation.identity.requestID, requestHash, view.viewHash, newView,
            newRoute, eventHash, durable);
        transactions.replacePublishedPointer(view.viewHash, newView.viewHash);
        faultInjector_(TrustedViewStoreFailpoint::afterPublishedPointerDurable);
        TrustedStoreDisk::writeMarker(kCommittedName, transactions.transactionDirectory(record.transactionID),
                                      durabilityBarrier_, durable);
        faultInjector_(TrustedViewStoreFailpoint::afterCommittedMarkerDurable);
        transactions.removePendingTransaction(record.transactionID);

        TrustedMutationAdmissionReceipt receipt;
        receipt.requestID = mutation.identity.requestID;
        receipt.transactionID = record.transactionID;
        receipt.oldViewHash = view.viewHash;
        receipt.newViewHash = newView.viewHash;
        receipt.eventHash = eventHash;
        receipt.checkpointHash = newRoute.overlay.checkpointHash;
        receipt.replayed = false;
        return receipt;
    });
}

std::int64_t TrustedProtectedViewStore::MutationPreparation::overlayFoldThreshold() const {
    return std::min(store_.limits_.maximumOverlayOperations, kMostFoldedEvents);
}

// --- Replay ------------------------------------------------------------------------------------

std::optional<TrustedMutationAdmissionReceipt> TrustedProtectedViewStore::MutationPreparation::replayedMutation(
    const std::string& requestID, const std::string& requestHash) const {
    const TransactionRecords transactions(store_);
    const auto record = transactions.replayableTransaction(requestID, requestHash, TrustedTransactionKind::mutation);
    if (!record) {
        return std::nullopt;
    }
    if (TrustedStoreDisk::markerExists(kCommittedName, transactions.transactionDirectory(record->transactionID)) &&
        record->oldViewHash && record->eventHash) {
        TrustedMutationAdmissionReceipt receipt;
        receipt.requestID = requestID;
        receipt.transactionID = record->transactionID;
        receipt.oldViewHash = *record->oldViewHash;
        receipt.newViewHash = record->newViewHash;
        receipt.eventHash = *record->eventHash;
        receipt.checkpointHash = record->checkpointHash;
        receipt.replayed = true;
        return receipt;
    }
    throw TrustedViewStoreError::corruptStore("unresolved replay transaction");
}

// --- Node metadata -------------------------------------------------------------------------------

TrustedNodeMetadata TrustedProtectedViewStore::MutationPreparation::mutationCreationMetadata(
    const std::optional<TrustedNodeMetadata>& supplied, TrustedNodeKind kind, const NodeMap& nodes,
    bool requireExplicit) const {
    if (!supplied && requireExplicit) {
        throw TrustedViewStoreError::invalidInput("explicit node metadata");
    }
    TrustedNodeMetadata metadata;
    if (supplied) {
        metadata = *supplied;
    } else {
        std::optional<std::uint64_t> largest;
        for (const auto& entry : nodes) {
            largest = std::max(largest.value_or(0), entry.second.metadata.inode);
        }
        if (!largest || *largest < kDefaultInodeFloor) {
            metadata.inode = kDefaultInodeFloor;
        } else if (*largest == std::numeric_limits<std::uint64_t>::max()) {
            throw TrustedViewStoreError::limitExceeded("legacy inode");
        } else {
            metadata.inode = *largest + 1;
        }
        metadata.mode = kind == TrustedNodeKind::directory ? kDefaultDirectoryMode : kDefaultFileMode;
        const std::int64_t now = store_.now_();
        metadata.createdMilliseconds = now < 1 ? 0 : now;
        metadata.modifiedMilliseconds = metadata.createdMilliseconds;
    }
    TrustedNodeMapApplication::validateNodeMetadata(metadata, kind);
    const bool inodeTaken = std::any_of(nodes.begin(), nodes.end(), [&](const auto& entry) {
        return entry.second.metadata.inode == metadata.inode;
    });
    if (inodeTaken) {
        throw TrustedViewStoreError::conflict("inode already exists");
    }
    return metadata;
}

TrustedNodeMetadata TrustedProtectedViewStore::MutationPreparation::mutationUpdateMetadata(
    const std::optional<TrustedNodeMetadata>& supplied, const TrustedStoredGenerationNode& existing,
    bool requireExplicit) const {
    if (!supplied && requireExplicit) {
        throw TrustedViewStoreError::invalidInput("explicit node metadata");
    }
    TrustedNodeMetadata metadata;
    if (supplied) {
        metadata = *supplied;
    } else {
        metadata = existing.metadata;
        metadata.modifiedMilliseconds =
            std::max({existing.metadata.modifiedMilliseconds, store_.now_(), std::int64_t{0}});
    }
    TrustedNodeMapApplication::validateNodeMetadata(metadata, existing.kind);
    if (metadata.inode != existing.metadata.inode || metadata.mode != existing.metadata.mode ||
        metadata.createdMilliseconds != existing.metadata.createdMilliseconds ||
        metadata.modifiedMilliseconds < existing.metadata.modifiedMilliseconds) {
        throw TrustedViewStoreError::conflict("stable node metadata changed");
    }
    return metadata;
}

}  // namespace orvel::trusted_core
