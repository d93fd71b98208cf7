#include "Platform/Unicode/Unicode.hpp"

#include <string>

#include <gtest/gtest.h>
#include <unicode/locid.h>

namespace orvel::platform::unicode::case_diacritic_width_fold_tests {

struct FoldCase {
    const char* input;
    const char* folded;
};

TEST(CaseDiacriticWidthFold, FoldsCaseDiacriticsAndWidthOnly) {
    const FoldCase cases[] = {
        {"Readme", "readme"},
        {"README", "readme"},
        {"r\xC3\xA9sum\xC3\xA9", "resume"},      // precomposed accents
        {"re\xCC\x81sume\xCC\x81", "resume"},    // decomposed accents
        {"R\xC3\x89SUM\xC3\x89", "resume"},      // accented capitals
        {"\xEF\xBD\x92\xEF\xBD\x85\xEF\xBD\x93\xEF\xBD\x95\xEF\xBD\x8D\xEF\xBD\x85", "resume"},  // fullwidth
        {"\xEF\xBC\xB2\xEF\xBC\xA5\xEF\xBC\xA1\xEF\xBC\xA4\xEF\xBC\xAD\xEF\xBC\xA5", "readme"},  // fullwidth capitals
        {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93", "123"},  // fullwidth digits
        {"a\xE3\x80\x80" "b", "a b"},            // ideographic space
        {"\xEF\xBD\xB6", "\xE3\x82\xAB"},        // halfwidth katakana KA
        {"\xEF\xBD\xB6\xEF\xBE\x9E", "\xE3\x82\xAB"},  // halfwidth KA with the halfwidth voiced mark
        {"\xE3\x82\xAC", "\xE3\x82\xAB"},        // GA loses its voiced mark
        {"\xEF\xBE\xA1", "\xE3\x84\xB1"},        // halfwidth hangul letter
        {"\xEF\xBF\xA5", "\xC2\xA5"},            // fullwidth yen sign
        {"Stra\xC3\x9F" "e", "strasse"},         // sharp s
        {"\xC4\xB0", "i"},                       // capital I with dot above
        {"\xE2\x84\xAB", "a"},                   // angstrom sign
        {"\xCE\x86", "\xCE\xB1"},                // Greek capital alpha with tonos
        {"a\xE2\x83\x9D", "a"},                  // enclosing circle
        {"\xC3\x98", "\xC3\xB8"},                // o with stroke keeps its stroke
        {"x\xC2\xB2", "x\xC2\xB2"},              // a superscript is not a width form
        {"\xE0\xA4\x95\xE0\xA4\xBE", "\xE0\xA4\x95\xE0\xA4\xBE"},  // a spacing vowel sign stays
        {"\xED\x95\x9C", "\xED\x95\x9C"},        // a Hangul syllable comes back composed
        {"", ""},
    };
    for (const auto& [input, folded] : cases) {
        EXPECT_EQ(caseDiacriticWidthFold(input), folded) << testing::PrintToString(std::string(input));
        EXPECT_EQ(caseDiacriticWidthFold(folded), folded) << "folding again changes " << folded;
        EXPECT_TRUE(isNFC(caseDiacriticWidthFold(input))) << testing::PrintToString(std::string(input));
    }
}

TEST(CaseDiacriticWidthFold, KeepsOtherDifferencesApart) {
    const std::pair<const char*, const char*> different[] = {
        {"resume", "resumes"},
        {"\xC3\xB8", "o"},       // o with stroke and o
        {"x\xC2\xB2", "x2"},     // superscript two and two
        {"a-b", "a_b"},
        {"\xEF\xAC\x81", "f"},   // the fi ligature folds to "fi", not "f"
    };
    for (const auto& [a, b] : different) {
        EXPECT_NE(caseDiacriticWidthFold(a), caseDiacriticWidthFold(b)) << a << " / " << b;
    }
}

TEST(CaseDiacriticWidthFold, IgnoresTheDefaultLocale) {
    const icu::Locale previous = icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    const std::string dottedCapital = caseDiacriticWidthFold("I");
    const std::string dotlessSmall = caseDiacriticWidthFold("\xC4\xB1");  // U+0131
    icu::Locale::setDefault(previous, status);
    EXPECT_EQ(dottedCapital, "i");
    EXPECT_EQ(dotlessSmall, "\xC4\xB1");
}

TEST(CaseDiacriticWidthFold, RefusesIllFormedText) {
    for (const char* text : {"\x80", "a\xC3(", "\xED\xA0\x80"}) {
        EXPECT_THROW((void)caseDiacriticWidthFold(text), UnicodeError) << testing::PrintToString(std::string(text));
    }
}

}  // namespace orvel::platform::unicode::case_diacritic_width_fold_tests
