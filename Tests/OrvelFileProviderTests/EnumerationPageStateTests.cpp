/*
 * Checks both directions of the page token that carries a listing from one page to the next:
 * decodePageState turns the received bytes into a cursor and optional scan identity, and
 * encodePageToken builds the bytes for the next page. Expected tokens are spelled out as a prefix
 * plus literal JSON, so a change in key order, escaping or spacing fails here even if both
 * directions still agree with each other. The tables share one pattern: an input, the active
 * reprojection token where it matters, and the whole expected state. Randomness comes from seeded
 * sources, which keeps runs repeatable.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "OrvelFileProvider/EnumerationPageState.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/Crypto/Uuid.hpp"
#include "Platform/FileProvider/FileProviderEnumeration.hpp"

namespace orvel::file_provider::enumeration_page_state_tests {
namespace {

using platform::crypto::SeededRandomSource;
using platform::file_provider::InitialPage;

// Both identifiers hold only hex digits and hyphens, so they can be pasted into the JSON literals
// below without escaping.
constexpr const char* kToken = "3f2b8c1a-9d4e-4f60-8a7b-1c2d3e4f5a6b";
constexpr const char* kScan = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// The prefix is converted from a view with a known length, so its closing zero byte survives.
// Going through a C string would drop that byte, and the result would read as a bare cursor.
std::string current(const std::string& json) { return std::string(pageTokenPrefix) + json; }
std::string legacy(const std::string& json) { return std::string(legacyPageTokenPrefix) + json; }

// Parsing alone would not settle the letter case, so the lowercase form of the parsed value must
// equal the input text.
bool isLowercaseUuid(const std::optional<std::string>& text) {
    if (!text) return false;
    const auto parsed = platform::crypto::Uuid::parse(*text);
    return parsed && parsed->lowercase() == *text;
}

TEST(EnumerationPageStateTest, PrefixesAreFourteenBytesEndingInAZeroByte) {
    // The explicit count matters: "orvel-page-v2" is 13 characters and the zero byte is the 14th.
    // Without the count the view would end before the zero.
    EXPECT_EQ(pageTokenPrefix, std::string_view("orvel-page-v2\0", 14));
    EXPECT_EQ(legacyPageTokenPrefix, std::string_view("orvel-page-v1\0", 14));
}

TEST(EnumerationPageStateTest, AnInitialPageStartsTheScanOfTheActiveTokenWithAFreshScanIdentifier) {
    for (std::string_view initial : {InitialPage::sortedByName, InitialPage::sortedByDate}) {
        // Both decodes draw from the same source, so the second continues the sequence. Giving
        // each its own source with seed 7 would repeat the draw and defeat the comparison of the
        // two scan identifiers.
        SeededRandomSource random(7);
        const EnumerationPageState first = decodePageState(initial, std::string(kToken), random);
        const EnumerationPageState second = decodePageState(initial, std::string(kToken), random);
        EXPECT_EQ(first.cursor, std::nullopt);
        EXPECT_EQ(first.reprojectionToken, kToken);
        EXPECT_TRUE(isLowercaseUuid(first.reprojectionScanID)) << first.reprojectionScanID.value_or("none");
        EXPECT_NE(first.reprojectionScanID, second.reprojectionScanID);

        // Without an active token the listing is no scan.
        EXPECT_EQ(decodePageState(initial, std::nullopt, random), EnumerationPageState{});
    }
}

// The page is a std::string because tokens contain zero bytes. The expected state is listed as
// cursor, reprojection token, scan identifier.
struct PageCase {
    const char* name;
    std::string page;
    std::optional<std::string> activeToken;
    EnumerationPageState expected;
};

TEST(EnumerationPageStateTest, PagesDecodeToTheirStates) {
    // Restarting means a state with no cursor, token or scan identifier, the same value an initial
    // page gives when no token is active.
    const EnumerationPageState restart{};
    // Half a scan identity discards the cursor too: "c-2" with a token but no scan identifier
    // gives the empty state, not a plain listing from "c-2". Without a complete prefix the bytes
    // are the cursor itself, so the 13 characters "orvel-page-v2" come back unchanged. The zero
    // byte inside a body is appended separately because a literal converted to std::string would
    // end there. "\xff" and "d" are separate literals because a hex escape would otherwise swallow
    // the d as another digit.
    const std::vector<PageCase> cases = {
        {"version 2 lists from its cursor", current(R"({"version":2,"daemonCursor":"c-41"})"), std::nullopt,
         {"c-41", std::nullopt, std::nullopt}},
        {"version 1 under the current prefix restarts", current(R"({"version":1,"daemonCursor":"c-41"})"),
         std::nullopt, restart},
        {"version 3 restarts", current(R"({"version":3,"daemonCursor":"c-41"})"), std::nullopt, restart},
        {"a whole scan identity is kept",
         current(std::string(R"({"version":2,"daemonCursor":"c-2","reprojectionToken":")") + kToken +
                 R"(","reprojectionScanID":")" + kScan + "\"}"),
         std::nullopt, {"c-2", kToken, kScan}},
        {"key order carries no meaning",
         current(std::string(R"({"reprojectionScanID":")") + kScan + R"(","daemonCursor":"c-2","reprojectionToken":")" +
                 kToken + R"(","version":2})"),
         std::nullopt, {"c-2", kToken, kScan}},
        {"a token without scan identifier restarts outside any scan",
         current(std::string(R"({"version":2,"daemonCursor":"c-2","reprojectionToken":")") + kToken + "\"}"),
         std::string(kToken), restart},
        {"a scan identifier without token restarts outside any scan",
         current(std::string(R"({"version":2,"daemonCursor":"c-2","reprojectionScanID":")") + kScan + "\"}"),
         std::string(kToken), restart},
        {"a missing cursor restarts", current(R"({"version":2})"), std::nullopt, restart},
        {"an empty cursor restarts", current(R"({"version":2,"daemonCursor":""})"), std::nullopt, restart},
        {"a missing version restarts", current(R"({"daemonCursor":"c-41"})"), std::nullopt, restart},
        {"a version as text restarts", current(R"({"version":"2","daemonCursor":"c-41"})"), std::nullopt, restart},
        {"a cursor of another type restarts", current(R"({"version":2,"daemonCursor":41})"), std::nullopt, restart},
        {"a token of another type restarts",
         current(std::string(R"({"version":2,"daemonCursor":"c","reprojectionToken":1,"reprojectionScanID":")") +
                 kScan + "\"}"),
         std::nullopt, restart},
        {"null scan keys read as absent",
         current(R"({"version":2,"daemonCursor":"c-9","reprojectionToken":null,"reprojectionScanID":null})"),
         std::nullopt, {"c-9", std::nullopt, std::nullopt}},
        {"unknown keys are ignored", current(R"({"version":2,"daemonCursor":"c-9","sort":"name"})"), std::nullopt,
         {"c-9", std::nullopt, std::nullopt}},
        {"a slash reads escaped or not", current(R"({"version":2,"daemonCursor":"a\/b/c"})"), std::nullopt,
         {"a/b/c", std::nullopt, std::nullopt}},
        {"an unreadable body restarts", current("{\"version\":2,"), std::nullopt, restart},
        {"a body that is not an object restarts", current("[2,\"c\"]"), std::nullopt, restart},
        {"an empty body restarts", current(""), std::nullopt, restart},
        {"a body with a zero byte restarts", current(std::string("{\"version\":2,\"daemonCursor\":\"c") + '\0' + "\"}"),
         std::nullopt, restart},
        {"a body of ill-formed UTF-8 restarts", current("{\"version\":2,\"daemonCursor\":\"\xff\"}"), std::nullopt,
         restart},
        {"a repeated key restarts", current(R"({"version":2,"daemonCursor":"a","daemonCursor":"b"})"), std::nullopt,
         restart},
        {"the legacy prefix restarts", legacy(R"({"version":2,"daemonCursor":"c-41"})"), std::nullopt, restart},
        {"the legacy prefix restarts even with an active reprojection", legacy(R"({"daemonCursor":"c-41"})"),
         std::string(kToken), restart},
        {"plain text is a bare cursor", "cursor-17", std::nullopt, {"cursor-17", std::nullopt, std::nullopt}},
        {"a bare cursor ignores an active reprojection", "cursor-17", std::string(kToken),
         {"cursor-17", std::nullopt, std::nullopt}},
        {"ill-formed UTF-8 of a bare cursor is replaced", "c\xff" "d", std::nullopt,
         {"c\xEF\xBF\xBD" "d", std::nullopt, std::nullopt}},
        {"zero bytes restart", "", std::string(kToken), restart},
        {"a prefix cut short is a bare cursor", "orvel-page-v2", std::nullopt,
         {"orvel-page-v2", std::nullopt, std::nullopt}},
    };
    // The expected states are exact, so a continued page that took up the active token or drew a
    // new scan identifier would fail.
    for (const PageCase& c : cases) {
        SeededRandomSource random(1);
        EXPECT_EQ(decodePageState(c.page, c.activeToken, random), c.expected) << c.name;
    }
}

// The expected body leaves out the prefix, which the loop adds through current().
struct EncodeCase {
    const char* name;
    std::string cursor;
    std::optional<std::string> token;
    std::optional<std::string> scan;
    std::string expectedBody;
};

TEST(EnumerationPageStateTest, NextPageTokensAreThePrefixAndCompactJsonInDeclarationOrder) {
    // Absent scan values leave their keys out instead of writing null. A slash is written as \/ in
    // the cursor and in both scan values, while non-ASCII bytes pass through unescaped.
    const std::vector<EncodeCase> cases = {
        {"outside a scan", "c-42", std::nullopt, std::nullopt, R"({"version":2,"daemonCursor":"c-42"})"},
        {"inside a scan", "c-42", std::string(kToken), std::string(kScan),
         std::string(R"({"version":2,"daemonCursor":"c-42","reprojectionToken":")") + kToken +
             R"(","reprojectionScanID":")" + kScan + "\"}"},
        {"characters JSON escapes", "a\"b\\c\n", std::nullopt, std::nullopt,
         R"({"version":2,"daemonCursor":"a\"b\\c\n"})"},
        {"non-ASCII text stays UTF-8", "d\xC3\xA9j\xC3\xA0", std::nullopt, std::nullopt,
         "{\"version\":2,\"daemonCursor\":\"d\xC3\xA9j\xC3\xA0\"}"},
        {"a slash is written escaped", "folder/a/b", std::string("tok/en"), std::string("scan/1"),
         R"({"version":2,"daemonCursor":"folder\/a\/b","reprojectionToken":"tok\/en","reprojectionScanID":"scan\/1"})"},
    };
    for (const EncodeCase& c : cases) {
        const std::string token = encodePageToken(c.cursor, c.token, c.scan);
        EXPECT_EQ(token, current(c.expectedBody)) << c.name;
        // Decoding gets no active token, so the token and scan identifier in the result can only
        // have come from the page itself.
        SeededRandomSource random(1);
        // The parentheses keep the commas of the braced state from being read as separate macro
        // arguments.
        EXPECT_EQ(decodePageState(token, std::nullopt, random), (EnumerationPageState{c.cursor, c.token, c.scan}))
            << c.name;
    }
}

TEST(EnumerationPageStateTest, ACursorTheJsonWriterRefusesIsHandedOnBare) {
    // The byte 0xff is not valid UTF-8, so no JSON is produced. The cursor returns without a
    // prefix, and the token and scan identifier passed along with it are dropped.
    const std::string cursor = "c\xff";
    EXPECT_EQ(encodePageToken(cursor, std::string(kToken), std::string(kScan)), cursor);
}

TEST(EnumerationPageStateTest, EncodedPagesRoundTripThroughTheirJson) {
    // A token without a scan identifier is accepted at this level. Rejecting half an identity is
    // left to decodePageState.
    const EncodedEnumerationPage page{2, "next", std::string(kToken), std::nullopt};
    EXPECT_EQ(page.encoded(), std::string(R"({"version":2,"daemonCursor":"next","reprojectionToken":")") + kToken +
                                  "\"}");
    EXPECT_EQ(EncodedEnumerationPage::decode(page.encoded()), page);
    // Version 1 and an empty cursor also decode here, although decodePageState restarts on either.
    // Only the shape and types of the body count at this level.
    EXPECT_EQ(EncodedEnumerationPage::decode(R"({"version":1,"daemonCursor":""})"),
              (EncodedEnumerationPage{1, "", std::nullopt, std::nullopt}));
    // The version must be a whole number: 2.5 fails the decode instead of being rounded to 2.
    EXPECT_EQ(EncodedEnumerationPage::decode(R"({"version":2.5,"daemonCursor":"c"})"), std::nullopt);
}

}  // namespace
}  // namespace orvel::file_provider::enumeration_page_state_tests
