#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"

namespace orvel::trusted_core {

// The reads of a view answered from its verified node map: a node's
// attributes, a page of a directory's listing and a file's bytes, shared
// by the projection reads, the verified reads of one view and the lease
// reads.
// Its members are defined in ProjectionReads.cpp.
class TrustedProtectedViewStore::NodeMapReads {
public:
    explicit NodeMapReads(const TrustedProtectedViewStore& store) : store_(store) {}

    // A cursor handed back for the listing of `parentLogicalID` in `view`:
    // well formed, of that view and directory, and with its own hash.
    void verifyProjectionCursor(const TrustedProjectionEnumerationCursor& cursor,
                                const TrustedProjectionViewCoordinate& view,
                                const std::string& parentLogicalID) const;
    // The attribute read and the listing of a view, answered from its
    // verified node map.
    TrustedNodeRecord projectionAttributesIn(const NodeMap& nodes, const std::string& logicalID) const;
    TrustedProjectionEnumerationPage projectionEnumerateIn(
        const NodeMap& nodes, const TrustedProjectionViewCoordinate& view, const std::string& parentLogicalID,
        const std::optional<TrustedProjectionEnumerationCursor>& cursor, std::int64_t limit) const;
    // The page of a directory's children, given in listing order, that
    // follows the cursor.
    TrustedProjectionEnumerationPage projectionPageOf(
        const std::vector<const TrustedStoredGenerationNode*>& children, const TrustedProjectionViewCoordinate& view,
        const std::string& parentLogicalID, const std::optional<TrustedProjectionEnumerationCursor>& cursor,
        std::int64_t limit) const;
    // Steps of the byte read shared by the view and lease reads: the range
    // judged on the request alone, then the file's own content read.
    void validateReadRange(std::int64_t offset, std::int64_t length) const;
    Bytes readFileRange(const NodeMap& nodes, const std::string& logicalID, std::int64_t offset,
                        std::int64_t length) const;

private:
    const TrustedProtectedViewStore& store_;
};

}  // namespace orvel::trusted_core
