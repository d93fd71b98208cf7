/*
 * Checks a build identity as it passes from struct to JSON and back, and the patterns that decide
 * whether its texts are well formed. Nearly every identity test starts from one valid sample and
 * changes a single thing, so a failure points at that change. Decoding and validity are tested
 * apart: decoding rejects missing or mistyped keys, while lengths and characters are judged by
 * isWellFormed with the patterns passed to it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildIdentity.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildTransitionPatterns.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::sync_model::trusted_build_identity_tests {
namespace {

using Json = platform::json::Json;
using platform::json::JsonError;
using platform::json::JsonView;

// Each digest repeats a different letter, so two swapped fields would show up in the round trip
// and in the canonical text.
TrustedBuildIdentity sampleIdentity() {
    return {"2026.1.7", std::string(64, 'a'), "com.vorne.orvel.helper", std::string(64, 'b'),
            "com.vorne.orvel.fskit", std::string(64, 'c'), std::string(64, 'd')};
}

TrustedBuildIdentity decoded(const Json& json) { return TrustedBuildIdentity::decode(JsonView(json)); }

// One identifier pattern and one digest pattern are handed over together, and isWellFormed applies
// them to the seven fields.
bool wellFormed(const TrustedBuildIdentity& identity) {
    return identity.isWellFormed(buildTransitionIdentifierPattern(), buildTransitionDigestPattern());
}

TEST(TrustedBuildIdentity, DecodesItsSevenKeysAndEncodesThemBack) {
    const Json json = sampleIdentity().jsonObject();
    EXPECT_EQ(json.size(), 7u);
    EXPECT_EQ(decoded(json), sampleIdentity());
    EXPECT_EQ(decoded(json).encode(), json);
    for (const auto key : TrustedBuildIdentity::codingKeys) EXPECT_TRUE(json.contains(key)) << key;

    // An unknown key is ignored by decoding, not refused, and leaves the result equal to the
    // sample.
    Json extra = json;
    extra["eighth"] = 8;
    EXPECT_EQ(decoded(extra), sampleIdentity());
}

TEST(TrustedBuildIdentity, RefusesAMissingOrMistypedKey) {
    Json missing = sampleIdentity().jsonObject();
    missing.erase("verifierCodeDigest");
    EXPECT_THROW(decoded(missing), JsonError);
    Json number = sampleIdentity().jsonObject();
    number["appBuild"] = 7;
    EXPECT_THROW(decoded(number), JsonError);
    // An array has no keys at all and must fail with the same error type as a bad object.
    EXPECT_THROW(decoded(Json::array()), JsonError);
}

TEST(TrustedBuildIdentity, RendersCanonicallyInKeyOrder) {
    // Keys come out sorted by name, not in the order of the struct: fsKitCodeDigest precedes
    // helperCodeDigest although the helper fields are declared first.
    EXPECT_EQ(OrvelCanonicalJSON::canonicalString(sampleIdentity().jsonObject()),
              "{\"appBuild\":\"2026.1.7\",\"appCodeDigest\":\"" + std::string(64, 'a') +
                  "\",\"fsKitCodeDigest\":\"" + std::string(64, 'c') +
                  "\",\"fsKitCodeIdentity\":\"com.vorne.orvel.fskit\",\"helperCodeDigest\":\"" +
                  std::string(64, 'b') + "\",\"helperCodeIdentity\":\"com.vorne.orvel.helper\",\"verifierCodeDigest\":\"" +
                  std::string(64, 'd') + "\"}");
}

TEST(TrustedBuildIdentity, CodingKeysAcceptExactlyTheirTexts) {
    // Index 0 is a valid result and differs from no result, which the two refused texts below
    // give. Matching is case-sensitive.
    EXPECT_EQ(TrustedBuildIdentity::codingKeyIndex("appBuild"), 0u);
    EXPECT_EQ(TrustedBuildIdentity::codingKeyIndex("verifierCodeDigest"), 6u);
    EXPECT_FALSE(TrustedBuildIdentity::codingKeyIndex("AppBuild"));
    EXPECT_FALSE(TrustedBuildIdentity::codingKeyIndex(""));
}

TEST(TrustedBuildIdentity, EqualityCoversEveryField) {
    TrustedBuildIdentity other = sampleIdentity();
    // Changes only the last field, so a comparison that stopped early would wrongly report
    // equality.
    other.verifierCodeDigest = std::string(64, 'e');
    EXPECT_NE(other, sampleIdentity());
}

TEST(TrustedBuildIdentity, ValidityFollowsThePatterns) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*mutate)(TrustedBuildIdentity&);
        bool wellFormed;
    };
    const std::vector<Case> cases = {
        {"sample", [](TrustedBuildIdentity&) {}, true},
        {"appBuild of 160", [](TrustedBuildIdentity& i) { i.appBuild = std::string(160, 'x'); }, true},
        {"appBuild of 161", [](TrustedBuildIdentity& i) { i.appBuild = std::string(161, 'x'); }, false},
        {"empty appBuild", [](TrustedBuildIdentity& i) { i.appBuild.clear(); }, false},
        {"appBuild with line feed", [](TrustedBuildIdentity& i) { i.appBuild += "\n"; }, false},
        {"uppercase digest", [](TrustedBuildIdentity& i) { i.appCodeDigest = std::string(64, 'A'); }, false},
        {"63 digits", [](TrustedBuildIdentity& i) { i.helperCodeDigest = std::string(63, 'a'); }, false},
        {"65 digits", [](TrustedBuildIdentity& i) { i.fsKitCodeDigest = std::string(65, 'a'); }, false},
        {"verifier digest with g", [](TrustedBuildIdentity& i) { i.verifierCodeDigest[5] = 'g'; }, false},
        {"helper with space", [](TrustedBuildIdentity& i) { i.helperCodeIdentity = "com.vorne helper"; }, false},
        {"helper with slash", [](TrustedBuildIdentity& i) { i.helperCodeIdentity = "com/vorne"; }, false},
        {"fsKit with colon and plus", [](TrustedBuildIdentity& i) { i.fsKitCodeIdentity = "team:com.vorne+fskit"; },
         true},
    };
    for (const auto& c : cases) {
        // A fresh sample for each case keeps one change from leaking into the next. For example,
        // 160 characters in appBuild pass and 161 fail, with the other six fields still valid.
        TrustedBuildIdentity identity = sampleIdentity();
        c.mutate(identity);
        EXPECT_EQ(wellFormed(identity), c.wellFormed) << c.name;
    }
}

TEST(TrustedBuildTransitionPatterns, MatchWholeTextsOnly) {
    const auto& team = buildTransitionTeamIDPattern();
    EXPECT_TRUE(team.matches("5RVD8K2LQT"));
    // Nine characters, one short of the ten required.
    EXPECT_FALSE(team.matches("5RVD8K2LQ"));
    EXPECT_FALSE(team.matches("5RVD8K2LQt"));
    // A trailing line feed must fail, although in some regex engines "$" also matches just before
    // a final line feed.
    EXPECT_FALSE(team.matches("5RVD8K2LQT\n"));
    EXPECT_EQ(team.text(), "^[A-Z0-9]{10}$");
    EXPECT_EQ(buildTransitionDigestPattern().text(), "^[a-f0-9]{64}$");
    EXPECT_EQ(buildTransitionIdentifierPattern().text(), "^[A-Za-z0-9._:+-]{1,160}$");
    EXPECT_TRUE(buildTransitionIdentifierPattern().matches("a.b_c:d+e-f"));
    // The explicit length of 3 keeps the NUL inside the string. Built from the literal alone, it
    // would end at "a", which matches.
    EXPECT_FALSE(buildTransitionIdentifierPattern().matches(std::string("a\0b", 3)));
    // A text without the anchors and counted repeat of the three patterns above is refused on
    // construction, not at the first match.
    EXPECT_THROW(TrustedReceiptPattern("[a-z]+"), std::logic_error);
}

}  // namespace
}  // namespace orvel::sync_model::trusted_build_identity_tests
