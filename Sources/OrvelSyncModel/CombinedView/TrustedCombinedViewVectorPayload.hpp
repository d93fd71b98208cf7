/*
 * Assembles the parts of a combined view into one value for coding and comparison. Its field list
 * names the top-level keys, and the nested types supply field lists of their own. Equality
 * likewise descends through each nested type's operator==, so a difference at any depth makes two
 * payloads unequal.
 */
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "OrvelSyncModel/CombinedView/TrustedCombinedCutoverReceipt.hpp"
#include "OrvelSyncModel/CombinedView/TrustedCombinedEnumeration.hpp"
#include "OrvelSyncModel/CombinedView/TrustedCombinedError.hpp"
#include "OrvelSyncModel/CombinedView/TrustedCombinedNode.hpp"
#include "OrvelSyncModel/CombinedView/TrustedCombinedRecoveryState.hpp"
#include "OrvelSyncModel/CombinedView/TrustedCombinedWireView.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCoding.hpp"

namespace orvel::sync_model {

// The combined view a vector describes: its identity, node table, the
// listing of one directory, a cutover receipt, recovery states and errors.
// Nothing here is checked beyond its JSON types.
struct TrustedCombinedViewVectorPayload {
    TrustedCombinedWireView combinedView;
    TrustedCombinedCutoverReceipt cutover;
    // Has its own viewHash beside the one in combinedView; nothing in this struct keeps the two
    // equal.
    TrustedCombinedEnumeration enumeration;
    std::vector<TrustedCombinedError> errors;
    std::vector<TrustedCombinedNode> nodes;
    // Order counts in equality: the same two states swapped make a different payload.
    std::vector<TrustedCombinedRecoveryState> recoveryStates;
    std::string schema;
    // Has no default, so set it or brace-initialize the payload (giving 0) before reading it.
    std::int64_t version;
    std::string rootLogicalID;

    bool operator==(const TrustedCombinedViewVectorPayload&) const = default;

    static constexpr auto codingFields() {
        using trusted_authority_coding::field;
        using R = TrustedCombinedViewVectorPayload;
        return std::make_tuple(field("combinedView", &R::combinedView), field("cutover", &R::cutover),
                               field("enumeration", &R::enumeration), field("errors", &R::errors),
                               field("nodes", &R::nodes), field("recoveryStates", &R::recoveryStates),
                               field("schema", &R::schema), field("version", &R::version),
                               field("rootLogicalId", &R::rootLogicalID));
    }
};

}  // namespace orvel::sync_model
