/*
 * Checks how evidence requests, their shared envelope members and authority receipts are
 * validated, using real Ed25519 signatures. The refusal table applies one change to a valid
 * request, calls validate() and compares the reported case and field. Helpers at the top rewrite
 * the signed manifest and refresh its hash, so that a change gets past the hash comparison and
 * reaches the later checks. The tests call ed25519::verify themselves wherever a signature
 * matters, because validate() accepts a request signed by the wrong key.
 */
#include <gtest/gtest.h>

#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentMessages.hpp"
#include "TrustedSyncAgentTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_sync_agent_evidence_tests {
namespace {

using namespace testing;
using Request = TrustedSyncRemoteGenerationEvidenceRequest;

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Replaces the signed manifest bytes and keeps their hash right.
void setManifestData(Request& request, std::string_view data) {
    // The hash is taken from the member just assigned, so the order counts: the other way round
    // would hash the previous bytes, and a case aimed at a later check would stop at
    // signedManifestHash.
    request.signedManifestData = bytesOf(data);
    request.signedManifestHash = trustedSyncSHA256(request.signedManifestData);
}

// Rebuilds the signed manifest around `manifest`, keeping the envelope.
void setSignedManifest(Request& request, const TrustedIPCSignedStorageManifest& signedManifest) {
    // Encoding through canonical JSON adds no difference of its own. Decoding a valid request,
    // changing only sig and storing it again therefore tests sig and not the formatting.
    setManifestData(request, text(TrustedIPCCanonicalJSON::canonicalData(signedManifest.jsonObject())));
}

// Returns a decoded copy. Edits to it have no effect on the request until setSignedManifest()
// writes them back.
TrustedIPCSignedStorageManifest signedManifestOf(const Request& request) {
    return TrustedIPCSignedStorageManifest::decodeJSON(request.signedManifestData);
}

std::string upper(std::string value) {
    // The cast to unsigned char keeps toupper defined for bytes above 0x7F. Digits pass through
    // unchanged, so the input needs at least one letter for the result to differ.
    for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return value;
}

// Replaces the first occurrence of `was` in the signed manifest text.
void editManifestText(Request& request, std::string_view was, std::string_view now) {
    std::string data = text(request.signedManifestData);
    const auto at = data.find(was);
    // ASSERT_NE leaves only this helper, not the test that called it. If the text isn't found, the
    // failure is recorded and the request stays as it was.
    ASSERT_NE(at, std::string::npos) << was;
    data.replace(at, was.size(), now);
    setManifestData(request, data);
}

TEST(TrustedSyncRemoteGenerationEvidence, ValidRequestIsSignedOverTheCanonicalManifest) {
    const Request request = evidenceRequest();
    EXPECT_NO_THROW(request.validate());
    // The expected text is spelled out rather than taken from the encoder, so a change in key
    // order (commit_id, entries, scopeId) or in spacing shows up here.
    EXPECT_EQ(text(request.signedEnvelope.canonicalPayload),
              R"({"commit_id":")" + hashOf('c') + R"(","entries":{")" + hashOf('1') + R"(":")" + hashOf('2') +
                  R"(",")" + hashOf('3') + R"(":")" + hashOf('4') + R"("},"scopeId":"repo-1"})");
    const auto publicKey = ed25519::publicKeyFor(signerKey(evidenceSeed));
    EXPECT_TRUE(ed25519::verify(ByteView(publicKey), request.signedEnvelope.canonicalPayload,
                                request.signedEnvelope.signature));
    // The signature covers the manifest alone, not the signed manifest bytes.
    EXPECT_FALSE(ed25519::verify(ByteView(publicKey), request.signedManifestData, request.signedEnvelope.signature));

    // An empty entry map is allowed; the inventory hash is then that of {}.
    auto emptyManifest = storageManifest();
    emptyManifest.entries.clear();
    const Request empty = evidenceRequest(emptyManifest);
    EXPECT_EQ(empty.ciphertextInventoryHash, trustedSyncSHA256(bytesOf("{}")));
    EXPECT_NO_THROW(empty.validate());
}

