#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// The payload of an acquire's or renew's stored answer: the lease, the view
// it holds and its expiry.
struct TrustedUnifiedLeaseReplayPayload {
    std::string leaseID;
    std::string viewHash;
    std::int64_t expiresAtMilliseconds = 0;

    static constexpr auto unifiedFields() {
        using P = TrustedUnifiedLeaseReplayPayload;
        return std::tuple{
            unifiedField("leaseID", &P::leaseID),
            unifiedField("viewHash", &P::viewHash),
            unifiedField("expiresAtMilliseconds", &P::expiresAtMilliseconds),
        };
    }
    friend bool operator==(const TrustedUnifiedLeaseReplayPayload&, const TrustedUnifiedLeaseReplayPayload&) = default;
};

}  // namespace orvel::trusted_core_service
