/*
 * Builds an inode batch from its bindings, deriving range and digest only after the run has been
 * checked.
 */
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedInodeAllocationBatch.hpp"

#include <cstdint>
#include <set>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"

namespace orvel::trusted_core_service {

TrustedUnifiedInodeAllocationBatch TrustedUnifiedInodeAllocationBatch::exact(
    std::vector<TrustedUnifiedNodeBinding> nodes) {
    // Must come first, since `front` and `back` need a non-empty vector.
    if (nodes.empty()) throw TrustedUnifiedAuthorityError::invalidDecision("empty inode allocation batch");
    const auto refused = [] { return TrustedUnifiedAuthorityError::invalidDecision("inodeAllocationBatch"); };
    const std::uint64_t first = nodes.front().inode;
    const std::uint64_t last = nodes.back().inode;
    if (first < 2 || last == UINT64_MAX) throw refused();
    // last - first + 1 cannot wrap: last < UINT64_MAX.
    if (last < first || static_cast<std::uint64_t>(nodes.size()) != last - first + 1) throw refused();
    // Matching ends and count do not prove order: inodes 5, 7, 6, 8 pass above, but index 1 holds
    // 7 instead of 6.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].inode != first + i) throw refused();
    }
    // The views borrow from `nodes`, which must stay unmoved while the set is in use.
    std::set<std::string_view> logicalIDs;
    for (const auto& node : nodes) logicalIDs.insert(node.logicalID);
    if (logicalIDs.size() != nodes.size()) throw refused();
    // Hashed before `nodes` is moved away.
    std::string digest = TrustedUnifiedCanonical::hash(nodes);
    return TrustedUnifiedInodeAllocationBatch{first, last, std::move(digest), std::move(nodes)};
}

}  // namespace orvel::trusted_core_service
