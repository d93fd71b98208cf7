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
    auto badCharacter = [&](std::size_t i) {
        return text[i] == '=' ? "padding before the end at offset " + std::to_string(i)
                              : "character outside the standard alphabet at offset " + std::to_string(i);
    };

    // Whole quanta first, four characters into three bytes at a time; a
    // quantum with a character outside the alphabet is reported at that
    // character, so the first bad offset is the one named.
    const std::size_t wholeQuanta = dataChars / 4;
    out.clear();
    out.reserve(text.size() / 4 * 3 - padding);
    out.resize(wholeQuanta * 3);
    std::uint8_t* to = out.data();
    const auto* from = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t q = 0; q < wholeQuanta; ++q, from += 4, to += 3) {
        const int a = decodeTable[from[0]];
        const int b = decodeTable[from[1]];
        const int c = decodeTable[from[2]];
        const int d = decodeTable[from[3]];
        if ((a | b | c | d) < 0) {
            std::size_t i = q * 4;
            while (sextet(text[i]) >= 0) ++i;
            return badCharacter(i);
        }
        const auto group = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                           (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
        to[0] = static_cast<std::uint8_t>(group >> 16);
        to[1] = static_cast<std::uint8_t>(group >> 8);
        to[2] = static_cast<std::uint8_t>(group);
    }

    // The data characters of a padded last quantum.
    std::uint32_t accumulator = 0;
    for (std::size_t i = wholeQuanta * 4; i < dataChars; ++i) {
        int value = sextet(text[i]);
        if (value < 0) return badCharacter(i);
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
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
    appendBase64(bytes, text);
    return text;
}

void appendBase64(ByteView bytes, std::string& text) {
    // Sized once and written in place: four characters for every three bytes
    // or part of them.
    const std::size_t start = text.size();
    text.resize(start + (bytes.size() + 2) / 3 * 4, '=');
    char* to = text.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3, to += 4) {
        const std::uint32_t group =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        to[0] = alphabet[(group >> 18) & 0x3f];
        to[1] = alphabet[(group >> 12) & 0x3f];
        to[2] = alphabet[(group >> 6) & 0x3f];
        to[3] = alphabet[group & 0x3f];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One byte: two characters and "=="; two bytes: three and "=".
        const std::uint32_t group =
            (std::uint32_t{bytes[i]} << 16) | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
        to[0] = alphabet[(group >> 18) & 0x3f];
        to[1] = alphabet[(group >> 12) & 0x3f];
        if (rest == 2) to[2] = alphabet[(group >> 6) & 0x3f];
    }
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
