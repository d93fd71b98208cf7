/*
 * Checks that a UUID text has one exact spelling and derives a second UUID from it. The derivation
 * runs only on text that passes the check, hashes it behind a fixed prefix, and formats the first
 * 16 digest bytes, so equal input gives equal output.
 */
#include "OrvelTrustedDurability/TrustedCanonicalUUID.hpp"

#include <array>
#include <cstdint>

#include "Platform/Crypto/Sha256.hpp"

namespace orvel::trusted_durability {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string formatUuid(const std::uint8_t* b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where
        // isExactLowercase expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        text.push_back(kDigits[b[i] >> 4]);
        text.push_back(kDigits[b[i] & 0x0F]);
    }
    return text;
}

}  // namespace

bool TrustedCanonicalUUID::isExactLowercase(std::string_view text) {
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hyphenPosition = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphenPosition ? c != '-' : !isHex(c)) {
            return false;
        }
        if (c >= 'A' && c <= 'F') {
            return false;  // lowercasing would change it
        }
    }
    return true;
}

std::optional<std::string> TrustedCanonicalUUID::protectedReleaseActivationOperationID(
    std::string_view authorizationOperationID) {
    if (!isExactLowercase(authorizationOperationID)) {
        return std::nullopt;
    }
    platform::crypto::Sha256 hasher;
    hasher.update(std::string_view("quillbank-protected-release-activation:"));
    hasher.update(authorizationOperationID);
    const auto digest = hasher.finalize();
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = digest.bytes[i];
    }
    // Byte 6 gets version nibble 5 and byte 8 the variant bits 10: 0xAB becomes 0x5B, 0xFF becomes
    // 0xBF. The other bits stay from the digest.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return formatUuid(bytes.data());
}

}  // namespace orvel::trusted_durability
