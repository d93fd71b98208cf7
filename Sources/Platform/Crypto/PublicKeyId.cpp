/*
 * Shortens a SHA-256 digest to 128 bits for use as an id.
 */
#include "Platform/Crypto/PublicKeyId.hpp"

#include "Platform/Crypto/Sha256.hpp"

namespace orvel::platform::crypto {

std::string publicKeyId(std::string_view spkiDerBase64) { return Sha256::hex(spkiDerBase64).substr(0, 32); }

}  // namespace orvel::platform::crypto
