#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCValidationError.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::trusted_ipc {

// Verification keys given as Base64 text of a DER SubjectPublicKeyInfo.
struct TrustedIPCSPKI {
    // The fixed DER header of an Ed25519 SubjectPublicKeyInfo: a SEQUENCE of
    // the algorithm identifier 1.3.101.112 and a 33-byte BIT STRING.
    static constexpr std::array<std::uint8_t, 12> ed25519Prefix{0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                                0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    static constexpr std::size_t ed25519SPKIBytes = ed25519Prefix.size() + 32;

    // The raw 32-byte Ed25519 public key. The text must be strict standard
    // Base64 (no white space, no line breaks) of exactly the prefix and 32
    // key bytes; anything else throws TrustedIPCValidationError(malformed).
    static std::array<std::uint8_t, 32> ed25519RawPublic(std::string_view spkiDerBase64);
    // The same test over DER bytes already decoded.
    static std::array<std::uint8_t, 32> ed25519RawPublic(platform::crypto::ByteView spkiDer);
};

}  // namespace orvel::trusted_ipc
