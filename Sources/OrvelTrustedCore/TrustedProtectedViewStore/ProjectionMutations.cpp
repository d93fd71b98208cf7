#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "OrvelTrustedCore/TrustedProtectedViewStore/GenerationRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/MutationConversion.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/MutationPreparation.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionCandidates.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionMutations.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionVerification.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/StoreFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TransactionRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/VerifiedRecordMemo.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ViewHistory.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"

namespace orvel::trusted_core {

using store_files::kPreparedName;
using store_files::kAbortedName;
using store_files::kReclaimingName;

using internal::OverlayEventIdentity;
using internal::TransactionLocatorIdentity;

// A projection mutation is one change of the projected tree prepared as a
// candidate on the view the authority regards as published: the stored
// mutation becomes the next event of the base's overlay, the events a new
// route and view chained to the base's, and a prepared mutation transaction
// names the candidate. Nothing here publishes; the authority's decision
// does. The transaction is named by the request ID alone, so a retried
// request finds its first preparation and gets the same result back.
//
// Everything written before "PREPARED" is content-addressed and immutable
// or an unprepared transaction that recovery removes; "PREPARED" is the
// last write and makes the candidate exist.

namespace {

constexpr const char* kFoldSourcePrefix = "trusted-overlay-fold/";

TrustedPreparedProjectionMutation preparedResult(const TrustedTransactionRecord& record,
                                                 const TrustedViewReceipt& view,
                                                 const TrustedOverlayRouteReceipt& route,
                                                 std::string candidateDigest) {
    TrustedPreparedProjectionMutation result;
    result.candidate.publication.transactionID = record.transactionID;
    result.candidate.publication.requestID = record.requestID;
    result.candidate.publication.oldViewHash = record.oldViewHash;
    result.candidate.publication.newView = view;
    result.candidate.publication.newRoute = route;
    result.candidate.candidateDigest = std::move(candidateDigest);
    result.eventSequence = static_cast<std::uint64_t>(route.overlay.operationCount);
    result.eventHash = record.eventHash.value_or(std::string{});
    result.checkpointHash = record.checkpointHash;
    return result;
}

}  // namespace

// --- Preparation ----------------------------------------------------------------------------------

TrustedPreparedProjectionMutation TrustedProtectedViewStore::prepareProjectionMutation(
    const TrustedMutationRequest& request, const TrustedProjectionViewCoordinate& authoritativeBase) const {
    const ViewHistory history(*this);
    const MutationPreparation preparation(*this);
    const ProjectionMutations mutations(*this);
    return withExclusiveStoreLock([&]() -> TrustedPreparedProjectionMutation {
        if (validatedGenesisImportIsPendingLocked()) {
            throw TrustedViewStoreError::conflict("genesis import is pending");
        }
        ProjectionCandidates(*this).ensureProjectionPreparationCapacity();

        // Everything read below is proven once for the whole call.
        VerifiedHistory verified;
        const auto [baseView, tree] =
            ProjectionVerification(*this).verifyProjectionStructureLocked(authoritativeBase, verified);
        const NodeMap& nodes = *tree;
        if (request.expectedViewHash != authoritativeBase.viewHash ||
            request.expectedRouteHash != authoritativeBase.routeHash) {
            throw TrustedViewStoreError::conflict("projection base moved");
        }

        const NormalizedMutation mutation = preparation.normalizeMutationRequest(request);
        const std::string requestHash = mutation.identity.digest();
        if (auto replayed =
                mutations.replayedPreparedProjectionMutation(mutation.identity.requestID, requestHash, verified)) {
            return std::move(*replayed);
        }

        const TrustedOverlayRouteReceipt& baseRoute = history.readAndVerifyRoute(authoritativeBase.routeHash, verified);
        OverlayEvents events = history.readAndVerifyOverlay(baseRoute.overlay, verified);

        TrustedNodeMapApplication::validatePreconditions(mutation.preconditions, nodes);
        const TrustedPersistedMutation operation = preparation.persistedMutation(mutation, nodes, requestHash, true);
        return mutations.preparePersistedProjectionMutation(authoritativeBase, baseView, nodes,
                                                            mutation.identity.requestID, requestHash, operation,
                                                            std::move(events), verified);
    });
}

TrustedPreparedProjectionMutation TrustedProtectedViewStore::ProjectionMutations::preparePersistedProjectionMutation(
    const TrustedProjectionViewCoordinate& authoritativeBase, const TrustedViewReceipt& baseView, const NodeMap& nodes,
    const std::string& requestID, const std::string& requestHash, const TrustedPersistedMutation& operation,
    OverlayEvents events, VerifiedHistory& verified) const {
    const ViewHistory history(store_);
    std::string baseGenerationID = authoritativeBase.generationID;
    const bool folding =
        static_cast<std::int64_t>(events.size()) >= MutationPreparation(store_).overlayFoldThreshold();
    if (folding) {
        baseGenerationID = persistOverlayFold(baseView, nodes, static_cast<std::int64_t>(events.size()));
        events.clear();
    }
    const auto context = TrustedNodeMapApplication::Context::over(store_.authoritativeRootLogicalID_,
                                                                  *store_.contentAuthority_, verified.content);
    // The base's map to apply the mutation to. The memo's map of one event
    // before the base, when the memo alone holds it, becomes the base's by
    // that event in place, as materialising the base would build it: no
    // whole tree is copied, nor one destroyed when the memo would drop it.
    std::shared_ptr<NodeMap> applied;
    if (!folding && store_.verifiedRecordMemo_ && !events.empty()) {
        applied = store_.verifiedRecordMemo_->takeNodeMap(
            baseGenerationID, std::span<const TrustedOverlayEvent>(events.data(), events.size() - 1));
        if (applied) {
            try {
                TrustedNodeMapApplication::apply(events.back().operation, *applied, true, false, context);
            } catch (const TrustedViewStoreError&) {
                applied.reset();
            }
        }
    }
    if (!applied) {
        applied = std::make_shared<NodeMap>(nodes);
    }
    // Refuses a mutation that would not apply before the overlay, route,
    // view and transaction are written.
    TrustedNodeMapApplication::apply(operation, *applied, true, true, context);

    OverlayEventIdentity identity;
    identity.version = TrustedOverlayEvent::projectionVersion;
    identity.sequence = static_cast<std::int64_t>(events.size()) + 1;
    identity.requestID = requestID;
    identity.requestHash = requestHash;
    identity.operation = operation;
    if (!events.empty()) {
        identity.previousEventHash = events.back().eventHash;
    }
    events.push_back(identity.sealed());
    const std::string eventHash = events.back().eventHash;
    // The base's map with the new event applied is the new view's map as
    // materialising its generation and events builds it, once its tree is
    // valid: remembered, the calls that follow share it instead of replaying
    // the events again. After a fold the base's map is not the new
    // generation's, so it is not; a tree that does not validate is not
    // either, and is refused when the view is materialised.
    bool remembering = !folding && store_.verifiedRecordMemo_;
    if (remembering) {
        try {
            GenerationRecords(store_).validateTreeAfter(nodes, operation, *applied);
        } catch (const TrustedViewStoreError&) {
            remembering = false;
        }
    }

    // The overlay, route, view and transaction go into these directories of
    // the store root: their entries are made durable with one flush of it.
    TrustedStoreDisk::createDirectories(store_.root_, {"overlays", "routes", "views", "transactions"},
                                        store_files::kDirectoryPermissions, store_.durabilityBarrier_,
                                        verified.durableDirectories);
    const TrustedOverlayRouteReceipt route =
        history.buildOverlayRoute(baseGenerationID, events, authoritativeBase.routeHash, verified);
    // The events are the memo's from here on: nothing below reads them.
    if (remembering) {
        store_.verifiedRecordMemo_->rememberNodeMap(baseGenerationID, std::move(events), std::move(applied));
    }
    const TrustedViewReceipt view = history.persistView(baseGenerationID, route, authoritativeBase.viewHash, verified);
    const TrustedTransactionRecord record = TransactionRecords(store_).persistPreparedTransaction(
        TrustedTransactionKind::mutation, requestID, requestHash, authoritativeBase.viewHash, view, route, eventHash,
        verified.durableDirectories);
    std::string digest = ProjectionCandidates(store_).projectionCandidateDigest(record, verified);
    return preparedResult(record, view, route, std::move(digest));
}

// --- Fold ------------------------------------------------------------------------------------------

std::string TrustedProtectedViewStore::ProjectionMutations::persistOverlayFold(const TrustedViewReceipt& view,
                                                                               const NodeMap& nodes,
                                                                               std::int64_t eventCount) const {
    VerifiedGenerations verified;
    return persistOverlayFold(view, nodes, eventCount, verified);
}

std::string TrustedProtectedViewStore::ProjectionMutations::persistOverlayFold(const TrustedViewReceipt& view,
                                                                               const NodeMap& nodes,
                                                                               std::int64_t eventCount,
                                                                               VerifiedGenerations& verified) const {
    GenerationNodes folded;
    folded.reserve(nodes.size());
    for (const auto& entry : nodes) {
        folded.push_back(entry.second);
    }
    return GenerationRecords(store_)
        .persistGeneration(kFoldSourcePrefix + view.viewHash, eventCount, view.viewHash, std::move(folded), false,
                           verified)
        .generationID;
}

// --- Replay ----------------------------------------------------------------------------------------

std::optional<TrustedPreparedProjectionMutation>
TrustedProtectedViewStore::ProjectionMutations::replayedPreparedProjectionMutation(
    const std::string& requestID, const std::string& requestHash) const {
    VerifiedHistory verified;
    return replayedPreparedProjectionMutation(requestID, requestHash, verified);
}

std::optional<TrustedPreparedProjectionMutation>
TrustedProtectedViewStore::ProjectionMutations::replayedPreparedProjectionMutation(const std::string& requestID,
                                                                                   const std::string& requestHash,
                                                                                   VerifiedHistory& verified) const {
    const ViewHistory history(store_);
    const TransactionRecords transactions(store_);
    TransactionLocatorIdentity locator;
    locator.checkoutID = store_.checkoutID_;
    locator.requestID = requestID;
    const std::string transactionID = locator.digest();
    const auto directory = transactions.transactionDirectory(transactionID);
    if (!TrustedStoreDisk::itemExists(directory)) {
        return std::nullopt;
    }
    if (!TrustedStoreDisk::markerExists(kPreparedName, directory)) {
        throw TrustedViewStoreError::corruptStore("transaction is not prepared");
    }
    if (TrustedStoreDisk::markerExists(kReclaimingName, directory) ||
        TrustedStoreDisk::markerExists(kAbortedName, directory)) {
        throw TrustedViewStoreError::of(TrustedViewStoreError::Case::transactionAborted);
    }
    const TrustedTransactionRecord record = transactions.readTransaction(transactionID);
    if (record.requestID != requestID || record.requestHash != requestHash ||
        record.kind != TrustedTransactionKind::mutation || !record.eventHash) {
        throw TrustedViewStoreError::of(TrustedViewStoreError::Case::requestReplayMismatch);
    }
    const TrustedViewReceipt& view = history.readAndVerifyView(record.newViewHash, verified);
    const TrustedOverlayRouteReceipt& route = history.readAndVerifyRoute(record.newRouteHash, verified);
    std::string digest = ProjectionCandidates(store_).projectionCandidateDigest(record, verified);
    return preparedResult(record, view, route, std::move(digest));
}

}  // namespace orvel::trusted_core
