/*
 * Checks the recorded enrollment values and builds the facts from them. The account is tested
 * first, then the audit-token digest, then the record digest, and the first failure decides which
 * error is thrown. The facts object is constructed only after all three pass.
 */
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedProtectedEnrollmentFacts.hpp"

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireGrammar.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_ipc {

TrustedProtectedEnrollmentFacts TrustedProtectedEnrollmentFacts::observed(std::string_view accountID,
                                                                          std::uint32_t boundUserIdentifier,
                                                                          std::uint32_t boundGroupIdentifier,
                                                                          std::string_view boundAuditTokenDigest,
                                                                          std::string_view enrollmentRecordDigest) {
    // This failure has a different error type from the two digest failures below, so a handler for
    // TrustedWireIdentityError alone does not cover the account.
    validateIdentifier(accountID, "enrollmentFacts.accountID");
    if (!TrustedWireGrammar::isLowercaseSHA256Hex(boundAuditTokenDigest)) {
        throw TrustedWireIdentityError::malformedIdentity("enrollmentFacts.boundAuditTokenDigest");
    }
    if (!TrustedWireGrammar::isLowercaseSHA256Hex(enrollmentRecordDigest)) {
        throw TrustedWireIdentityError::malformedIdentity("enrollmentFacts.enrollmentRecordDigest");
    }
    // The views are copied into strings here, so the facts don't depend on the caller's buffers
    // staying alive.
    return TrustedProtectedEnrollmentFacts(std::string(accountID), boundUserIdentifier, boundGroupIdentifier,
                                           std::string(boundAuditTokenDigest), std::string(enrollmentRecordDigest));
}

}  // namespace orvel::trusted_ipc
