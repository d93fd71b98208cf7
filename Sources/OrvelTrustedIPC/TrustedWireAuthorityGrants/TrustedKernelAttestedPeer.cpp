/*
 * Turns raw peer credentials into an attested peer, refusing unusable identifiers first and
 * reducing the audit token to a digest, so the peer never holds the token itself.
 */
#include "OrvelTrustedIPC/TrustedWireAuthorityGrants/TrustedKernelAttestedPeer.hpp"

#include <limits>

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireGrammar.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireIdentityError.hpp"

namespace orvel::trusted_ipc {

TrustedKernelAttestedPeer TrustedKernelAttestedPeer::attested(std::uint32_t userIdentifier,
                                                              std::uint32_t groupIdentifier,
                                                              std::int32_t processIdentifier,
                                                              const std::vector<std::uint32_t>& auditToken) {
    // The largest 32-bit value is what -1 becomes when unsigned, the usual mark for no user or
    // group. Identifier 0 is a real one and passes.
    constexpr std::uint32_t unset = std::numeric_limits<std::uint32_t>::max();
    if (processIdentifier < 1 || userIdentifier == unset || groupIdentifier == unset) {
        throw TrustedWireIdentityError::malformedIdentity("kernelPeer.credentials");
    }
    if (auditToken.size() != auditTokenWords) throw TrustedWireIdentityError::malformedIdentity("kernelPeer.auditToken");
    std::vector<std::string> fields;
    fields.reserve(auditToken.size());
    // Each word becomes decimal text in token order, so a word of 501 enters the digest as "501".
    for (std::uint32_t word : auditToken) fields.push_back(std::to_string(word));
    return TrustedKernelAttestedPeer(userIdentifier, groupIdentifier, processIdentifier,
                                     TrustedWireGrammar::canonicalDigest(auditTokenDomain, fields));
}

}  // namespace orvel::trusted_ipc
