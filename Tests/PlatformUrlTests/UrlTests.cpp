/*
 * Checks parsing, printing and reference resolution of Url. Parsed components keep their spelling
 * apart from the scheme, which is lowercased, and absoluteString puts them together again.
 * Resolution merges a reference with an absolute base and removes dot segments, and the
 * parameterized suite also parses each result again to show that printing loses nothing. Text that
 * no URI may hold gives an empty optional.
 */
#include "Platform/Url/Url.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace orvel::platform::url {
namespace {

// One reference and the absolute text it must resolve to against kRfcBase.
struct ResolutionCase {
    std::string reference;
    std::string expected;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter by
// its reference.
void PrintTo(const ResolutionCase& c, std::ostream* os) { *os << '"' << c.reference << '"'; }

// Base and examples of RFC 3986 section 5.4.
const char* const kRfcBase = "http://a/b/c/d;p?q";

class RfcResolution : public ::testing::TestWithParam<ResolutionCase> {};

// Besides the expected text, the result must survive a round trip: a component that printed
// ambiguously would come back different and fail the comparison.
TEST_P(RfcResolution, ResolvesAgainstTheExampleBase) {
    const auto base = Url::parse(kRfcBase);
    ASSERT_TRUE(base);
    const auto resolved = base->resolve(GetParam().reference);
    ASSERT_TRUE(resolved) << GetParam().reference;
    EXPECT_EQ(resolved->absoluteString(), GetParam().expected) << GetParam().reference;
    EXPECT_TRUE(resolved->isAbsolute());
    const auto reread = Url::parse(resolved->absoluteString());
    ASSERT_TRUE(reread);
    EXPECT_EQ(*reread, *resolved);
}

// A relative path replaces what follows the last slash of the base path: "../g" merges to
// "/b/c/../g" and reduces to "/b/g". An empty reference keeps path and query, "?y" replaces the
// query alone, and "#s" only adds a fragment.
INSTANTIATE_TEST_SUITE_P(Normal, RfcResolution,
    ::testing::Values(
        ResolutionCase{"g:h", "g:h"},
        ResolutionCase{"g", "http://a/b/c/g"},
        ResolutionCase{"./g", "http://a/b/c/g"},
        ResolutionCase{"g/", "http://a/b/c/g/"},
        ResolutionCase{"/g", "http://a/g"},
        ResolutionCase{"//g", "http://g"},
        ResolutionCase{"?y", "http://a/b/c/d;p?y"},
        ResolutionCase{"g?y", "http://a/b/c/g?y"},
        ResolutionCase{"#s", "http://a/b/c/d;p?q#s"},
        ResolutionCase{"g#s", "http://a/b/c/g#s"},
        ResolutionCase{"g?y#s", "http://a/b/c/g?y#s"},
        ResolutionCase{";x", "http://a/b/c/;x"},
        ResolutionCase{"g;x", "http://a/b/c/g;x"},
        ResolutionCase{"g;x?y#s", "http://a/b/c/g;x?y#s"},
        ResolutionCase{"", "http://a/b/c/d;p?q"},
        ResolutionCase{".", "http://a/b/c/"},
        ResolutionCase{"./", "http://a/b/c/"},
        ResolutionCase{"..", "http://a/b/"},
        ResolutionCase{"../", "http://a/b/"},
        ResolutionCase{"../g", "http://a/b/g"},
        ResolutionCase{"../..", "http://a/"},
        ResolutionCase{"../../", "http://a/"},
        ResolutionCase{"../../g", "http://a/g"}));

// Extra ".." segments stop at the root instead of failing. Dots count only as whole path segments,
// so "g.." and the dots in a query or fragment stay. "http:g" has its own scheme and is therefore
// taken as it is, even though the base has the same scheme.
INSTANTIATE_TEST_SUITE_P(Abnormal, RfcResolution,
    ::testing::Values(
        ResolutionCase{"../../../g", "http://a/g"},
        ResolutionCase{"../../../../g", "http://a/g"},
        ResolutionCase{"/./g", "http://a/g"},
        ResolutionCase{"/../g", "http://a/g"},
        ResolutionCase{"g.", "http://a/b/c/g."},
        ResolutionCase{".g", "http://a/b/c/.g"},
        ResolutionCase{"g..", "http://a/b/c/g.."},
        ResolutionCase{"..g", "http://a/b/c/..g"},
        ResolutionCase{"./../g", "http://a/b/g"},
        ResolutionCase{"./g/.", "http://a/b/c/g/"},
        ResolutionCase{"g/./h", "http://a/b/c/g/h"},
        ResolutionCase{"g/../h", "http://a/b/c/h"},
        ResolutionCase{"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        ResolutionCase{"g;x=1/../y", "http://a/b/c/y"},
        ResolutionCase{"g?y/./x", "http://a/b/c/g?y/./x"},
        ResolutionCase{"g?y/../x", "http://a/b/c/g?y/../x"},
        ResolutionCase{"g#s/./x", "http://a/b/c/g#s/./x"},
        ResolutionCase{"g#s/../x", "http://a/b/c/g#s/../x"},
        ResolutionCase{"http:g", "http:g"}));

// What the drive client builds its request URLs with.
INSTANTIATE_TEST_SUITE_P(DriveRequests, RfcResolution,
    ::testing::Values(
        ResolutionCase{"/api/drive/r/tree", "http://a/api/drive/r/tree"},
        ResolutionCase{"/api/drive/%2E%2E/tree", "http://a/api/drive/%2E%2E/tree"},
        ResolutionCase{"/api/drive/%2E/x/%2e%2e", "http://a/api/drive/%2E/x/%2e%2e"},
        ResolutionCase{"/api/drive/../tree", "http://a/api/tree"}));

// Scheme and authority come from the base, so the port stays, while the base's "x" query must not
// leak into the request.
TEST(UrlResolve, AbsolutePathReplacesPathAndQueryAndKeepsPort) {
    const auto base = Url::parse("https://h:8443/some/path?x");
    ASSERT_TRUE(base);
    const auto resolved = base->resolve("/api/drive/r/tree");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->absoluteString(), "https://h:8443/api/drive/r/tree");
    EXPECT_EQ(resolved->host(), "h");
    EXPECT_EQ(resolved->port(), 8443);
    EXPECT_FALSE(resolved->query());
}

// Escapes are not decoded before dot segments are removed. Otherwise "r/%2E%2E" would climb out of
// "r" and the path would name another resource.
TEST(UrlResolve, PercentEncodedDotsAreNoDotSegments) {
    const auto base = Url::parse("https://h/api/drive/");
    ASSERT_TRUE(base);
    const auto resolved = base->resolve("r/%2E%2E/%2E/file");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->path(), "/api/drive/r/%2E%2E/%2E/file");
}

TEST(UrlResolve, RelativeBaseOrBadReferenceGivesNothing) {
    const auto relative = Url::parseReference("a/b");
    ASSERT_TRUE(relative);
    // The base has no scheme, so no absolute result can be formed, although "c" is a fine
    // reference.
    EXPECT_FALSE(relative->resolve("c"));
    const auto base = Url::parse("http://a/b");
    ASSERT_TRUE(base);
    // A raw space makes the reference itself invalid, and resolve reports that in the same way as
    // an unusable base.
    EXPECT_FALSE(base->resolve("a b"));
}

TEST(UrlResolve, PathStartingWithTwoSlashesStaysAPathWithoutAuthority) {
    const auto base = Url::parse("foo:/a/b");
    ASSERT_TRUE(base);
    const auto resolved = base->resolve("..//g");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->absoluteString(), "foo:/.//g");
    const auto reread = Url::parse(resolved->absoluteString());
    ASSERT_TRUE(reread);
    EXPECT_FALSE(reread->authority());
}

