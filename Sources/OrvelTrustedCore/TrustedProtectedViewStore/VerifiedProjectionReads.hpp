#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// Reads of one verified view (declared with withVerifiedProjection in the
// store's header); its members are defined in ProjectionReads.cpp.
class TrustedProtectedViewStore::VerifiedProjectionReads {
public:
    // `view` must be the verified view (invalidInput "verified projection
    // view" otherwise); the answers and errors are those of the store's reads.
    TrustedNodeRecord projectionAttributes(const TrustedProjectionViewCoordinate& view,
                                           const std::string& logicalID) const;
    TrustedProjectionEnumerationPage projectionEnumerate(
        const TrustedProjectionViewCoordinate& view, const std::string& parentLogicalID,
        const std::optional<TrustedProjectionEnumerationCursor>& cursor, std::int64_t limit) const;
    const std::string& authoritativeRootLogicalID() const { return store_.authoritativeRootLogicalID(); }
    TrustedViewStoreLimits limits() const { return store_.limits(); }
    // How many nodes the verified view has, its root included.
    std::size_t nodeCount() const { return nodes_.size(); }

    VerifiedProjectionReads(const VerifiedProjectionReads&) = delete;
    VerifiedProjectionReads& operator=(const VerifiedProjectionReads&) = delete;

private:
    friend class TrustedProtectedViewStore;
    VerifiedProjectionReads(const TrustedProtectedViewStore& store, const TrustedProjectionViewCoordinate& view,
                            const NodeMap& nodes);
    void requireVerifiedView(const TrustedProjectionViewCoordinate& view) const;

    const TrustedProtectedViewStore& store_;
    const TrustedProjectionViewCoordinate view_;
    const NodeMap& nodes_;
    // Each directory's children in listing order, keyed by the parent
    // identifier the children hold in the node map; a directory without
    // children has no entry.
    std::map<std::string_view, std::vector<const TrustedStoredGenerationNode*>, std::less<>> children_;
};

}  // namespace orvel::trusted_core
