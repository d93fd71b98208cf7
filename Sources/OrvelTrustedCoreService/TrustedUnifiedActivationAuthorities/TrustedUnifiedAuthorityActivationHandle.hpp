#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// What a caller holds for the authority active on one coordinate, stamped
// with the coordinate's activation epoch when it was issued. It stays valid
// only while the registered descriptor still matches it and the coordinate
// is still active under this authority and epoch. Its canonical bytes are
// part of the digests of every record that embeds it (release fences).
// Keys on disk: `accountID`, `activationEpoch`, `authorityID`, `checkoutID`,
// `enrollmentAdapterCodeIdentity`, `rootComponent`; every key is required.
struct TrustedUnifiedAuthorityActivationHandle {
    std::string authorityID;
    std::string accountID;
    std::string checkoutID;
    std::int64_t activationEpoch = 0;  // raised by each committed switch
    std::string rootComponent;
    std::string enrollmentAdapterCodeIdentity;

    static auto unifiedFields() {
        using H = TrustedUnifiedAuthorityActivationHandle;
        return std::tuple{
            unifiedField("authorityID", &H::authorityID),
            unifiedField("accountID", &H::accountID),
            unifiedField("checkoutID", &H::checkoutID),
            unifiedField("activationEpoch", &H::activationEpoch),
            unifiedField("rootComponent", &H::rootComponent),
            unifiedField("enrollmentAdapterCodeIdentity", &H::enrollmentAdapterCodeIdentity),
        };
    }

    friend bool operator==(const TrustedUnifiedAuthorityActivationHandle&,
                           const TrustedUnifiedAuthorityActivationHandle&) = default;
};

}  // namespace orvel::trusted_core_service
