/*
 * Pins down which texts pass as identifiers and as hashes, with the limits of length, alphabet and
 * line ending. Each row goes through the throwing check, whose result lifecycleOutcome turns into
 * a word, "ok" or "corruptState". The hash rows also go through the boolean expression, so the two
 * forms cannot drift apart on these texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedValidation.hpp"
#include "ProtectedLifecycleTestSupport.hpp"

namespace orvel::trusted_core {
namespace trusted_protected_lifecycle_text_forms_tests {

using lifecycle_testing::lifecycleOutcome;

struct TextFormRow {
    const char* name;
    std::string text;
    bool accepted;
};

TEST(TrustedProtectedLifecycleTextForms, Identifier) {
    // The length limit is 255: "a" plus 254 letters passes, one letter more fails. The line feed
    // rows matter because the end anchor of some regex dialects also matches before a final line
    // feed. The NUL row gives its length of 4, since a plain literal would stop at the NUL and
    // leave the valid text "ab".
    const std::vector<TextFormRow> rows = {
        {"one letter", "a", true},
        {"one digit", "7", true},
        {"all punctuation after a letter", "A.b_c:d@e+f-9", true},
        {"255 characters", "a" + std::string(254, 'b'), true},
        {"request identifier", lifecycle_testing::lifecycleRequestID(1'700'000'000'000), true},
        {"empty", "", false},
        {"leading dash", "-a", false},
        {"leading dot", ".a", false},
        {"leading underscore", "_a", false},
        {"two dots", "a..b", false},
        {"dots at the end", "ab..", false},
        {"space", "a b", false},
        {"256 characters", "a" + std::string(255, 'b'), false},
        {"non-ASCII letter", "caf\xc3\xa9", false},
        {"slash", "a/b", false},
        {"trailing line feed", "abc\n", false},
        {"trailing carriage return and line feed", "abc\r\n", false},
        {"255 characters then a line feed", "a" + std::string(254, 'b') + "\n", false},
        {"embedded NUL", std::string("ab\0c", 4), false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(lifecycleOutcome([&] { TrustedProtectedValidation::identifier(row.text); }),
                  row.accepted ? "ok" : "corruptState")
            << row.name;
    }
    // The expression alone allows "..", which the identifier check refuses.
    EXPECT_TRUE(TrustedProtectedValidation::identifierExpression("a..b"));
    // Here the expression itself must refuse, without help from the surrounding check.
    EXPECT_FALSE(TrustedProtectedValidation::identifierExpression("a\n"));
}

TEST(TrustedProtectedLifecycleTextForms, Hash) {
    const std::string hash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // Several refused rows are still 64 characters long, such as 63 digits and a line feed, so a
    // check of the length alone would let them through.
    const std::vector<TextFormRow> rows = {
        {"64 lower-case digits", hash, true},
        {"63", hash.substr(1), false},
        {"65", hash + "a", false},
        {"upper-case digit", "A" + hash.substr(1), false},
        {"other letter", "g" + hash.substr(1), false},
        {"empty", "", false},
        {"trailing line feed", hash + "\n", false},
        {"63 and a line feed", hash.substr(1) + "\n", false},
        {"trailing carriage return and line feed", hash + "\r\n", false},
        {"leading space", " " + hash.substr(1), false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(TrustedProtectedValidation::hashExpression(row.text), row.accepted) << row.name;
        EXPECT_EQ(lifecycleOutcome([&] { TrustedProtectedValidation::hash(row.text); }),
                  row.accepted ? "ok" : "corruptState")
            << row.name;
    }
}

}  // namespace trusted_protected_lifecycle_text_forms_tests
}  // namespace orvel::trusted_core
