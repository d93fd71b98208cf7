/*
 * Tests the text forms of identifiers and builds the byte form that identifiers are hashed from.
 * `canonicalBytes` is the shared step: `canonicalDigest` returns its whole SHA-256 as hex, while
 * `derivedUUID` shapes the first 16 digest bytes into a UUID. Any change to the byte layout
 * therefore changes both kinds of result.
 */
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireGrammar.hpp"

#include <array>

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedDigestPreimage.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Crypto/Uuid.hpp"

namespace orvel::trusted_ipc {

bool TrustedWireGrammar::isCanonicalLowercaseUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (char c : text) {
        if (c >= 'A' && c <= 'Z') return false;
    }
    const auto parsed = platform::crypto::Uuid::parse(text);
    // Writing the parsed value back and comparing refuses any other spelling the parser might
    // accept, so one UUID has one text.
    return parsed.has_value() && parsed->lowercase() == text;
}

// Tests shape only. Uppercase is refused, so equal digests are equal strings.
bool TrustedWireGrammar::isLowercaseSHA256Hex(std::string_view text) noexcept {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

void TrustedWireGrammar::appendLengthPrefixed(std::string_view text, Bytes& buffer) {
    TrustedDigestPreimage::appendLengthPrefixed(buffer, platform::crypto::bytesOf(text));
}

Bytes TrustedWireGrammar::canonicalBytes(std::string_view domain, const std::vector<std::string>& fields) {
    Bytes bytes;
    appendLengthPrefixed(domain, bytes);
    // The count and the length prefixes keep field boundaries in the bytes: {"ab", "c"} and {"a",
    // "bc"} differ. Domain "d" with the one field "ab" takes 9 + 8 + 10 = 27 bytes.
    TrustedDigestPreimage::appendWord(bytes, fields.size());
    for (const auto& field : fields) appendLengthPrefixed(field, bytes);
    return bytes;
}

std::string TrustedWireGrammar::canonicalDigest(std::string_view domain, const std::vector<std::string>& fields) {
    const Bytes bytes = canonicalBytes(domain, fields);
    return TrustedIPCSHA256::hex(ByteView(bytes.data(), bytes.size()));
}

std::string TrustedWireGrammar::derivedUUID(std::string_view domain, const std::vector<std::string>& fields) {
    const Bytes bytes = canonicalBytes(domain, fields);
    const auto digest = platform::crypto::Sha256::hash(ByteView(bytes.data(), bytes.size()));
    std::array<std::uint8_t, 16> uuid{};
    for (std::size_t i = 0; i < uuid.size(); ++i) uuid[i] = digest.bytes[i];
    // The high nibble becomes 5 and the low one stays: 0xAB becomes 0x5B.
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x50);
    // The top two bits become binary 10 and the rest stay: 0xFF becomes 0xBF.
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
    return platform::crypto::Uuid::fromBytes(uuid).lowercase();
}

}  // namespace orvel::trusted_ipc