// Where a change breaks more than one rule, the expected field tells which check comes first.
// Reordering the checks in validate() can therefore fail a case even though no check was removed.
TEST(TrustedSyncRemoteGenerationEvidence, RefusalsInOrder) {
    struct Case {
        std::string name;
        std::function<void(Request&)> change;
        std::string field;
    };
    const std::vector<Case> cases{
        {"absolute repository path", [](Request& r) { r.repositoryID = "/abs"; }, "repositoryID"},
        {"uppercase commit", [](Request& r) { r.semanticCommitHash = upper(r.semanticCommitHash); },
         "semanticCommitHash"},
        {"short inventory hash", [](Request& r) { r.ciphertextInventoryHash.pop_back(); }, "ciphertextInventoryHash"},
        {"empty manifest data", [](Request& r) { setManifestData(r, ""); }, "signedManifestData"},
        {"manifest data 65537 bytes, hash wrong too",
         [](Request& r) {
             // 65537 is 64 KiB plus one byte. The hash is wrong as well, yet the data field is
             // expected, which pins the size check ahead of the hash check.
             r.signedManifestData.assign(65537, 'x');
             r.signedManifestHash = "bad";
         },
         "signedManifestData"},
        {"manifest hash in uppercase", [](Request& r) { r.signedManifestHash = upper(r.signedManifestHash); },
         "signedManifestHash"},
        {"manifest hash of other bytes", [](Request& r) { r.signedManifestHash = hashOf('0'); },
         "signedManifestHash"},
        {"envelope version", [](Request& r) { r.signedEnvelope.version = 2; }, "signedEnvelope.version"},
        {"envelope payload 65537 bytes",
         [](Request& r) { r.signedEnvelope.canonicalPayload.assign(65537, 'x'); }, "signedEnvelope.canonicalPayload"},
        // Binding.
        {"manifest not JSON", [](Request& r) { setManifestData(r, "not json"); }, "signedManifestData.manifest"},
        {"manifest without sig",
         [](Request& r) {
             const auto s = signedManifestOf(r);
             nlohmann::json object = s.jsonObject();
             // The rest is still canonical JSON with a matching hash, but without sig it can't be
             // decoded as a signed manifest. The refusal thus names .manifest and not .binding.
             object.erase("sig");
             setManifestData(r, text(TrustedIPCCanonicalJSON::canonicalData(object)));
         },
         "signedManifestData.manifest"},
        {"scope key in snake case", [](Request& r) { editManifestText(r, "\"scopeId\"", "\"scope_id\""); },
         "signedManifestData.manifest"},
        {"extra key",
         [](Request& r) {
             nlohmann::json object = signedManifestOf(r).jsonObject();
             // An unknown key, unlike a missing one, gets through decoding and is refused at the
             // binding step. Together with the next two cases this shows that JSON of equal
             // meaning isn't enough: the bytes must be the canonical ones.
             object["extra"] = 1;
             setManifestData(r, text(TrustedIPCCanonicalJSON::canonicalData(object)));
         },
         "signedManifestData.binding"},
        {"space after a colon", [](Request& r) { editManifestText(r, "\"sig\":", "\"sig\": "); },
         "signedManifestData.binding"},
        {"keys in another order",
         [](Request& r) {
             const auto s = signedManifestOf(r);
             // Members and values are unchanged and there is no white space; only the order
             // differs. Canonical order is manifest, sig, signer_key_id, while this text starts
             // with sig.
             setManifestData(r, "{\"sig\":\"" + s.sig + "\",\"manifest\":" +
                                    text(TrustedIPCCanonicalJSON::canonicalData(s.manifest.jsonObject())) +
                                    ",\"signer_key_id\":\"" + s.signer_key_id + "\"}");
         },
         "signedManifestData.binding"},
        {"envelope payload with a trailing newline",
         [](Request& r) { r.signedEnvelope.canonicalPayload.push_back('\n'); }, "signedManifestData.binding"},
        {"sig in the URL-safe alphabet",
         [](Request& r) {
             auto s = signedManifestOf(r);
             // Swapping one character keeps the length. The standard Base64 alphabet has no '-';
             // it uses '+' in that place.
             s.sig[0] = '-';
             setSignedManifest(r, s);
         },
         "signedManifestData.binding"},
        {"sig with a line break",
         [](Request& r) {
             auto s = signedManifestOf(r);
             // Position 4 lies between two Base64 groups, where a lenient decoder would skip the
             // line break and still get the same signature bytes.
             s.sig.insert(4, "\n");
             setSignedManifest(r, s);
         },
         "signedManifestData.binding"},
        {"sig over other bytes",
         [](Request& r) {
             auto s = signedManifestOf(r);
             Bytes other = r.signedEnvelope.canonicalPayload;
             other.push_back(' ');
             // This is a genuine signature by the evidence key, but over the payload plus one
             // space. It is refused because it differs from the signature in the envelope, not
             // because it was verified.
             s.sig = platform::encoding::base64Encode(signatureOver(signerKey(evidenceSeed), other));
             setSignedManifest(r, s);
         },
         "signedManifestData.binding"},
        {"another signer",
         [](Request& r) {
             auto s = signedManifestOf(r);
             // Only the manifest's signer changes. The envelope goes on naming its own key, and
             // the two must agree.
             s.signer_key_id = receiptKeyID();
             setSignedManifest(r, s);
         },
         "signedManifestData.binding"},
        {"another repository", [](Request& r) { r.repositoryID = "repo-2"; }, "signedManifestData.binding"},
        {"another commit", [](Request& r) { r.semanticCommitHash = hashOf('d'); }, "signedManifestData.binding"},
        {"uppercase entry key",
         [](Request& r) {
             auto manifest = storageManifest();
             // The "ab" prefix makes sure there is a letter for upper() to change, and substr(2)
             // keeps the length the same. Building a whole new request around the manifest keeps
             // the binding intact, so the entry key itself is what gets refused.
             manifest.entries = {{upper("ab" + hashOf('1').substr(2)), hashOf('2')}};
             r = evidenceRequest(manifest);
         },
         "signedManifestData.entries.logicalID"},
        {"uppercase entry value",
         [](Request& r) {
             auto manifest = storageManifest();
             // The same construction on the value side. The key stays valid, so the reported field
             // must be ciphertextID.
             manifest.entries = {{hashOf('1'), upper("ab" + hashOf('2').substr(2))}};
             r = evidenceRequest(manifest);
         },
         "signedManifestData.entries.ciphertextID"},
        {"inventory hash of entries written with white space",
         [](Request& r) {
             // These are the same two entries with spaces added, so the digest is well formed but
             // belongs to other bytes. The field is the one reported for the shortened hash above:
             // it covers both the form of the hash and its comparison with the entries.
             r.ciphertextInventoryHash =
                 trustedSyncSHA256(bytesOf("{\"" + hashOf('1') + "\": \"" + hashOf('2') + "\", \"" + hashOf('3') +
                                           "\": \"" + hashOf('4') + "\"}"));
         },
         "ciphertextInventoryHash"},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so that no change carries over into the next one.
        Request request = evidenceRequest();
        c.change(request);
        const auto error = xpcErrorOf([&] { request.validate(); });
        // The lines below dereference the error, so the test has to stop here when nothing was
        // thrown. The remaining cases then don't run, whereas a failed EXPECT lets the loop go on.
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->errorCase(), TrustedXPCError::Case::invalidRequest) << c.name;
        EXPECT_EQ(error->field(), c.field) << c.name;
    }
}

