/*
 * Checks the JSON form of the combined-view vector envelope in both directions through
 * TrustedAuthorityJSONCoder. The fixture holds one sample twice, as the value built by envelope()
 * and as the text built by envelopeJson(), and the two must be changed together. Tests of refusals
 * and tolerated variations edit the text with replaceAll and decode it, then compare the error
 * case or the resulting value. Encoding is strict about key order and explicit nulls, while
 * decoding ignores unknown keys and reads an absent content digest as none.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OrvelSyncModel/CombinedView/TrustedCombinedViewVectorEnvelope.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityJSONCoder.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::sync_model::combined_view_vector_tests {

class TrustedCombinedViewVectorTest : public ::testing::Test {
protected:
    using Coder = TrustedAuthorityJSONCoder;
    using JsonError = platform::json::JsonError;
    using Metadata = TrustedMetadataValue;

    // The root names itself as its parent and has no content digest, which makes it the sample for
    // the null digest.
    static TrustedCombinedNode root() {
        return {std::nullopt, "iv-root", "directory", "L-root", {}, "", "L-root", 0};
    }
    // Used twice in the envelope, as an enumeration entry and as a node, so an edit to this node's
    // text changes both places. Its metadata covers a fractional number and an explicit null.
    static TrustedCombinedNode file() {
        return {"cd-1", "iv-1", "file", "L-1", {{"mtime", Metadata::number(2.5)}, {"x", Metadata::null()}},
                "docs/a.txt", "L-root", 3};
    }
    static TrustedCombinedViewVectorEnvelope envelope() {
        TrustedCombinedViewVectorPayload payload{
            TrustedCombinedWireView{TrustedOverlayCheckpoint{"ov", "g0", 1, 2, "od"}, "vh-0", "vh-1", "g1"},
            TrustedCombinedCutoverReceipt{"accept", "sod", "svh", "nod", "tvh", "req-1", "g2"},
            TrustedCombinedEnumeration{{file()}, "vh-1", "L-root"},
            {TrustedCombinedError{"stale-view", true}},
            {root(), file()},
            {TrustedCombinedRecoveryState{"before-publish", "source", "vh-1"}},
            "combined-view-vector",
            1,
            "L-root"};
        return {"abc", payload};
    }

    // Node keys are in alphabetical order, and the empty metadata object is written out instead of
    // being left off.
    static constexpr const char* rootJson =
        R"({"contentDigest":null,"itemVersion":"iv-root","kind":"directory","logicalId":"L-root","metadata":{},)"
        R"("name":"","parentLogicalId":"L-root","size":0})";
    static constexpr const char* fileJson =
        R"({"contentDigest":"cd-1","itemVersion":"iv-1","kind":"file","logicalId":"L-1",)"
        R"("metadata":{"mtime":2.5,"x":null},"name":"docs/a.txt","parentLogicalId":"L-root","size":3})";
    // The order of keys and the absence of blanks matter, because encoded output is compared with
    // this text character by character. Not every object is alphabetical: the overlay starts with
    // "overlayId" before "baseGenerationId".
    static std::string envelopeJson() {
        return std::string(R"({"canonicalPayloadSha256":"abc","payload":{"combinedView":{"overlay":)") +
               R"({"overlayId":"ov","baseGenerationId":"g0","epoch":1,"operationCount":2,"digest":"od"},)" +
               R"("parentViewHash":"vh-0","viewHash":"vh-1","generationId":"g1"},)" +
               R"("cutover":{"decision":"accept","sourceOverlayDigest":"sod","sourceViewHash":"svh",)" +
               R"("successorOverlayDigest":"nod","targetViewHash":"tvh","requestId":"req-1","targetGenerationId":"g2"},)" +
               R"("enumeration":{"entries":[)" + fileJson + R"(],"viewHash":"vh-1","parentLogicalId":"L-root"},)" +
               R"("errors":[{"code":"stale-view","retryable":true}],"nodes":[)" + rootJson + "," + fileJson + "]," +
               R"("recoveryStates":[{"failpoint":"before-publish","selected":"source","viewHash":"vh-1"}],)" +
               R"("schema":"combined-view-vector","version":1,"rootLogicalId":"L-root"}})";
    }

    // The search resumes behind the inserted text, so a replacement may contain the text it
    // replaces. One test below turns the "schema" member into itself plus an "extra" member;
    // searching again from the same position would match it forever. For the same reason, from
    // must not be empty.
    static void replaceAll(std::string& text, const std::string& from, const std::string& to) {
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    }

    // Returns the error case of a failed decode and lets exceptions other than JsonError through
    // to fail the test.
    template <typename T>
    static JsonError::Case decodeFailure(const std::string& text) {
        try {
            (void)Coder::decode<T>(text);
        } catch (const JsonError& error) {
            return error.errorCase();
        }
        ADD_FAILURE() << "decoded: " << text;
        // Reached only after a failure has been recorded; a value is needed to return, and no test
        // here expects this one.
        return JsonError::Case::invalidJson;
    }
};

TEST_F(TrustedCombinedViewVectorTest, EnvelopeWritesEveryKeyInTableOrderAndReadsBack) {
    // Both directions are compared with fixed samples, because a plain round trip would miss a key
    // misnamed the same way in writer and reader.
    EXPECT_EQ(Coder::encode(envelope()), envelopeJson());
    EXPECT_EQ(Coder::decode<TrustedCombinedViewVectorEnvelope>(envelopeJson()), envelope());
}

TEST_F(TrustedCombinedViewVectorTest, ContentDigestIsWrittenAsNullAndReadAbsentNullOrText) {
    EXPECT_EQ(Coder::encode(root()), rootJson);
    // Removing the member gives the third spelling of "no digest". Absent and null read as the
    // same value, but only null is ever written for it.
    std::string absent = rootJson;
    replaceAll(absent, R"("contentDigest":null,)", "");
    EXPECT_EQ(Coder::decode<TrustedCombinedNode>(absent), root());
    EXPECT_EQ(Coder::decode<TrustedCombinedNode>(rootJson), root());
    EXPECT_EQ(Coder::decode<TrustedCombinedNode>(fileJson), file());
    EXPECT_EQ(Coder::decode<TrustedCombinedNode>(fileJson).contentDigest, "cd-1");
}

TEST_F(TrustedCombinedViewVectorTest, EveryKeySpelledWithCapitalIDIsMissing) {
    const std::vector<std::string> idKeys = {"rootLogicalId", "generationId", "logicalId", "parentLogicalId",
                                             "requestId", "targetGenerationId", "overlayId", "baseGenerationId"};
    for (const auto& key : idKeys) {
        SCOPED_TRACE(key);
        std::string text = envelopeJson();
        // Changes just the last letter, for example "logicalId" to "logicalID". The quotes in the
        // pattern confine the edit to a whole key.
        replaceAll(text, "\"" + key + "\"", "\"" + key.substr(0, key.size() - 1) + "D\"");
        // The respelled key counts as unknown and is skipped, so what gets reported is the absence
        // of the required one.
        EXPECT_EQ(decodeFailure<TrustedCombinedViewVectorEnvelope>(text), JsonError::Case::missingKey);
    }
}

TEST_F(TrustedCombinedViewVectorTest, RefusesMissingMembersAndWrongJsonTypes) {
    struct CombinedRefusalCase {
        const char* what;
        const char* from;
        const char* to;
        JsonError::Case expected;
    };
    // Nothing is converted between types: 1 and "true" are no booleans, and "3" is no number. A
    // size of 3.5 has its own case, fractional, since the type is right and only the value does
    // not fit. Null is refused for parentViewHash and metadata, unlike contentDigest, and a
    // metadata entry may be null but not an object.
    const std::vector<CombinedRefusalCase> cases = {
        {"node without parent", R"("parentLogicalId":"L-root","size":0)", R"("size":0)", JsonError::Case::missingKey},
        {"retryable as text", R"("retryable":true)", R"("retryable":"true")", JsonError::Case::wrongType},
        {"retryable as number", R"("retryable":true)", R"("retryable":1)", JsonError::Case::wrongType},
        {"version as text", R"("version":1,)", R"("version":"1",)", JsonError::Case::wrongType},
        {"size as text", R"("size":3)", R"("size":"3")", JsonError::Case::wrongType},
        {"size fractional", R"("size":3)", R"("size":3.5)", JsonError::Case::fractional},
        {"parent view hash null", R"("parentViewHash":"vh-0")", R"("parentViewHash":null)",
         JsonError::Case::wrongType},
        {"no digest text", R"("canonicalPayloadSha256":"abc",)", "", JsonError::Case::missingKey},
        {"errors as object", R"("errors":[{"code":"stale-view","retryable":true}])", R"("errors":{})",
         JsonError::Case::wrongType},
        {"metadata as array", R"("metadata":{})", R"("metadata":[])", JsonError::Case::wrongType},
        {"metadata null", R"("metadata":{})", R"("metadata":null)", JsonError::Case::wrongType},
        {"metadata holds an object", R"("x":null)", R"("x":{})", JsonError::Case::wrongType},
        {"recovery state without selected", R"("selected":"source",)", "", JsonError::Case::missingKey},
        {"cutover without decision", R"("decision":"accept",)", "", JsonError::Case::missingKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = envelopeJson();
        // Stops the test when a pattern no longer occurs in the sample. The unchanged text would
        // decode, and the row would look like a missing refusal instead of a stale pattern.
        ASSERT_NE(text.find(c.from), std::string::npos);
        replaceAll(text, c.from, c.to);
        EXPECT_EQ(decodeFailure<TrustedCombinedViewVectorEnvelope>(text), c.expected);
    }
}

TEST_F(TrustedCombinedViewVectorTest, EmptyListsReadAndWriteAsEmptyArrays) {
    auto value = envelope();
    value.payload.errors.clear();
    value.payload.nodes.clear();
    value.payload.recoveryStates.clear();
    value.payload.enumeration.entries.clear();
    const std::string written = Coder::encode(value);
    // The emptied lists must still be present as "[]"; leaving the members out would be a
    // different text.
    for (const char* empty : {R"("errors":[])", R"("nodes":[])", R"("recoveryStates":[])", R"("entries":[])"}) {
        EXPECT_NE(written.find(empty), std::string::npos) << empty;
    }
    EXPECT_EQ(Coder::decode<TrustedCombinedViewVectorEnvelope>(written), value);
}

TEST_F(TrustedCombinedViewVectorTest, DigestTextIsCarriedUncheckedAndTakesPartInEquality) {
    auto mismatched = envelope();
    mismatched.canonicalPayloadSha256 = std::string(64, '0');
    std::string text = envelopeJson();
    replaceAll(text, R"("canonicalPayloadSha256":"abc")", "\"canonicalPayloadSha256\":\"" + std::string(64, '0') + "\"");
    // Decoding succeeds although the digest text was replaced and the payload was not, so a
    // decoded envelope says nothing about whether the two belong together.
    const auto decoded = Coder::decode<TrustedCombinedViewVectorEnvelope>(text);
    EXPECT_EQ(decoded, mismatched);
    EXPECT_EQ(decoded.payload, envelope().payload);
    // The payloads are equal, so the difference comes from the digest text alone.
    EXPECT_NE(decoded, envelope());
}

TEST_F(TrustedCombinedViewVectorTest, RewritingDropsUnknownKeysAndAddsTheNullDigest) {
    std::string text = envelopeJson();
    // Unknown keys are added at three levels: the envelope, the payload and the root node. The
    // node edit also takes away its null contentDigest.
    replaceAll(text, R"({"canonicalPayloadSha256":"abc",)", R"({"note":[1,{"a":2}],"canonicalPayloadSha256":"abc",)");
    replaceAll(text, R"("schema":"combined-view-vector",)", R"("schema":"combined-view-vector","extra":null,)");
    replaceAll(text, R"({"contentDigest":null,"itemVersion":"iv-root")", R"({"itemVersion":"iv-root","more":true)");
    // Guards against edits that matched nothing, which would leave the next check comparing a
    // plain round trip.
    ASSERT_NE(text, envelopeJson());
    // Reading and rewriting does not preserve the input text: the added keys disappear and the
    // digest returns as null, which gives exactly the sample text.
    EXPECT_EQ(Coder::encode(Coder::decode<TrustedCombinedViewVectorEnvelope>(text)), envelopeJson());
}

}  // namespace orvel::sync_model::combined_view_vector_tests
