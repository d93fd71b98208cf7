#pragma once

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationFSKitArtifactInspecting.hpp"

namespace orvel::sync_model {

// The inspector of a build that cannot inspect the module: every inspection
// fails with executorDisabled.
struct TrustedActivationUnavailableFSKitArtifactInspector final : TrustedActivationFSKitArtifactInspecting {
    TrustedActivationFSKitArtifactObservation inspectInstalledFSKitArtifact(const std::string& extensionPath) override;
};

}  // namespace orvel::sync_model
