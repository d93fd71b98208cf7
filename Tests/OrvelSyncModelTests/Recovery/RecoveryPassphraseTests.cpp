/*
 * Checks how a typed passphrase is normalised and how it is cut into words. Both tests run a table
 * of raw texts through one static function and compare the whole result. The two functions differ
 * on purpose-made input: canonical treats hyphens and underscores as blanks and changes case,
 * while words does neither.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/Recovery/RecoveryPassphrase.hpp"

namespace orvel::sync_model::recovery_passphrase_tests {
namespace {

// Runs of separators shrink to one space and vanish at both ends, the rest is lower-cased, and the
// first character alone is upper-cased. Text made of nothing but separators gives an empty string.
TEST(RecoveryPassphrase, CanonicalForms) {
    struct Case {
        std::string text;
        std::string canonical;
    };
    const std::vector<Case> cases = {
        {"able acid acorn", "Able acid acorn"},
        {"Able acid acorn", "Able acid acorn"},
        {"  ABLE--acid__Acorn \t\n", "Able acid acorn"},
        {"able-acid_acorn", "Able acid acorn"},
        {"", ""},
        {" \t\r\n-_ \xE3\x80\x80", ""},
        {"able\xC2\xA0" "acid\xE2\x80\x83" "acorn\xE2\x80\xA8" "actor\xE3\x80\x80" "adapt", "Able acid acorn actor adapt"},
        {"a\xE2\x80\x8B" "b", "A\xE2\x80\x8B" "b"},                  // a zero-width space is no white space
        {"\xC3\x89T\xC3\x89 \xC3\x89T\xC3\x89", "\xC3\x89t\xC3\xA9 \xC3\xA9t\xC3\xA9"},  // ÉTÉ ÉTÉ -> Été été
        {"\xC3\x9F" "tra\xC3\x9F" "e", "SStra\xC3\x9F" "e"},       // ß upper-cases to SS
        {"e\xCC\x81t\xC3\xA9", "E\xCC\x81t\xC3\xA9"},               // the whole first character, mark kept
        {"able \xCC\x81" "acid", "Able acid"},                       // a blank with a mark is still a blank
        {"Hello, WORLD!", "Hello, world!"},
        {"ABLE \xFF ACID", "Able \xFF acid"},                       // ill-formed bytes kept as typed
        {"\xFF" "ABLE", "\xFF" "able"},
    };
    for (const auto& c : cases) {
        // PrintToString escapes control characters, so a failing row can be told apart even when
        // its text is mostly blanks.
        EXPECT_EQ(RecoveryPassphrase::canonical(c.text), c.canonical) << ::testing::PrintToString(c.text);
    }
}

// Case, hyphens, underscores and punctuation stay inside a word, so "Able-Acid" is one word here
// although canonical would make two of it.
TEST(RecoveryPassphrase, WordsSplitAtWhiteSpaceOnly) {
    struct Case {
        std::string text;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {"able acid", {"able", "acid"}},
        {"  Able-Acid  acorn_actor\t\tZOOM\n", {"Able-Acid", "acorn_actor", "ZOOM"}},
        {"a\r\nb\vc\fd\xC2\x85" "e\xE2\x80\xA9" "f\xE1\x9A\x80" "g", {"a", "b", "c", "d", "e", "f", "g"}},
        {"Hello, World!", {"Hello,", "World!"}},
        {"", {}},
        {" \t\n ", {}},
        {"\xE2\x80\x8B", {"\xE2\x80\x8B"}},
        {"x \xCC\x81y", {"x", "y"}},
        {"\xFF \xFE", {"\xFF", "\xFE"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RecoveryPassphrase::words(c.text), c.words) << ::testing::PrintToString(c.text);
    }
}

}  // namespace
}  // namespace orvel::sync_model::recovery_passphrase_tests
