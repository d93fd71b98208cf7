/*
 * Supplies one shared production value from a function-local static, whose initialization the
 * language keeps single even when first callers race; callers receive a const reference to it, not
 * a copy.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationProductionProbeConfiguration.hpp"

namespace orvel::sync_model {

const TrustedActivationProductionProbeConfiguration& TrustedActivationProductionProbeConfiguration::production() {
    static const TrustedActivationProductionProbeConfiguration value{
        .anchorPath = "/",
        .trustedAppPath = "/Applications/Quillbank.app",
        .cartridgePath = "/Library/Application Support/Quillbank/Trusted/cartridge.raw",
        .mountPoint = "/Volumes/Quillbank",
        .requiredOwnerUID = 0,
        .validateAncestorOwnership = true,
        .systemRoot = "/",
    };
    return value;
}

}  // namespace orvel::sync_model
