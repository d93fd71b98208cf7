#include <cstdint>

#include <gtest/gtest.h>

#include "Platform/Unicode/Unicode.hpp"

namespace orvel::platform::unicode {
namespace {

TEST(IsAlphanumeric, LettersMarksAndNumbersOfEveryScript) {
    // Lu, Ll, Lo, Lm, Mn, Mc, Me, Nd (ASCII, Arabic-Indic), Nl, No.
    for (char32_t c : {U'A', U'z', U'\u00E9', U'\u4E2D', U'\u02B0', U'\u0301', U'\u093E', U'\u20DD', U'7',
                       U'\u0661', U'\u2163', U'\u00B2'}) {
        EXPECT_TRUE(isAlphanumeric(c)) << static_cast<std::uint32_t>(c);
    }
    // Punctuation, symbols, separators, controls, format characters,
    // unassigned and out-of-range code points.
    for (char32_t c : {U'-', U'_', U'.', U'~', U'%', U' ', U'\u00A0', U'\u2014', U'\u20AC', U'\U0001F600',
                       U'\0', U'\n', U'\u200D', U'\U000E0001', U'\U0010FFFF', static_cast<char32_t>(0x110000)}) {
        EXPECT_FALSE(isAlphanumeric(c)) << static_cast<std::uint32_t>(c);
    }
}

}  // namespace
}  // namespace orvel::platform::unicode
