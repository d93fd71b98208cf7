/*
 * Makes and checks Ed25519 signatures on raw 32-byte keys, which are turned into libcrypto key
 * objects first. Signing and key derivation throw a CryptoError on failure, while verification
 * answers false. Both forms of verification, with a raw key decoded per call and with a
 * `VerificationKey` decoded once, end in the same helper and so agree on what they accept.
 */
#include "Platform/Crypto/Ed25519.hpp"

#include <algorithm>

#include "Platform/Crypto/OpenSsl.hpp"

namespace orvel::platform::crypto::ed25519 {

namespace {

using detail::check;
using detail::checkNotNull;

detail::PkeyPtr privatePkey(const PrivateKey& privateKey) {
    return detail::rawPrivatePkey(EVP_PKEY_ED25519, privateKey, "Ed25519");
}

}  // namespace

PublicKey publicKeyFromBytes(ByteView raw) { return detail::rawKeyFromBytes<PublicKey>(raw, "Ed25519 public key"); }

PrivateKey privateKeyFromBytes(ByteView raw) { return detail::rawKeyFromBytes<PrivateKey>(raw, "Ed25519 private key"); }

PublicKey publicKeyFor(const PrivateKey& privateKey) {
    return detail::rawPublicKeyFor(EVP_PKEY_ED25519, privateKey, "Ed25519");
}

Signature sign(const PrivateKey& privateKey, ByteView message) {
    detail::PkeyPtr pkey = privatePkey(privateKey);
    detail::MdCtxPtr context(checkNotNull(EVP_MD_CTX_new(), "EVP_MD_CTX_new"));
    // The digest stays null because Ed25519 does its own hashing; libcrypto offers it only as a
    // one-shot call over the whole message.
    check(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, pkey.get()), "EVP_DigestSignInit");
    Signature signature{};
    // Passed in as the room available and set by the call to the bytes written.
    std::size_t length = signature.size();
    check(EVP_DigestSign(context.get(), signature.data(), &length, detail::dataOrEmpty(message), message.size()),
          "EVP_DigestSign");
    if (length != signature.size()) {
        detail::fail(CryptoError::Case::backendFailure, "unexpected Ed25519 signature length");
    }
    return signature;
}

namespace {

// A null key, a failed context allocation and a failed init all yield false, just like a bad
// signature, so callers need not check the key first.
bool verifyWith(EVP_PKEY* pkey, ByteView message, ByteView signature) {
    if (signature.size() != Signature{}.size()) return false;
    detail::MdCtxPtr context(EVP_MD_CTX_new());
    const bool valid = pkey != nullptr && context &&
                       EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey) == 1 &&
                       EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                        detail::dataOrEmpty(message), message.size()) == 1;
    // A rejected signature leaves entries on the error queue; they are not
    // errors of the caller's next call.
    ERR_clear_error();
    return valid;
}

// Null when libcrypto refuses the key; any error it queued is left for the caller to clear.
detail::PkeyPtr rawPublicPkey(ByteView publicKey) {
    return detail::PkeyPtr(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
}

}  // namespace

bool verify(ByteView publicKey, ByteView message, ByteView signature) {
    // The fixed-size overload also lands here; the length check matters for views, which may have
    // any size.
    if (publicKey.size() != PublicKey{}.size() || signature.size() != Signature{}.size()) {
        return false;
    }
    const detail::PkeyPtr pkey = rawPublicPkey(publicKey);
    return verifyWith(pkey.get(), message, signature);
}

VerificationKey::VerificationKey(const PublicKey& publicKey) : publicKey_(publicKey) {
    detail::PkeyPtr pkey = rawPublicPkey(ByteView(publicKey_));
    // A refused key stays null and verifies nothing, as with the raw-key call.
    ERR_clear_error();
    // Ownership moves from the unique to the shared pointer, whose last copy frees the key. The
    // cast is needed because the pointer is held as const.
    if (pkey) pkey_ = std::shared_ptr<const evp_pkey_st>(pkey.release(), [](const evp_pkey_st* key) {
        EVP_PKEY_free(const_cast<evp_pkey_st*>(key));
    });
}

bool VerificationKey::verify(ByteView message, ByteView signature) const {
    // libcrypto takes the key as non-const even where it only reads it.
    return verifyWith(const_cast<evp_pkey_st*>(pkey_.get()), message, signature);
}

bool verify(const PublicKey& publicKey, ByteView message, const Signature& signature) {
    return verify(ByteView(publicKey), message, ByteView(signature));
}

}  // namespace orvel::platform::crypto::ed25519
