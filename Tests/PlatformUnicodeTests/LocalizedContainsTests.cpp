/*
 * Checks a search that ignores case but respects accents, by running text and query pairs under a
 * named locale and then under the default one.
 */
#include "Platform/Unicode/Unicode.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvel::platform::unicode {
namespace {

struct ContainsCase {
    // Held as UTF-8 bytes, which may be ill-formed: the search then answers false instead of
    // throwing.
    std::string text;
    std::string query;
    std::string locale;
    bool contains;
};

TEST(LocalizedCaseInsensitiveContains, CaseDoesNotCountAccentsDo) {
    const std::vector<ContainsCase> cases = {
        {"Report.txt", "report", "en_US", true},
        {"docs/report-2.md", "REPORT", "en_US", true},
        {"docs/report-2.md", "reports", "en_US", false},
        {"r\xC3\xA9sum\xC3\xA9.pdf", "resume", "en_US", false},             // résumé vs resume
        {"resume.pdf", "r\xC3\xA9sum\xC3\xA9", "en_US", false},
        {"R\xC3\x89SUM\xC3\x89.pdf", "r\xC3\xA9sum\xC3\xA9", "en_US", true},  // RÉSUMÉ vs résumé
        {"re\xCC\x81sume\xCC\x81.pdf", "r\xC3\xA9sum\xC3\xA9", "en_US", true},  // decomposed vs composed
        {"re\xCC\x81sume\xCC\x81.pdf", "resume", "en_US", false},           // no match inside a character
        {"cafe\xCC\x81", "cafe", "en_US", false},
        {"notes", "", "en_US", true},
        {"", "a", "en_US", false},
        {"KITAP", "kitap", "en_US", true},
        {"KITAP", "k\xC4\xB1tap", "tr_TR", true},                            // Turkish dotless i is the lower case of I
        {"Report.txt", "report", "C", true},                                // POSIX order is case-sensitive: not used
        {"Report.txt", "report", "en_US_POSIX", true},
        {"r\xC3\xA9sum\xC3\xA9", "resume", "C", false},
        {"bad\xC3", "bad", "en_US", false},                                 // ill-formed text
        {"bad", "b\x80", "en_US", false},                                   // ill-formed query
    };
    for (const auto& c : cases) {
        EXPECT_EQ(localizedCaseInsensitiveContains(c.text, c.query, c.locale), c.contains)
            << "text=" << c.text << " query=" << c.query << " locale=" << c.locale;
    }
}

TEST(LocalizedCaseInsensitiveContains, DefaultLocaleIsUsedWhenNoneIsNamed) {
    EXPECT_TRUE(localizedCaseInsensitiveContains("My Report.txt", "report"));
    // Accents count under the default locale too.
    EXPECT_FALSE(localizedCaseInsensitiveContains("r\xC3\xA9sum\xC3\xA9", "resume"));
}

}  // namespace
}  // namespace orvel::platform::unicode
