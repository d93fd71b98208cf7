#pragma once


#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// The namespace and metadata inventory summaries of a view's tree.
// Its members are defined in ParityEvidence.cpp.
class TrustedProtectedViewStore::InventorySummaries {
public:
    explicit InventorySummaries(const TrustedProtectedViewStore& store) : store_(store) {}

    // The namespace and metadata inventory summaries of a view's tree; runs
    // in the caller's lock. Errors of the hashers pass through unchanged.
    CombinedInventorySummaries combinedInventorySummariesLocked(const TrustedProjectionViewCoordinate& view) const;
    // The same for a materialised node map, which must hold the store's root
    // and be one tree below it.
    CombinedInventorySummaries combinedInventorySummaries(const NodeMap& nodes) const;

private:
    const TrustedProtectedViewStore& store_;
};

}  // namespace orvel::trusted_core
