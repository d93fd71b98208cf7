/*
 * Reduces what is known about a peer to two hex digests. The session digest takes in both nonces,
 * both builds and the process identifier, so it is tied to one handshake. The recovery digest
 * leaves these out and stays the same when the peer reconnects. Both functions throw on invalid
 * peer facts before they hash anything.
 */
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedPeerSessionBinding.hpp"

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedDigestPreimage.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCWireValidation.hpp"

namespace orvel::trusted_ipc {

namespace {
// Converting through the unsigned 32-bit type stops sign extension: -1 becomes 4294967295, not
// 18446744073709551615.
std::uint64_t widen(std::int32_t value) { return static_cast<std::uint32_t>(value); }
}  // namespace

std::string TrustedPeerSessionBinding::hash(const TrustedCodeRequirementProfile& profile,
                                            std::string_view authenticatedBuild, std::string_view serviceBuild,
                                            const TrustedXPCPeerFacts& peer, platform::crypto::ByteView clientNonce,
                                            platform::crypto::ByteView serverNonce) {
    if (!peer.isValid()) throw TrustedXPCError(TrustedXPCError::Case::invalidPeer);
    validateBuild(authenticatedBuild, "authenticatedBuild");
    validateBuild(serviceBuild, "serviceBuild");
    const auto nonceSize = static_cast<std::size_t>(TrustedXPC::nonceBytes);
    if (clientNonce.size() != nonceSize || serverNonce.size() != nonceSize) {
        // Either nonce failing the 32-byte check is reported under this one field name.
        throw TrustedXPCError::invalidRequest("nonce");
    }
    TrustedDigestPreimage preimage;
    // The order of these fields is part of the digest, so moving, adding or dropping one changes
    // every binding hash and needs a new domain string.
    preimage.raw(domain)
        .lengthPrefixed(profile.id)
        .lengthPrefixed(profile.requirement)
        .lengthPrefixed(authenticatedBuild)
        .lengthPrefixed(serviceBuild)
        .word(widen(peer.auditSessionIdentifier))
        .word(peer.effectiveUserIdentifier)
        .word(peer.effectiveGroupIdentifier)
        .word(widen(peer.processIdentifier))
        .lengthPrefixed(clientNonce)
        .lengthPrefixed(serverNonce);
    return preimage.hex();
}

std::string TrustedPeerRecoveryIdentity::hash(const TrustedCodeRequirementProfile& profile,
                                              const TrustedXPCPeerFacts& peer) {
    if (!peer.isValid()) throw TrustedXPCError(TrustedXPCError::Case::invalidPeer);
    TrustedDigestPreimage preimage;
    // Only the role, team, bundle identifier and effective user count here; a changed build or
    // requirement text keeps the identity.
    preimage.raw(domain)
        .lengthPrefixed(TrustedXPC::teamIdentifier)
        .lengthPrefixed(profile.expectedBundleIdentifier)
        .lengthPrefixed(wireText(profile.role))
        .word(peer.effectiveUserIdentifier);
    return preimage.hex();
}

}  // namespace orvel::trusted_ipc
