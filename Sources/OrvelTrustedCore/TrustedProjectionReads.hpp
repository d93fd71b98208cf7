#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "OrvelTrustedCore/TrustedNodeRecords.hpp"
#include "OrvelTrustedCore/TrustedProjectionRecords.hpp"

namespace orvel::trusted_core {

// The reads of one projection view that a reader outside the store needs: the
// store's root identity, verification of a view, one node's attributes and a
// directory's children page by page. The protected view store answers each
// call under its shared lock on "store.lock", taken and released by that call
// alone; a reader that makes several calls relies on the pinned view, not on
// a lock held across them. Errors are the store's and the lock's own.
class TrustedProjectionReads {
public:
    virtual ~TrustedProjectionReads() = default;

    // The raw logical identity of the root directory of every projection view
    // of this store.
    virtual std::string authoritativeRootLogicalID() const = 0;

    // Verifies the view's structure and that every file's content is stored
    // completely.
    virtual TrustedProjectionVerificationReceipt verifyProjection(const TrustedProjectionViewCoordinate& view) = 0;

    // The node `logicalID` (raw) of the view; nodeNotFound when the view has
    // no such node.
    virtual TrustedNodeRecord projectionAttributes(const TrustedProjectionViewCoordinate& view,
                                                   const std::string& logicalID) = 0;

    // Up to `limit` (1...1024) children of the directory `parentLogicalID`
    // (raw), from the position `cursor` names (the start without one), and a
    // cursor for the next page unless this page is the last.
    virtual TrustedProjectionEnumerationPage projectionEnumerate(
        const TrustedProjectionViewCoordinate& view, const std::string& parentLogicalID,
        const std::optional<TrustedProjectionEnumerationCursor>& cursor, std::int64_t limit) = 0;
};

}  // namespace orvel::trusted_core
