/*
 * Derives mount identifiers from a request digest and admits ones received as text, both as 64
 * lowercase hexadecimal characters.
 */
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireMountID.hpp"

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireGrammar.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"

namespace orvel::trusted_ipc {

namespace {
constexpr std::string_view mountDomain = "quillbank-trusted-wire-mount-identity-v1";
}

TrustedWireMountID TrustedWireMountID::minted(std::string_view mountRequestDigest) {
    if (!TrustedWireGrammar::isLowercaseSHA256Hex(mountRequestDigest)) {
        throw TrustedWireIdentityError::malformedIdentity("mountID.mountRequestDigest");
    }
    // The request digest is hashed again under the mount domain, so the identifier is not the
    // request digest itself, though both have the same form.
    return TrustedWireMountID(TrustedWireGrammar::canonicalDigest(mountDomain, {std::string(mountRequestDigest)}));
}

TrustedWireMountID TrustedWireMountID::validating(std::string_view text) {
    // Form is all that is tested; to tie an identifier to a request, mint from its digest and
    // compare.
    if (!TrustedWireGrammar::isLowercaseSHA256Hex(text)) throw TrustedWireIdentityError::malformedIdentity("mountID");
    return TrustedWireMountID(std::string(text));
}

}  // namespace orvel::trusted_ipc
