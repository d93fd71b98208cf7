/*
 * Computes X25519 public keys and shared secrets from raw 32-byte arrays through libcrypto. Key
 * objects are built anew for each agreement, so no state is kept between calls. A rejected peer
 * key or a failed derivation is reported as invalidKey, an unexpected secret length as
 * backendFailure.
 */
#include "Platform/Crypto/X25519.hpp"


#include "Platform/Crypto/OpenSsl.hpp"

namespace orvel::platform::crypto::x25519 {

namespace {

using detail::check;
using detail::checkNotNull;

detail::PkeyPtr privatePkey(const PrivateKey& privateKey) {
    return detail::rawPrivatePkey(EVP_PKEY_X25519, privateKey, "X25519");
}

}  // namespace

PublicKey publicKeyFromBytes(ByteView raw) { return detail::rawKeyFromBytes<PublicKey>(raw, "X25519 public key"); }

PrivateKey privateKeyFromBytes(ByteView raw) { return detail::rawKeyFromBytes<PrivateKey>(raw, "X25519 private key"); }

PublicKey publicKeyFor(const PrivateKey& privateKey) {
    return detail::rawPublicKeyFor(EVP_PKEY_X25519, privateKey, "X25519");
}

SharedSecret sharedSecret(const PrivateKey& privateKey, const PublicKey& peerPublicKey) {
    detail::PkeyPtr own = privatePkey(privateKey);
    detail::PkeyPtr peer(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()));
    if (!peer) {
        detail::fail(CryptoError::Case::invalidKey, "X25519 peer public key rejected");
    }
    detail::PkeyCtxPtr context(checkNotNull(EVP_PKEY_CTX_new(own.get(), nullptr), "EVP_PKEY_CTX_new"));
    // Order matters: the context must be initialised for derivation before it accepts a peer, and
    // needs the peer before it can derive.
    check(EVP_PKEY_derive_init(context.get()), "EVP_PKEY_derive_init");
    check(EVP_PKEY_derive_set_peer(context.get(), peer.get()), "EVP_PKEY_derive_set_peer");

    SharedSecret secret{};
    // Passed in as the buffer's capacity and overwritten with the number of bytes written, hence
    // the comparison after the call.
    std::size_t length = secret.size();
    // libcrypto itself refuses an all-zero result, the only way a derivation
    // over well-formed 32-byte keys can fail.
    if (EVP_PKEY_derive(context.get(), secret.data(), &length) != 1) {
        detail::fail(CryptoError::Case::invalidKey, "X25519 peer public key has low order");
    }
    if (length != secret.size()) {
        detail::fail(CryptoError::Case::backendFailure, "unexpected X25519 shared secret length");
    }
    // ORs all the bytes together without stopping early, so the loop's length does not depend on
    // the secret; the result is zero only if every byte is.
    unsigned char any = 0;
    for (std::uint8_t byte : secret) {
        any |= byte;
    }
    if (any == 0) {
        throw CryptoError(CryptoError::Case::invalidKey, "X25519 peer public key has low order");
    }
    return secret;
}

}  // namespace orvel::platform::crypto::x25519
