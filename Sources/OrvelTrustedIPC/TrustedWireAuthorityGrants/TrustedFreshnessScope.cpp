/*
 * Builds a freshness scope from a purpose and a subject digest, and derives one digest from the
 * pair. Each part is tested while its member is being initialised, so construction never completes
 * with a part that failed its test.
 */
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedFreshnessScope.hpp"

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireGrammar.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_ipc {

namespace {

std::string checkedPurpose(std::string_view purpose) {
    validateIdentifier(purpose, "freshnessScope.purpose");
    return std::string(purpose);
}

std::string checkedSubject(std::string_view subjectDigest) {
    if (!TrustedWireGrammar::isLowercaseSHA256Hex(subjectDigest)) {
        throw TrustedWireIdentityError::malformedIdentity("freshnessScope.subjectDigest");
    }
    return std::string(subjectDigest);
}

}  // namespace

// `purpose_` is declared before `subjectDigest_` and so is initialised first: when both parts are
// bad, the purpose error is the one thrown.
TrustedFreshnessScope::TrustedFreshnessScope(std::string_view purpose, std::string_view subjectDigest)
    : purpose_(checkedPurpose(purpose)), subjectDigest_(checkedSubject(subjectDigest)) {}

std::string TrustedFreshnessScope::digest() const {
    return TrustedWireGrammar::canonicalDigest(digestDomain, {purpose_, subjectDigest_});
}

}  // namespace orvel::trusted_ipc
