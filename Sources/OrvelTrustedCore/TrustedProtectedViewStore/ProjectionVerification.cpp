/*
 * Proves projection views, either by structure alone or with the content of their files. The
 * public calls take the shared store lock and leave the work to the Locked methods, which expect
 * the caller to hold a lock. The structure check goes from view to route to overlay events and
 * ends in the node map of the generation with those events applied. The content check then walks
 * that map, using the content proofs and preflighted files that the store keeps between calls.
 */
#include "OrvelTrustedCore/TrustedProtectedViewStore/ContentObjects.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/GenerationRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionVerification.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ViewHistory.hpp"

namespace orvel::trusted_core {

// A projection view is named by its coordinate: the view hash with the
// generation and route it claims. Verifying it proves those three bind to
// each other and that the route's overlay applies to the generation; the full
// check also proves every file's content complete in the content store.

TrustedProjectionVerificationReceipt TrustedProtectedViewStore::verifyProjectionStructure(
    const TrustedProjectionViewCoordinate& view) const {
    return withSharedStoreLock([&] {
        const auto verified = ProjectionVerification(*this).verifyProjectionStructureLocked(view);
        // The zero says that no content was checked, not that the view has no files.
        return TrustedProjectionVerificationReceipt{view, verified.first.overlayCheckpointHash, 0};
    });
}

TrustedVerifiedContentMemo::Span TrustedProtectedViewStore::contentProofSpan() const {
    // Spans the same memo in which the content check below remembers its proofs.
    return TrustedVerifiedContentMemo::Span(contentProofs_);
}

TrustedProjectionVerificationReceipt TrustedProtectedViewStore::verifyProjection(
    const TrustedProjectionViewCoordinate& view) const {
    return withSharedStoreLock([&] { return ProjectionVerification(*this).verifyProjectionLocked(view); });
}

void TrustedProtectedViewStore::verifyProjectionObject(const std::string& digest, std::int64_t expectedSize) const {
    withSharedStoreLock([&] {
        // The size is bounded before the object is looked at; zero and the limit itself are both
        // accepted.
        if (expectedSize < 0 || expectedSize > limits_.maximumObjectBytes) {
            throw TrustedViewStoreError::limitExceeded("object bytes");
        }
        ContentObjects(*this).verifyStoredObjectStream(digest, expectedSize, false);
    });
}

std::pair<TrustedViewReceipt, TrustedProtectedViewStore::SharedNodeMap>
TrustedProtectedViewStore::ProjectionVerification::verifyProjectionStructureLocked(
    const TrustedProjectionViewCoordinate& view) const {
    // Starts with an empty history, for callers that have no proofs of their own to share or keep.
    VerifiedHistory verified;
    return verifyProjectionStructureLocked(view, verified);
}

std::pair<TrustedViewReceipt, TrustedProtectedViewStore::SharedNodeMap>
TrustedProtectedViewStore::ProjectionVerification::verifyProjectionStructureLocked(
    const TrustedProjectionViewCoordinate& view, VerifiedHistory& verified) const {
    const ViewHistory history(store_);
    // The shape is checked first, because the view hash is used next to find the record.
    view.validateShape();
    const TrustedViewReceipt receipt = history.readAndVerifyView(view.viewHash, verified);
    // The stored view is the authority here. A coordinate that pairs a real view hash with another
    // generation, or below with another route, is refused as corruptStore.
    if (receipt.generationID != view.generationID) {
        throw TrustedViewStoreError::corruptStore("projection generation binding");
    }
    if (receipt.overlayRouteHash != view.routeHash) {
        throw TrustedViewStoreError::corruptStore("projection route binding");
    }
    const auto& route = history.readAndVerifyRoute(view.routeHash, verified);
    const auto& events = history.readAndVerifyOverlay(route.overlay, verified);
    return {receipt, history.materialize(view.generationID, events, false, verified)};
}

TrustedProjectionVerificationReceipt TrustedProtectedViewStore::ProjectionVerification::verifyProjectionLocked(
    const TrustedProjectionViewCoordinate& view) const {
    const auto [receipt, nodes] = verifyProjectionStructureLocked(view);
    return {view, receipt.overlayCheckpointHash, verifyProjectionContentLocked(*nodes)};
}

std::int64_t TrustedProtectedViewStore::ProjectionVerification::verifyProjectionContentLocked(
    const NodeMap& nodes) const {
    std::int64_t verifiedObjects = 0;
    // One session serves the whole walk, so every file is checked with the same remembered proofs
    // and opening checks.
    TrustedChunkedContentAuthority::VerificationSession session;
    session.rememberProofsIn(store_.contentProofs_);
    session.takeOpeningChecksFrom(store_.preflightedContentFiles_);
    for (const auto& [logicalID, node] : nodes) {
        // Nodes of other kinds are neither checked nor counted.
        if (node.kind != TrustedNodeKind::file) {
            continue;
        }
        // A failure here throws out of the walk, so a returned count means that every file passed.
        // Two files with the same content count as two.
        store_.contentAuthority_->verifyComplete(GenerationRecords(store_).requiredContentReference(node), session);
        ++verifiedObjects;
    }
    return verifiedObjects;
}

}  // namespace orvel::trusted_core
