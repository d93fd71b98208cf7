/*
 * Pairs a directory's entries with the view hash and parent identifier they are listed under, and
 * maps them to coded keys.
 */
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "OrvelSyncModel/CombinedView/TrustedCombinedNode.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCoding.hpp"

namespace orvel::sync_model {

// The listing of one directory of a combined view.
struct TrustedCombinedEnumeration {
    std::vector<TrustedCombinedNode> entries;
    std::string viewHash;
    std::string parentLogicalID;

    // Entries compare in order, so the same nodes listed as A, B and as B, A make unequal
    // listings.
    bool operator==(const TrustedCombinedEnumeration&) const = default;

    static constexpr auto codingFields() {
        using trusted_authority_coding::field;
        using R = TrustedCombinedEnumeration;
        return std::make_tuple(field("entries", &R::entries), field("viewHash", &R::viewHash),
                               field("parentLogicalId", &R::parentLogicalID));
    }
};

}  // namespace orvel::sync_model
