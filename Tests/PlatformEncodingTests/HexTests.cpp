/*
 * Checks hex encoding and strict decoding: published vectors, each byte value, refused text and
 * the isLowerHex predicate. The vectors store uppercase only, and lower derives the other form.
 * Refusals are checked through both tryHexDecode, which returns an empty optional, and hexDecode,
 * which throws.
 */
#include <gtest/gtest.h>

#include <string>

#include "Platform/Encoding/EncodingError.hpp"
#include "Platform/Encoding/Hex.hpp"

namespace orvel::platform::encoding {
namespace {

struct HexVector {
    const char* data;
    const char* upper;
};

// RFC 4648 section 10, BASE16.
const HexVector kHexRfcVectors[] = {
    {"", ""},           {"f", "66"},           {"fo", "666F"},           {"foo", "666F6F"},
    {"foob", "666F6F62"}, {"fooba", "666F6F6261"}, {"foobar", "666F6F626172"},
};

std::string lower(std::string text) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which a plain char can hold.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(Hex, EncodesRfcVectors) {
    for (const HexVector& v : kHexRfcVectors) {
        EXPECT_EQ(hexUpper(crypto::bytesOf(v.data)), v.upper) << v.data;
        EXPECT_EQ(hexLower(crypto::bytesOf(v.data)), lower(v.upper)) << v.data;
    }
}

TEST(Hex, DecodesRfcVectorsInTheAcceptedCase) {
    for (const HexVector& v : kHexRfcVectors) {
        const Bytes expected = crypto::toBytes(v.data);
        // Without a second argument hexDecode is given lowercase text; uppercase is passed with
        // upperOnly or either.
        EXPECT_EQ(hexDecode(lower(v.upper)), expected) << v.upper;
        EXPECT_EQ(hexDecode(v.upper, HexCase::upperOnly), expected) << v.upper;
        EXPECT_EQ(hexDecode(v.upper, HexCase::either), expected) << v.upper;
        EXPECT_EQ(hexDecode(lower(v.upper), HexCase::either), expected) << v.upper;
    }
}

TEST(Hex, EveryByteValueRoundTrips) {
    // Each value sits at its own index, so a wrong digit pair shows up as a mismatch at that byte.
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(hexDecode(hexLower(all)), all);
    EXPECT_EQ(hexDecode(hexUpper(all), HexCase::upperOnly), all);
    EXPECT_EQ(hexLower(all).substr(0, 6), "000102");
    // 256 bytes give 512 digits, so offset 506 leaves the last six, which are the bytes fd, fe and
    // ff.
    EXPECT_EQ(hexLower(all).substr(506), "fdfeff");
}

// Pairs a text with the case rule it is tried under, since "666F" is refused under lowerOnly but
// valid under upperOnly.
struct RefusedHex {
    const char* text;
    HexCase accepted;
};

TEST(Hex, RefusesNonCanonicalText) {
    const RefusedHex refused[] = {
        {"6", HexCase::either},          // odd length
        {"666", HexCase::either},        // odd length
        {"0x66", HexCase::either},       // prefix
        {"0X66", HexCase::either},       // prefix
        {"66 6f", HexCase::either},      // space
        {" 666f", HexCase::either},      // leading space
        {"666f\n", HexCase::either},     // trailing newline
        {"6g", HexCase::either},         // not a digit
        {"+6", HexCase::either},         // sign
        {"66:6f", HexCase::either},      // separator
        {"666F", HexCase::lowerOnly},    // uppercase when lowercase required
        {"666f", HexCase::upperOnly},    // lowercase when uppercase required
        {"6a6B", HexCase::lowerOnly},    // mixed case
        {"6A6b", HexCase::upperOnly},    // mixed case
        {"\xc3\xa9\xc3\xa9", HexCase::either},  // non-ASCII
    };
    for (const RefusedHex& r : refused) {
        EXPECT_FALSE(tryHexDecode(r.text, r.accepted).has_value()) << '"' << r.text << '"';
        // The throwing form must refuse the same text, and with invalidHex rather than some other
        // error case.
        try {
            (void)hexDecode(r.text, r.accepted);
            ADD_FAILURE() << "decoded \"" << r.text << '"';
        } catch (const EncodingError& error) {
            EXPECT_EQ(error.errorCase(), EncodingError::Case::invalidHex) << r.text;
        }
    }
    // The explicit length keeps the NUL in the view. Built from a plain C string it would end at
    // "6" and be refused for its odd length instead.
    EXPECT_FALSE(tryHexDecode(std::string_view("6\0", 2), HexCase::either).has_value());
}

TEST(Hex, EitherAcceptsMixedCase) {
    // Digits of both cases may even meet in one text, here "6a" beside "6B".
    EXPECT_EQ(hexDecode("6a6B", HexCase::either), (Bytes{0x6a, 0x6b}));
}

TEST(Hex, IsLowerHexChecksLengthAndAlphabet) {
    // Here length is the number of digits demanded, not the size of text: "abc" passes for 3 and
    // fails for 4.
    struct Case {
        const char* text;
        std::size_t length;
        bool expected;
    };
    // The empty text with length 0 counts as lowercase hex, while correct digits with the wrong
    // length do not.
    const Case cases[] = {
        {"", 0, true},         {"0123456789abcdef", 16, true}, {"0123456789abcdef", 15, false},
        {"abc", 4, false},     {"ABC", 3, false},              {"abg", 3, false},
        {"a b", 3, false},     {"abc", 3, true},               {"0x1", 3, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isLowerHex(c.text, c.length), c.expected) << '"' << c.text << "\" " << c.length;
    }
}

}  // namespace
}  // namespace orvel::platform::encoding
