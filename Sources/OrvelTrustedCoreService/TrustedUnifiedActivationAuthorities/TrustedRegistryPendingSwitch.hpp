#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedAuthorityTargetPreflight.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// A staged switch of one coordinate, from its staging until its commit or
// abort; a coordinate has at most one. Private to the registry. Keys on
// disk: `accountID`, `checkoutID`, `coordinate`, `digest`,
// `previousAuthorityID` (left out when absent), `stagedOperationID`,
// `targetAuthorityID`, `targetEpoch`, `targetPreflight`.
struct TrustedRegistryPendingSwitch {
    std::string stagedOperationID;  // the staging operation's identifier
    std::string digest;             // the staging operation's request digest
    std::string coordinate;         // coordinate key of the account and checkout
    std::string accountID;
    std::string checkoutID;
    std::optional<std::string> previousAuthorityID;  // active at staging; absent when none was
    std::string targetAuthorityID;
    std::int64_t targetEpoch = 0;  // the coordinate's last epoch plus 1
    TrustedUnifiedAuthorityTargetPreflight targetPreflight;

    static auto unifiedFields() {
        using S = TrustedRegistryPendingSwitch;
        return std::tuple{
            unifiedField("stagedOperationID", &S::stagedOperationID),
            unifiedField("digest", &S::digest),
            unifiedField("coordinate", &S::coordinate),
            unifiedField("accountID", &S::accountID),
            unifiedField("checkoutID", &S::checkoutID),
            unifiedField("previousAuthorityID", &S::previousAuthorityID),
            unifiedField("targetAuthorityID", &S::targetAuthorityID),
            unifiedField("targetEpoch", &S::targetEpoch),
            unifiedField("targetPreflight", &S::targetPreflight),
        };
    }

    friend bool operator==(const TrustedRegistryPendingSwitch&, const TrustedRegistryPendingSwitch&) = default;
};

}  // namespace orvel::trusted_core_service
