#pragma once

#include <string>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminPlan.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationFSKitArtifactObservation.hpp"

namespace orvel::sync_model {

// Whether the installed module is the signed artifact the plan admitted.
struct TrustedActivationFSKitArtifactBinding {
    TrustedActivationFSKitArtifactBinding() = delete;

    // The observation must name the trusted bundle identifier and
    // `expectedExtensionPath`, the plan's module code identity and code
    // digest (exact strings), and the digest must be 64 lowercase hex
    // characters; otherwise poisoned "installed FSKit extension does not bind
    // the admitted signed artifact".
    static void validate(const TrustedActivationFSKitArtifactObservation& observation,
                         const TrustedActivationAdminPlan& plan, const std::string& expectedExtensionPath);
};

}  // namespace orvel::sync_model
