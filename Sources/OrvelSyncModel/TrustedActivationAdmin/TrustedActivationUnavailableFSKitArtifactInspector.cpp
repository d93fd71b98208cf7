/*
 * Refuses each inspection by throwing without looking at the path, so a caller never receives an
 * observation it could take for a finding.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationUnavailableFSKitArtifactInspector.hpp"

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"

namespace orvel::sync_model {

TrustedActivationFSKitArtifactObservation
TrustedActivationUnavailableFSKitArtifactInspector::inspectInstalledFSKitArtifact(const std::string&) {
    throw TrustedActivationAdminError::executorDisabled();
}

}  // namespace orvel::sync_model
