/*
 * Converts bytes to hexadecimal text and back. Both decoders share decodeHexInto, which reports a
 * problem as text and success as an empty text; hexDecode turns a problem into an exception,
 * tryHexDecode into an empty optional. digitValue decides which letter case counts, for decoding
 * and for isLowerHex alike.
 */
#include "Platform/Encoding/Hex.hpp"

#include "Platform/Encoding/EncodingError.hpp"

namespace orvel::platform::encoding {

namespace {

std::string encode(ByteView bytes, const char* digits) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        // The high four bits come first: 0x2f gives 2 from the shift and 15 from the mask, so
        // "2f".
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

// The value of one digit, or -1 when `c` is not a digit of the accepted case.
int digitValue(char c, HexCase accepted) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f' && accepted != HexCase::upperOnly) {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F' && accepted != HexCase::lowerOnly) {
        return c - 'A' + 10;
    }
    return -1;
}

// Decodes into `out`; on failure returns a description and leaves `out` half-written.
std::string decodeHexInto(std::string_view text, HexCase accepted, Bytes& out) {
    if (text.size() % 2 != 0) {
        return "odd length " + std::to_string(text.size());
    }
    out.resize(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int high = digitValue(text[2 * i], accepted);
        int low = digitValue(text[2 * i + 1], accepted);
        if (high < 0 || low < 0) {
            // The high digit is tested first, so the leftmost bad character is the one named: "0g"
            // fails at offset 1.
            return "unexpected character at offset " + std::to_string(high < 0 ? 2 * i : 2 * i + 1);
        }
        out[i] = static_cast<std::uint8_t>((high << 4) | low);
    }
    return {};
}

}  // namespace

std::string hexLower(ByteView bytes) { return encode(bytes, "0123456789abcdef"); }

std::string hexUpper(ByteView bytes) { return encode(bytes, "0123456789ABCDEF"); }

Bytes hexDecode(std::string_view text, HexCase accepted) {
    Bytes out;
    if (std::string problem = decodeHexInto(text, accepted, out); !problem.empty()) {
        throw EncodingError(EncodingError::Case::invalidHex, problem);
    }
    return out;
}

std::optional<Bytes> tryHexDecode(std::string_view text, HexCase accepted) {
    Bytes out;
    // The half-written `out` is dropped here and the description with it.
    if (!decodeHexInto(text, accepted, out).empty()) {
        return std::nullopt;
    }
    return out;
}

bool isLowerHex(std::string_view text, std::size_t length) {
    // `length` counts characters, two for each byte; with length 0 only an empty text passes.
    if (text.size() != length) {
        return false;
    }
    for (char c : text) {
        if (digitValue(c, HexCase::lowerOnly) < 0) {
            return false;
        }
    }
    return true;
}

}  // namespace orvel::platform::encoding
