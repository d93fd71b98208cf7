#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"
#include "OrvelTrustedCore/TrustedProjectionReads.hpp"
#include "OrvelTrustedCore/TrustedProjectionRecords.hpp"
#include "OrvelTrustedCore/TrustedSupportedNamespaceRecord.hpp"

namespace orvel::trusted_core {

// Every node below the root of one projection view as namespace records and
// their metadata records, in canonical path order, with both summaries. Not
// persisted.
class TrustedCombinedProjectionInventory {
public:
    TrustedCombinedProjectionInventory(TrustedProjectionViewCoordinate view,
                                       std::vector<TrustedSupportedNamespaceRecord> records,
                                       TrustedSupportedNamespaceInventorySummary summary,
                                       std::vector<TrustedSupportedNamespaceMetadataRecord> metadataRecords,
                                       TrustedSupportedNamespaceMetadataSummary metadataSummary);

    // The view asked for, unchanged.
    const TrustedProjectionViewCoordinate& view() const noexcept { return view_; }
    const std::vector<TrustedSupportedNamespaceRecord>& records() const noexcept { return records_; }
    const TrustedSupportedNamespaceInventorySummary& summary() const noexcept { return summary_; }
    // One per namespace record, in the same order and with the same paths.
    const std::vector<TrustedSupportedNamespaceMetadataRecord>& metadataRecords() const noexcept {
        return metadataRecords_;
    }
    const TrustedSupportedNamespaceMetadataSummary& metadataSummary() const noexcept { return metadataSummary_; }

    friend bool operator==(const TrustedCombinedProjectionInventory&,
                           const TrustedCombinedProjectionInventory&) = default;

private:
    TrustedProjectionViewCoordinate view_;
    std::vector<TrustedSupportedNamespaceRecord> records_;
    TrustedSupportedNamespaceInventorySummary summary_;
    std::vector<TrustedSupportedNamespaceMetadataRecord> metadataRecords_;
    TrustedSupportedNamespaceMetadataSummary metadataSummary_;
};

// Reads the whole directory tree of one pinned view through the store's
// public reads and builds its combined inventory. Holds no state between
// calls; a call may run on any thread, and calls do not share working state.
class TrustedCombinedProjectionInventoryReader final {
public:
    // Stores the values; the limits are checked by each `inventory` call.
    TrustedCombinedProjectionInventoryReader(std::shared_ptr<TrustedProjectionReads> projection,
                                             std::int64_t maximumRecords, std::int64_t maximumDepth);

    const std::shared_ptr<TrustedProjectionReads>& projection() const noexcept { return projection_; }
    // Most nodes the inventory may hold, and most children one directory may
    // have; 1...100000.
    std::int64_t maximumRecords() const noexcept { return maximumRecords_; }
    // Most path components of any entry; 1...128.
    std::int64_t maximumDepth() const noexcept { return maximumDepth_; }

    // The view's inventory. Throws TrustedViewStoreError (limits, a malformed
    // tree, a foreign identity), TrustedSupportedNamespaceInventoryError and
    // TrustedSupportedNamespaceMetadataInventoryError (records and summaries),
    // and the store's own errors unchanged. The first failure ends the call;
    // the store is only read.
    TrustedCombinedProjectionInventory inventory(const TrustedProjectionViewCoordinate& view) const;

    // Children asked for per page.
    static constexpr std::int64_t pageLimit = 1024;

private:
    std::shared_ptr<TrustedProjectionReads> projection_;
    std::int64_t maximumRecords_;
    std::int64_t maximumDepth_;
};

}  // namespace orvel::trusted_core
