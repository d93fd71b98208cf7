#include "Platform/Unicode/Unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace orvel::platform::unicode {
namespace {

// Well-formed samples.
const std::string kEAcute = "\xC3\xA9";                     // U+00E9
const std::string kEWithCombiningAcute = "e\xCC\x81";       // U+0065 U+0301
const std::string kFamily =                                 // man ZWJ woman ZWJ girl ZWJ boy
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6";
const std::string kFlagFR = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // regional indicators F R
const std::string kFlagDE = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // regional indicators D E
const std::string kThumbsUpMediumSkin = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
const std::string kHangulJamoGak = "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8";  // U+1100 U+1161 U+11A8

// Ill-formed samples; each is refused by every function.
const char* const kIllFormed[] = {
    "\x80",              // stray continuation byte
    "\xC0\x80",          // overlong NUL
    "\xC1\xBF",          // overlong ASCII
    "\xE0\x80\xAF",      // overlong three-byte form
    "\xED\xA0\x80",      // encoded surrogate U+D800
    "\xF4\x90\x80\x80",  // above U+10FFFF
    "\xF5\x80\x80\x80",  // lead byte beyond the range
    "\xFF",
    "\xC3",              // truncated two-byte sequence
    "\xE2\x82",          // truncated three-byte sequence
    "a\xC3(",            // lead byte followed by ASCII
};

TEST(Utf8, AcceptsWellFormedText) {
    const std::string texts[] = {
        "", "abc", kEAcute, "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF" /* U+FFFF */,
        "\xF4\x8F\xBF\xBF" /* U+10FFFF */, std::string("a\0b", 3), kFamily,
    };
    for (const auto& text : texts) EXPECT_TRUE(isValidUtf8(text)) << text;
}

TEST(Utf8, IllFormedTextIsRefusedEverywhere) {
    for (const char* text : kIllFormed) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        EXPECT_FALSE(isValidUtf8(text));
        EXPECT_FALSE(isNFC(text));
        EXPECT_THROW((void)toNFC(text), UnicodeError);
        EXPECT_THROW((void)graphemeCount(text), UnicodeError);
        EXPECT_THROW((void)truncateGraphemes(text, 1), UnicodeError);
        EXPECT_THROW((void)caseFold(text), UnicodeError);
        EXPECT_THROW((void)toLowercase(text), UnicodeError);
        EXPECT_THROW((void)toUppercase(text), UnicodeError);
        EXPECT_THROW((void)truncateUtf8Bytes(text, 1), UnicodeError);
    }
}

// MARK: - NFC

TEST(Nfc, ComposesAndReordersToTheCanonicalForm) {
    const std::pair<std::string, std::string> cases[] = {
        {kEWithCombiningAcute, kEAcute},
        {kEAcute, kEAcute},
        {"plain ASCII", "plain ASCII"},
        {"A\xCC\x8A", "\xC3\x85"},                             // A + ring above -> U+00C5
        {"\xE2\x84\xAB", "\xC3\x85"},                          // ANGSTROM SIGN is a singleton -> U+00C5
        {"\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80"},          // Hangul jamo -> U+AC00
        {"a\xCC\x82\xCC\xA3", "\xE1\xBA\xAD"},                 // a + circumflex + dot below -> U+1EAD
        {"a\xCC\xA3\xCC\x82", "\xE1\xBA\xAD"},                 // same marks in the other order
        {std::string("x\0y", 3), std::string("x\0y", 3)},
    };
    for (const auto& [input, composed] : cases) {
        EXPECT_EQ(toNFC(input), composed) << input;
        EXPECT_EQ(isNFC(input), input == composed) << input;
        EXPECT_TRUE(isNFC(composed)) << composed;
    }
}

// MARK: - Grapheme clusters

TEST(Graphemes, CountsUserPerceivedCharacters) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0},
        {"abc", 3},
        {kEWithCombiningAcute, 1},
        {kFamily, 1},
        {kFlagFR, 1},
        {kFlagFR + kFlagDE, 2},
        {kFlagFR + "\xF0\x9F\x87\xA9", 2},  // an unpaired regional indicator stands alone
        {"a" + kFlagFR + "b", 3},
        {kThumbsUpMediumSkin, 1},
        {kHangulJamoGak, 1},
        {"\r\n", 1},
        {"\n\r", 2},
    };
    for (const auto& [text, count] : cases) {
        EXPECT_EQ(graphemeCount(text), count) << text;
    }
}