// A manifest and envelope signed by the wrong key still bind to each other:
// whether the signature verifies is the trust policy's judgement.
TEST(TrustedSyncRemoteGenerationEvidence, BindingDoesNotVerifySignatures) {
    Request request = evidenceRequest();
    Bytes forged = signatureOver(signerKey(receiptSeed), request.signedEnvelope.canonicalPayload);
    request.signedEnvelope.signature = forged;
    auto s = signedManifestOf(request);
    // The forged signature must go into both places. With only the envelope changed, the two would
    // differ and validate() would refuse the request, as in the "sig over other bytes" case.
    s.sig = platform::encoding::base64Encode(forged);
    setSignedManifest(request, s);
    EXPECT_NO_THROW(request.validate());
    const auto pinned = ed25519::publicKeyFor(signerKey(evidenceSeed));
    EXPECT_FALSE(ed25519::verify(ByteView(pinned), request.signedEnvelope.canonicalPayload, forged));
}

// Scopes are compared by Unicode canonical equivalence, not byte by byte: the six bytes of "cafe"
// plus CC 81 equal the five bytes of "caf" plus C3 A9.
TEST(TrustedSyncRemoteGenerationEvidence, CanonicallyEquivalentScopesAreEqual) {
    auto manifest = storageManifest();
    manifest.scopeId = "cafe\xcc\x81";  // e + combining acute accent
    Request request = evidenceRequest(manifest);
    // Only the request's own field changes. The signed manifest keeps the decomposed spelling, so
    // its hash and signature stay right.
    request.repositoryID = "caf\xc3\xa9";  // precomposed e acute
    EXPECT_NO_THROW(request.validate());
    EXPECT_TRUE(TrustedSyncAgentWireValidation::sameText("caf\xc3\xa9", "cafe\xcc\x81"));
    // The accent still counts: plain "cafe" is a different scope.
    EXPECT_FALSE(TrustedSyncAgentWireValidation::sameText("cafe", "caf\xc3\xa9"));
    auto entry = outboxEntry(1, 28, "cafe\xcc\x81");
    EXPECT_NO_THROW(entry.validate(std::string("caf\xc3\xa9")));
}

