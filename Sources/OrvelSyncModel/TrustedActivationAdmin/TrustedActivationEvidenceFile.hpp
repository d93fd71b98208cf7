#pragma once

#include <filesystem>

#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationVerification.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildTransitionVerification.hpp"

namespace orvel::sync_model {

// Writes the evidence of a verification once, as an immutable file, under the
// system durability barrier. A missing file is created without replacing
// anything; a file with exactly these bytes is accepted again; a different
// file of at most `maximumLegacyEvidenceBytes` that the verification accepts
// as its legacy evidence stays in place and is hardened. Anything else fails
// with the publication's error, passed on unchanged: the publication reports a
// legacy file its validator refuses as TrustedImmutableFilePublicationError
// identityCollision. Evidence once written is never replaced.
struct TrustedActivationEvidenceFile {
    TrustedActivationEvidenceFile() = delete;

    static constexpr std::int64_t maximumLegacyEvidenceBytes = 524288;

    static void writeVerifiedActivation(const TrustedActivationVerification& verification,
                                        const std::filesystem::path& url);
    static void writeVerifiedBuildTransition(const TrustedBuildTransitionVerification& verification,
                                             const std::filesystem::path& url);
};

}  // namespace orvel::sync_model
