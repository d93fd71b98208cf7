#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"

namespace orvel::trusted_ipc {

// The grammar of minted identifiers and the one byte form from which every
// identity and authority-grant digest is computed. Pure functions only.
struct TrustedWireGrammar {
    TrustedWireGrammar() = delete;

    // Exactly 36 characters: the lowercase 8-4-4-4-12 text of a UUID.
    static bool isCanonicalLowercaseUUID(std::string_view text);
    // Exactly 64 characters, each "0"..."9" or "a"..."f".
    static bool isLowercaseSHA256Hex(std::string_view text) noexcept;

    // The domain as a length-prefixed string, the field count as an unsigned
    // 64-bit big-endian word, then each field length-prefixed (an 8-byte
    // big-endian byte count, then the UTF-8 bytes).
    static Bytes canonicalBytes(std::string_view domain, const std::vector<std::string>& fields);
    // Lowercase hexadecimal SHA-256 of `canonicalBytes(domain, fields)`.
    static std::string canonicalDigest(std::string_view domain, const std::vector<std::string>& fields);
    // A name-based UUID in the manner of version 5, over SHA-256 of the
    // canonical bytes: the first 16 digest bytes with version nibble 5 and
    // the RFC 4122 variant, as lowercase text.
    static std::string derivedUUID(std::string_view domain, const std::vector<std::string>& fields);

    static void appendLengthPrefixed(std::string_view text, Bytes& buffer);
};

}  // namespace orvel::trusted_ipc
