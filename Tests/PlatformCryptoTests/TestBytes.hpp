/*
 * Converts between bytes and lowercase hex so that tests can keep vectors as text and compare
 * results as text. Malformed input throws, which fails the test that holds the bad vector.
 */
#pragma once

// Hexadecimal literals for the published test vectors. Kept local so these
// tests do not depend on the encoding layer.

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/Crypto/Bytes.hpp"

namespace orvel::platform::crypto::testing {

inline Bytes fromHex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        throw std::invalid_argument("bad hex digit in test vector");
    };
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length in test vector");
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The first digit is the high half: "d7" gives 13 << 4 | 7, which is 215.
        out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    }
    return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> arrayFromHex(std::string_view hex) {
    Bytes bytes = fromHex(hex);
    // Checked before copying, since a longer input would overrun the array and a shorter one would
    // leave zeros at the end.
    if (bytes.size() != N) throw std::invalid_argument("wrong length for test vector");
    std::array<std::uint8_t, N> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

inline std::string toHex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0f]);
    }
    return text;
}

}  // namespace orvel::platform::crypto::testing
