/*
 * Turns facts about a published release into a completion authority, and later checks such an
 * authority against facts again. Issuing builds a receipt from the facts and hands it to the
 * binding step, which computes the completion digest. Verifying rebuilds the receipt, compares it
 * with the one the authority carries and runs the same binding step. Nothing is remembered between
 * calls, so both paths rely on equal facts giving identical digests.
 */
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedReleaseCompletionAuthority.hpp"

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireGrammar.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"

namespace orvel::trusted_ipc {

TrustedReleaseCompletionAuthority TrustedReleaseCompletionAuthority::unverified(
    TrustedReleaseOperationID operation, TrustedReleasePublicationReceipt receipt, std::string completionDigest) {
    return TrustedReleaseCompletionAuthority(std::move(operation), std::move(receipt), std::move(completionDigest));
}

TrustedReleaseCompletionAuthority TrustedReleaseCompletionAuthority::binding(
    const TrustedReleaseOperationID& operation, const TrustedReleasePublicationReceipt& receipt,
    std::string_view admittedEnvelopeDigest) {
    // The issuer and the verifier pass a receipt that already carries this operation and envelope
    // digest, so for them only the outcome test can fail. The first two tests matter to other
    // callers of this public method.
    if (!(operation == receipt.operation())) {
        throw TrustedWireIdentityError::unboundAuthority("releaseCompletion.operation");
    }
    if (admittedEnvelopeDigest != receipt.signedEnvelopeDigest()) {
        throw TrustedWireIdentityError::unboundAuthority("releaseCompletion.envelope");
    }
    if (receipt.outcome() == TrustedReleasePublicationOutcome::abandonedBeforeActivation) {
        throw TrustedWireIdentityError::unboundAuthority("releaseCompletion.outcome");
    }
    // Outcome, installed evidence and fence enter only through the receipt digest. Stored
    // authorities are later compared with a digest computed here, so a change of domain or inputs
    // that alters it makes them fail verification.
    std::string digest = TrustedWireGrammar::canonicalDigest(
        digestDomain, {operation.rawValue(), receipt.receiptDigest(), std::string(admittedEnvelopeDigest)});
    return TrustedReleaseCompletionAuthority(operation, receipt, std::move(digest));
}

TrustedReleaseCompletionAuthority TrustedReleaseCompletionIssuer::issue(
    const TrustedReleaseCompletionFacts& facts) const {
    // Building the receipt checks nothing, so the shape of the envelope digest has to be tested
    // first.
    if (!TrustedWireGrammar::isLowercaseSHA256Hex(facts.admittedEnvelopeDigest)) {
        throw TrustedWireIdentityError::malformedIdentity("releaseReceipt.signedEnvelopeDigest");
    }
    const auto receipt = TrustedReleasePublicationReceipt::building(facts.operation, facts.outcome,
                                                                    facts.admittedEnvelopeDigest, facts.installed,
                                                                    facts.fence);
    return TrustedReleaseCompletionAuthority::binding(facts.operation, receipt, facts.admittedEnvelopeDigest);
}

TrustedReleaseCompletionAuthority TrustedReleaseCompletionVerifier::verify(
    const TrustedReleaseCompletionAuthority& authority, const TrustedReleaseCompletionFacts& facts) const {
    if (!(authority.operation() == facts.operation)) {
        throw TrustedWireIdentityError::unboundAuthority("releaseCompletion.operation");
    }
    if (!TrustedWireGrammar::isLowercaseSHA256Hex(facts.admittedEnvelopeDigest)) {
        throw TrustedWireIdentityError::malformedIdentity("releaseReceipt.signedEnvelopeDigest");
    }
    // The receipt is derived from the facts because the carried one may have been read from
    // storage and proves nothing about them by itself.
    const auto rebuilt = TrustedReleasePublicationReceipt::building(facts.operation, facts.outcome,
                                                                    facts.admittedEnvelopeDigest, facts.installed,
                                                                    facts.fence);
    if (!(rebuilt == authority.receipt())) throw TrustedWireIdentityError::unboundAuthority("releaseReceipt.binding");
    auto result =
        TrustedReleaseCompletionAuthority::binding(facts.operation, authority.receipt(), facts.admittedEnvelopeDigest);
    // Operation and receipt already match here, so a difference can lie only in the completion
    // digest, for example when `unverified` was given another string.
    if (!(result == authority)) throw TrustedWireIdentityError::unboundAuthority("releaseCompletion.digest");
    return result;
}

}  // namespace orvel::trusted_ipc
