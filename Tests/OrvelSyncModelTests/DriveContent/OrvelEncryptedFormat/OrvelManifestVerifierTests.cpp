/*
 * Checks signed head authorities and signed storage manifests against the verifier, which either
 * returns the verified content or raises one particular error. Records signed by another writer
 * pin down the exact text that is signed, and re-signing them with the fixtures must give the same
 * signatures. Table tests then damage good records before or after signing, and the error that
 * wins shows the order of the checks. Two further tests show that unknown JSON members do not
 * affect verification, because the signature is checked over the decoded record.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/DriveContent/OrvelEncryptedFormat/OrvelManifestVerifier.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "TestSupport/EncryptedDriveFixtures.hpp"
#include "OrvelSyncModelTests/ThrownE2EEError.hpp"

namespace orvel::sync_model::orvel_manifest_verifier_tests {
namespace {

namespace fixtures = test_support::encrypted_drive;
using platform::json::Json;

// The accepted form of a previous authority id: exactly 64 lower-case hex digits. The table
// refuses 63 digits as well as 64 upper-case ones.
const std::string lowerHex64(64, 'a');

OrvelEncryptedHeadAuthorityBody goodBody() {
    OrvelEncryptedHeadAuthorityBody body;
    body.kind = OrvelEncryptedHeadAuthorityBody::expectedKind;
    body.commit_id = "commit-1";
    body.scopeId = "scope-1";
    body.commit_object = {"commit-logical", "commit-ct"};
    // The first entry repeats the pair in commit_object. The verifier requires this, and three
    // rows break it by removing the entry, clearing the map or mapping the id to another
    // ciphertext id.
    body.entries = {{"commit-logical", "commit-ct"}, {"file-logical", "file-ct"}};
    return body;
}

// Holds two entries, so a test can ask for some of the ids and still see that the full map is
// returned.
OrvelStorageManifest goodManifest() { return {"commit-1", "scope-1", {{"l1", "ct1"}, {"l2", "ct2"}}}; }

// Signed with Python's `cryptography` package (the RFC 8032 test 1 key) over
// json.dumps(sort_keys=True, separators=(",", ":")) of the inner record,
// independently of the C++ writer; the manifest's JSON lists its entries out
// of order.
constexpr std::string_view independentAuthorityJson =
    R"({"authority": {"schema_version": 1, "kind": "orvel-encrypted-head-authority", "commit_id": "c0ffee", )"
    R"("scopeId": "scope-pinned", "commit_object": {"logical_id": "l-commit", "ct_id": "ct-commit"}, "entries": )"
    R"({"l-commit": "ct-commit", "l-file": "ct-file"}, "previous_authority": )"
    R"("abababababababababababababababababababababababababababababababab"}, "sig": )"
    R"("xdEUWJRaqlFzCBf2jAaWgxp0fi65tsUehbWmb1Z9261weTxHQo7mJqotMmhavVanLQ9RMkfItnZ1pPfrJ/rKAg==", )"
    R"("signer_key_id": "a00579fb9f411e661bcb2d348b8f62b1"})";
constexpr std::string_view independentManifestJson =
    R"({"manifest": {"commit_id": "c0ffee", "scopeId": "scope-pinned", "entries": {"l-file": "ct-file", )"
    R"("l-commit": "ct-commit"}}, "sig": )"
    R"("o7oJwhlYnfvyL1pkpJ3Z7qnaxSI93HlgoZdYK1Fldim92nMZg/fdaSZq7yOxOLXYVV3NSy0dUseIuzlmORgIBw==", )"
    R"("signer_key_id": "a00579fb9f411e661bcb2d348b8f62b1"})";

TEST(OrvelManifestVerifier, VerifiesRecordsSignedByAnIndependentWriter) {
    const std::string signer = "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
    // The fixtures must hold the same key as the pinned records, because the test signs again with
    // them below and compares signatures. With another key those comparisons would mean nothing,
    // so the test stops here.
    ASSERT_EQ(signer, fixtures::signerSpki());

    const auto authority =
        OrvelSignedEncryptedHeadAuthority::decode(platform::json::parseStrict(independentAuthorityJson));
    const OrvelEncryptedHeadAuthorityBody body = OrvelManifestVerifier::verifyAuthority(authority, signer);
    EXPECT_EQ(body.commit_id, "c0ffee");
    EXPECT_EQ(body.previous_authority, "abababababababababababababababababababababababababababababababab");
    // Ed25519 signatures are deterministic, so an equal signature means that both writers signed
    // the same bytes. The pinned record has no history_boundary, so an unset one must add nothing
    // to the signed text.
    EXPECT_EQ(fixtures::signAuthority(body).sig, authority.sig);

    const auto manifest = OrvelSignedStorageManifest::decode(platform::json::parseStrict(independentManifestJson));
    const TextMap entries{{"l-commit", "ct-commit"}, {"l-file", "ct-file"}};
    // The ids are asked for in a different order from the sorted map. Their order has no influence
    // on the entries returned.
    EXPECT_EQ(OrvelManifestVerifier::verify(manifest, signer, "c0ffee", "scope-pinned", {"l-file", "l-commit"}),
              entries);
    // The pinned JSON lists l-file before l-commit, but its signature was made over sorted keys.
    // Equality shows that the C++ writer sorts them as well.
    EXPECT_EQ(fixtures::signManifest(manifest.manifest).sig, manifest.sig);
}

TEST(OrvelManifestVerifier, VerifiesAuthoritiesStepByStep) {
    const std::string signer = fixtures::signerSpki();
    // Can still be given a key id, since that is computed from the text itself. Whether it decodes
    // as a key matters only in a later step.
    const std::string notBase64 = "not base64!";
    // Valid base64 of a public key for another algorithm, so it passes the decoding step and is
    // stopped by the key's prefix.
    const std::string x25519Text = fixtures::recipientSpki();
    using E = OrvelE2EEError;
    struct Case {
        std::string name;
        std::function<void(OrvelSignedEncryptedHeadAuthority&)> change;  // applied after signing
        std::function<void(OrvelEncryptedHeadAuthorityBody&)> body;      // applied before signing
        std::string signerText;
        // No value means that verification has to succeed.
        std::optional<E> expected;
    };
    // A generic lambda, so the same value fits both kinds of change although they take different
    // record types.
    const auto none = [](auto&) {};
    // Read downwards, the errors show the order of the checks. The row without a commit entry also
    // has a wrong signer id and an unusable key text, yet reports the mapping, so the body is
    // checked before the signer. Key ids are taken over the text: a trailing newline alone gives
    // another id and signerMismatch. Rows that should reach key decoding therefore rename
    // signer_key_id first. "AAAA" is valid base64 for three bytes and so an invalid signature,
    // while "AAAA\n" is malformed.
    const std::vector<Case> cases = {
        {"good", none, none, signer, std::nullopt},
        {"schema 2, well signed", none, [](auto& b) { b.schema_version = 2; }, signer,
         E::manifestBinding("unsupported encrypted head authority")},
        {"other kind", none, [](auto& b) { b.kind = "orvel-encrypted-head"; }, signer,
         E::manifestBinding("unsupported encrypted head authority")},
        {"no entry for the commit object, signer never looked at", [](auto& s) { s.signer_key_id = "x"; },
         [](auto& b) { b.entries.erase("commit-logical"); }, notBase64,
         E::manifestBinding("commit object mapping mismatch")},
        {"no entries", none, [](auto& b) { b.entries.clear(); }, signer,
         E::manifestBinding("commit object mapping mismatch")},
        {"commit object mapped elsewhere", none, [](auto& b) { b.entries["commit-logical"] = "file-ct"; }, signer,
         E::manifestBinding("commit object mapping mismatch")},
        {"upper-case previous authority", none, [](auto& b) { b.previous_authority = std::string(64, 'A'); }, signer,
         E::manifestBinding("previous authority is not a SHA-256 object id")},
        {"63-digit previous authority", none, [](auto& b) { b.previous_authority = std::string(63, 'a'); }, signer,
         E::manifestBinding("previous authority is not a SHA-256 object id")},
        {"previous authority", none, [](auto& b) { b.previous_authority = lowerHex64; }, signer, std::nullopt},
        {"legacy boundary alone", none, [](auto& b) { b.history_boundary = "legacy-main-smf"; }, signer, std::nullopt},
        {"legacy boundary and a previous authority", none,
         [](auto& b) {
             // Each of the two values is accepted alone in the rows above. It is their combination
             // that is refused.
             b.history_boundary = "legacy-main-smf";
             b.previous_authority = lowerHex64;
         },
         signer, E::manifestBinding("authority ancestry pointer conflicts with history boundary")},
        {"unknown boundary", none, [](auto& b) { b.history_boundary = "legacy"; }, signer,
         E::manifestBinding("unknown authority history boundary")},
        {"same key in another text: mismatch before decoding", none, none, signer + "\n",
         E::signerMismatch(fixtures::signerKeyId(), orvelKeyId(signer + "\n"))},
        {"key text that is not base64", none, none, notBase64,
         E::signerMismatch(fixtures::signerKeyId(), orvelKeyId(notBase64))},
        {"named key text that is not base64", [&](auto& s) { s.signer_key_id = orvelKeyId(notBase64); }, none,
         notBase64, E::malformed("Ed25519 public DER is not base64")},
        {"named X25519 key", [&](auto& s) { s.signer_key_id = orvelKeyId(x25519Text); }, none, x25519Text,
         E::malformed("Ed25519 public DER has unexpected SPKI prefix")},
        {"signature not base64", [](auto& s) { s.sig = "AAAA\n"; }, none, signer,
         E::malformed("authority signature is not base64")},
        {"signature of another text", [](auto& s) { s.sig = fixtures::signatureBase64({}); }, none, signer,
         E::signatureInvalid()},
        {"short signature", [](auto& s) { s.sig = "AAAA"; }, none, signer, E::signatureInvalid()},
        {"body changed after signing", [](auto& s) { s.authority.entries["new"] = "x"; }, none, signer,
         E::signatureInvalid()},
        {"boundary added after signing", [](auto& s) { s.authority.history_boundary = "legacy-main-smf"; }, none,
         signer, E::signatureInvalid()},
    };
    for (const auto& c : cases) {
        OrvelEncryptedHeadAuthorityBody body = goodBody();
        // Changing the body before signing gives a correct signature over a bad body, so the error
        // has to come from the content checks.
        c.body(body);
        OrvelSignedEncryptedHeadAuthority record = fixtures::signAuthority(body);
        // Changes made here are not covered by the signature. They reach the signer and signature
        // steps while the body itself still passes.
        c.change(record);
        if (c.expected) {
            EXPECT_E2EE_ERROR(OrvelManifestVerifier::verifyAuthority(record, c.signerText), *c.expected) << c.name;
        } else {
            EXPECT_EQ(OrvelManifestVerifier::verifyAuthority(record, c.signerText), record.authority) << c.name;
        }
    }
}

TEST(OrvelManifestVerifier, SignatureCoversTheDecodedRecordNotItsBytes) {
    const OrvelSignedEncryptedHeadAuthority record = fixtures::signAuthority(goodBody());
    Json json = record.encode();
    // One unknown member goes inside the signed part and one beside it, and the indented dump
    // changes the spacing too. Decoding drops both members, and the text rebuilt from the
    // remaining fields still fits the signature. Verifying over the received bytes would fail
    // here.
    json["authority"]["note"] = "unsigned extra";
    json["extra"] = 1;
    const auto decoded = OrvelSignedEncryptedHeadAuthority::decode(platform::json::parseStrict(json.dump(2)));
    EXPECT_EQ(OrvelManifestVerifier::verifyAuthority(decoded, fixtures::signerSpki()), goodBody());
}

TEST(OrvelManifestVerifier, VerifiesManifestsStepByStep) {
    const std::string signer = fixtures::signerSpki();
    using E = OrvelE2EEError;
    // The commit id, the scope id and the list of ids are expectations of the caller. An empty
    // optional or an empty list means that nothing is checked for it.
    struct Case {
        std::string name;
        std::function<void(OrvelSignedStorageManifest&)> change;
        std::string signerText;
        std::optional<std::string> commitId;
        std::optional<std::string> scopeId;
        std::vector<std::string> ids;
        std::optional<E> expected;
    };
    const auto none = [](auto&) {};
    // Rows with several faults show which one is reported. A foreign signer wins over wrong ids, a
    // wrong commit id over a wrong scope id, and a bad signature over an absent entry. Asking for
    // the same id twice is allowed. Of the absent ids "zz" and "aa", the error names "zz", because
    // the list is followed in the caller's order and not sorted.
    const std::vector<Case> cases = {
        {"only signer, signature and form", none, signer, {}, {}, {}, std::nullopt},
        {"every expectation met", none, signer, "commit-1", "scope-1", {"l2", "l1", "l2"}, std::nullopt},
        {"signer first",
         none,
         "other",
         "commit-2",
         "scope-2",
         {"missing"},
         E::signerMismatch(fixtures::signerKeyId(), orvelKeyId("other"))},
        {"commit id", none, signer, "commit-2", "scope-2", {}, E::manifestBinding("commit_id mismatch")},
        {"scope id", none, signer, "commit-1", "scope-2", {}, E::manifestBinding("scopeId mismatch")},
        {"named key text that is not base64",
         [](auto& s) { s.signer_key_id = orvelKeyId("%%%"); },
         "%%%",
         {},
         {},
         {},
         E::malformed("Ed25519 public DER is not base64")},
        {"signature not base64",
         [](auto& s) { s.sig = "#"; },
         signer,
         {},
         {},
         {},
         E::malformed("manifest signature is not base64")},
        {"bad signature before missing ids",
         [](auto& s) { s.manifest.entries.erase("l1"); },
         signer,
         {},
         {},
         {"l1"},
         E::signatureInvalid()},
        {"first missing id in list order",
         none,
         signer,
         {},
         {},
         {"l1", "zz", "aa"},
         E::manifestBinding("missing ct_id for logicalId zz")},
    };
    for (const auto& c : cases) {
        OrvelSignedStorageManifest record = fixtures::signManifest(goodManifest());
        // Applied after signing, so erasing an entry breaks the signature. The row that also asks
        // for the erased id must therefore report signatureInvalid.
        c.change(record);
        if (c.expected) {
            EXPECT_E2EE_ERROR(OrvelManifestVerifier::verify(record, c.signerText, c.commitId, c.scopeId, c.ids),
                              *c.expected)
                << c.name;
        } else {
            // The whole entry map comes back, not just the ids asked for. The first row asks for
            // none and still receives both entries.
            EXPECT_EQ(OrvelManifestVerifier::verify(record, c.signerText, c.commitId, c.scopeId, c.ids),
                      goodManifest().entries)
                << c.name;
        }
    }
}

TEST(OrvelManifestVerifier, ManifestWithAnUnknownKeyStillVerifies) {
    Json json = fixtures::signManifest(goodManifest()).encode();
    // Decoding leaves the unknown member out, which the equality below confirms, and the signature
    // is checked over what remains. A decoder that kept such members in the signed text would
    // break this.
    json["manifest"]["comment"] = "neither signed nor kept";
    const auto decoded = OrvelSignedStorageManifest::decode(json);
    EXPECT_EQ(decoded.manifest, goodManifest());
    EXPECT_EQ(OrvelManifestVerifier::verify(decoded, fixtures::signerSpki(), std::nullopt, std::nullopt, {"l1"}),
              goodManifest().entries);
}

}  // namespace
}  // namespace orvel::sync_model::orvel_manifest_verifier_tests
