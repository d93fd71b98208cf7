#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// One lease of the `leases` table, keyed by `leaseID`. A released lease stays
// in the table; a lease is live at time t when it is not released and t is
// before its expiry.
struct TrustedUnifiedLeaseState {
    std::string leaseID;
    std::string mountID;
    std::string viewHash;
    std::int64_t expiresAtMilliseconds = 0;
    bool released = false;

    bool isLive(std::int64_t nowMilliseconds) const { return !released && nowMilliseconds < expiresAtMilliseconds; }

    static constexpr auto unifiedFields() {
        using L = TrustedUnifiedLeaseState;
        return std::tuple{
            unifiedField("leaseID", &L::leaseID),
            unifiedField("mountID", &L::mountID),
            unifiedField("viewHash", &L::viewHash),
            unifiedField("expiresAtMilliseconds", &L::expiresAtMilliseconds),
            unifiedField("released", &L::released),
        };
    }
    friend bool operator==(const TrustedUnifiedLeaseState&, const TrustedUnifiedLeaseState&) = default;
};

}  // namespace orvel::trusted_core_service
