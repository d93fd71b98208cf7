#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationReceiptError.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildTransitionReceiptSet.hpp"
#include "OrvelSyncModel/TrustedBuildTransitionReceipts/TrustedBuildTransitionVerification.hpp"
#include "OrvelSyncModelTests/Support/TrustedReceiptFixtures.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::sync_model::trusted_build_transition_records_tests {
namespace {

using Json = platform::json::Json;
using platform::crypto::Bytes;
using platform::crypto::toBytes;
using platform::crypto::toString;
using platform::json::JsonError;
using platform::json::JsonView;
using namespace receipt_fixtures;
using Op = TrustedBuildTransitionOperation;

std::string d(char c) { return std::string(64, c); }

TrustedBuildTransitionManifest sampleManifest() {
    TrustedBuildTransitionManifest m;
    m.schemaVersion = 1;
    m.kind = "quillbank-trusted-build-transition";
    m.transitionID = "3a9e5c1d-7b2f-4e60-9d8c-0f1e2d3c4b5a";
    m.operation = Op::rollback;
    m.issuedAtMs = 10;
    m.notBeforeMs = 20;
    m.expiresAtMs = 30;
    m.updateChannel = "trusted-preview";
    m.appBundleID = "com.vorne.orvel";
    m.teamID = "5RVD8K2LQT";
    m.hostBindingDigest = d('1');
    m.accountBindingDigest = d('2');
    m.namespaceDigest = d('3');
    m.current = {"2", d('a'), "h", d('b'), "f", d('c'), d('d')};
    m.target = {"1", d('a'), "h", d('b'), "f", d('c'), d('e')};
    m.currentProtocolFloor = 2;
    m.targetProtocolFloor = 2;
    m.currentProtectedStoreSchemaVersion = 2;
    m.targetProtectedStoreSchemaVersion = 2;
    m.authorityKeyringDigest = d('4');
    m.drainedAuthorityDigest = d('5');
    m.forwardAuthorizationDigest = d('6');
    m.targetArtifactDigest = d('7');
    m.rollbackArtifactDigest = d('8');
    m.rollbackAuthorizationDigest = d('9');
    m.destructiveTransitionAuthorized = true;
    m.receiptDigests = {{"target-artifact.json", d('0')}, {"rollback-authorization.json", d('f')}};
    return m;
}

TEST(TrustedBuildTransitionManifest, SigningPayloadIsExactlyTheCanonicalManifest) {
    const std::string identityCurrent = "{\"appBuild\":\"2\",\"appCodeDigest\":\"" + d('a') + "\",\"fsKitCodeDigest\":\"" +
                                        d('c') + "\",\"fsKitCodeIdentity\":\"f\",\"helperCodeDigest\":\"" + d('b') +
                                        "\",\"helperCodeIdentity\":\"h\",\"verifierCodeDigest\":\"" + d('d') + "\"}";
    const std::string identityTarget = "{\"appBuild\":\"1\",\"appCodeDigest\":\"" + d('a') + "\",\"fsKitCodeDigest\":\"" +
                                       d('c') + "\",\"fsKitCodeIdentity\":\"f\",\"helperCodeDigest\":\"" + d('b') +
                                       "\",\"helperCodeIdentity\":\"h\",\"verifierCodeDigest\":\"" + d('e') + "\"}";
    const std::string expected =
        "{\"accountBindingDigest\":\"" + d('2') + "\",\"appBundleID\":\"com.vorne.orvel\",\"authorityKeyringDigest\":\"" +
        d('4') + "\",\"current\":" + identityCurrent +
        ",\"currentProtectedStoreSchemaVersion\":2,\"currentProtocolFloor\":2,\"destructiveTransitionAuthorized\":true,"
        "\"drainedAuthorityDigest\":\"" +
        d('5') + "\",\"expiresAtMs\":30,\"forwardAuthorizationDigest\":\"" + d('6') + "\",\"hostBindingDigest\":\"" +
        d('1') + "\",\"issuedAtMs\":10,\"kind\":\"quillbank-trusted-build-transition\",\"namespaceDigest\":\"" + d('3') +
        "\",\"notBeforeMs\":20,\"operation\":\"rollback\",\"receiptDigests\":{\"rollback-authorization.json\":\"" +
        d('f') + "\",\"target-artifact.json\":\"" + d('0') + "\"},\"rollbackArtifactDigest\":\"" + d('8') +
        "\",\"rollbackAuthorizationDigest\":\"" + d('9') + "\",\"schemaVersion\":1,\"target\":" + identityTarget +
        ",\"targetArtifactDigest\":\"" + d('7') +
        "\",\"targetProtectedStoreSchemaVersion\":2,\"targetProtocolFloor\":2,\"teamID\":\"5RVD8K2LQT\","
        "\"transitionID\":\"3a9e5c1d-7b2f-4e60-9d8c-0f1e2d3c4b5a\",\"updateChannel\":\"trusted-preview\"}";
    EXPECT_EQ(toString(sampleManifest().signingPayload()), expected);
    EXPECT_EQ(sampleManifest().jsonObject().size(), 27u);
}

TEST(TrustedBuildTransitionManifest, KeyedDecoding) {
    const Json json = sampleManifest().jsonObject();
    EXPECT_EQ(TrustedBuildTransitionManifest::decode(JsonView(json)), sampleManifest());
    Json extra = json;
    extra["extra"] = 1;
    const auto decoded = TrustedBuildTransitionManifest::decode(JsonView(extra));
    EXPECT_EQ(toString(decoded.signingPayload()).find("extra"), std::string::npos);
    const std::vector<std::pair<const char*, void (*)(Json&)>> cases = {
        {"no receiptDigests", [](Json& j) { j.erase("receiptDigests"); }},
        {"operation Update", [](Json& j) { j["operation"] = "Update"; }},
        {"operation a number", [](Json& j) { j["operation"] = 1; }},
        {"current without verifier digest", [](Json& j) { j["current"].erase("verifierCodeDigest"); }},
    };
    for (const auto& [name, mutate] : cases) {
        Json broken = json;
        mutate(broken);
        EXPECT_THROW(TrustedBuildTransitionManifest::decode(JsonView(broken)), JsonError) << name;
    }
    auto empty = sampleManifest();
    empty.receiptDigests.clear();
    empty.namespaceDigest = "a/b\nc";
    const std::string payload = toString(empty.signingPayload());
    EXPECT_NE(payload.find("\"receiptDigests\":{}"), std::string::npos);
    EXPECT_NE(payload.find("\"namespaceDigest\":\"a/b\\nc\""), std::string::npos);
}

TEST(TrustedSignedBuildTransition, EnvelopeAndBindingForms) {
    const auto f = makeTransitionFixture(Op::update);
    const auto envelope = f.envelope();
    auto other = envelope;
    other.authorityKeyID = "another";
    EXPECT_EQ(envelope.manifest.signingPayload(), other.manifest.signingPayload());
    EXPECT_NE(envelope.canonicalData(), other.canonicalData());
    const std::string text = toString(envelope.canonicalData());
    EXPECT_EQ(text.rfind("{\"authorityKeyID\":\"release:authority+1\",\"authoritySignature\":\"", 0), 0u);
    EXPECT_TRUE(text.ends_with("},\"schemaVersion\":1}"));
    const Json parsed = platform::json::parseStrict(text);
    EXPECT_EQ(TrustedSignedBuildTransition::decode(JsonView(parsed)), envelope);

    const Json binding = f.binding.jsonObject();
    EXPECT_EQ(binding.size(), 19u);
    EXPECT_EQ(TrustedProtectedBuildTransitionBinding::decode(JsonView(binding)), f.binding);
    EXPECT_EQ(toString(f.bindingData()).rfind("{\"accountBindingDigest\":", 0), 0u);
    EXPECT_TRUE(toString(f.bindingData()).ends_with(",\"transitionID\":\"3a9e5c1d-7b2f-4e60-9d8c-0f1e2d3c4b5a\"}"));
    Json broken = binding;
    broken["current"].erase("verifierCodeDigest");
    EXPECT_THROW(TrustedProtectedBuildTransitionBinding::decode(JsonView(broken)), JsonError);

    const auto& files = TrustedBuildTransitionReceiptSet::requiredFiles();
    EXPECT_EQ(std::vector<std::string>(files.begin(), files.end()),
              (std::vector<std::string>{"drained-authority.json", "forward-authorization.json", "rollback-artifact.json",
                                        "rollback-authorization.json", "target-artifact.json"}));
    EXPECT_EQ(buildTransitionOperation("update"), Op::update);
    EXPECT_FALSE(buildTransitionOperation("Update"));
}

TrustedBuildTransitionVerification sampleVerification() {
    const auto m = sampleManifest();
    TrustedBuildTransitionVerification v;
    v.transitionID = m.transitionID;
    v.operation = Op::rollback;
    v.authorityKeyID = "k";
    v.authorizationIssuedAtMs = m.issuedAtMs;
    v.authorizationNotBeforeMs = m.notBeforeMs;
    v.expiresAtMs = m.expiresAtMs;
    v.current = m.current;
    v.target = m.target;
    v.receiptDigests = m.receiptDigests;
    v.evidenceDigest = d('e');
    return v;
}

TEST(TrustedBuildTransitionVerification, EvidenceForms) {
    const auto v = sampleVerification();
    const std::string evidence = toString(v.evidenceJSON());
    const Json json = platform::json::parseStrict(evidence);
    EXPECT_EQ(json.size(), 25u);
    for (const char* member : {"\"operation\":\"rollback\"", "\"schemaVersion\":2", "\"transitionPerformed\":false",
                               "\"executorAuthority\":false", "\"executorMustRederiveProtectedBindings\":true",
                               "\"kind\":\"quillbank-trusted-build-transition-verification\""}) {
        EXPECT_NE(evidence.find(member), std::string::npos) << member;
    }
    EXPECT_EQ(json.count("verifiedAtMs"), 0u);
    EXPECT_EQ(evidence.rfind("{\"authorityKeyID\":", 0), 0u);
    EXPECT_TRUE(evidence.ends_with("\"transitionPerformed\":false}"));

    const std::string legacy = toString(v.legacyEvidenceJSON(25));
    EXPECT_EQ(platform::json::parseStrict(legacy).size(), 24u);
    EXPECT_NE(legacy.find("\"schemaVersion\":1"), std::string::npos);
    EXPECT_NE(legacy.find("\"verifiedAtMs\":25"), std::string::npos);
    EXPECT_EQ(legacy.find("authorizationIssuedAtMs"), std::string::npos);
    EXPECT_EQ(legacy.find("authorizationNotBeforeMs"), std::string::npos);
}

TEST(TrustedBuildTransitionVerification, LegacyEvidenceCheck) {
    const auto v = sampleVerification();
    const std::string malformed = "legacy build-transition evidence is malformed";
    const std::string timestamp = "legacy build-transition evidence timestamp is invalid";
    const std::string mismatch = "legacy build-transition evidence does not match the current signed receipt set";
    const auto legacy = [&](std::int64_t at) { return toString(v.legacyEvidenceJSON(at)); };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {legacy(20), ""},
        {legacy(30), ""},
        {legacy(19), mismatch},
        {legacy(31), mismatch},
        {legacy(30) + "\n", mismatch},
        {"{\"verifiedAtMs\":true}", timestamp},
        {"{\"verifiedAtMs\":\"25\"}", timestamp},
        {"{\"verifiedAtMs\":null}", timestamp},
        {"[25]", timestamp},
        {toString(v.evidenceJSON()), timestamp},
        {"{\"verifiedAtMs\":-1e300}", timestamp},
        {"nope", malformed},
    };
    for (const auto& [bytes, error] : cases) {
        try {
            v.validateLegacyEvidence(toBytes(bytes));
            EXPECT_EQ(error, "") << bytes;
        } catch (const TrustedActivationReceiptError& e) {
            EXPECT_EQ(e, TrustedActivationReceiptError::invalid(error)) << bytes << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace orvel::sync_model::trusted_build_transition_records_tests
