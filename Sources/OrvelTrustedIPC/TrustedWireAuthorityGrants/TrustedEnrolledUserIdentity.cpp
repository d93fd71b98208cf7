/*
 * Ties a user, group and account to enrollment facts through a recomputable digest. An identity is
 * rebuilt with unverified and then checked with validated, which calls digestOf on the held values
 * and the facts given; attested produces none.
 */
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedEnrolledUserIdentity.hpp"

#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedConsumeAuthorityError.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireGrammar.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"

namespace orvel::trusted_ipc {

// The bound user appears in the error text: user 501 gives "enrollmentIdentity(501)".
TrustedEnrolledUserIdentity TrustedEnrolledUserIdentity::attested(const TrustedKernelPeerAttesting& /*kernel*/,
                                                                  const TrustedProtectedEnrollmentFacts& enrollment) {
    throw TrustedConsumeAuthorityError::operatedAuthorityUnavailable(
        "enrollmentIdentity(" + std::to_string(enrollment.boundUserIdentifier()) + ")");
}

TrustedEnrolledUserIdentity TrustedEnrolledUserIdentity::unverified(std::uint32_t userIdentifier,
                                                                    std::uint32_t groupIdentifier,
                                                                    std::string accountID,
                                                                    std::string identityDigest) {
    return TrustedEnrolledUserIdentity(userIdentifier, groupIdentifier, std::move(accountID),
                                       std::move(identityDigest));
}

// The order of the fields is part of the digest, so reordering them or changing the domain would
// make identities already stored fail validation.
std::string TrustedEnrolledUserIdentity::digestOf(std::uint32_t userIdentifier, std::uint32_t groupIdentifier,
                                                  const std::string& accountID,
                                                  const TrustedProtectedEnrollmentFacts& facts) {
    return TrustedWireGrammar::canonicalDigest(
        digestDomain, {std::to_string(userIdentifier), std::to_string(groupIdentifier), accountID,
                       facts.boundAuditTokenDigest(), facts.enrollmentRecordDigest()});
}

TrustedEnrolledUserIdentity TrustedEnrolledUserIdentity::validated(const TrustedProtectedEnrollmentFacts& facts) const {
    // This comparison is needed besides the digest: digestOf hashes the identity's own account and
    // does not look at the account in the facts.
    if (accountID_ != facts.accountID()) throw TrustedWireIdentityError::unboundAuthority("enrolledIdentity.account");
    // Both digests come from the facts passed in, so an identity made for another audit token or
    // enrollment record fails here.
    if (digestOf(userIdentifier_, groupIdentifier_, accountID_, facts) != identityDigest_) {
        throw TrustedWireIdentityError::unboundAuthority("enrolledIdentity.digest");
    }
    // Returns a copy, so the caller can go on with the checked value.
    return *this;
}

}  // namespace orvel::trusted_ipc