TEST(TrustedSyncRemoteGenerationEvidence, RequestsAnswerTheirEnvelopeMembers) {
    // A generic lambda lets one set of checks run on three request types that share these
    // accessors.
    const auto check = [](const auto& request) {
        EXPECT_EQ(request.sessionID(), "session-7");
        EXPECT_EQ(request.peerSessionBindingHash(), hashOf('e'));
        EXPECT_EQ(request.requestID(), "request-7");
        EXPECT_EQ(request.sequence(), 7);
        EXPECT_EQ(request.authenticated(), (TrustedXPCAuthenticatedRequest{"session-7", hashOf('e'), "request-7", 7}));
    };
    const TrustedSyncXPCRequestEnvelope envelope{"session-7", hashOf('e'), "request-7", 7};
    auto evidence = evidenceRequest();
    evidence.envelope = envelope;
    check(evidence);
    auto outbox = outboxRequest();
    outbox.envelope = envelope;
    check(outbox);
    auto receipt = receiptRequest(TrustedSyncAgentOperation::restore);
    receipt.envelope = envelope;
    check(receipt);
}

TEST(TrustedSyncAuthorityReceipt, MemberwiseInitialiserStoresTheTypeText) {
    const auto made = authorityReceipt(TrustedSyncAuthorityReceiptType::semanticReplay);
    const TrustedSyncAuthorityReceipt built(TrustedSyncAuthorityReceiptType::semanticReplay, made.receiptID,
                                            made.repositoryID, made.generationID, made.semanticCommitHash,
                                            made.subjectHash, made.remoteReference, made.authorityEpoch,
                                            made.issuedAtMilliseconds, made.expiresAtMilliseconds,
                                            made.signedEnvelope);
    // The constructor takes the enumerator, but the member holds text. The literal pins that text
    // independently of the mapping that produces it.
    EXPECT_EQ(built.receiptType, "authoritative-semantic-replay-v1");
    EXPECT_EQ(built, made);
    EXPECT_NO_THROW(built.validate(TrustedSyncAuthorityReceiptType::semanticReplay));
    // The receipt's envelope is signed over exactly its canonical payload.
    const auto publicKey = ed25519::publicKeyFor(signerKey(receiptSeed));
    // The signature was carried over from `made`, so it verifies only if both receipts give the
    // same canonical bytes.
    EXPECT_TRUE(ed25519::verify(ByteView(publicKey), built.canonicalPayload(), built.signedEnvelope.signature));
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_sync_agent_evidence_tests
