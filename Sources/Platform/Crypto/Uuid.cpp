/*
 * Turns 16 bytes into the dashed 36-character UUID text and back, and makes random UUIDs from the
 * source it is given. Parsing finds the dashes by text offset, formatting by byte index; both take
 * the high nibble of each byte first, so parsing restores the bytes from either letter case.
 */
#include "Platform/Crypto/Uuid.hpp"

namespace orvel::platform::crypto {

namespace {

constexpr std::size_t textLength = 36;

constexpr bool isDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Dashes before bytes 4, 6, 8 and 10 land at text offsets 8, 13, 18 and 23, the ones
// isDashPosition names.
std::string format(const std::array<std::uint8_t, 16>& bytes, const char* digits) {
    std::string text;
    text.reserve(textLength);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0f]);
    }
    return text;
}

}  // namespace

Uuid Uuid::random(RandomSource& source) {
    std::array<std::uint8_t, 16> bytes{};
    source.fill(bytes);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    // Keeps six random bits: 0xff becomes 0xbf, so the fourth group starts with 8, 9, a or b.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // variant 1 (RFC 4122)
    return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != textLength) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> bytes{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isDashPosition(i)) {
            if (text[i] != '-') {
                return std::nullopt;
            }
            continue;
        }
        int value = hexValue(text[i]);
        if (value < 0) {
            return std::nullopt;
        }
        std::uint8_t& byte = bytes[nibble / 2];
        // The text's 32 digits fill exactly 16 bytes: "7f" stores 0x70, then ORs in 0x0f.
        byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? value << 4 : byte | value);
        ++nibble;
    }
    return Uuid(bytes);
}

std::string Uuid::lowercase() const { return format(bytes_, "0123456789abcdef"); }

std::string Uuid::uppercase() const { return format(bytes_, "0123456789ABCDEF"); }

}  // namespace orvel::platform::crypto
