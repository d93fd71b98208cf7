/*
 * Draws bytes from a nonce source and keeps only their hexadecimal digest.
 */
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedCoordinatorNonce.hpp"

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"

namespace orvel::trusted_ipc {

TrustedCoordinatorNonce TrustedCoordinatorNonce::drawn(TrustedXPCNonceSource& source) {
    const Bytes bytes = source.nonce();
    // The width is checked before hashing, because a SHA-256 digest has 64 hexadecimal digits
    // whatever the input length and would hide a short draw.
    if (bytes.size() != randomBytes) throw TrustedWireIdentityError::malformedIdentity("coordinatorNonce.width");
    return TrustedCoordinatorNonce(TrustedIPCSHA256::hex(ByteView(bytes.data(), bytes.size())));
}

}  // namespace orvel::trusted_ipc
