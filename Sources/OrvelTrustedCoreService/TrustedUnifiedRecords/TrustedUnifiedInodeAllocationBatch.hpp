#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedNodeBinding.hpp"

namespace orvel::trusted_core_service {

// A consecutive run of freshly allocated inodes, one per node binding, in
// ascending inode order.
struct TrustedUnifiedInodeAllocationBatch {
    std::uint64_t firstInode = 0;
    std::uint64_t lastInode = 0;
    // The digest of the canonical JSON array of `nodes`.
    std::string inventoryDigest;
    std::vector<TrustedUnifiedNodeBinding> nodes;

    // The batch covering exactly `nodes`, in the order given. Throws
    // TrustedUnifiedAuthorityError::invalidDecision "empty inode allocation
    // batch" for no nodes, and "inodeAllocationBatch" when the inodes do not
    // run consecutively from 2 or above, the run would reach the largest
    // unsigned 64-bit value, or a logical identifier repeats. The bindings'
    // grammar and the batch size bound are the store's checks.
    static TrustedUnifiedInodeAllocationBatch exact(std::vector<TrustedUnifiedNodeBinding> nodes);

    static constexpr auto unifiedFields() {
        using B = TrustedUnifiedInodeAllocationBatch;
        return std::tuple{
            unifiedField("firstInode", &B::firstInode),
            unifiedField("lastInode", &B::lastInode),
            unifiedField("inventoryDigest", &B::inventoryDigest),
            unifiedField("nodes", &B::nodes),
        };
    }
    friend bool operator==(const TrustedUnifiedInodeAllocationBatch&,
                           const TrustedUnifiedInodeAllocationBatch&) = default;
};

}  // namespace orvel::trusted_core_service
