/*
 * Both public writers share one template, which takes the evidence bytes from the verification and
 * passes them to the immutable-file publication together with a legacy check bound to the same
 * verification.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationEvidenceFile.hpp"

#include "OrvelTrustedDurability/TrustedDurabilityBarrier.hpp"
#include "OrvelTrustedDurability/TrustedImmutableFilePublication.hpp"

namespace orvel::sync_model {

namespace {

template <typename Verification>
void writeEvidence(const Verification& verification, const std::filesystem::path& url) {
    using trusted_durability::TrustedImmutableFilePublication;
    const auto& barrier = trusted_durability::TrustedDurabilityBarrier::system();
    const auto evidence = verification.evidenceJSON();
    // The callback returns nothing, so the verification can refuse an existing file only by
    // throwing. It holds the verification by reference and must not be called after this function
    // returns.
    TrustedImmutableFilePublication::writeNewOrRepairExactOrHardenValidatedLegacy(
        evidence, url, TrustedActivationEvidenceFile::maximumLegacyEvidenceBytes, barrier,
        [&verification](platform::crypto::ByteView existing) { verification.validateLegacyEvidence(existing); });
}

}  // namespace

void TrustedActivationEvidenceFile::writeVerifiedActivation(const TrustedActivationVerification& verification,
                                                            const std::filesystem::path& url) {
    writeEvidence(verification, url);
}

void TrustedActivationEvidenceFile::writeVerifiedBuildTransition(
    const TrustedBuildTransitionVerification& verification, const std::filesystem::path& url) {
    writeEvidence(verification, url);
}

}  // namespace orvel::sync_model