TEST(UrlParse, KeepsComponentsAsWritten) {
    const auto url = Url::parse("HTTPS://User:Pw@Example.COM:0443/A%2fb/c?Q=%41#Frag");
    ASSERT_TRUE(url);
    // Only the scheme changes case. Host, user info and the hex digits of escapes keep theirs.
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->authority(), "User:Pw@Example.COM:0443");
    EXPECT_EQ(url->userInfo(), "User:Pw");
    EXPECT_EQ(url->host(), "Example.COM");
    // The port is a number, so "0443" reads as 443 while authority and absoluteString keep the
    // leading zero.
    EXPECT_EQ(url->port(), 443);
    EXPECT_EQ(url->path(), "/A%2fb/c");
    EXPECT_EQ(url->query(), "Q=%41");
    EXPECT_EQ(url->fragment(), "Frag");
    EXPECT_EQ(url->absoluteString(), "https://User:Pw@Example.COM:0443/A%2fb/c?Q=%41#Frag");
}

TEST(UrlParse, Ipv6LiteralHostLosesItsBrackets) {
    const auto url = Url::parse("http://[::1]:8080/x");
    ASSERT_TRUE(url);
    // host drops the brackets but authority needs them, since without them the colons of the
    // address could not be told from the one before the port.
    EXPECT_EQ(url->host(), "::1");
    EXPECT_EQ(url->port(), 8080);
    EXPECT_EQ(url->authority(), "[::1]:8080");
    EXPECT_EQ(url->absoluteString(), "http://[::1]:8080/x");
}

