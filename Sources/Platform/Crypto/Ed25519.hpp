#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "Platform/Crypto/Bytes.hpp"

// The backend's key object (OpenSSL's EVP_PKEY), kept opaque here.
struct evp_pkey_st;

namespace orvel::platform::crypto::ed25519 {

using PrivateKey = std::array<std::uint8_t, 32>;  // raw 32-byte seed
using PublicKey = std::array<std::uint8_t, 32>;   // raw 32-byte key
using Signature = std::array<std::uint8_t, 64>;

// Parses raw bytes; throws CryptoError(invalidKey) unless exactly 32 bytes.
PublicKey publicKeyFromBytes(ByteView raw);
PrivateKey privateKeyFromBytes(ByteView raw);

PublicKey publicKeyFor(const PrivateKey& privateKey);
Signature sign(const PrivateKey& privateKey, ByteView message);

// False for any malformed key, signature of the wrong length or bad signature.
// Decodes the key on every call; a key used more than once is better held as
// a VerificationKey.
bool verify(ByteView publicKey, ByteView message, ByteView signature);
bool verify(const PublicKey& publicKey, ByteView message, const Signature& signature);

// A public key decoded once into the backend's form, for any number of
// verifications. Immutable once built: copies share the decoded key, and one
// instance serves any number of threads (the backend's key object is only
// read while verifying).
class VerificationKey {
public:
    explicit VerificationKey(const PublicKey& publicKey);

    const PublicKey& publicKey() const noexcept { return publicKey_; }

    // Same outcome as `ed25519::verify` with the raw key: false for a
    // signature of the wrong length, a bad signature, or a key the backend
    // refused.
    bool verify(ByteView message, ByteView signature) const;

private:
    PublicKey publicKey_;
    std::shared_ptr<const evp_pkey_st> pkey_;  // null if the backend refused the key
};

}  // namespace orvel::platform::crypto::ed25519
