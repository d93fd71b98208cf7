/*
 * Checks the text of a release operation identifier and copies it into an owning value.
 */
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedReleaseOperationID.hpp"

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireGrammar.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"

namespace orvel::trusted_ipc {

TrustedReleaseOperationID TrustedReleaseOperationID::validating(std::string_view text) {
    // Text that fails the test is refused, not converted, so the stored value is exactly what the
    // caller passed.
    if (!TrustedWireGrammar::isCanonicalLowercaseUUID(text)) {
        throw TrustedWireIdentityError::malformedIdentity("releaseOperationID");
    }
    return TrustedReleaseOperationID(std::string(text));
}

}  // namespace orvel::trusted_ipc
