/*
 * Decides from the caller's facts and the negotiation answer alone whether binding may go on. The
 * machine is checked before the protocol and the protocol before the capabilities, so the error
 * names the earliest obstacle.
 */
#include "OrvelSyncModel/FSKit/TrustedMacCapabilityPolicy.hpp"

#include <algorithm>

#include "OrvelSyncModel/FSKit/TrustedModeError.hpp"

namespace orvel::sync_model {

const std::set<TrustedAuthorityCapability>& TrustedMacCapabilityPolicy::requiredCapabilities() {
    // Built from allCases, so a capability added there becomes required here as well.
    static const std::set<TrustedAuthorityCapability> capabilities(TrustedAuthorityCapability::allCases.begin(),
                                                                   TrustedAuthorityCapability::allCases.end());
    return capabilities;
}

void TrustedMacCapabilityPolicy::validate(const TrustedMacCapabilityEnvironment& environment,
                                          const TrustedAuthorityNegotiation& negotiation) {
    // 15.3.9 fails because 3 is below 4; 15.4.0 and 15.10.0 pass.
    if (environment.osVersion < minimumOS) throw TrustedModeError::unsupportedOS();
    if (!environment.fsKitFrameworkAvailable) throw TrustedModeError::fsKitUnavailable();
    if (environment.serviceRegistration != TrustedServiceRegistrationState::enabled) {
        throw TrustedModeError::protectedServiceUnavailable();
    }
    if (negotiation.version != requiredProtocolVersion || negotiation.selectedVersion != requiredProtocolVersion ||
        negotiation.mode != "trusted") {
        // The mode picks the error even when a version is wrong too: version 1 with
        // "compatibility" gives compatibilityForbidden, version 1 with "trusted" gives
        // protocolMismatch.
        if (negotiation.mode == "compatibility") throw TrustedModeError::compatibilityForbidden();
        throw TrustedModeError::protocolMismatch();
    }
    for (const TrustedAuthorityCapability required : requiredCapabilities()) {
        if (std::find(negotiation.capabilities.begin(), negotiation.capabilities.end(), required) ==
            negotiation.capabilities.end()) {
            throw TrustedModeError::capabilityUnavailable();
        }
    }
}

}  // namespace orvel::sync_model