// ASCII text is counted without the break iterator; graphemeClusters still
// walks it, so the two must agree on every ASCII text.
TEST(Graphemes, AsciiCountsAgreeWithTheBreakIterator) {
    const std::vector<std::string> cases = {
        "", "a", "abc", "\r", "\n", "\r\n", "\n\r", "\r\r\n", "\r\n\n", "\r\n\r\n", "\n\r\n\r",
        "a\r\nb", std::string("a\0b", 3), std::string("\r\0\n", 3), "\t \x7F", "\x1B[0m", "id-1_2.3",
    };
    for (const auto& text : cases) {
        EXPECT_EQ(graphemeCount(text), graphemeClusters(text).size()) << testing::PrintToString(text);
    }
    // Every pair of ASCII characters.
    for (int first = 0; first < 0x80; ++first) {
        for (int second = 0; second < 0x80; ++second) {
            const std::string text{static_cast<char>(first), static_cast<char>(second)};
            ASSERT_EQ(graphemeCount(text), graphemeClusters(text).size()) << first << " " << second;
        }
    }
    EXPECT_EQ(graphemeCount("\r\r\n"), 2u);
    EXPECT_EQ(graphemeCount("\n\r"), 2u);
}

TEST(Graphemes, ClustersSplitTheTextIntoWholeCharacters) {
    using Views = std::vector<std::string_view>;
    EXPECT_EQ(graphemeClusters(""), Views{});
    EXPECT_EQ(graphemeClusters("a/b"), (Views{"a", "/", "b"}));
    // A combining mark joins the slash before it into one character.
    EXPECT_EQ(graphemeClusters("a/\xCC\x81" "b"), (Views{"a", "/\xCC\x81", "b"}));
    const std::string mixed = kFamily + "\r\n" + kFlagFR;
    EXPECT_EQ(graphemeClusters(mixed), (Views{kFamily, "\r\n", kFlagFR}));
    EXPECT_THROW((void)graphemeClusters("\xC3"), UnicodeError);
}

TEST(Graphemes, TruncationKeepsWholeClusters) {
    EXPECT_EQ(truncateGraphemes(kEWithCombiningAcute + "x", 1), kEWithCombiningAcute);
    EXPECT_EQ(truncateGraphemes(kFamily + "a", 1), kFamily);
    EXPECT_EQ(truncateGraphemes(kFlagFR + kFlagDE, 1), kFlagFR);
    EXPECT_EQ(truncateGraphemes("abc", 0), "");
    EXPECT_EQ(truncateGraphemes("abc", 3), "abc");
    EXPECT_EQ(truncateGraphemes("abc", 10), "abc");
    EXPECT_EQ(truncateGraphemes("", 2), "");

    // Every cut of a mixed text is a prefix made of whole clusters.
    const std::string mixed = "a" + kFamily + kEWithCombiningAcute + kFlagFR + kFlagDE + "\r\n" +
                              kThumbsUpMediumSkin + kHangulJamoGak + "z";
    const std::size_t total = graphemeCount(mixed);
    ASSERT_EQ(total, 9u);
    for (std::size_t n = 0; n <= total + 1; ++n) {
        const std::string prefix = truncateGraphemes(mixed, n);
        ASSERT_EQ(mixed.compare(0, prefix.size(), prefix), 0) << n;
        const std::string rest = mixed.substr(prefix.size());
        EXPECT_EQ(graphemeCount(prefix), std::min(n, total)) << n;
        EXPECT_EQ(graphemeCount(prefix) + graphemeCount(rest), total) << "cluster split at " << n;
    }
}

// MARK: - Case folding

