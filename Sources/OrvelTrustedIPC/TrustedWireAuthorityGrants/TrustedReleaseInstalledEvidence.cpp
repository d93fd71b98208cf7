/*
 * Checks three artifact digests for shape, then checks that the final one agrees with the reported
 * outcome, before copying them into an evidence value.
 */
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedReleaseInstalledEvidence.hpp"

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireGrammar.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"

namespace orvel::trusted_ipc {

TrustedReleaseInstalledEvidence TrustedReleaseInstalledEvidence::observed(
    std::string_view priorArtifactDigest, std::string_view targetArtifactDigest,
    std::string_view finalInstalledArtifactDigest, TrustedReleasePublicationOutcome outcome) {
    const std::pair<std::string_view, std::string_view> digests[] = {
        {"priorArtifactDigest", priorArtifactDigest},
        {"targetArtifactDigest", targetArtifactDigest},
        {"finalInstalledArtifactDigest", finalInstalledArtifactDigest},
    };
    // The first malformed digest ends the loop, and its field name completes the error text, as in
    // "installedEvidence.targetArtifactDigest".
    for (const auto& [field, digest] : digests) {
        if (!TrustedWireGrammar::isLowercaseSHA256Hex(digest)) {
            throw TrustedWireIdentityError::malformedIdentity("installedEvidence." + std::string(field));
        }
    }
    // With prior A and target B, `installedTarget` expects B, while `restoredPrevious` and
    // `abandonedBeforeActivation` both expect A. An outcome added to the enumeration would also
    // expect A unless this choice is extended.
    const std::string_view expectedFinal =
        outcome == TrustedReleasePublicationOutcome::installedTarget ? targetArtifactDigest : priorArtifactDigest;
    if (finalInstalledArtifactDigest != expectedFinal) {
        throw TrustedWireIdentityError::unboundAuthority("installedEvidence.finalOutcome");
    }
    return TrustedReleaseInstalledEvidence(std::string(priorArtifactDigest), std::string(targetArtifactDigest),
                                           std::string(finalInstalledArtifactDigest));
}

}  // namespace orvel::trusted_ipc
