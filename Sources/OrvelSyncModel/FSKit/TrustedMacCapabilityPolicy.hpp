#pragma once

#include <set>

#include "OrvelSyncModel/FSKit/OperatingSystemVersion.hpp"
#include "OrvelSyncModel/FSKit/TrustedMacCapabilityEnvironment.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCapability.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityNegotiation.hpp"

namespace orvel::sync_model {

// Whether a machine and a negotiated authority may bind a protected mount.
class TrustedMacCapabilityPolicy {
public:
    TrustedMacCapabilityPolicy() = delete;

    static constexpr OperatingSystemVersion minimumOS{15, 4, 0};
    // The version the negotiation answer, and the protocol it selects, must have.
    static constexpr std::int64_t requiredProtocolVersion = 2;

    // All ten capabilities; built once, on first use, and shared.
    static const std::set<TrustedAuthorityCapability>& requiredCapabilities();

    // Throws TrustedModeError, the first failing check deciding the case:
    // an operating system older than 15.4.0 (unsupportedOS); no file-system
    // framework (fsKitUnavailable); services not enabled
    // (protectedServiceUnavailable); a negotiation other than version 2,
    // selected version 2 and mode "trusted" (compatibilityForbidden for mode
    // "compatibility", protocolMismatch otherwise); a required capability
    // missing from the negotiation (capabilityUnavailable). Extra and repeated
    // capabilities do not matter.
    static void validate(const TrustedMacCapabilityEnvironment& environment,
                         const TrustedAuthorityNegotiation& negotiation);
};

}  // namespace orvel::sync_model
