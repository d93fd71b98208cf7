#include "Platform/Encoding/Base64.hpp"

#include <array>

#include "Platform/Encoding/EncodingError.hpp"

namespace orvel::platform::encoding {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr std::array<std::int8_t, 256> decodeTable = makeDecodeTable();

int sextet(char c) { return decodeTable[static_cast<unsigned char>(c)]; }

// Decodes into `out`; on failure returns a description and leaves `out` half-written.
std::string decodeInto(std::string_view text, Bytes& out) {
    if (text.size() % 4 != 0) {
        return "length " + std::to_string(text.size()) + " is not a multiple of 4";
    }
    if (text.empty()) {
        out.clear();
        return {};
    }

    // Only the last quantum may carry padding: "xx==" (one byte) or "xxx="
    // (two bytes).
    std::size_t padding = 0;
    if (text.back() == '=') {
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    std::size_t dataChars = text.size() - padding;
    out.clear();
    out.reserve(text.size() / 4 * 3 - padding);

    std::uint32_t accumulator = 0;
    for (std::size_t i = 0; i < dataChars; ++i) {
        int value = sextet(text[i]);
        if (value < 0) {
            return text[i] == '=' ? "padding before the end at offset " + std::to_string(i)
                                  : "character outside the standard alphabet at offset " + std::to_string(i);
        }
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        if (i % 4 == 3) {
            out.push_back(static_cast<std::uint8_t>(accumulator >> 16));
            out.push_back(static_cast<std::uint8_t>(accumulator >> 8));
            out.push_back(static_cast<std::uint8_t>(accumulator));
            accumulator = 0;
        }
    }

    switch (padding) {
        case 0:
            break;
        case 1:  // three sextets: 18 bits, two bytes and 2 unused bits
            if ((accumulator & 0x3) != 0) {
                return "non-zero unused trailing bits";
            }
            out.push_back(static_cast<std::uint8_t>(accumulator >> 10));
            out.push_back(static_cast<std::uint8_t>(accumulator >> 2));
            break;
        case 2:  // two sextets: 12 bits, one byte and 4 unused bits
            if ((accumulator & 0xf) != 0) {
                return "non-zero unused trailing bits";
            }
            out.push_back(static_cast<std::uint8_t>(accumulator >> 4));
            break;
    }
    return {};
}

}  // namespace

std::string base64Encode(ByteView bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        text.push_back(alphabet[(group >> 18) & 0x3f]);
        text.push_back(alphabet[(group >> 12) & 0x3f]);
        text.push_back(alphabet[(group >> 6) & 0x3f]);
        text.push_back(alphabet[group & 0x3f]);
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        text.push_back(alphabet[(group >> 18) & 0x3f]);
        text.push_back(alphabet[(group >> 12) & 0x3f]);
        text.append("==");
    } else if (rest == 2) {
        std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        text.push_back(alphabet[(group >> 18) & 0x3f]);
        text.push_back(alphabet[(group >> 12) & 0x3f]);
        text.push_back(alphabet[(group >> 6) & 0x3f]);
        text.push_back('=');
    }
    return text;
}

Bytes base64Decode(std::string_view text) {
    Bytes out;
    if (std::string problem = decodeInto(text, out); !problem.empty()) {
        throw EncodingError(EncodingError::Case::invalidBase64, problem);
    }
    return out;
}

std::optional<Bytes> tryBase64Decode(std::string_view text) {
    Bytes out;
    if (!decodeInto(text, out).empty()) {
        return std::nullopt;
    }
    return out;
}

}  // namespace orvel::platform::encoding
