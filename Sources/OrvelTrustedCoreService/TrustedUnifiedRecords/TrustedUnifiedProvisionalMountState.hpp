#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// One prepared provisional mount of the `provisionalMounts` table, keyed by
// `provisionalID`: the fields of its prepare change without the kind. At or
// past its expiry the store lists it for abort.
struct TrustedUnifiedProvisionalMountState {
    std::string provisionalID;
    std::string mountID;
    std::string mountIncarnationID;
    std::string recoveryIdentityHash;
    std::string peerSessionBindingHash;
    std::string commitCapability;
    std::string abortCapability;
    std::string leaseID;
    std::int64_t expiresAtMilliseconds = 0;
    bool readOnly = false;

    static constexpr auto unifiedFields() {
        using P = TrustedUnifiedProvisionalMountState;
        return std::tuple{
            unifiedField("provisionalID", &P::provisionalID),
            unifiedField("mountID", &P::mountID),
            unifiedField("mountIncarnationID", &P::mountIncarnationID),
            unifiedField("recoveryIdentityHash", &P::recoveryIdentityHash),
            unifiedField("peerSessionBindingHash", &P::peerSessionBindingHash),
            unifiedField("commitCapability", &P::commitCapability),
            unifiedField("abortCapability", &P::abortCapability),
            unifiedField("leaseID", &P::leaseID),
            unifiedField("expiresAtMilliseconds", &P::expiresAtMilliseconds),
            unifiedField("readOnly", &P::readOnly),
        };
    }
    friend bool operator==(const TrustedUnifiedProvisionalMountState&,
                           const TrustedUnifiedProvisionalMountState&) = default;
};

}  // namespace orvel::trusted_core_service
