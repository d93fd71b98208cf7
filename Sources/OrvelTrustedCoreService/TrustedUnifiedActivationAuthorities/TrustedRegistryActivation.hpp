#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// The active authority of one coordinate and the epoch at which it became
// active. Private to the registry. Keys on disk: `authorityID`, `epoch`.
struct TrustedRegistryActivation {
    std::string authorityID;
    std::int64_t epoch = 0;  // at least 1

    static auto unifiedFields() {
        return std::tuple{
            unifiedField("authorityID", &TrustedRegistryActivation::authorityID),
            unifiedField("epoch", &TrustedRegistryActivation::epoch),
        };
    }

    friend bool operator==(const TrustedRegistryActivation&, const TrustedRegistryActivation&) = default;
};

}  // namespace orvel::trusted_core_service
