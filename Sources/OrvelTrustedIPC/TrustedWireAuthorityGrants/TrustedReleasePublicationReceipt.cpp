/*
 * Builds publication receipts and checks an existing one by building it again from the caller's
 * values. Both go through one function, so the digest is computed in a single place.
 */
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedReleasePublicationReceipt.hpp"

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireGrammar.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"

namespace orvel::trusted_ipc {

// Stores the digest as given without comparing it with the other fields; `building` is what makes
// them agree.
TrustedReleasePublicationReceipt::TrustedReleasePublicationReceipt(
    TrustedReleaseOperationID operation, TrustedReleasePublicationOutcome outcome, std::string signedEnvelopeDigest,
    TrustedReleaseInstalledEvidence installed, TrustedReleaseFenceBinding fence, std::string receiptDigest)
    : operation_(std::move(operation)),
      outcome_(outcome),
      signedEnvelopeDigest_(std::move(signedEnvelopeDigest)),
      installed_(std::move(installed)),
      fence_(std::move(fence)),
      receiptDigest_(std::move(receiptDigest)) {}

TrustedReleasePublicationReceipt TrustedReleasePublicationReceipt::building(
    const TrustedReleaseOperationID& operation, TrustedReleasePublicationOutcome outcome,
    std::string_view signedEnvelopeDigest, const TrustedReleaseInstalledEvidence& installed,
    const TrustedReleaseFenceBinding& fence) {
    // Each value enters as text: the outcome by its name, so its numeric value plays no part, and
    // the epoch in decimal, so 7 becomes "7". The evidence contributes its three digests
    // separately. A receipt compared later must be built from the same list.
    std::string digest = TrustedWireGrammar::canonicalDigest(
        digestDomain, {
                          operation.rawValue(),
                          std::string(rawValue(outcome)),
                          std::string(signedEnvelopeDigest),
                          installed.priorArtifactDigest(),
                          installed.targetArtifactDigest(),
                          installed.finalInstalledArtifactDigest(),
                          fence.fenceResourceID(),
                          std::to_string(fence.activationEpoch()),
                      });
    return TrustedReleasePublicationReceipt(operation, outcome, std::string(signedEnvelopeDigest), installed, fence,
                                            std::move(digest));
}

TrustedReleasePublicationReceipt TrustedReleasePublicationReceipt::validated(
    const TrustedReleaseOperationID& operation, TrustedReleasePublicationOutcome outcome,
    std::string_view signedEnvelopeDigest, const TrustedReleaseInstalledEvidence& installed,
    const TrustedReleaseFenceBinding& fence) const {
    // Tested before the rebuild so that a badly shaped digest is reported as malformed and not as
    // a mismatch.
    if (!TrustedWireGrammar::isLowercaseSHA256Hex(signedEnvelopeDigest)) {
        throw TrustedWireIdentityError::malformedIdentity("releaseReceipt.signedEnvelopeDigest");
    }
    auto rebuilt = building(operation, outcome, signedEnvelopeDigest, installed, fence);
    // Equality covers the stored fields as well as the digest, so a fence epoch of 8 against a
    // receipt made with 7 throws.
    if (!(rebuilt == *this)) throw TrustedWireIdentityError::unboundAuthority("releaseReceipt.binding");
    return rebuilt;
}

}  // namespace orvel::trusted_ipc
