/*
 * Tests the policy that decides whether signed sync evidence and authority receipts are trusted,
 * using signers from the fixtures and a controlled clock. A policy is built from pinned keys,
 * revoked key IDs and a revocation epoch; its digests of that state are copied into a PinnedState,
 * and evidence built from it must agree with the policy that verifies it. Malformed messages are
 * refused as invalid requests that name a field, whereas signature, key, state and freshness
 * failures give one uniform denial. The tests keep these two kinds apart, because the kind of
 * refusal shows how far a message got.
 */
#include <gtest/gtest.h>

#include <limits>

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCValidationError.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentTrustPolicy.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/System/Clock.hpp"
#include "TrustedSyncAgentFixtures.hpp"

namespace orvel::trusted_ipc::trusted_sync_agent_trust_policy_tests {
namespace {

using namespace testing;
using Purpose = TrustedSyncVerificationKeyPurpose;
using Policy = TrustedPinnedSyncAgentTrustPolicy;
using Case = TrustedXPCError::Case;
using ReceiptType = TrustedSyncAuthorityReceiptType;
using platform::crypto::toBytes;
using platform::crypto::toString;

// Lies halfway through the default receipt's life: issued at 1700000000000 and expiring at
// 1700000060000, it has 30 seconds on either side. Moving this value can turn the signature tests
// into freshness failures.
constexpr std::int64_t now = 1'700'000'030'000;

// The keys and the clock stay fixed while revocation varies, so two policies from here differ in
// their revocation state and nothing else.
Policy standardPolicy(std::set<std::string> revoked = {}, std::int64_t epoch = 1) {
    return Policy(standardKeys(), revoked, epoch, std::make_shared<TrustedSyncFixedClock>(now));
}

// The wire text a refusal carries: its failure reply's code and message.
std::pair<std::string, std::string> refusalOf(const std::function<void()>& action) {
    // Catches this one error type; anything else escapes and fails the test instead of passing for
    // a refusal. Success gives "ok" with no message, so accepted and refused cases fit in one
    // table.
    try {
        action();
    } catch (const TrustedXPCError& error) {
        return {std::string(error.wireCode()), error.failureMessage()};
    }
    return {"ok", ""};
}

TEST(TrustedPinnedSyncAgentTrustPolicy, DigestsOfTheKeyringAndTheRevocationState) {
    const Policy policy = standardPolicy();
    // The digest is taken over a JSON object that maps "purpose:keyID" to the base64 key. The
    // receipt purpose sorts before the evidence purpose, so the order comes from the text and not
    // from the order in which keys are supplied.
    const std::string keyring = "{\"remoteAuthorityReceipt:" + receiptSigner().keyID + "\":\"" +
                                platform::encoding::base64Encode(receiptSigner().spki) +
                                "\",\"remoteGenerationEvidence:" + evidenceSigner().keyID + "\":\"" +
                                platform::encoding::base64Encode(evidenceSigner().spki) + "\"}";
    EXPECT_EQ(policy.keyringDigest(), trustedSyncSHA256(bytesOf(keyring)));
    EXPECT_EQ(policy.revocationSetDigest(), trustedSyncSHA256(bytesOf("{\"epoch\":1,\"revoked_key_ids\":[]}")));
    // The IDs are given as f then 0, and the digest expects 0 first. std::set sorts them, so the
    // same revoked IDs yield the same digest however they were listed.
    const Policy revoked = standardPolicy({std::string(32, 'f'), std::string(32, '0')}, 7);
    EXPECT_EQ(revoked.revocationSetDigest(),
              trustedSyncSHA256(bytesOf("{\"epoch\":7,\"revoked_key_ids\":[\"" + std::string(32, '0') + "\",\"" +
                                        std::string(32, 'f') + "\"]}")));
    // Revoking a key does not remove it from the keyring digest; revocation shows up in the other
    // digest alone.
    EXPECT_EQ(revoked.keyringDigest(), policy.keyringDigest());
    // A policy without keys can be built and has a digest, that of an empty object. It is the
    // preflight that later refuses it.
    const Policy empty({}, {}, 1);
    EXPECT_EQ(empty.keyringDigest(), trustedSyncSHA256(bytesOf("{}")));
}

TEST(TrustedPinnedSyncAgentTrustPolicy, ConstructionRefusals) {
    const SyncSigner& e = evidenceSigner();
    const SyncSigner& r = receiptSigner();
    std::string upper = e.keyID;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Has the right length and alphabet, so it gets past the format check. It hashes the whole DER
    // structure, which is not how a key ID is bound to its key.
    const std::string idOverDer = trustedSyncSHA256(e.spki).substr(0, 32);
    Bytes notEd25519 = e.spki;
    // In the fixed header of an Ed25519 SubjectPublicKeyInfo, index 8 is the last byte of the
    // algorithm OID, normally 0x70. The length and the key bytes stay the same, so a check on size
    // alone would miss it.
    notEd25519[8] = 0x71;  // another algorithm OID, same length
    struct Row {
        const char* name;
        std::vector<TrustedSyncVerificationKey> keys;
        std::set<std::string> revoked;
        std::int64_t epoch;
        std::string field;
    };
    // Key reuse is caught by ID in one row and by key bytes in the next. In the latter the receipt
    // signer's ID does not belong to these bytes either, yet reuse is what gets reported, so it is
    // judged before that ID's binding.
    const std::vector<Row> rows{
        {"uppercase key ID", {TrustedSyncVerificationKey(upper, Purpose::remoteGenerationEvidence, e.spki)}, {}, 1,
         "verificationKey.keyID"},
        {"31-digit key ID", {TrustedSyncVerificationKey(e.keyID.substr(1), Purpose::remoteGenerationEvidence, e.spki)},
         {}, 1, "verificationKey.keyID"},
        {"one ID for both purposes",
         {e.key(Purpose::remoteGenerationEvidence), e.key(Purpose::remoteAuthorityReceipt)}, {}, 1,
         "verificationKey.crossPurposeReuse"},
        {"same key bytes under another ID",
         {e.key(Purpose::remoteGenerationEvidence),
          TrustedSyncVerificationKey(r.keyID, Purpose::remoteAuthorityReceipt, e.spki)}, {}, 1,
         "verificationKey.crossPurposeReuse"},
        {"ID over the DER bytes", {TrustedSyncVerificationKey(idOverDer, Purpose::remoteGenerationEvidence, e.spki)},
         {}, 1, "verificationKey.keyIDBinding"},
        {"epoch 0", standardKeys(), {}, 0, "revocationEpoch"},
        {"negative epoch", standardKeys(), {}, -1, "revocationEpoch"},
        {"malformed revoked ID", standardKeys(), {"not-a-key-id"}, 1, "revokedKeyID"},
    };
    for (const Row& row : rows) {
        // Compares the whole error, so both the case and the field name must match.
        EXPECT_EQ(xpcErrorOf([&] { Policy(row.keys, row.revoked, 1 * row.epoch); }),
                  TrustedXPCError::invalidRequest(row.field))
            << row.name;
    }
    // A key that is no Ed25519 SubjectPublicKeyInfo, with its ID bound.
    EXPECT_THROW(Policy({TrustedSyncVerificationKey(syncKeyID(notEd25519), Purpose::remoteGenerationEvidence,
                                                    notEd25519)},
                        {}, 1),
                 TrustedIPCValidationError);
    // Here 43 bytes is one short of an Ed25519 SubjectPublicKeyInfo. The ID is computed from these
    // same bytes, so the binding holds and the refusal comes from the key encoding, with a
    // different exception type than the rows above.
    EXPECT_THROW(Policy({TrustedSyncVerificationKey(syncKeyID(Bytes(43, 1)), Purpose::remoteGenerationEvidence,
                                                    Bytes(43, 1))},
                        {}, 1),
                 TrustedIPCValidationError);
}

TEST(TrustedPinnedSyncAgentTrustPolicy, PreflightNeedsAnUnrevokedKeyOfEachPurpose) {
    EXPECT_NO_THROW(standardPolicy().preflightForListenerActivation());
    // All four policies construct without error, so a valid policy is not yet a usable one: the
    // preflight is a separate step before a listener starts. A revoked key counts as missing, even
    // though it is still in the keyring.
    for (const auto& [name, policy] : std::vector<std::pair<std::string, Policy>>{
             {"empty", Policy({}, {}, 1)},
             {"receipt key revoked", standardPolicy({receiptSigner().keyID})},
             {"evidence key revoked", standardPolicy({evidenceSigner().keyID})},
             {"evidence only", Policy({evidenceSigner().key(Purpose::remoteGenerationEvidence)}, {}, 1)}}) {
        EXPECT_EQ(xpcErrorOf([&] { policy.preflightForListenerActivation(); })->errorCase(), Case::unavailable)
            << name;
    }
}

TEST(TrustedPinnedSyncAgentTrustPolicy, EvidenceSignatureCoversExactlyTheCanonicalManifest) {
    const Policy policy = standardPolicy();
    // Copies the policy's digests and epoch, which the evidence has to state. Evidence built from
    // another policy's state would be denied before its signature could matter.
    const PinnedState state = PinnedState::of(policy);
    const EvidenceSpec spec;
    EXPECT_NO_THROW(policy.verify(spec.build(state)));
    // The second entry point also checks the signature; the loop below denies the same messages
    // through it.
    EXPECT_NO_THROW(policy.verifyValidated(spec.build(state)));
    EXPECT_EQ(TrustedSyncAgentSignatureMessages::remoteGenerationEvidence(spec.build(state)), spec.manifestBytes());

    Bytes withNewline = spec.manifestBytes();
    withNewline.push_back('\n');
    Bytes prefixed = bytesOf("quillbank-sync-evidence-v1");
    prefixed.push_back(0);
    // Stops one byte before the end to drop the newline added above, so the prefix and its zero
    // byte are the only difference from the manifest.
    prefixed.insert(prefixed.end(), withNewline.begin(), withNewline.end() - 1);
    const auto signedManifest = spec.build(state).signedManifestData;
    const auto digest = platform::crypto::Sha256::hash(spec.manifestBytes());
    // Each alternative is what the right key signs in place of the manifest. The signatures are
    // therefore genuine, but for other bytes, including close relatives such as the manifest's
    // digest or its wrapper.
    for (const auto& [name, other] : std::vector<std::pair<std::string, Bytes>>{
             {"trailing newline", withNewline},
             {"domain prefix", prefixed},
             {"the signed wrapper", signedManifest},
             {"the digest", Bytes(digest.bytes.begin(), digest.bytes.end())},
             {"empty", Bytes{}},
             {"another commit", [] { EvidenceSpec other; other.commit = hashOf('d'); return other.manifestBytes(); }()}}) {
        // Code and message are the same generic text, so the refusal does not tell the peer which
        // check failed.
        EXPECT_EQ(refusalOf([&] { policy.verify(spec.build(state, evidenceSigner(), other)); }),
                  std::make_pair(std::string("session-denied"), std::string("session-denied")))
            << name;
        EXPECT_EQ(refusalOf([&] { policy.verifyValidated(spec.build(state, evidenceSigner(), other)); }).first,
                  "session-denied")
            << name;
    }
}

TEST(TrustedPinnedSyncAgentTrustPolicy, ReceiptSignatureCoversExactlyTheCanonicalPayload) {
    const Policy policy = standardPolicy();
    const PinnedState state = PinnedState::of(policy);
    const ReceiptSpec spec;
    EXPECT_NO_THROW(policy.verify(spec.build(state), ReceiptType::upload));
    // The signed message is the payload itself, with no prefix, wrapper or hashing in between.
    const Bytes payload = spec.unsigned_().canonicalPayload();
    EXPECT_EQ(TrustedSyncAgentSignatureMessages::authorityReceipt(spec.build(state)), payload);
    EXPECT_EQ(toString(payload),
              "{\"authority_epoch\":1,\"expires_at_ms\":1700000060000,\"generation_id\":\"" + hashOf('6') +
                  "\",\"issued_at_ms\":1700000000000,\"receipt_id\":\"receipt-1\",\"receipt_type\":"
                  "\"authoritative-upload-v1\",\"remote_reference\":\"s3://bucket/object-1\",\"repository_id\":"
                  "\"repo-1\",\"semantic_commit_hash\":\"" +
                  hashOf('c') + "\",\"subject_hash\":\"" + hashOf('7') + "\"}");

    std::string spaced = toString(payload);
    // Adds a space after the first colon, giving {"authority_epoch": 1, and so on: equal as JSON,
    // different as bytes.
    spaced.insert(spaced.find(':') + 1, " ");
    Bytes truncated(payload.begin(), payload.end() - 1);
    for (const auto& [name, other] : std::vector<std::pair<std::string, Bytes>>{
             {"space after a colon", toBytes(spaced)},
             {"last byte cut", truncated},
             {"another receipt", ReceiptSpec{.receiptID = "receipt-2"}.unsigned_().canonicalPayload()},
             {"another type", ReceiptSpec{.type = ReceiptType::restore}.unsigned_().canonicalPayload()}}) {
        // The denial is a signature failure and not a payload binding error, so the envelope still
        // holds the canonical payload and the signature alone covers the other bytes.
        EXPECT_EQ(refusalOf([&] { policy.verify(spec.build(state, receiptSigner(), other), ReceiptType::upload); }),
                  std::make_pair(std::string("session-denied"), std::string("session-denied")))
            << name;
    }
}

TEST(TrustedPinnedSyncAgentTrustPolicy, KeysRevocationAndPinnedStateRefusals) {
    const Policy policy = standardPolicy();
    const PinnedState state = PinnedState::of(policy);
    // A working signer whose key is not in the keyring, so its signatures are genuine but unknown
    // to the policy.
    const SyncSigner stranger(0x33);
    const Policy revokedPolicy = standardPolicy({evidenceSigner().keyID});
    const PinnedState revokedState = PinnedState::of(revokedPolicy);
    const Policy nextEpoch = standardPolicy({}, 2);

    struct Row {
        const char* name;
        // Points at policies declared earlier in this test, which outlive the rows.
        const Policy* policy;
        TrustedSyncRemoteGenerationEvidenceRequest evidence;
        std::pair<std::string, std::string> refusal;
    };
    const auto denied = std::make_pair(std::string("session-denied"), std::string("session-denied"));
    // Each of these states departs from the real one in a single value, so every part of the
    // pinned state is shown to be compared.
    PinnedState staleKeyring = state;
    staleKeyring.keyringDigest = hashOf('0');
    PinnedState staleRevocation = state;
    staleRevocation.revocationSetDigest = hashOf('0');
    PinnedState epochAhead = state;
    epochAhead.revocationEpoch = 2;
    // The receipt key is pinned but for the other purpose, so being in the keyring is not enough.
    // The revoked signer appears twice: under the new state the digests agree and the revoked key
    // itself is refused, while under the old state the evidence no longer matches the policy.
    const std::vector<Row> rows{
        {"pinned key", &policy, EvidenceSpec{}.build(state), {"ok", ""}},
        {"key outside the keyring", &policy, EvidenceSpec{}.build(state, stranger), denied},
        {"receipt key signing evidence", &policy, EvidenceSpec{}.build(state, receiptSigner()), denied},
        {"revoked signer under the new state", &revokedPolicy, EvidenceSpec{}.build(revokedState), denied},
        {"signed under the state before revocation", &revokedPolicy, EvidenceSpec{}.build(state), denied},
        {"stale keyring digest", &policy, EvidenceSpec{}.build(staleKeyring), denied},
        {"stale revocation digest", &policy, EvidenceSpec{}.build(staleRevocation), denied},
        {"epoch one ahead", &policy, EvidenceSpec{}.build(epochAhead), denied},
        {"old epoch after the move", &nextEpoch, EvidenceSpec{}.build(state), denied},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(refusalOf([&] { row.policy->verify(row.evidence); }), row.refusal) << row.name;
        // Both entry points must give the same verdict, so skipping message validation never skips
        // a trust check.
        EXPECT_EQ(refusalOf([&] { row.policy->verifyValidated(row.evidence); }), row.refusal) << row.name;
    }
    // A revoked receipt key signs no receipt, under the new state or the old.
    const Policy receiptRevoked = standardPolicy({receiptSigner().keyID});
    EXPECT_EQ(refusalOf([&] {
                  receiptRevoked.verify(ReceiptSpec{}.build(PinnedState::of(receiptRevoked)), ReceiptType::upload);
              }),
              denied);
    EXPECT_EQ(refusalOf([&] { receiptRevoked.verify(ReceiptSpec{}.build(state), ReceiptType::upload); }), denied);
    // Revocation applies per key: with the receipt key revoked, evidence from the other signer is
    // still accepted.
    EXPECT_EQ(refusalOf([&] {
                  receiptRevoked.verify(EvidenceSpec{}.build(PinnedState::of(receiptRevoked)));
              }).first,
              "ok");
    // A receipt from a key outside the keyring.
    EXPECT_EQ(refusalOf([&] { policy.verify(ReceiptSpec{}.build(state, stranger), ReceiptType::upload); }), denied);
    // An evidence key is not an authority receipt key.
    EXPECT_EQ(refusalOf([&] { policy.verify(ReceiptSpec{}.build(state, evidenceSigner()), ReceiptType::upload); }),
              denied);
    // Message validation runs first and names its field.
    auto tampered = EvidenceSpec{}.build(state);
    // Leaves 63 bytes. The answer is an invalid request naming the signature, not a denial, which
    // shows that no trust check had been reached.
    tampered.signedEnvelope.signature.pop_back();
    EXPECT_EQ(refusalOf([&] { policy.verify(tampered); }),
              std::make_pair(std::string("invalid-request"), std::string("invalid signedEnvelope.signature")));
    const TrustedDenyAllSyncAgentTrustPolicy denyAll;
    // Messages that the pinned policy would accept are still refused here, and as unavailable, so
    // a caller can tell a policy that trusts nothing from a message that failed a check.
    EXPECT_EQ(xpcErrorOf([&] { denyAll.verify(EvidenceSpec{}.build(state)); })->errorCase(), Case::unavailable);
    EXPECT_EQ(xpcErrorOf([&] { denyAll.verify(ReceiptSpec{}.build(state), ReceiptType::upload); })->errorCase(),
              Case::unavailable);
}

TEST(TrustedPinnedSyncAgentTrustPolicy, ReceiptPayloadBounds) {
    const Policy policy = standardPolicy();
    const PinnedState state = PinnedState::of(policy);
    // The envelope of a receipt holds 1 to 16384 bytes; the size test runs
    // before the payload is compared with the receipt's own fields.
    for (const auto& [size, refusal] : std::vector<std::pair<std::size_t, std::string>>{
             {0, "invalid signedEnvelope.canonicalPayload"},
             {16385, "invalid signedEnvelope.canonicalPayload"},
             {16384, "invalid signedEnvelope.payloadBinding"},
             {1, "invalid signedEnvelope.payloadBinding"}}) {
        auto receipt = ReceiptSpec{}.build(state);
        // Overwritten after the receipt was built. Sizes 1 and 16384 are inside the limit and fail
        // later, at the comparison with the receipt; 0 and 16385 stop at the size test.
        receipt.signedEnvelope.canonicalPayload = Bytes(size, '{');
        EXPECT_EQ(refusalOf([&] { policy.verify(receipt, ReceiptType::upload); }).second, refusal) << size;
    }
}

TEST(TrustedPinnedSyncAgentTrustPolicy, ReceiptFreshnessBoundariesOnAnInjectedClock) {
    const auto clock = std::make_shared<platform::system::ManualClock>(now);
    // The policy holds a clock object and not a time, and the test keeps its own pointer to the
    // same ManualClock. Setting that clock later changes what the policy sees.
    const Policy policy(standardKeys(), {}, 1, std::make_shared<TrustedSyncSystemClock>(clock));
    const PinnedState state = PinnedState::of(policy);
    struct Row {
        std::int64_t issuedAt, expiresAt;
        bool accepted;
    };
    // Both limits are inclusive. An issue time may lie up to 30000 milliseconds ahead of the
    // clock, and the expiry instant itself still counts as valid, with no extra allowance after
    // it.
    const std::vector<Row> rows{
        {now + 30000, now + 60000, true},   // issued exactly the allowed skew ahead
        {now + 30001, now + 60000, false},  // one millisecond further
        {now - 60000, now, true},           // expires this very millisecond
        {now - 60000, now - 1, false},      // expired one millisecond ago
        {now - 1, now + 1, true},
    };
    for (const Row& row : rows) {
        const auto receipt = ReceiptSpec{.issuedAt = row.issuedAt, .expiresAt = row.expiresAt}.build(state);
        EXPECT_EQ(refusalOf([&] { policy.verify(receipt, ReceiptType::upload); }).first,
                  row.accepted ? "ok" : "session-denied")
            << row.issuedAt - now << " " << row.expiresAt - now;
    }
    // The same receipt moves across both boundaries as the clock moves.
    const auto receipt = ReceiptSpec{.issuedAt = now + 30000, .expiresAt = now + 40000}.build(state);
    // The issue time is now 30001 milliseconds ahead, one too many. One tick later the same
    // receipt passes, so time is read afresh at each call and an earlier denial is not remembered.
    clock->setWallMillis(now - 1);
    EXPECT_EQ(refusalOf([&] { policy.verify(receipt, ReceiptType::upload); }).first, "session-denied");
    clock->setWallMillis(now);
    EXPECT_EQ(refusalOf([&] { policy.verify(receipt, ReceiptType::upload); }).first, "ok");
    clock->setWallMillis(now + 40000);
    EXPECT_EQ(refusalOf([&] { policy.verify(receipt, ReceiptType::upload); }).first, "ok");
    // One millisecond after the expiry of now + 40000, which was accepted a step before.
    clock->setWallMillis(now + 40001);
    EXPECT_EQ(refusalOf([&] { policy.verify(receipt, ReceiptType::upload); }).first, "session-denied");
    // Clocks at the ends of the range judge without overflowing.
    for (const std::int64_t extreme : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
        // At the maximum, adding the 30000 skew to the clock would overflow; at the minimum,
        // subtracting the clock from the issue time would. Signed overflow is undefined in C++, so
        // rearranging the freshness comparison can break these cases. The expected answers are
        // expired and issued too far ahead.
        const Policy edge(standardKeys(), {}, 1, std::make_shared<TrustedSyncFixedClock>(extreme));
        EXPECT_EQ(refusalOf([&] { edge.verify(ReceiptSpec{}.build(PinnedState::of(edge)), ReceiptType::upload); }).first,
                  "session-denied");
    }
}

TEST(TrustedSyncAgentClocks, SystemAndFixedClocks) {
    EXPECT_EQ(TrustedSyncFixedClock(42).nowMilliseconds(), 42);
    const auto manual = std::make_shared<platform::system::ManualClock>(-5);
    // A wall time before the epoch is raised to 0, while 1 passes through unchanged.
    EXPECT_EQ(TrustedSyncSystemClock(manual).nowMilliseconds(), 0);
    manual->setWallMillis(1);
    EXPECT_EQ(TrustedSyncSystemClock(manual).nowMilliseconds(), 1);
    // Without an argument the real clock is read. The bound would fail for a clock that returned
    // seconds, which are a thousand times smaller.
    EXPECT_GT(TrustedSyncSystemClock().nowMilliseconds(), 1'600'000'000'000);
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_sync_agent_trust_policy_tests
