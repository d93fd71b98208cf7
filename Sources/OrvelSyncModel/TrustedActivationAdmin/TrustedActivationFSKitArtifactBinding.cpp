/*
 * Compares an observed module with the fixed bundle identifier, the caller's expected path and the
 * plan's code identity and digest, and throws one error for any mismatch.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationFSKitArtifactBinding.hpp"

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminCoding.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationFSKitApprovalProbe.hpp"

namespace orvel::sync_model {

void TrustedActivationFSKitArtifactBinding::validate(const TrustedActivationFSKitArtifactObservation& observation,
                                                     const TrustedActivationAdminPlan& plan,
                                                     const std::string& expectedExtensionPath) {
    // By the time the digest's form is checked it already equals the plan's, so that last test
    // catches a plan whose own digest is malformed: two equal empty strings still fail.
    if (observation.bundleIdentifier != TrustedActivationFSKitApprovalProbe::bundleIdentifier ||
        observation.extensionPath != expectedExtensionPath ||
        observation.codeIdentity != plan.appArtifact.fsKitCodeIdentity ||
        observation.codeDigest != plan.appArtifact.fsKitCodeDigest ||
        !activation_admin_coding::isDigest(observation.codeDigest))
        throw TrustedActivationAdminError::poisoned(
            "installed FSKit extension does not bind the admitted signed artifact");
}

}  // namespace orvel::sync_model
