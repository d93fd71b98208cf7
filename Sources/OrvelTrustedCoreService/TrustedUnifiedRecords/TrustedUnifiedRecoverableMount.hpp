#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvel::trusted_core_service {

// The one live, unrevoked mount a reconnecting mount adapter may recover,
// with its single live lease on the published view when there is one (both
// lease fields absent otherwise). Never encoded.
struct TrustedUnifiedRecoverableMount {
    std::string mountID;
    std::string mountIncarnationID;
    std::optional<std::string> activePeerSessionBindingHash;
    std::optional<std::string> detachedPeerSessionBindingHash;
    std::string rebindCapability;
    bool readOnly = false;
    std::optional<std::string> leaseID;
    std::optional<std::int64_t> leaseExpiresAtMilliseconds;

    friend bool operator==(const TrustedUnifiedRecoverableMount&, const TrustedUnifiedRecoverableMount&) = default;
};

}  // namespace orvel::trusted_core_service