TEST(CaseFold, FoldsFully) {
    const std::pair<std::string, std::string> cases[] = {
        {"ABC xyz 123", "abc xyz 123"},
        {"Stra\xC3\x9F" "e", "strasse"},                         // sharp s expands
        {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // capital sigma
        {"\xCF\x82", "\xCF\x83"},                                // final sigma folds to sigma
        {"\xC4\xB0", "i\xCC\x87"},                               // capital I with dot above
        {"\xEF\xAC\x81", "fi"},                                  // ligature fi
        {"\xC7\x84", "\xC7\x86"},                                // DZ with caron
        {"\xC3\x89", "\xC3\xA9"},
        {"", ""},
    };
    for (const auto& [input, folded] : cases) {
        EXPECT_EQ(caseFold(input), folded) << input;
    }
    EXPECT_EQ(caseFold("STRASSE"), caseFold("stra\xC3\x9F" "e"));
}

TEST(ToLowercase, FullDefaultMappingWithoutFolding) {
    const std::pair<std::string, std::string> cases[] = {
        {"Quillbank-DRIVE", "quillbank-drive"},
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},        // ÉTÉ -> été
        {"stra\xC3\x9F" "e", "stra\xC3\x9F" "e"},              // ß is already lower case
        {"\xC4\xB0", "i\xCC\x87"},                          // İ -> i + combining dot above
        {"\xE2\x84\xAA", "k"},                                // Kelvin sign -> k
        {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // ΣΑΣ -> σασ, no final form
        {"", ""},
    };
    for (const auto& [input, lowered] : cases) {
        EXPECT_EQ(toLowercase(input), lowered) << input;
    }
}

TEST(ToUppercase, FullDefaultMappingOfEachCodePoint) {
    const std::pair<std::string, std::string> cases[] = {
        {"quillbank-Drive", "QUILLBANK-DRIVE"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},        // été -> ÉTÉ
        {"stra\xC3\x9F" "e", "STRASSE"},                    // ß -> SS
        {"\xC5\x89", "\xCA\xBCN"},                          // ŉ -> ʼN
        {"i", "I"},                                          // no Turkish dotted capital
        {"e\xCC\x81", "E\xCC\x81"},                         // the combining acute stays
        {"\xCF\x83\xCF\x82", "\xCE\xA3\xCE\xA3"},           // σς -> ΣΣ
        {"", ""},
    };
    for (const auto& [input, raised] : cases) {
        EXPECT_EQ(toUppercase(input), raised) << input;
    }
}

// MARK: - Byte truncation

TEST(TruncateUtf8Bytes, NeverSplitsASequence) {
    // "a" + one character of each encoded length + "z", cut at every byte.
    const std::string characters[] = {"$", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    for (const auto& character : characters) {
        const std::string text = "a" + character + "z";
        const std::size_t length = character.size();
        for (std::size_t maxBytes = 0; maxBytes <= text.size() + 1; ++maxBytes) {
            std::string expected;
            if (maxBytes >= 2 + length) {
                expected = text;
            } else if (maxBytes >= 1 + length) {
                expected = "a" + character;
            } else if (maxBytes >= 1) {
                expected = "a";
            }
            const std::string_view cut = truncateUtf8Bytes(text, maxBytes);
            EXPECT_EQ(cut, expected) << length << "-byte character, limit " << maxBytes;
            EXPECT_EQ(cut.data(), text.data());
        }
    }
}

// MARK: - Code points and white space

TEST(CodePointAt, DecodesEachWellFormedSequenceAndRefusesTheRest) {
    struct Row {
        std::string text;
        std::size_t offset;
        std::optional<char32_t> value;
        std::size_t length;
    };
    const std::vector<Row> rows{
        {"a", 0, U'a', 1},
        {"x\xC2\xA0", 1, U'\u00A0', 2},
        {"\xE3\x80\x80", 0, U'\u3000', 3},
        {"\xF4\x8F\xBF\xBF", 0, U'\U0010FFFF', 4},
        {"\xE3\x80\x80", 1, std::nullopt, 0},  // inside a sequence
        {"abc", 3, std::nullopt, 0},           // at the end
        {"\xC0\x80", 0, std::nullopt, 0},
        {"\xED\xA0\x80", 0, std::nullopt, 0},
        {"\xE2\x82", 0, std::nullopt, 0},
    };
    for (const auto& row : rows) {
        const auto decoded = codePointAt(row.text, row.offset);
        ASSERT_EQ(decoded.has_value(), row.value.has_value()) << row.text << " at " << row.offset;
        if (decoded) {
            EXPECT_EQ(decoded->value, *row.value);
            EXPECT_EQ(decoded->length, row.length);
        }
    }
}

TEST(IsWhiteSpace, FollowsTheUnicodeWhiteSpaceProperty) {
    for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                       U'\u2003', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
        EXPECT_TRUE(isWhiteSpace(c)) << static_cast<std::uint32_t>(c);
    }
    for (char32_t c : {U'a', U'(', U'\0', U'\u001F', U'\u200B', U'\uFEFF', U'\u00AD', U'\U0010FFFF',
                       static_cast<char32_t>(0x110000)}) {
        EXPECT_FALSE(isWhiteSpace(c)) << static_cast<std::uint32_t>(c);
    }
}

}  // namespace
}  // namespace orvel::platform::unicode
