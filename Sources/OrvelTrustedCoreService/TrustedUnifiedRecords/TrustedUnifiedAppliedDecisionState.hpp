#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// That a decision was applied, keyed by its identifier: the digest of its
// canonical JSON and the journal sequence it was applied at.
struct TrustedUnifiedAppliedDecisionState {
    std::string decisionID;
    std::string digest;
    std::int64_t sequence = 0;

    static constexpr auto unifiedFields() {
        using A = TrustedUnifiedAppliedDecisionState;
        return std::tuple{
            unifiedField("decisionID", &A::decisionID),
            unifiedField("digest", &A::digest),
            unifiedField("sequence", &A::sequence),
        };
    }
    friend bool operator==(const TrustedUnifiedAppliedDecisionState&,
                           const TrustedUnifiedAppliedDecisionState&) = default;
};

}  // namespace orvel::trusted_core_service
