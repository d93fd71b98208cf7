#pragma once

#include <array>
#include <cstdint>

#include "Platform/Crypto/Bytes.hpp"

namespace orvel::platform::crypto::x25519 {

using PrivateKey = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using SharedSecret = std::array<std::uint8_t, 32>;

PublicKey publicKeyFromBytes(ByteView raw);   // CryptoError(invalidKey) unless 32 bytes
PrivateKey privateKeyFromBytes(ByteView raw);

PublicKey publicKeyFor(const PrivateKey& privateKey);
// Throws CryptoError(invalidKey) when the result is all zero (a low-order peer key).
SharedSecret sharedSecret(const PrivateKey& privateKey, const PublicKey& peerPublicKey);

}  // namespace orvel::platform::crypto::x25519