TEST(UrlParse, EmptyAuthorityAndEmptyPortAreKeptButHaveNoHostOrPort) {
    const auto file = Url::parse("file:///etc/hosts");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->authority(), "");
    EXPECT_FALSE(file->host());
    EXPECT_EQ(file->path(), "/etc/hosts");

    const auto emptyPort = Url::parse("http://a:/p");
    ASSERT_TRUE(emptyPort);
    EXPECT_EQ(emptyPort->host(), "a");
    // The colon without digits gives no port and no default, yet it is kept in the printed text.
    EXPECT_FALSE(emptyPort->port());
    EXPECT_EQ(emptyPort->absoluteString(), "http://a:/p");
}

TEST(UrlParse, RelativeReferencesHaveNoScheme) {
    const auto url = Url::parseReference("../a?b#c");
    ASSERT_TRUE(url);
    EXPECT_FALSE(url->isAbsolute());
    EXPECT_EQ(url->path(), "../a");
    // parse insists on a scheme, where parseReference also takes relative text.
    EXPECT_FALSE(Url::parse("../a"));
}

// Covers raw characters outside the URI set, broken escapes, bad ports, misplaced brackets and
// malformed schemes. The empty text is refused here although resolve takes it as a reference to
// the base itself. The last entry gives its length, 10, so that the NUL after the nine visible
// characters is part of it.
TEST(UrlParse, RefusesWhatNoUriHolds) {
    const std::vector<std::string> refused = {
        "",
        "http://a/b c",
        " http://a/",
        "http://a/\t",
        "http://a/\n",
        "http://a/caf\xC3\xA9",
        "http://a/%",
        "http://a/%4",
        "http://a/%G1",
        "http://a/x%zz",
        "http://a:65536/",
        "http://a:80x/",
        "http://a:-1/",
        "http://[::1/",
        "http://[::1]x/",
        "http://::1]/",
        "http://[not-an-address]/",
        "http://a]/",
        "http://a/[x]",
        "http://a/\"q\"",
        "http://a/<x>",
        "http://a/b\\c",
        "http://a/{x}",
        "http://a/|",
        "http://a/^",
        "http://a/`",
        "http://a/#x#y",
        "http://u@v@a/",
        "1http://a/",
        "a b:c",
        ":x",
        "x\x7f",
        std::string("http://a/\0", 10),
    };
    // parseReference accepts relative text as well, so none of these can fail merely for lack of a
    // scheme.
    for (const auto& text : refused) {
        EXPECT_FALSE(Url::parseReference(text)) << text;
    }
}

// 65535 is the highest port, one below the refused 65536. Inside the brackets the colon of
// "v1.x:y" belongs to the host and starts no port.
TEST(UrlParse, AcceptsTheLargestPortAndIpvFuture) {
    const auto url = Url::parse("http://a:65535/");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->port(), 65535);
    const auto future = Url::parse("http://[v1.x:y]/");
    ASSERT_TRUE(future);
    EXPECT_EQ(future->host(), "v1.x:y");
}

// ".." drops the segment before it, so "mid/content=5/../6" gives "mid/6". At the root "/.."
// leaves "/", while a lone ".." without a slash leaves nothing.
TEST(RemoveDotSegments, FollowsTheRfcWorkedExamples) {
    EXPECT_EQ(removeDotSegments("/a/b/c/./../../g"), "/a/g");
    EXPECT_EQ(removeDotSegments("mid/content=5/../6"), "mid/6");
    EXPECT_EQ(removeDotSegments("/.."), "/");
    EXPECT_EQ(removeDotSegments(".."), "");
    EXPECT_EQ(removeDotSegments("/a/%2E%2E/b"), "/a/%2E%2E/b");
}

}  // namespace
}  // namespace orvel::platform::url
