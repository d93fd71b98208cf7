/*
 * Groups three texts describing a recovery state and ties each to its coded key.
 */
#pragma once

#include <string>
#include <tuple>

#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCoding.hpp"

namespace orvel::sync_model {

// One recovery state of a combined view.
struct TrustedCombinedRecoveryState {
    // Plain text, not an enumeration: this type accepts any value, the empty string included, and
    // compares it exactly, letter case counting.
    std::string failpoint;
    std::string selected;
    std::string viewHash;

    bool operator==(const TrustedCombinedRecoveryState&) const = default;

    static constexpr auto codingFields() {
        using trusted_authority_coding::field;
        using R = TrustedCombinedRecoveryState;
        return std::make_tuple(field("failpoint", &R::failpoint), field("selected", &R::selected),
                               field("viewHash", &R::viewHash));
    }
};

}  // namespace orvel::sync_model
