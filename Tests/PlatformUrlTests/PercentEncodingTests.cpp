/*
 * Checks two percent encoders, both of which give nullopt for ill-formed UTF-8. The strict one
 * makes an identifier fit into one path segment, while the lenient one only turns non-ASCII bytes
 * into escapes. The last test chains them, strict then lenient, and resolves the result against a
 * base URL. That order matters, since the lenient encoder leaves slashes and existing escapes as
 * they are.
 */
#include "Platform/Url/PercentEncoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/Url/Url.hpp"

namespace orvel::platform::url {
namespace {

// A nullopt in encoded means the text is refused, which differs from the empty text, whose
// encoding is empty.
struct PercentEncodingCase {
    std::string text;
    std::optional<std::string> encoded;
};

// Non-ASCII letters, marks and digits stay as raw UTF-8, so the result may still hold bytes that
// Url::parse refuses.
TEST(PercentEncodingTest, KeepsLettersMarksNumbersAndTheFourUnreservedMarks) {
    const std::vector<PercentEncodingCase> cases = {
        {"abc-DEF.123_~", "abc-DEF.123_~"},
        {"a/b", "a%2Fb"},
        {"a b", "a%20b"},
        {"a?b#c%d+e=f&g", "a%3Fb%23c%25d%2Be%3Df%26g"},
        {"..", ".."},
        {"", ""},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},                 // Latin letters with accents
        {"e\xCC\x81", "e\xCC\x81"},                                 // e + combining acute (a mark)
        {"\xD9\xA3", "\xD9\xA3"},                                   // Arabic-Indic digit three
        {"\xE6\x96\x87\xE4\xBB\xB6", "\xE6\x96\x87\xE4\xBB\xB6"},   // CJK letters
        {"\xC2\xA0", "%C2%A0"},                                     // no-break space
        {"\xE2\x82\xAC", "%E2%82%AC"},                              // euro sign, a symbol
        {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},                       // emoji
        {std::string("a\0b", 3), "a%00b"},
        {"\xC3", std::nullopt},                                     // cut sequence
        {"\xED\xA0\x80", std::nullopt},                             // a surrogate
        {"\xC0\xAF", std::nullopt},                                 // overlong "/"
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percentEncodeKeepingAlphanumerics(c.text), c.encoded) << c.text;
    }
}

TEST(PercentEncodingTest, EncodesOnlyBytesOutsideAscii) {
    EXPECT_EQ(percentEncodeNonAscii("/api/folders/\xC3\xA9/members"), "/api/folders/%C3%A9/members");
    // An existing "%2F" is not escaped again to "%252F", which lets this encoder run over text
    // that is already partly encoded.
    EXPECT_EQ(percentEncodeNonAscii("/a%2Fb?x=1#f"), "/a%2Fb?x=1#f");
    EXPECT_EQ(percentEncodeNonAscii("\xE6\x96\x87"), "%E6%96%87");
    EXPECT_EQ(percentEncodeNonAscii(""), "");
    EXPECT_EQ(percentEncodeNonAscii("/a/\xFF"), std::nullopt);
}

TEST(PercentEncodingTest, EncodedIdentifierFormsOnePathSegmentOfAUrl) {
    const auto base = Url::parse("https://coordinator.example:8443/prefix/?q=1#f");
    ASSERT_TRUE(base);
    const auto segment = percentEncodeKeepingAlphanumerics("caf\xC3\xA9 a/b");
    ASSERT_TRUE(segment);
    // The segment is "café%20a%2Fb" with é still raw. This pass turns é into "%C3%A9" and keeps
    // the two escapes.
    const auto reference = percentEncodeNonAscii("/api/folders/" + *segment + "/members");
    ASSERT_TRUE(reference);
    const auto resolved = base->resolve(*reference);
    ASSERT_TRUE(resolved);
    // The leading slash of the reference drops the base's "/prefix/", and its query and fragment
    // go too.
    EXPECT_EQ(resolved->absoluteString(), "https://coordinator.example:8443/api/folders/caf%C3%A9%20a%2Fb/members");
}

}  // namespace
}  // namespace orvel::platform::url
