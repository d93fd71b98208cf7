#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// A lease moved from the view it held to the next one, possibly under a
// successor lease that takes over.
struct TrustedUnifiedLeaseViewAdvance {
    std::string mountID;
    std::string leaseID;
    std::optional<std::string> successorLeaseID;
    std::optional<std::int64_t> successorExpiresAtMilliseconds;
    std::string oldViewHash;
    std::string newViewHash;

    // The lease that holds the new view: the successor when there is one.
    const std::string& resultingLeaseID() const { return successorLeaseID ? *successorLeaseID : leaseID; }

    static constexpr auto unifiedFields() {
        using A = TrustedUnifiedLeaseViewAdvance;
        return std::tuple{
            unifiedField("mountID", &A::mountID),
            unifiedField("leaseID", &A::leaseID),
            unifiedField("successorLeaseID", &A::successorLeaseID),
            unifiedField("successorExpiresAtMilliseconds", &A::successorExpiresAtMilliseconds),
            unifiedField("oldViewHash", &A::oldViewHash),
            unifiedField("newViewHash", &A::newViewHash),
        };
    }
    friend bool operator==(const TrustedUnifiedLeaseViewAdvance&, const TrustedUnifiedLeaseViewAdvance&) = default;
};

}  // namespace orvel::trusted_core_service
