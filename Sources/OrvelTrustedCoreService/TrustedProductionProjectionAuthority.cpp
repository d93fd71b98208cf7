/*
 * Compares what the authority store states about the projected tree with what the protected view
 * store holds. The verifier set wraps three file-local checks in closures over one shared view
 * store: a single node binding, a prepared successor view, and the inode bound of a whole view.
 * Each translates the published view into the view store's coordinate, reads through it, and
 * reports by returning or throwing. The activation check stands apart from the set and compares a
 * receipt with the present view of both stores.
 */
#include "OrvelTrustedCoreService/TrustedProductionProjectionAuthority.hpp"

#include <stdexcept>

namespace orvel::trusted_core_service {

using trusted_core::TrustedNodeKind;
using trusted_core::TrustedProjectionViewCoordinate;
using trusted_core::TrustedProtectedViewStore;

namespace {

void verifyNode(const TrustedProtectedViewStore& projection, const TrustedUnifiedPublishedView& view,
                const TrustedUnifiedNodeBinding& binding) {
    const auto node =
        projection.projectionAttributes(TrustedProductionProjectionAuthority::coordinateOf(view), binding.logicalID);
    // A node's handle identifier is its logical identifier.
    if (node.logicalID != binding.logicalID || node.metadata.inode != binding.inode ||
        node.logicalID != binding.handleID) {
        throw TrustedProductionProjectionAuthority::refusal();
    }
    // The expected mode follows from the kind alone: a directory bound as 0600 is refused, and
    // anything that is not a directory must be bound as 0600.
    const std::uint32_t modeOfKind = node.kind == TrustedNodeKind::directory
                                         ? TrustedProductionProjectionAuthority::directoryMode
                                         : TrustedProductionProjectionAuthority::fileMode;
    if (binding.mode != modeOfKind) throw TrustedProductionProjectionAuthority::refusal();
    if (node.metadata.createdMilliseconds != binding.createdMilliseconds ||
        node.metadata.modifiedMilliseconds != binding.modifiedMilliseconds || node.itemVersion != binding.itemVersion) {
        throw TrustedProductionProjectionAuthority::refusal();
    }
    // Content on exactly the same nodes, and the same content.
    if (node.contentDigest != binding.contentDigest) throw TrustedProductionProjectionAuthority::refusal();
}

// The two coordinates go in as old view, then next view; a failed admission arrives as the view
// store's exception, so there is no return value to test.
void verifySuccessor(const TrustedProtectedViewStore& projection, const TrustedUnifiedPublishedView& nextView,
                     const TrustedUnifiedProjectionSuccessor& successor) {
    // The receipt says nothing the admission has not checked already.
    static_cast<void>(projection.verifyPreparedProjection(
        successor.transactionID, successor.candidateDigest,
        TrustedProductionProjectionAuthority::coordinateOf(successor.oldView),
        TrustedProductionProjectionAuthority::coordinateOf(nextView)));
}

void verifyInodeHighWater(const TrustedProtectedViewStore& projection, const TrustedUnifiedPublishedView& view,
                          std::uint64_t admittedHighWater) {
    // The full verification of the view, then the walk over the node map it
    // yields: one reading of the view rather than one for every page.
    const auto coordinate = TrustedProductionProjectionAuthority::coordinateOf(view);
    static_cast<void>(projection.withVerifiedProjection(
        coordinate, [&](const TrustedProtectedViewStore::VerifiedProjectionReads& reads) {
            // The bound is inclusive: with an admitted high water of 9, a child at inode 9 passes
            // and one at 10 is refused. A high water of 1 is refused at the root, before any
            // directory is listed.
            TrustedProductionProjectionAuthority::verifyEveryLiveInode(reads, coordinate, admittedHighWater);
        }));
}

}  // namespace

TrustedProjectionViewCoordinate TrustedProductionProjectionAuthority::coordinateOf(
    const TrustedUnifiedPublishedView& view) {
    // The braces fill the coordinate by position, so the order hash, generation, route has to stay
    // as it is.
    return {view.viewHash, view.generationID, view.routeHash};
}

TrustedProductionProjectionVerifierSet TrustedProductionProjectionAuthority::verifierSet(
    std::shared_ptr<const TrustedProtectedViewStore> projection) {
    // Checked here because the closures dereference the pointer without a test; a null store would
    // otherwise surface only when a verifier first runs.
    if (!projection) throw std::invalid_argument("a projection verifier set needs a view store");
    TrustedProductionProjectionVerifierSet set;
    // Captured by value in all three closures, since a reference to the parameter would dangle
    // once this function returns.
    set.node = [projection](const TrustedUnifiedPublishedView& view, const TrustedUnifiedNodeBinding& binding) {
        verifyNode(*projection, view, binding);
    };
    set.view = [projection](const TrustedUnifiedPublishedView& nextView,
                            const TrustedUnifiedProjectionSuccessor& successor) {
        verifySuccessor(*projection, nextView, successor);
    };
    set.inodeHighWater = [projection](const TrustedUnifiedPublishedView& view, std::uint64_t admittedHighWater) {
        verifyInodeHighWater(*projection, view, admittedHighWater);
    };
    return set;
}

void TrustedProductionProjectionAuthority::verifyActivationBinding(const TrustedUnifiedCommitPreflightReceipt& receipt,
                                                                   TrustedUnifiedAuthorityStore& store,
                                                                   const TrustedProtectedViewStore& projection) {
    // Held as a local copy, so the hash, generation and route compared below all come from one
    // reading of the authority store.
    const TrustedUnifiedPublishedView published = store.publishedView();
    if (receipt.checkoutID != projection.checkoutID()) throw refusal();
    // A receipt made out against an earlier view stops matching once a view with another hash is
    // published.
    if (receipt.currentViewHash != published.viewHash) throw refusal();
    const auto current = projection.currentView();
    if (!current) throw refusal();
    // The hash alone does not settle it: a current view with the published hash but another
    // generation or route is still refused. The receipt's checkout already equals the view store's
    // at this point, so the first comparison also ties the current view to that store's checkout.
    if (current->checkoutID != receipt.checkoutID || current->viewHash != published.viewHash ||
        current->generationID != published.generationID || current->overlayRouteHash != published.routeHash) {
        throw refusal();
    }
}

}  // namespace orvel::trusted_core_service
