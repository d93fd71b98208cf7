#pragma once

#include <cstdint>
#include <utility>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// The proofs of a projection view under the caller's lock: its structure
// (view, route, overlay and generation bound to each other) with the node
// map that yields, and its content.
class TrustedProtectedViewStore::ProjectionVerification {
public:
    explicit ProjectionVerification(const TrustedProtectedViewStore& store) : store_(store) {}

    std::pair<TrustedViewReceipt, SharedNodeMap> verifyProjectionStructureLocked(
        const TrustedProjectionViewCoordinate& view) const;
    // The view's map is shared with the store's memo: read it, never change it.
    std::pair<TrustedViewReceipt, SharedNodeMap> verifyProjectionStructureLocked(
        const TrustedProjectionViewCoordinate& view, VerifiedHistory& verified) const;
    TrustedProjectionVerificationReceipt verifyProjectionLocked(const TrustedProjectionViewCoordinate& view) const;
    // Every file of a verified node map proved complete in the content store;
    // the number of files.
    std::int64_t verifyProjectionContentLocked(const NodeMap& nodes) const;

private:
    const TrustedProtectedViewStore& store_;
};

}  // namespace orvel::trusted_core
