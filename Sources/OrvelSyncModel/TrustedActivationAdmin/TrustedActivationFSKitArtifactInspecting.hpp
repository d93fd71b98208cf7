#pragma once

#include <string>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationFSKitArtifactObservation.hpp"

namespace orvel::sync_model {

// Inspects the installed file-system module at `extensionPath`; may throw.
class TrustedActivationFSKitArtifactInspecting {
public:
    virtual ~TrustedActivationFSKitArtifactInspecting() = default;
    virtual TrustedActivationFSKitArtifactObservation inspectInstalledFSKitArtifact(
        const std::string& extensionPath) = 0;
};

}  // namespace orvel::sync_model
