/*
 * Carries an error code with its retry flag, and the key each is coded under.
 */
#pragma once

#include <string>
#include <tuple>

#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCoding.hpp"

namespace orvel::sync_model {

// One error that a combined view yields.
struct TrustedCombinedError {
    std::string code;
    // Has no default: a plain local declaration leaves it indeterminate, while brace
    // initialization without it gives false.
    bool retryable;

    bool operator==(const TrustedCombinedError&) const = default;

    static constexpr auto codingFields() {
        using trusted_authority_coding::field;
        using R = TrustedCombinedError;
        return std::make_tuple(field("code", &R::code), field("retryable", &R::retryable));
    }
};

}  // namespace orvel::sync_model
