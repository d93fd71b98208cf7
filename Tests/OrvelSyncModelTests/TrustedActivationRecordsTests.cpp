/*
 * Checks the records behind trusted activation on their own: how they are rendered to canonical
 * JSON, read back and compared. One sample manifest feeds the tests, and its payload is also
 * written out by hand, so the rendering is compared with fixed text and not with itself. The
 * envelope tests build on that payload and show that decoding and rendering again reproduces
 * canonical input only. The verification tests reuse the manifest's times and digests to check the
 * current evidence form and the older one. Changing a sample value therefore means changing the
 * written payload and the text edits that rely on its length.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationPatterns.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationReceiptError.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationProtectedBinding.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationReceiptSet.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedActivationVerification.hpp"
#include "OrvelSyncModel/TrustedActivationReceipts/TrustedSignedActivationManifest.hpp"
#include "Platform/Json/JsonError.hpp"

namespace orvel::sync_model::trusted_activation_records_tests {
namespace {

using Json = platform::json::Json;
using platform::crypto::Bytes;
using platform::crypto::toBytes;
using platform::crypto::toString;
using platform::json::JsonError;
using platform::json::JsonView;

// Makes a string with the shape of a SHA-256 digest in hex. A repeated character makes it easy to
// see in a failed comparison which member a value came from.
std::string d(char c) { return std::string(64, c); }

// Filled by position: the build, the app digest, then identity and digest of the helper, identity
// and digest of the file system extension, and the verifier digest. The written payload uses the
// letters a to d to show that each lands under its own key.
TrustedBuildIdentity sampleIdentity() {
    return {"2026.1.7", d('a'), "com.vorne.orvel.helper", d('b'), "com.vorne.orvel.fskit", d('c'), d('d')};
}

// Sets all 36 members, so none is rendered from a default. The validity window runs from
// 1700000000500 to 1700000900000, which is 899500 ms.
TrustedActivationManifest sampleManifest() {
    TrustedActivationManifest m;
    m.schemaVersion = 1;
    m.kind = "quillbank-trusted-activation";
    m.activationID = "6f1c2b3a-0000-4000-8000-00000000000a";
    m.issuedAtMs = 1700000000000;
    m.notBeforeMs = 1700000000500;
    m.expiresAtMs = 1700000900000;
    m.updateChannel = "trusted-preview";
    m.appBundleID = "com.vorne.orvel";
    m.appBuild = "2026.1.7";
    m.artifactIdentity = sampleIdentity();
    m.teamID = "5RVD8K2LQT";
    m.hostBindingDigest = d('1');
    m.accountBindingDigest = d('2');
    m.namespaceDigest = d('3');
    m.cartridgeVolumeUUID = "0f4c5d6e-1111-4222-8333-444455556666";
    m.cartridgeBindingDigest = d('4');
    m.cartridgeGenesisViewHint = d('5');
    m.currentViewHash = d('6');
    m.generationID = "gen-1";
    // This ID holds a colon and the next one a plus sign. Both characters are refused in key IDs
    // but appear here unescaped in the payload.
    m.authorityID = "authority:1";
    m.checkoutID = "checkout+1";
    m.headSequence = 42;
    m.headReceiptHash = d('7');
    m.routeHash = d('8');
    m.migrationSourceInventoryDigest = d('9');
    m.targetEnrollmentDigest = d('e');
    m.compatibilityDomainWasPresent = true;
    m.protocolFloor = 2;
    m.protectedStoreSchemaVersion = 2;
    m.authoritySnapshotDigest = d('f');
    m.cartridgeHeaderDigest = d('0');
    m.cartridgeBackingIdentityDigest = d('a');
    // 1048576 bytes are 256 blocks of 4096, so the count is a whole number of blocks.
    m.cartridgeByteCount = 1048576;
    m.cartridgeBlockSize = 4096;
    m.destructiveActivationAuthorized = true;
    // Hands out the digits in the order of the set: authority-attestation.json gets 0 and
    // rollback-plan.json gets 7. The written payload depends on this order, so a new name in the
    // middle would shift the digests after it.
    char digit = '0';
    for (const auto& name : TrustedActivationReceiptSet::requiredFiles()) m.receiptDigests[name] = d(digit++);
    return m;
}

// The signing payload of the sample manifest, member by member.
std::string samplePayload() {
    // Members stand in byte order of their keys, not in the order in which sampleIdentity fills
    // them. The fsKit members, with the letter c, therefore come before the helper members with b.
    const std::string identity = "{\"appBuild\":\"2026.1.7\",\"appCodeDigest\":\"" + d('a') + "\",\"fsKitCodeDigest\":\"" +
                                 d('c') + "\",\"fsKitCodeIdentity\":\"com.vorne.orvel.fskit\",\"helperCodeDigest\":\"" +
                                 d('b') + "\",\"helperCodeIdentity\":\"com.vorne.orvel.helper\",\"verifierCodeDigest\":\"" +
                                 d('d') + "\"}";
    const std::string receipts = "{\"authority-attestation.json\":\"" + d('0') + "\",\"cartridge-binding.json\":\"" +
                                 d('1') + "\",\"cartridge-device-admission.json\":\"" + d('2') +
                                 "\",\"compatibility-unmounted.receipt.json\":\"" + d('3') +
                                 "\",\"enrollment-receipt.json\":\"" + d('4') + "\",\"migration-receipt.json\":\"" +
                                 d('5') + "\",\"mount-admission.json\":\"" + d('6') + "\",\"rollback-plan.json\":\"" +
                                 d('7') + "\"}";
    // Keys are sorted by byte value, with no spaces between tokens. For example, appBuild comes
    // before appBundleID because i sorts before n, and headReceiptHash before headSequence because
    // R sorts before S.
    return "{\"accountBindingDigest\":\"" + d('2') +
           "\",\"activationID\":\"6f1c2b3a-0000-4000-8000-00000000000a\",\"appBuild\":\"2026.1.7\","
           "\"appBundleID\":\"com.vorne.orvel\",\"artifactIdentity\":" +
           identity + ",\"authorityID\":\"authority:1\",\"authoritySnapshotDigest\":\"" + d('f') +
           "\",\"cartridgeBackingIdentityDigest\":\"" + d('a') + "\",\"cartridgeBindingDigest\":\"" + d('4') +
           "\",\"cartridgeBlockSize\":4096,\"cartridgeByteCount\":1048576,\"cartridgeGenesisViewHint\":\"" + d('5') +
           "\",\"cartridgeHeaderDigest\":\"" + d('0') +
           "\",\"cartridgeVolumeUUID\":\"0f4c5d6e-1111-4222-8333-444455556666\",\"checkoutID\":\"checkout+1\","
           "\"compatibilityDomainWasPresent\":true,\"currentViewHash\":\"" +
           d('6') +
           "\",\"destructiveActivationAuthorized\":true,\"expiresAtMs\":1700000900000,\"generationID\":\"gen-1\","
           "\"headReceiptHash\":\"" +
           d('7') + "\",\"headSequence\":42,\"hostBindingDigest\":\"" + d('1') +
           "\",\"issuedAtMs\":1700000000000,\"kind\":\"quillbank-trusted-activation\","
           "\"migrationSourceInventoryDigest\":\"" +
           d('9') + "\",\"namespaceDigest\":\"" + d('3') +
           "\",\"notBeforeMs\":1700000000500,\"protectedStoreSchemaVersion\":2,\"protocolFloor\":2,"
           "\"receiptDigests\":" +
           receipts + ",\"routeHash\":\"" + d('8') + "\",\"schemaVersion\":1,\"targetEnrollmentDigest\":\"" + d('e') +
           "\",\"teamID\":\"5RVD8K2LQT\",\"updateChannel\":\"trusted-preview\"}";
}

TrustedActivationManifest decodedManifest(const Json& json) { return TrustedActivationManifest::decode(JsonView(json)); }

// The exact text matters because the signature is made over these bytes: a changed order or
// spacing would invalidate it without a change in content.
TEST(TrustedActivationManifest, SigningPayloadIsExactlyTheCanonicalManifest) {
    const auto manifest = sampleManifest();
    EXPECT_EQ(toString(manifest.signingPayload()), samplePayload());
    EXPECT_EQ(manifest.jsonObject().size(), 36u);
    std::vector<std::string> keys;
    // The object is kept in a variable because items() refers to it. Calling items() on the
    // temporary result could leave the loop reading a destroyed object.
    const Json object = manifest.jsonObject();
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    std::vector<std::string> codingKeys(TrustedActivationManifest::codingKeys.begin(),
                                        TrustedActivationManifest::codingKeys.end());
    // The declared keys are sorted before the comparison, so their order in the class is free.
    // What must agree is the set: a member that is rendered but not declared, or the reverse,
    // fails the test.
    std::sort(codingKeys.begin(), codingKeys.end());
    EXPECT_EQ(keys, codingKeys);
}

// An unknown member does not stop decoding, but it is dropped and does not return when the
// manifest is rendered. A comparison of the input with the rendered bytes can therefore reveal it.
TEST(TrustedActivationManifest, DecodesItsKeyedFormAndIgnoresUnknownMembers) {
    Json json = sampleManifest().jsonObject();
    EXPECT_EQ(decodedManifest(json), sampleManifest());
    json["extra"] = "member";
    const auto withExtra = decodedManifest(json);
    EXPECT_EQ(withExtra, sampleManifest());
    EXPECT_EQ(toString(withExtra.signingPayload()).find("extra"), std::string::npos);
}

// Decoding is strict about presence and type. The text 42 is not taken as a number, 1 is not taken
// as true, and 1.5 is not rounded for a time.
TEST(TrustedActivationManifest, RefusesMissingAndMistypedMembers) {
    const std::vector<std::pair<const char*, void (*)(Json&)>> cases = {
        {"no receiptDigests", [](Json& j) { j.erase("receiptDigests"); }},
        {"headSequence as text", [](Json& j) { j["headSequence"] = "42"; }},
        {"flag as number", [](Json& j) { j["destructiveActivationAuthorized"] = 1; }},
        {"digest value not text", [](Json& j) { j["receiptDigests"]["x"] = 1; }},
        {"identity without verifier digest", [](Json& j) { j["artifactIdentity"].erase("verifierCodeDigest"); }},
        {"issuedAtMs with a fraction", [](Json& j) { j["issuedAtMs"] = 1.5; }},
    };
    for (const auto& [name, mutate] : cases) {
        Json json = sampleManifest().jsonObject();
        mutate(json);
        // The expected type is the JSON error, not the receipt error, as decoding a record on its
        // own does not translate it.
        EXPECT_THROW(decodedManifest(json), JsonError) << name;
    }
}

TEST(TrustedActivationManifest, PayloadEdgeForms) {
    auto manifest = sampleManifest();
    // An empty map must still be rendered as an empty object. Leaving the member out would change
    // the signed bytes and the number of members.
    manifest.receiptDigests.clear();
    // The slash must stay as it is, while the line feed must become a backslash and the letter n.
    // Many JSON writers also escape the slash, which would give a different payload.
    manifest.generationID = "a/b\nc";
    const std::string payload = toString(manifest.signingPayload());
    EXPECT_NE(payload.find("\"receiptDigests\":{}"), std::string::npos);
    EXPECT_NE(payload.find("\"generationID\":\"a/b\\nc\""), std::string::npos);
    // Searching backwards from position 0 can match only at the start, so this tests the beginning
    // of the text.
    EXPECT_EQ(payload.rfind("{\"accountBindingDigest\":", 0), 0u);
    EXPECT_NE(payload.find("\"updateChannel\":\"trusted-preview\"}"), std::string::npos);
}

// The payload covers the manifest alone. A signature cannot be part of what it signs, and the key
// ID also stays outside. A change to either shows in the envelope bytes and not in the payload.
TEST(TrustedSignedActivationManifest, EnvelopeMembersAreOutsideThePayload) {
    // 86 characters and two equals signs make 88, the Base64 length of a 64-byte signature. It
    // only has the right shape, as nothing in this test verifies it.
    TrustedSignedActivationManifest a{1, "authority-1", sampleManifest(), std::string(86, 'A') + "=="};
    TrustedSignedActivationManifest b = a;
    b.authoritySignature = std::string(86, 'B') + "==";
    TrustedSignedActivationManifest c = a;
    c.authorityKeyID = "authority-2";
    EXPECT_EQ(a.manifest.signingPayload(), b.manifest.signingPayload());
    EXPECT_NE(a.canonicalData(), b.canonicalData());
    EXPECT_NE(a.canonicalData(), c.canonicalData());
    EXPECT_EQ(toString(a.canonicalData()), "{\"authorityKeyID\":\"authority-1\",\"authoritySignature\":\"" +
                                               a.authoritySignature + "\",\"manifest\":" + samplePayload() +
                                               ",\"schemaVersion\":1}");
}

// Shows the property that exactness checks can rest on: if rendering the decoded envelope gives
// the input back, the input was canonical. Input with other spacing or another order decodes as
// well but renders differently.
TEST(TrustedSignedActivationManifest, RendersBackExactlyOnlyCanonicalInput) {
    const TrustedSignedActivationManifest envelope{1, "authority-1", sampleManifest(), std::string(86, 'A') + "=="};
    const std::string canonical = toString(envelope.canonicalData());
    const auto roundTrip = [](const std::string& text) {
        const Json json = platform::json::parseStrict(text);
        return toString(TrustedSignedActivationManifest::decode(JsonView(json)).canonicalData());
    };
    EXPECT_EQ(roundTrip(canonical), canonical);
    std::string spaced = canonical;
    // The pattern has 17 characters: 15 for the quoted name, one for the colon and one for the
    // digit. The first match lies inside the nested manifest, which comes before the envelope's
    // own schemaVersion, so the space is noticed there too.
    spaced.replace(spaced.find("\"schemaVersion\":1"), 17, "\"schemaVersion\": 1");
    EXPECT_NE(roundTrip(spaced), spaced);
    // The same members with schemaVersion first, as a keyed encoder might write them.
    const std::string tail = ",\"schemaVersion\":1}";
    ASSERT_TRUE(canonical.ends_with(tail));
    // Takes the text between the opening brace and the tail, puts schemaVersion in front of it and
    // closes the object again. The assertion above makes sure that the tail is really at the end
    // before its length is subtracted.
    const std::string reordered = "{\"schemaVersion\":1," + canonical.substr(1, canonical.size() - 1 - tail.size()) + "}";
    EXPECT_NE(roundTrip(reordered), reordered);
    // The content survived the reordering, so rendering leads back to the one canonical text.
    EXPECT_EQ(roundTrip(reordered), canonical);
}

// The order counts as well as the names: the sample manifest assigns its digests by iterating over
// this set.
TEST(TrustedActivationReceiptSet, HoldsTheEightNamesInByteOrder) {
    const auto& files = TrustedActivationReceiptSet::requiredFiles();
    EXPECT_EQ(files.size(), 8u);
    const std::vector<std::string> ordered(files.begin(), files.end());
    EXPECT_EQ(ordered, (std::vector<std::string>{
                           "authority-attestation.json", "cartridge-binding.json", "cartridge-device-admission.json",
                           "compatibility-unmounted.receipt.json", "enrollment-receipt.json", "migration-receipt.json",
                           "mount-admission.json", "rollback-plan.json"}));
}

// Sets only a few members and leaves the others at their defaults. This shows that unset members
// are still written and that such a record decodes to an equal one.
TEST(TrustedActivationProtectedBinding, DecodesAndRendersItsTwentySevenMembers) {
    const auto m = sampleManifest();
    TrustedActivationProtectedBinding binding;
    binding.schemaVersion = 1;
    binding.kind = "quillbank-trusted-protected-activation-binding";
    binding.appBuild = m.appBuild;
    binding.artifactIdentity = m.artifactIdentity;
    binding.hostBindingDigest = m.hostBindingDigest;
    binding.headSequence = 7;
    binding.compatibilityDomainWasPresent = true;
    const Json json = binding.jsonObject();
    EXPECT_EQ(json.size(), 27u);
    EXPECT_EQ(TrustedActivationProtectedBinding::decode(JsonView(json)), binding);
    const std::string text = toString(binding.canonicalData());
    // The empty string after accountBindingDigest was not set above. An unset text member appears
    // as an empty string and is not left out.
    EXPECT_EQ(text.rfind("{\"accountBindingDigest\":\"\",\"appBuild\":\"2026.1.7\",\"artifactIdentity\":{", 0), 0u);
    EXPECT_NE(text.find("\"compatibilityDomainWasPresent\":true"), std::string::npos);
    EXPECT_NE(text.find("\"schemaVersion\":1,\"targetEnrollmentDigest\":\"\"}"), std::string::npos);
    // Works on a copy with one member removed inside the nested identity, so a gap below the top
    // level also stops decoding.
    Json broken = json;
    broken["artifactIdentity"].erase("verifierCodeDigest");
    EXPECT_THROW(TrustedActivationProtectedBinding::decode(JsonView(broken)), JsonError);
    // Indexes start at 0, so 26 is the last of the 27 keys. The lookup is case-sensitive, and a
    // name with a capital first letter gives no index.
    EXPECT_EQ(TrustedActivationProtectedBinding::codingKeyIndex("cartridgeBlockSize"), 26u);
    EXPECT_FALSE(TrustedActivationProtectedBinding::codingKeyIndex("CartridgeBlockSize"));
}

// Takes the window and the identities from the sample manifest, so the limits for the older
// evidence are those of the manifest. Members not set here keep their defaults and still appear in
// the evidence.
TrustedActivationVerification sampleVerification() {
    const auto m = sampleManifest();
    TrustedActivationVerification v;
    v.activationID = m.activationID;
    v.authorityKeyID = "authority-1";
    v.authorizationIssuedAtMs = m.issuedAtMs;
    v.authorizationNotBeforeMs = m.notBeforeMs;
    v.expiresAtMs = m.expiresAtMs;
    v.cartridgeVolumeUUID = m.cartridgeVolumeUUID;
    v.cartridgeBindingDigest = m.cartridgeBindingDigest;
    v.keyringDigest = d('c');
    v.appBuild = m.appBuild;
    v.artifactIdentity = m.artifactIdentity;
    v.headSequence = m.headSequence;
    v.receiptDigests = m.receiptDigests;
    v.evidenceDigest = d('e');
    return v;
}

// Parses strictly before listing the keys, so evidence that is not valid JSON fails here. The
// parsed object is kept in a variable for as long as the loop uses it.
std::vector<std::string> keysOf(const Bytes& bytes) {
    std::vector<std::string> keys;
    const Json object = platform::json::parseStrict(toString(bytes));
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

TEST(TrustedActivationVerification, EvidenceHoldsEveryFieldAndTheConstantFlags) {
    const auto v = sampleVerification();
    const Bytes evidence = v.evidenceJSON();
    const Json json = platform::json::parseStrict(toString(evidence));
    EXPECT_EQ(json.size(), 37u);
    EXPECT_EQ(json["schemaVersion"], 2);
    EXPECT_EQ(json["kind"], "quillbank-trusted-activation-verification");
    EXPECT_EQ(json["activationPerformed"], false);
    EXPECT_EQ(json["executorAuthority"], false);
    EXPECT_EQ(json["executorMustRederiveProtectedBindings"], true);
    EXPECT_EQ(json["evidenceDigest"], v.evidenceDigest);
    // The evidence carries no time of verification. The same verification therefore gives the same
    // bytes whenever it is rendered.
    EXPECT_FALSE(json.contains("verifiedAtMs"));
    EXPECT_FALSE(json.contains("cartridgeGenesisViewHint"));
    // Rendering the parsed evidence again must give identical bytes, which shows that evidenceJSON
    // writes the canonical form.
    EXPECT_EQ(OrvelCanonicalJSON::canonicalData(json), evidence);
    EXPECT_EQ(keysOf(evidence).front(), "accountBindingDigest");
    EXPECT_EQ(keysOf(evidence).back(), "targetEnrollmentDigest");

    const Json legacy = platform::json::parseStrict(toString(v.legacyEvidenceJSON(5)));
    // The older form drops the two authorization times and adds verifiedAtMs: 37 less 2 plus 1 is
    // 36.
    EXPECT_EQ(legacy.size(), 36u);
    EXPECT_EQ(legacy["schemaVersion"], 1);
    EXPECT_EQ(legacy["verifiedAtMs"], 5);
    EXPECT_FALSE(legacy.contains("authorizationIssuedAtMs"));
    EXPECT_FALSE(legacy.contains("authorizationNotBeforeMs"));
}

// The three messages mark three stages. Input that is not JSON is malformed, input without a
// usable whole time gets the timestamp error, and the rest must match the older form byte for byte
// with a time inside the window.
TEST(TrustedActivationVerification, LegacyEvidenceCheck) {
    const auto v = sampleVerification();
    const std::string malformed = "legacy activation evidence is malformed";
    const std::string timestamp = "legacy activation evidence timestamp is invalid";
    const std::string mismatch = "legacy activation evidence does not match the current signed receipt set";
    const auto legacy = [&](std::int64_t at) { return toString(v.legacyEvidenceJSON(at)); };
    std::string withVerifiedAt = toString(v.evidenceJSON());
    // Inserts before the closing brace. The name verifiedAtMs sorts after targetEnrollmentDigest,
    // the last key, so the result stays in canonical order. It is refused because it is the
    // current form with a time added.
    withVerifiedAt.insert(withVerifiedAt.size() - 1, ",\"verifiedAtMs\":" + std::to_string(v.expiresAtMs));
    std::string stringTime = legacy(v.expiresAtMs);
    // The quoted name with its colon has 15 characters and the time has 13 digits. Both are
    // replaced by the same time in quotes, so only the type changes. The number is the expiry of
    // the sample manifest and must change with it.
    stringTime.replace(stringTime.find("\"verifiedAtMs\":"), 15 + 13, "\"verifiedAtMs\":\"1700000900000\"");

    struct Case {
        std::string name;
        std::string bytes;
        std::string error;  // empty: accepted
    };
    // The number 9223372036854775808 is one above the largest signed 64-bit value, so it is no
    // usable time. The time 1700000000500.75 loses its fraction and becomes the start of the
    // window; it passes that stage and fails when the bytes are compared. An array is valid JSON,
    // so it gets the timestamp error.
    const std::vector<Case> cases = {
        {"at notBefore", legacy(v.authorizationNotBeforeMs), ""},
        {"at expiry", legacy(v.expiresAtMs), ""},
        {"one before the window", legacy(v.authorizationNotBeforeMs - 1), mismatch},
        {"one after the window", legacy(v.expiresAtMs + 1), mismatch},
        {"trailing line feed", legacy(v.expiresAtMs) + "\n", mismatch},
        {"current form with verifiedAtMs", withVerifiedAt, mismatch},
        {"verifiedAtMs as a string", stringTime, timestamp},
        {"verifiedAtMs true", "{\"verifiedAtMs\":true}", timestamp},
        {"verifiedAtMs null", "{\"verifiedAtMs\":null}", timestamp},
        {"top-level array", "[1,2]", timestamp},
        {"current form", toString(v.evidenceJSON()), timestamp},
        {"beyond 64 bits", "{\"verifiedAtMs\":1e300}", timestamp},
        {"just beyond 64 bits", "{\"verifiedAtMs\":9223372036854775808}", timestamp},
        {"fraction dropped", "{\"verifiedAtMs\":1700000000500.75}", mismatch},
        {"not JSON", "{verifiedAtMs", malformed},
        {"empty", "", malformed},
    };
    for (const auto& c : cases) {
        try {
            v.validateLegacyEvidence(toBytes(c.bytes));
            // Reached when nothing was thrown, so an expected message here means that the input
            // was wrongly accepted.
            EXPECT_EQ(c.error, "") << c.name << ": accepted";
        } catch (const TrustedActivationReceiptError& e) {
            // Also covers rows that should pass: their message is empty, so an error with a text
            // does not compare equal and the row fails.
            EXPECT_EQ(e, TrustedActivationReceiptError::invalid(c.error)) << c.name << ": " << e.what();
        }
    }
}

TEST(TrustedActivationReceiptError, DescribesEachCase) {
    EXPECT_EQ(TrustedActivationReceiptError::invalid("x y").description(), "x y");
    EXPECT_EQ(TrustedActivationReceiptError::bindingMismatch("x y").description(), "x y");
    // The signature and time errors take no text from the caller, so their wording is fixed and
    // compared in full.
    EXPECT_EQ(TrustedActivationReceiptError::signatureInvalid().description(),
              "activation authority signature is invalid");
    EXPECT_EQ(TrustedActivationReceiptError::expired().description(), "activation authorization has expired");
    EXPECT_EQ(TrustedActivationReceiptError::notYetValid().description(), "activation authorization is not yet valid");
    // Equal text is not enough, as the kind of error is part of the comparison. Tests that compare
    // whole errors depend on this.
    EXPECT_FALSE(TrustedActivationReceiptError::invalid("x") == TrustedActivationReceiptError::bindingMismatch("x"));
}

// Both patterns cover short names, but the one for key IDs is narrower: it refuses the colon that
// the general one admits. General identifiers must have at least one character and at most 128.
TEST(TrustedActivationPatterns, IdentifierAndKeyIdentifierDiffer) {
    EXPECT_TRUE(activationIdentifierPattern().matches(std::string(128, 'b')));
    EXPECT_FALSE(activationIdentifierPattern().matches(std::string(129, 'b')));
    EXPECT_FALSE(activationIdentifierPattern().matches(""));
    EXPECT_TRUE(activationIdentifierPattern().matches("key:1"));
    EXPECT_FALSE(activationKeyIdentifierPattern().matches("key:1"));
    EXPECT_FALSE(activationKeyIdentifierPattern().matches("key+1"));
    EXPECT_TRUE(activationKeyIdentifierPattern().matches("key_1.a-b"));
    EXPECT_TRUE(activationTeamIDPattern().matches("5RVD8K2LQT"));
    EXPECT_TRUE(activationDigestPattern().matches(d('f')));
    // Digests are matched in lower case only, so the same hash in capitals does not count as well
    // formed.
    EXPECT_FALSE(activationDigestPattern().matches(d('F')));
}

}  // namespace
}  // namespace orvel::sync_model::trusted_activation_records_tests
