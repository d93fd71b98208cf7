#pragma once

#include <array>
#include <cstdint>

#include "Platform/Crypto/Bytes.hpp"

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
bool verify(ByteView publicKey, ByteView message, ByteView signature);
bool verify(const PublicKey& publicKey, ByteView message, const Signature& signature);

}  // namespace orvel::platform::crypto::ed25519
