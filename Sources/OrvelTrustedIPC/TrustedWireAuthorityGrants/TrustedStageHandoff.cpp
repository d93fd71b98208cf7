/*
 * Checks the environment facts for a stage handoff and holds handoffs that were read back. Sealing
 * belongs to the operated authority and is refused here with an exception. Validation compares the
 * environment first and then calls sealing, so that refusal reaches its caller too.
 */
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedStageHandoff.hpp"

#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedConsumeAuthorityError.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireGrammar.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"

namespace orvel::trusted_ipc {

TrustedStageEnvironmentFacts TrustedStageEnvironmentFacts::observed(std::string_view inhibitionObservationDigest,
                                                                    std::string_view bootSessionDigest,
                                                                    std::string_view authorityReceiptDigest,
                                                                    std::string_view sourceIdentityDigest,
                                                                    TrustedSourceRevocationStatus sourceRevocation) {
    const std::pair<std::string_view, std::string_view> digests[] = {
        {"inhibitionObservationDigest", inhibitionObservationDigest},
        {"bootSessionDigest", bootSessionDigest},
        {"authorityReceiptDigest", authorityReceiptDigest},
        {"sourceIdentityDigest", sourceIdentityDigest},
    };
    // Digests are tested in the order of the array and the first failure is reported, for example
    // as "stageEnvironment.bootSessionDigest". The revocation status is carried along without a
    // test, so a caller that cares about it must look at it.
    for (const auto& [field, digest] : digests) {
        if (!TrustedWireGrammar::isLowercaseSHA256Hex(digest)) {
            throw TrustedWireIdentityError::malformedIdentity("stageEnvironment." + std::string(field));
        }
    }
    return TrustedStageEnvironmentFacts(std::string(inhibitionObservationDigest), std::string(bootSessionDigest),
                                        std::string(authorityReceiptDigest), std::string(sourceIdentityDigest),
                                        sourceRevocation);
}

// Throws on every call. The predecessor and environment are left unnamed because they aren't read;
// the stage is used only to name the refused handoff in the error.
TrustedStageHandoff TrustedStageHandoff::sealing(TrustedHandoffStage stage,
                                                 const std::optional<TrustedStageHandoff>& /*continuing*/,
                                                 const TrustedStageEnvironmentFacts& /*environment*/) {
    throw TrustedConsumeAuthorityError::operatedAuthorityUnavailable("stageHandoff(" + std::string(rawValue(stage)) +
                                                                     ")");
}

// Stores the four values as given, without computing or comparing a digest, so the result says
// nothing about whether they belong together.
TrustedStageHandoff TrustedStageHandoff::unverified(TrustedHandoffStage stage,
                                                    std::optional<std::string> predecessorHandoffDigest,
                                                    TrustedStageEnvironmentFacts environment,
                                                    std::string handoffDigest) {
    return TrustedStageHandoff(stage, std::move(predecessorHandoffDigest), std::move(environment),
                               std::move(handoffDigest));
}

TrustedStageHandoff TrustedStageHandoff::validated(const std::optional<TrustedStageHandoff>& continuing,
                                                   const TrustedStageEnvironmentFacts& facts) const {
    // Comes before sealing so that differing facts are reported as an unbound environment; with
    // matching facts the caller gets the operatedAuthorityUnavailable error that sealing throws.
    if (!(environment_ == facts)) throw TrustedWireIdentityError::unboundAuthority("stageHandoff.environment");
    auto sealed = sealing(stage_, continuing, facts);
    if (!(sealed == *this)) throw TrustedWireIdentityError::unboundAuthority("stageHandoff.digest");
    return sealed;
}

}  // namespace orvel::trusted_ipc
