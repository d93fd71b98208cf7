/*
 * Pins the JSON forms of the encrypted-format records and the ids hashed from them. Small sample
 * builders feed tests that compare canonical text with literals, hash those literals to get the
 * expected ids, and send records through encode and decode. Together they fix which fields enter
 * an id, how unset optional fields are written, and which error a malformed record raises. A
 * change to key order or null handling here changes ids and the bytes that signatures cover.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/OrvelCanonicalJSON.hpp"
#include "OrvelSyncModel/DriveContent/OrvelEncryptedFormat/OrvelEncryptedRecords.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model::orvel_encrypted_records_tests {
namespace {

using platform::json::Json;
using platform::json::JsonError;

// Hashes literal text, so the expected ids do not depend on the serializer being tested.
std::string sha256Hex(std::string_view text) { return platform::crypto::Sha256::hex(text); }

// Nothing here decrypts this envelope, so its values only need to be distinct text. It has two
// recipients so that their order can be tested, and shredded stays unset.
OrvelSecretEnvelope sampleEnvelope() {
    OrvelSecretEnvelope envelope;
    envelope.ciphertext = "Y3Q=";
    envelope.nonce = "bm9uY2U=";
    envelope.tag = "dGFn";
    envelope.recipients = {{"k1", "E1", "W1"}, {"k2", "E2", "W2"}};
    return envelope;
}

// Leaves schema_version at its default, which the expected JSON shows to be 1, and leaves both
// optional links unset. The commit object's pair is also listed in the entries.
OrvelEncryptedHeadAuthorityBody sampleBody() {
    OrvelEncryptedHeadAuthorityBody body;
    body.kind = OrvelEncryptedHeadAuthorityBody::expectedKind;
    body.commit_id = "c1";
    body.scopeId = "s1";
    body.commit_object = {"lg", "ct"};
    body.entries = {{"lg", "ct"}, {"f", "ctf"}};
    return body;
}

// The clock's first number is written as "l" and its second as "c". Parent, run id and author stay
// unset for the tests to fill in.
OrvelCommit sampleCommit() {
    OrvelCommit commit;
    commit.id = "id-1";
    commit.tree = {{"b/x.txt", "lx"}, {"a.txt", "la"}};
    commit.hlc = {1700000000000, 2};
    return commit;
}

// Canonical text has its keys sorted and no spaces, at each nesting level shown, whatever order
// the fields were set in.
TEST(OrvelEncryptedRecords, ObjectFormsHaveTheirCanonicalKeyOrders) {
    OrvelSecretEnvelope envelope = sampleEnvelope();
    envelope.recipients.resize(1);
    envelope.shredded = false;
    EXPECT_EQ(envelope.canonicalString(),
              R"({"ciphertext":"Y3Q=","nonce":"bm9uY2U=","recipients":[{"ephemeralPubDer":"E1","recipientKeyId":"k1",)"
              R"("wrappedDek":"W1"}],"shredded":false,"tag":"dGFn"})");
    EXPECT_EQ(envelope.ciphertextId(), sha256Hex(envelope.canonicalString()));

    // The entries are given as l2, l1 and must come out as l1, l2.
    const OrvelStorageManifest manifest{"c1", "s1", {{"l2", "ct2"}, {"l1", "ct1"}}};
    EXPECT_EQ(OrvelCanonicalJSON::canonicalString(manifest.jsonObject()),
              R"({"commit_id":"c1","entries":{"l1":"ct1","l2":"ct2"},"scopeId":"s1"})");

    OrvelEncryptedHeadAuthorityBody body = sampleBody();
    EXPECT_EQ(OrvelCanonicalJSON::canonicalString(body.jsonObject()),
              R"({"commit_id":"c1","commit_object":{"ct_id":"ct","logical_id":"lg"},"entries":{"f":"ctf","lg":"ct"},)"
              R"("kind":"orvel-encrypted-head-authority","schema_version":1,"scopeId":"s1"})");
    // Unset links were left out of the text above; once set, they take their sorted places among
    // the other keys.
    body.previous_authority = "pa";
    body.history_boundary = "hb";
    EXPECT_EQ(OrvelCanonicalJSON::canonicalString(body.jsonObject()),
              R"({"commit_id":"c1","commit_object":{"ct_id":"ct","logical_id":"lg"},"entries":{"f":"ctf","lg":"ct"},)"
              R"("history_boundary":"hb","kind":"orvel-encrypted-head-authority","previous_authority":"pa",)"
              R"("schema_version":1,"scopeId":"s1"})");

    // The commit's form exists only as the text its logical content id hashes.
    OrvelCommit commit = sampleCommit();
    // An unset parent is hashed as an explicit null, while an unset run id leaves no key at all.
    // Treating the two alike would change the id of root commits.
    EXPECT_EQ(commit.logicalContentId(),
              sha256Hex(R"({"hlc":{"c":2,"l":1700000000000},"parent":null,"tree":{"a.txt":"la","b/x.txt":"lx"}})"));
    commit.parent = "p0";
    commit.runId = "run-9";
    EXPECT_EQ(commit.logicalContentId(), sha256Hex(R"({"hlc":{"c":2,"l":1700000000000},"parent":"p0","run_id":"run-9",)"
                                                   R"("tree":{"a.txt":"la","b/x.txt":"lx"}})"));
    // Even an empty tree keeps its key and is hashed as {}.
    commit.tree.clear();
    commit.parent.reset();
    commit.runId.reset();
    EXPECT_EQ(commit.logicalContentId(), sha256Hex(R"({"hlc":{"c":2,"l":1700000000000},"parent":null,"tree":{}})"));
}

// The id is a hash of the canonical text, so whatever alters that text gives a new id. An unset
// shredded and a false one are therefore different envelopes, and so are the same recipients in
// another order.
TEST(OrvelEncryptedRecords, CiphertextIdNamesTheWholeEnvelope) {
    const OrvelSecretEnvelope plain = sampleEnvelope();
    OrvelSecretEnvelope unshredded = plain;
    unshredded.shredded = false;
    OrvelSecretEnvelope reordered = plain;
    std::swap(reordered.recipients[0], reordered.recipients[1]);

    EXPECT_EQ(plain.canonicalString().find("shredded"), std::string::npos);
    EXPECT_NE(plain.canonicalString(), unshredded.canonicalString());
    EXPECT_NE(plain.ciphertextId(), unshredded.ciphertextId());
    EXPECT_NE(plain.ciphertextId(), reordered.ciphertextId());
    // A SHA-256 digest has 32 bytes, which makes 64 hex characters.
    EXPECT_EQ(plain.ciphertextId().size(), 64u);
}

// Two commits that differ only in their id field or author share one logical content id, so that
// id cannot tell them apart; the run id does count.
TEST(OrvelEncryptedRecords, CommitIdAndAuthorDoNotNameTheCommit) {
    const OrvelCommit commit = sampleCommit();
    OrvelCommit other = commit;
    other.id = "another id";
    other.authorPrincipal = "someone";
    EXPECT_EQ(commit.logicalContentId(), other.logicalContentId());
    other.runId = "r";
    EXPECT_NE(commit.logicalContentId(), other.logicalContentId());
}

TEST(OrvelEncryptedRecords, EnvelopeDecodingTreatsNullAsAbsentAndIgnoresUnknownKeys) {
    const std::string stanza = R"({"recipientKeyId":"k","ephemeralPubDer":"e","wrappedDek":"w","extra":[1]})";
    // The closing brace is left off so that each case below can append its own shredded key or
    // none.
    const std::string head =
        R"({"ciphertext":"c","nonce":"n","tag":"t","future":{"x":1},"recipients":[)" + stanza + "]";

    const auto absent = OrvelSecretEnvelope::decodeText(head + "}");
    EXPECT_FALSE(absent.shredded.has_value());
    ASSERT_EQ(absent.recipients.size(), 1u);
    EXPECT_EQ(absent.recipients[0], (OrvelRecipientStanza{"k", "e", "w"}));
    EXPECT_FALSE(OrvelSecretEnvelope::decodeText(head + R"(,"shredded":null})").shredded.has_value());
    // An explicit false must survive decoding and not collapse into unset, since the two have
    // different ciphertext ids.
    EXPECT_EQ(OrvelSecretEnvelope::decodeText(head + R"(,"shredded":false})").shredded, false);
    EXPECT_EQ(OrvelSecretEnvelope::decodeText(head + R"(,"shredded":true})").shredded, true);
}

// Each row holds a decoding step to run later and the error case it must raise. A missing required
// key and a required key set to null are told apart: the first is missingKey, the second
// wrongType.
TEST(OrvelEncryptedRecords, DecodingFailuresAreTheJsonReadersOwn) {
    struct Case {
        std::string name;
        std::function<void()> decode;
        JsonError::Case expected;
    };
    // The text is captured by value because the step runs in the loop below, after the temporary
    // string passed in is gone.
    const auto envelope = [](const std::string& text) { return [text] { OrvelSecretEnvelope::decodeText(text); }; };
    const auto body = [](const std::string& text) {
        // Parsing happens inside the returned step, so a parse error would also surface within the
        // loop's try block.
        return [text] { OrvelEncryptedHeadAuthorityBody::decode(platform::json::parseStrict(text)); };
    };
    const std::string commitObject = R"("commit_object":{"logical_id":"l","ct_id":"c"},"entries":{})";
    // A number with a fraction, such as 1.5 for the schema version, has its own error case, while
    // the text "1" is a wrong type and is not converted.
    const std::vector<Case> cases = {
        {"no recipients", envelope(R"({"ciphertext":"c","nonce":"n","tag":"t"})"), JsonError::Case::missingKey},
        {"null recipients", envelope(R"({"ciphertext":"c","nonce":"n","tag":"t","recipients":null})"),
         JsonError::Case::wrongType},
        {"numeric ciphertext", envelope(R"({"ciphertext":1,"nonce":"n","tag":"t","recipients":[]})"),
         JsonError::Case::wrongType},
        {"text shredded", envelope(R"({"ciphertext":"c","nonce":"n","tag":"t","recipients":[],"shredded":"no"})"),
         JsonError::Case::wrongType},
        {"stanza without key",
         envelope(R"({"ciphertext":"c","nonce":"n","tag":"t","recipients":[{"wrappedDek":"w"}]})"),
         JsonError::Case::missingKey},
        {"not an object", envelope("[]"), JsonError::Case::wrongType},
        {"not JSON", envelope("{"), JsonError::Case::invalidJson},
        {"schema version as text",
         body(R"({"schema_version":"1","kind":"k","commit_id":"c","scopeId":"s",)" + commitObject + "}"),
         JsonError::Case::wrongType},
        {"fractional schema version",
         body(R"({"schema_version":1.5,"kind":"k","commit_id":"c","scopeId":"s",)" + commitObject + "}"),
         JsonError::Case::fractional},
        {"entry that is not text",
         body(R"({"schema_version":1,"kind":"k","commit_id":"c","scopeId":"s",)"
              R"("commit_object":{"logical_id":"l","ct_id":"c"},"entries":{"l":1}})"),
         JsonError::Case::wrongType},
        {"numeric previous authority",
         body(R"({"schema_version":1,"kind":"k","commit_id":"c","scopeId":"s",)" + commitObject +
              R"(,"previous_authority":5})"),
         JsonError::Case::wrongType},
        {"commit without hlc", [] { OrvelCommit::decodeText(R"({"id":"i","tree":{}})"); }, JsonError::Case::missingKey},
        {"manifest without signer",
         [] {
             // The inner manifest and the signature are both present, so the missing key can only
             // be the signer's.
             OrvelSignedStorageManifest::decode(
                 platform::json::parseStrict(R"({"manifest":{"commit_id":"c","scopeId":"s","entries":{}},"sig":"x"})"));
         },
         JsonError::Case::missingKey},
    };
    for (const auto& c : cases) {
        try {
            c.decode();
            // Reached only when decoding did not throw. The failure is not fatal, so the remaining
            // rows still run.
            ADD_FAILURE() << c.name << ": decoded";
        } catch (const JsonError& e) {
            // Handlers are tried in order, so this one stands before the general one, which
            // reports any other standard exception under the row's name.
            EXPECT_EQ(e.errorCase(), c.expected) << c.name << ": " << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
        }
    }
}

// Covers records with their optional fields both set and unset, since a field lost on either side
// would go unnoticed if it were unset from the start.
TEST(OrvelEncryptedRecords, EveryRecordRoundTripsThroughItsJson) {
    OrvelSecretEnvelope envelope = sampleEnvelope();
    envelope.shredded = true;
    EXPECT_EQ(OrvelSecretEnvelope::decode(envelope.encode()), envelope);
    EXPECT_EQ(OrvelSecretEnvelope::decode(sampleEnvelope().encode()), sampleEnvelope());

    const OrvelSignedStorageManifest manifest{{"c1", "s1", {{"l", "ct"}}}, "c2ln", "0123"};
    EXPECT_EQ(OrvelSignedStorageManifest::decode(manifest.encode()), manifest);

    OrvelSignedEncryptedHeadAuthority authority{sampleBody(), "c2ln", "0123"};
    EXPECT_EQ(OrvelSignedEncryptedHeadAuthority::decode(authority.encode()), authority);
    EXPECT_FALSE(authority.encode()["authority"].contains("previous_authority"));
    // A version other than the default must come back as it was read: decoding keeps 7 and does
    // not reject it or reset it to 1.
    authority.authority.schema_version = 7;
    authority.authority.previous_authority = "pa";
    authority.authority.history_boundary = "hb";
    EXPECT_EQ(OrvelSignedEncryptedHeadAuthority::decode(authority.encode()), authority);
    EXPECT_TRUE(authority.encode()["authority"]["schema_version"].is_number_integer());

    OrvelCommit commit = sampleCommit();
    EXPECT_EQ(OrvelCommit::decode(commit.encode()), commit);
    // The stored form differs from the hashed one: it carries the commit's id, and it drops an
    // unset parent where the hashed text writes null.
    EXPECT_EQ(commit.encode().dump(),
              R"({"hlc":{"c":2,"l":1700000000000},"id":"id-1","tree":{"a.txt":"la","b/x.txt":"lx"}})");
    commit.parent = "p";
    commit.runId = "r";
    // The author must survive storage even though it takes no part in the logical content id.
    commit.authorPrincipal = "a";
    EXPECT_EQ(OrvelCommit::decode(commit.encode()), commit);
    EXPECT_EQ(commit.encode()["run_id"], "r");
    EXPECT_EQ(commit.encode()["author_principal"], "a");
    // Null optional keys decode to unset, so text written with an explicit null parent equals a
    // commit that never had one.
    EXPECT_EQ(OrvelCommit::decodeText(R"({"id":"i","tree":{},"hlc":{"l":1,"c":0},"parent":null,"run_id":null})"),
              (OrvelCommit{"i", {}, std::nullopt, {1, 0}, std::nullopt, std::nullopt}));
}

// Keeps 32 of the 64 hex characters, or 16 bytes of the digest. The hash runs over the base64 text
// as it stands, not the decoded key, so even a trailing newline gives another id and callers must
// pass exactly the same text.
TEST(OrvelEncryptedRecords, KeyIdIsTheFirstHalfOfTheTextsDigest) {
    const std::string text = "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
    EXPECT_EQ(orvelKeyId(text), sha256Hex(text).substr(0, 32));
    EXPECT_EQ(orvelKeyId(text).size(), 32u);
    EXPECT_NE(orvelKeyId(text), orvelKeyId(text + "\n"));
}

}  // namespace
}  // namespace orvel::sync_model::orvel_encrypted_records_tests
