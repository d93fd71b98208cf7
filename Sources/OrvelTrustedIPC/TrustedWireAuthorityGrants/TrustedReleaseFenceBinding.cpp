/*
 * Admits a fence binding only with a digest-shaped resource identifier and a positive epoch, and
 * copies the viewed text so that the binding owns it.
 */
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedReleaseFenceBinding.hpp"

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireGrammar.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"

namespace orvel::trusted_ipc {

TrustedReleaseFenceBinding TrustedReleaseFenceBinding::observed(std::string_view fenceResourceID,
                                                                std::int64_t activationEpoch) {
    if (!TrustedWireGrammar::isLowercaseSHA256Hex(fenceResourceID)) {
        throw TrustedWireIdentityError::malformedIdentity("fenceBinding.fenceResourceID");
    }
    // Zero is refused along with negative epochs: 0 throws and 1 is the lowest epoch accepted.
    if (activationEpoch <= 0) throw TrustedWireIdentityError::malformedIdentity("fenceBinding.activationEpoch");
    return TrustedReleaseFenceBinding(std::string(fenceResourceID), activationEpoch);
}

}  // namespace orvel::trusted_ipc
