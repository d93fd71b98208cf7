#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

// The one canonical text form of the drive's encrypted format, also used for
// the signed receipts: no white space; object members ordered by their keys'
// Unicode scalars after NFC normalisation (byte order for ASCII keys);
// integral numbers as plain integers (all 64 bits kept), other numbers in
// the shortest round-trip form (positional from 0.0001 up, otherwise
// exponential with a two-digit exponent: 1e-05); texts with the seven short
// escapes, "\u%04x" for other controls, and everything else, "/" included,
// as itself. Failures throw OrvelE2EEError::malformed.
struct OrvelCanonicalJSON {
    using Json = platform::json::Json;

    OrvelCanonicalJSON() = delete;

    static std::string canonicalString(const Json& value);
    static platform::crypto::Bytes canonicalData(const Json& value);
    // The recursive writer behind both, appending to `out`.
    static void encodeValue(const Json& value, std::string& out);
    // One text as a string literal, quotes included.
    static std::string quote(std::string_view text);
};

// Ed25519 and X25519 public keys in their SubjectPublicKeyInfo form: the
// 12-byte RFC 8410 prefix followed by the 32-byte raw key, as strict base64.
struct OrvelSPKI {
    OrvelSPKI() = delete;

    static constexpr std::uint8_t x25519Prefix[12] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                      0x2b, 0x65, 0x6e, 0x03, 0x21, 0x00};
    static constexpr std::uint8_t ed25519Prefix[12] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                       0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

    static platform::crypto::Bytes x25519RawPublic(std::string_view spkiDerBase64);
    static platform::crypto::Bytes ed25519RawPublic(std::string_view spkiDerBase64);
    static platform::crypto::Bytes rawPublicKey(std::string_view spkiDerBase64, platform::crypto::ByteView expectedPrefix,
                                                std::string_view algorithm);
    static std::string x25519SPKIDerBase64(platform::crypto::ByteView rawPublic);
};

}  // namespace orvel::sync_model
