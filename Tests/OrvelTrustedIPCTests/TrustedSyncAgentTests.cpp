/*
 * Exercises the vocabulary, field validators, reply shapes, receipts, envelopes and outbox
 * messages of the trusted sync protocol. Signature bytes here are fillers, so these tests judge
 * text, size, range and payload binding, not cryptography. A validator accepts by returning and
 * refuses by throwing; the tests catch the error through xpcErrorOf and compare the field it
 * names, which also fixes the order of the checks when several values are wrong. Most cases start
 * from a message that passes and change one thing, so a refusal can be traced to that change. The
 * tests share small builders but no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentReply.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncVerificationKey.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentWireValidation.hpp"
#include "TrustedIPCTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_sync_agent_tests {
namespace {

using namespace testing;
using Validation = TrustedSyncAgentWireValidation;
using Op = TrustedSyncAgentOperation;

TEST(TrustedSyncAgentVocabulary, OperationsAndReceiptTypes) {
    EXPECT_EQ(parseTrustedSyncAgentOperation("history-query"), Op::historyQuery);
    // Parsing is an exact match: a capital letter or an underscore in place of the hyphen gives no
    // operation, with no folding or repair of near misses.
    EXPECT_FALSE(parseTrustedSyncAgentOperation("Restore"));
    EXPECT_FALSE(parseTrustedSyncAgentOperation("history_query"));
    // The wire text is not derivable from the enumerator's name: semanticReplayAcknowledgement
    // shortens to "ack". Peers match on this text, so renaming the enumerator must not alter it.
    EXPECT_EQ(wireText(Op::semanticReplayAcknowledgement), "semantic-replay-ack");
    EXPECT_EQ(parseTrustedSyncAuthorityReceiptType("authoritative-upload-v1"), TrustedSyncAuthorityReceiptType::upload);
    EXPECT_TRUE(isControl(Op::restore) && !isControl(Op::acknowledgeUpload));
}

// The operations and receipt types in declaration order, with their wire
// texts, control flag and the receipt type each one carries.
TEST(TrustedSyncAgentVocabulary, OperationAndReceiptTypeTables) {
    using Type = TrustedSyncAuthorityReceiptType;
    // An empty receipt means the operation carries none, which is a different answer from carrying
    // a receipt of some type. Two of the seven operations have no receipt, and neither of them is
    // a control operation.
    struct Row {
        Op operation;
        std::string_view text;
        bool control;
        std::optional<Type> receipt;
    };
    const std::vector<Row> operations{
        {Op::submitRemoteGenerationEvidence, "submit-remote-generation-evidence", false, std::nullopt},
        {Op::fetchPublicationOutbox, "fetch-publication-outbox", false, std::nullopt},
        {Op::acknowledgeUpload, "acknowledge-upload", false, Type::upload},
        {Op::integrityAttest, "integrity-attest", true, Type::integrity},
        {Op::historyQuery, "history-query", true, Type::history},
        {Op::restore, "restore", true, Type::restore},
        {Op::semanticReplayAcknowledgement, "semantic-replay-ack", false, Type::semanticReplay},
    };
    // A fatal assertion, since the loop indexes the library's list with this table's length; going
    // on after a mismatch could read past the end. It also makes a newly added operation fail here
    // until it gets a row.
    ASSERT_EQ(allTrustedSyncAgentOperations.size(), operations.size());
    for (std::size_t i = 0; i < operations.size(); ++i) {
        const Row& row = operations[i];
        EXPECT_EQ(allTrustedSyncAgentOperations[i], row.operation) << row.text;
        EXPECT_EQ(wireText(row.operation), row.text);
        // Text to value and value to text are checked against the same literal, so the two
        // directions cannot drift apart together unnoticed.
        EXPECT_EQ(parseTrustedSyncAgentOperation(row.text), row.operation);
        EXPECT_EQ(isControl(row.operation), row.control) << row.text;
        EXPECT_EQ(requiredReceiptType(row.operation), row.receipt) << row.text;
    }
    const std::vector<std::pair<Type, std::string_view>> types{
        {Type::upload, "authoritative-upload-v1"},
        {Type::integrity, "authoritative-integrity-v1"},
        {Type::history, "authoritative-history-v1"},
        {Type::restore, "authoritative-restore-v1"},
        {Type::semanticReplay, "authoritative-semantic-replay-v1"},
    };
    ASSERT_EQ(allTrustedSyncAuthorityReceiptTypes.size(), types.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
        EXPECT_EQ(allTrustedSyncAuthorityReceiptTypes[i], types[i].first) << types[i].second;
        EXPECT_EQ(wireText(types[i].first), types[i].second);
        EXPECT_EQ(parseTrustedSyncAuthorityReceiptType(types[i].second), types[i].first);
    }
    // Near misses: a later version, a capital, a trailing space, the bare type name and no text.
    // The version suffix is part of the name, so "v2" is an unknown type and not a newer form of a
    // known one.
    for (std::string_view refused : {"authoritative-upload-v2", "Authoritative-upload-v1", "authoritative-upload-v1 ",
                                     "upload", ""}) {
        EXPECT_FALSE(parseTrustedSyncAuthorityReceiptType(refused)) << refused;
    }
}

TEST(TrustedSyncAgentVocabulary, VerificationKeys) {
    using Purpose = TrustedSyncVerificationKeyPurpose;
    // The comparison covers order as well as content, so inserting or swapping a purpose fails
    // here.
    EXPECT_EQ(allTrustedSyncVerificationKeyPurposes,
              (std::array{Purpose::remoteGenerationEvidence, Purpose::remoteAuthorityReceipt}));
    for (Purpose purpose : allTrustedSyncVerificationKeyPurposes) {
        EXPECT_EQ(parseTrustedSyncVerificationKeyPurpose(rawValue(purpose)), purpose);
    }
    // The round trip above would pass with any consistent pair of texts, so the literals are
    // pinned separately. Purposes use camel case on the wire, unlike the hyphenated operations.
    EXPECT_EQ(rawValue(Purpose::remoteGenerationEvidence), "remoteGenerationEvidence");
    EXPECT_EQ(rawValue(Purpose::remoteAuthorityReceipt), "remoteAuthorityReceipt");
    for (std::string_view refused : {"RemoteAuthorityReceipt", "remote-authority-receipt", "remoteAuthorityReceipt ", ""}) {
        EXPECT_FALSE(parseTrustedSyncVerificationKeyPurpose(refused)) << refused;
    }
    const TrustedSyncVerificationKey key("key-1", Purpose::remoteAuthorityReceipt, Bytes{1, 2, 3});
    EXPECT_EQ(key.keyID, "key-1");
    EXPECT_EQ(key.publicKeySPKIDER, (Bytes{1, 2, 3}));
    EXPECT_EQ(key, TrustedSyncVerificationKey("key-1", Purpose::remoteAuthorityReceipt, Bytes{1, 2, 3}));
    // One part differs at a time: purpose, then key bytes, then ID. Equality that ignored one of
    // them would treat keys for different uses as the same key.
    EXPECT_NE(key, TrustedSyncVerificationKey("key-1", Purpose::remoteGenerationEvidence, Bytes{1, 2, 3}));
    EXPECT_NE(key, TrustedSyncVerificationKey("key-1", Purpose::remoteAuthorityReceipt, Bytes{1, 2}));
    EXPECT_NE(key, TrustedSyncVerificationKey("key-2", Purpose::remoteAuthorityReceipt, Bytes{1, 2, 3}));
}

TEST(TrustedSyncAgentWireValidation, ScopeIdentifiers) {
    // Spaces around an identifier are allowed, though one made of spaces alone is refused below.
    // Slashes are accepted here because a URI scheme comes first, and 512 bytes is the longest
    // accepted length.
    for (const std::string& good : {std::string("repo-1"), std::string(" repo-1 "), std::string("s3://bucket/key"), std::string(512, 'a')}) {
        EXPECT_NO_THROW(Validation::scopeID(good, "repositoryID")) << good;
    }
    std::string emoji;  // thumbs up with a skin tone: one character, 8 bytes
    // Gives 300 visible characters but 300 * 8 = 2400 bytes. It is refused although 300 is under
    // 512, so the limit does not count visible characters.
    for (int i = 0; i < 300; ++i) emoji += "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd";
    for (const std::string& bad : {std::string(), std::string("   "), std::string("\t"), std::string(513, 'a'), emoji,
                                  std::string("repo/one"), std::string("a\\b"), std::string("/abs"),
                                  std::string("~/x"), std::string("C:repo"), std::string("file:repo"),
                                  std::string("FILE://host/x"), std::string("s3://bucket/./x")}) {
        // The label handed to the validator comes back as the error's field. Callers rely on this
        // to tell the peer which part of a message was wrong, since the same rule serves several
        // fields.
        EXPECT_EQ(xpcErrorOf([&] { Validation::scopeID(bad, "repositoryID"); })->field(), "repositoryID") << bad;
    }
    // Refused in turn: nothing before "://", nothing after it, a scheme of 33 characters, one that
    // starts with a digit, and one with an underscore. The 32-character scheme further down is the
    // accepted side of the length limit.
    EXPECT_FALSE(Validation::hasBoundedNonFileURIScheme("://x"));
    EXPECT_FALSE(Validation::hasBoundedNonFileURIScheme("s3://"));
    EXPECT_FALSE(Validation::hasBoundedNonFileURIScheme(std::string(33, 'a') + "://x"));
    EXPECT_FALSE(Validation::hasBoundedNonFileURIScheme("1abc://x"));
    EXPECT_FALSE(Validation::hasBoundedNonFileURIScheme("a_b://x"));
    EXPECT_TRUE(Validation::hasBoundedNonFileURIScheme(std::string(32, 'a') + "://x"));
    // References get twice the room of scope identifiers: 1024 bytes are accepted here, where a
    // scope identifier stops at 512.
    EXPECT_NO_THROW(Validation::opaqueReference(std::string(1024, 'r'), "remoteReference"));
    EXPECT_TRUE(xpcErrorOf([] { Validation::opaqueReference(std::string(1025, 'r'), "remoteReference"); }));
    EXPECT_TRUE(xpcErrorOf([] { Validation::opaqueReference("a\x7f", "remoteReference"); }));
    // Blank text is where the two validators part: a reference of three spaces passes, while
    // scopeID refuses the same value.
    EXPECT_NO_THROW(Validation::opaqueReference("   ", "remoteReference"));
}

// The local-path and URI rules behind both field validators, one value per
// row: whether scopeID and opaqueReference accept it.
TEST(TrustedSyncAgentWireValidation, LocalPathTable) {
    // Two separate verdicts per value, because the validators share the path rules but differ on
    // blank text. In this table "   " is the one row where the verdicts are not equal.
    struct Case {
        std::string value;
        bool scope;
        bool reference;
    };
    const std::vector<Case> cases{
        {"repo-1", true, true},
        {"s3://bucket/key", true, true},
        {"https://host.example/a/b", true, true},
        {"git+ssh://host/repo", true, true},
        {"repo/one", false, false},
        {"a\\b", false, false},
        {"repo\\", false, false},
        {"\\server", false, false},
        {"/abs", false, false},
        {"/", false, false},
        {"~/x", false, false},
        {"~\\x", false, false},
        {"C:repo", false, false},
        {"c:", false, false},
        {"file:repo", false, false},
        {"FILE://host/x", false, false},
        {"File:///etc", false, false},
        {"s3://bucket/./x", false, false},
        {"s3://bucket/../x", false, false},
        {"s3://bucket/.", false, false},
        {".", false, false},
        {"..", false, false},
        {"./x", false, false},
        {"x/..", false, false},
        {"...", true, true},
        {"a.b", true, true},
        {"://x", false, false},
        {"s3://", false, false},
        {"1abc://x", false, false},
        {"a_b://x", false, false},
        {std::string(32, 's') + "://x", true, true},
        {std::string(33, 's') + "://x", false, false},
        {"~x", true, true},
        {"a\x7f" "b", false, false},
        {"a\tb", false, false},
        {"\xc2\x80" "c1", true, true},
        {"   ", false, true},
        {"", false, false},
    };
    for (const auto& c : cases) {
        // No error means accepted, hence the negation. Both results are collected before
        // comparing, so a wrong verdict from one validator does not hide the other's.
        const bool scope = !xpcErrorOf([&] { Validation::scopeID(c.value, "f"); });
        const bool reference = !xpcErrorOf([&] { Validation::opaqueReference(c.value, "f"); });
        EXPECT_EQ(scope, c.scope) << c.value;
        EXPECT_EQ(reference, c.reference) << c.value;
    }
    // Reference length in UTF-8 bytes: 1024 accepted, 1025 refused, also
    // when the last character is multi-byte.
    EXPECT_FALSE(xpcErrorOf([] { Validation::opaqueReference(std::string(1022, 'r') + "\xc3\xa9", "f"); }));
    // 1023 + 2 = 1025 bytes but 1024 characters, so a check that counted characters would wrongly
    // let this through.
    EXPECT_TRUE(xpcErrorOf([] { Validation::opaqueReference(std::string(1023, 'r') + "\xc3\xa9", "f"); }));
    // Text that is not UTF-8 is refused by both, never read past its end.
    for (const std::string& bad : {std::string("\xff"), std::string("ab\xc3"), std::string("\xe0\x80")}) {
        // The samples are a byte that never occurs in UTF-8, a two-byte sequence cut after its
        // lead byte, and a three-byte sequence with one byte missing. The last two end in
        // mid-character, where a decoder that trusts the lead byte would run on.
        EXPECT_TRUE(xpcErrorOf([&] { Validation::scopeID(bad, "f"); })) << bad;
        EXPECT_TRUE(xpcErrorOf([&] { Validation::opaqueReference(bad, "f"); })) << bad;
    }
}

TEST(TrustedSyncAgentWireValidation, AppendAndDigest) {
    Bytes buffer;
    trustedSyncAppend(bytesOf("abc"), buffer);
    // The length goes first as eight big-endian bytes, here 3, then the data. Prefixing keeps
    // joined parts distinct: "ab" then "c" gives other bytes than "a" then "bc". The result is
    // appended, so earlier buffer content would stay in front.
    EXPECT_EQ(buffer, (Bytes{0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'}));
    // Digests are compared as text throughout, in the form of 64 lowercase hex digits.
    EXPECT_EQ(trustedSyncSHA256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Builds an entry whose hash matches its payload, so a refusal comes from the sequence or size the
// caller chose. Other fields are constant, which means that entries made here share one entry ID
// and repository.
TrustedSyncPublicationOutboxEntry entry(std::int64_t sequence, std::size_t sealedBytes) {
    Bytes sealed(sealedBytes, 0x42);
    // Hashed before the payload is moved into the entry; afterwards the local vector could no
    // longer be relied on for its bytes.
    const std::string hash = trustedSyncSHA256(sealed);
    return TrustedSyncPublicationOutboxEntry{"entry-1",   "repo-1", hashOf('1'),       hashOf('2'), "upload-1",
                                             sequence,    "aes-256-gcm", std::move(sealed), hash};
}

TEST(TrustedSyncAgentReply, ShapeRules) {
    const auto outbox = [](std::vector<TrustedSyncPublicationOutboxEntry> entries) {
        return TrustedSyncAgentReply(true, "ok", "", Op::fetchPublicationOutbox, false, std::nullopt,
                                     std::move(entries), std::nullopt, std::nullopt, std::nullopt);
    };
    // Turns the outcome into one string: the refused field, or empty when the reply is accepted.
    // The operation passed in is the one the caller asked for, which may differ from the one the
    // reply states.
    const auto fieldOf = [](const TrustedSyncAgentReply& reply, Op op) {
        const auto error = xpcErrorOf([&] { Validation::reply(reply, op); });
        return error ? error->field() : std::string();
    };
    EXPECT_EQ(fieldOf(outbox({}), Op::fetchPublicationOutbox), "");
    // One entry more than the 16 a page may hold. The copies also repeat sequence 1, yet the shape
    // is what gets reported, so the count is judged before the entries are.
    EXPECT_EQ(fieldOf(outbox(std::vector(17, entry(1, 28))), Op::fetchPublicationOutbox), "reply.shape");
    std::vector<TrustedSyncPublicationOutboxEntry> heavy;
    // Payload total is 262144 + 262144 + 28 = 524316 bytes, 28 more than 524288. The number of
    // entries is fine and the sequences rise 1, 2, 3, so the combined size is what this case aims
    // at.
    for (int i = 1; i <= 3; ++i) heavy.push_back(entry(i, i == 3 ? 28 : 262144));
    EXPECT_EQ(fieldOf(outbox(heavy), Op::fetchPublicationOutbox), "reply.entries");
    // The same entry twice, with sequence 2 both times. A page that repeats an entry is refused as
    // a whole and not reduced to one copy.
    EXPECT_EQ(fieldOf(outbox({entry(2, 28), entry(2, 28)}), Op::fetchPublicationOutbox), "reply.entries");
    // One byte under the shortest sealed payload accepted. The hash still matches the 27 bytes, so
    // length alone is wrong, and the error names the entry's field and not the reply's.
    EXPECT_EQ(fieldOf(outbox({entry(1, 27)}), Op::fetchPublicationOutbox), "entry.sealedPayload");

    const auto control = [](std::size_t bytes, bool upper) {
        Bytes result(bytes, 1);
        std::string hash = trustedSyncSHA256(result);
        if (upper) {
            // The cast to unsigned char is needed because toupper is undefined for negative char
            // values. Digits stay as they are, so the hash keeps its value and changes only in
            // spelling.
            for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return TrustedSyncAgentReply(true, "ok", "", Op::restore, false, hashOf('a'), std::nullopt, std::nullopt,
                                     std::move(result), hash);
    };
    // An encrypted result has the same lower bound of 28 bytes as an outbox payload, but falling
    // short is reported as a wrong shape of the reply.
    EXPECT_EQ(fieldOf(control(27, false), Op::restore), "reply.shape");
    EXPECT_EQ(fieldOf(control(28, false), Op::restore), "");
    // The uppercase text stands for the right digest and is still refused: hashes have one
    // accepted spelling.
    EXPECT_EQ(fieldOf(control(28, true), Op::restore), "reply.encryptedResultHash");
    // A reply that is valid in itself is refused when it answers another operation, so an answer
    // cannot be taken for the result of a different request.
    EXPECT_EQ(fieldOf(control(28, false), Op::historyQuery), "reply.operation");

    const auto failure = TrustedSyncAgentReply::failure(TrustedXPCError::invalidRequest("outboxPage"),
                                                        Op::fetchPublicationOutbox);
    // The failure reply takes its code and message from the error: the invalid-request case gives
    // the code, and the field name is put after "invalid " in the message.
    EXPECT_EQ(failure.fields().code, "invalid-request");
    EXPECT_EQ(failure.fields().message, "invalid outboxPage");
    EXPECT_EQ(failure.fields().operation, "fetch-publication-outbox");
    EXPECT_EQ(fieldOf(failure, Op::fetchPublicationOutbox), "");
    // A failure cannot be presented as a replay; the same reply without asReplay passed on the
    // line before.
    EXPECT_EQ(fieldOf(failure.asReplay(), Op::fetchPublicationOutbox), "reply.failureShape");
    // Success is tied to the code "ok". This reply claims success with another word and is refused
    // for its code, although it has the hash an accepted operation would carry.
    const TrustedSyncAgentReply accepted(true, "accepted", "", Op::acknowledgeUpload, false, hashOf('a'), std::nullopt,
                                         std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(fieldOf(accepted, Op::acknowledgeUpload), "reply.code");
}

TEST(TrustedSyncAuthorityReceipt, CanonicalPayloadAndValidation) {
    TrustedSyncAuthorityReceipt receipt;
    receipt.receiptType = "authoritative-upload-v1";
    receipt.receiptID = "receipt-1";
    receipt.repositoryID = "repo\"1";
    receipt.generationID = hashOf('1');
    receipt.semanticCommitHash = hashOf('2');
    receipt.subjectHash = hashOf('3');
    receipt.remoteReference = "s3://bucket/key";
    receipt.authorityEpoch = 1;
    receipt.issuedAtMilliseconds = 1000;
    // 301000 - 1000 = 300000 milliseconds, the longest lifetime accepted; the later step that adds
    // one millisecond depends on starting exactly here.
    receipt.expiresAtMilliseconds = 301000;
    // Must come after the other fields are set, because canonicalPayload() serialises their
    // current values. A field changed later would leave the envelope bound to the old content.
    receipt.signedEnvelope = TrustedSyncEd25519Envelope{1, "Ed25519", std::string(32, 'f'), receipt.canonicalPayload(),
                                                        Bytes(64, 1), hashOf('4'), hashOf('5'), 1};
    const std::string payload(receipt.signedEnvelope.canonicalPayload.begin(),
                              receipt.signedEnvelope.canonicalPayload.end());
    // Canonical form means members in alphabetical order, no whitespace, bare numbers and escaped
    // quotes. The text is written out in full because signer and verifier must produce identical
    // bytes; another member order would be equal JSON but a different message.
    EXPECT_EQ(payload,
              "{\"authority_epoch\":1,\"expires_at_ms\":301000,\"generation_id\":\"" + hashOf('1') +
                  "\",\"issued_at_ms\":1000,\"receipt_id\":\"receipt-1\",\"receipt_type\":\"authoritative-upload-v1\","
                  "\"remote_reference\":\"s3://bucket/key\",\"repository_id\":\"repo\\\"1\",\"semantic_commit_hash\":\"" +
                  hashOf('2') + "\",\"subject_hash\":\"" + hashOf('3') + "\"}");
    const TrustedSyncReceiptRequest upload({"s", hashOf('a'), "r", 1}, Op::acknowledgeUpload, receipt);
    EXPECT_EQ(upload.validatedOperation(), Op::acknowledgeUpload);
    const TrustedSyncReceiptRequest restore({"s", hashOf('a'), "r", 1}, Op::restore, receipt);
    // The receipt is intact, but a restore calls for a restore receipt and this one is for an
    // upload.
    EXPECT_EQ(xpcErrorOf([&] { restore.validatedOperation(); })->field(), "receiptType");
    const TrustedSyncReceiptRequest outbox({"s", hashOf('a'), "r", 1}, Op::fetchPublicationOutbox, receipt);
    // An operation that takes no receipt is refused as a denied role and not as a bad field, since
    // no change to the receipt could make the request acceptable.
    EXPECT_EQ(xpcErrorOf([&] { outbox.validatedOperation(); })->errorCase(), TrustedXPCError::Case::roleDenied);
    auto late = receipt;
    // The envelope is now out of step with the expiry too, yet the lifetime of 300001 is what gets
    // reported: the receipt's own fields are judged before the payload is compared.
    late.expiresAtMilliseconds += 1;
    EXPECT_EQ(xpcErrorOf([&] { late.validate(TrustedSyncAuthorityReceiptType::upload); })->field(), "receiptValidity");
    auto spaced = receipt;
    // A space after the opening brace leaves the JSON meaning unchanged. Binding compares bytes,
    // so it is refused.
    spaced.signedEnvelope.canonicalPayload.insert(spaced.signedEnvelope.canonicalPayload.begin() + 1, ' ');
    EXPECT_EQ(xpcErrorOf([&] { spaced.validate(TrustedSyncAuthorityReceiptType::upload); })->field(),
              "signedEnvelope.payloadBinding");
}

// Each field of a receipt refused with its own text, in the order the
// fields are tested. Field changes are made before the envelope payload is
// written, so only the tested field is wrong; envelope changes come after.
TEST(TrustedSyncAuthorityReceipt, RefusalsInOrder) {
    using Receipt = TrustedSyncAuthorityReceipt;
    // Starts from an accepted receipt and lets the caller alter it at two points. Either hook may
    // be null, and an empty std::function tests false, so it is skipped.
    const auto build = [](const std::function<void(Receipt&)>& fields, const std::function<void(Receipt&)>& envelope) {
        Receipt receipt;
        receipt.receiptType = "authoritative-upload-v1";
        receipt.receiptID = "receipt-1";
        receipt.repositoryID = "repo-1";
        receipt.generationID = hashOf('1');
        receipt.semanticCommitHash = hashOf('2');
        receipt.subjectHash = hashOf('3');
        receipt.remoteReference = "s3://bucket/key";
        receipt.authorityEpoch = 1;
        receipt.issuedAtMilliseconds = 1000;
        receipt.expiresAtMilliseconds = 2000;
        if (fields) fields(receipt);
        receipt.signedEnvelope = TrustedSyncEd25519Envelope{1,           "Ed25519",   std::string(32, 'f'),
                                                            receipt.canonicalPayload(), Bytes(64, 1), hashOf('4'),
                                                            hashOf('5'), 1};
        if (envelope) envelope(receipt);
        return receipt;
    };
    struct Row {
        const char* name;
        std::function<void(Receipt&)> fields;
        std::function<void(Receipt&)> envelope;
        std::string field;  // empty: accepted
    };
    // Rows follow the order of the checks. The boundary pairs are worth keeping together: with
    // issue time 1000, expiry 1000 is refused as no lifetime at all, 301000 is accepted and 301001
    // is one millisecond too long. The last row shows that a quote is legal in a repository ID
    // provided the payload escapes it.
    const std::vector<Row> rows{
        {"valid", nullptr, nullptr, ""},
        {"restore receipt for an upload", [](Receipt& r) { r.receiptType = "authoritative-restore-v1"; }, nullptr,
         "receiptType"},
        {"type text with another version", [](Receipt& r) { r.receiptType = "authoritative-upload-v2"; }, nullptr,
         "receiptType"},
        {"receipt ID with ..", [](Receipt& r) { r.receiptID = "a..b"; }, nullptr, "receiptID"},
        {"repository as a path", [](Receipt& r) { r.repositoryID = "repo/one"; }, nullptr, "repositoryID"},
        {"uppercase generation", [](Receipt& r) { r.generationID = std::string(64, 'A'); }, nullptr, "generationID"},
        {"short commit", [](Receipt& r) { r.semanticCommitHash.pop_back(); }, nullptr, "semanticCommitHash"},
        {"subject not hex", [](Receipt& r) { r.subjectHash = std::string(64, 'g'); }, nullptr, "subjectHash"},
        {"absolute reference", [](Receipt& r) { r.remoteReference = "/var/x"; }, nullptr, "remoteReference"},
        {"empty reference", [](Receipt& r) { r.remoteReference.clear(); }, nullptr, "remoteReference"},
        {"epoch 0, everything after right", [](Receipt& r) { r.authorityEpoch = 0; }, nullptr, "authorityEpoch"},
        {"epoch 0 and issue time 0: the first is reported",
         [](Receipt& r) {
             // Both values are refused when alone, so the reported field tells which check comes
             // first.
             r.authorityEpoch = 0;
             r.issuedAtMilliseconds = 0;
         },
         nullptr, "authorityEpoch"},
        {"issue time 0", [](Receipt& r) { r.issuedAtMilliseconds = 0; }, nullptr, "receiptValidity"},
        {"expiry equal to the issue time", [](Receipt& r) { r.expiresAtMilliseconds = 1000; }, nullptr,
         "receiptValidity"},
        {"expiry before the issue time", [](Receipt& r) { r.expiresAtMilliseconds = 999; }, nullptr,
         "receiptValidity"},
        {"lifetime of exactly 300000", [](Receipt& r) { r.expiresAtMilliseconds = 301000; }, nullptr, ""},
        {"lifetime of 300001", [](Receipt& r) { r.expiresAtMilliseconds = 301001; }, nullptr, "receiptValidity"},
        {"envelope payload of 16385 bytes", nullptr,
         [](Receipt& r) { r.signedEnvelope.canonicalPayload.assign(16385, '{'); }, "signedEnvelope.canonicalPayload"},
        {"envelope signed by an uppercase key ID", nullptr,
         [](Receipt& r) { r.signedEnvelope.signerKeyID = std::string(32, 'F'); }, "signedEnvelope.signerKeyID"},
        {"envelope payload of another receipt", nullptr,
         [](Receipt& r) {
             // The substitute is a well-formed canonical payload that differs in the receipt ID,
             // so it passes the envelope's own checks and fails only when compared with this
             // receipt.
             Receipt other = r;
             other.receiptID = "receipt-2";
             r.signedEnvelope.canonicalPayload = other.canonicalPayload();
         },
         "signedEnvelope.payloadBinding"},
        {"envelope payload with members in another order", nullptr,
         [](Receipt& r) {
             std::string text(r.signedEnvelope.canonicalPayload.begin(), r.signedEnvelope.canonicalPayload.end());
             // Moves the first member to the end: it is cut out right after the opening brace,
             // then put before the closing one with its comma in front instead of behind. The
             // result is valid JSON with the same members and values, now ending in
             // "authority_epoch":1}.
             const std::string first = "\"authority_epoch\":1,";
             text.erase(1, first.size());
             text.insert(text.size() - 1, "," + first.substr(0, first.size() - 1));
             r.signedEnvelope.canonicalPayload = bytesOf(text);
         },
         "signedEnvelope.payloadBinding"},
        {"quote in the repository, escaped in the payload",
         [](Receipt& r) { r.repositoryID = "repo\"1"; }, nullptr, ""},
    };
    for (const Row& row : rows) {
        const Receipt receipt = build(row.fields, row.envelope);
        // The expected type is always upload, which is why the row with a valid restore receipt
        // still fails.
        const auto error = xpcErrorOf([&] { receipt.validate(TrustedSyncAuthorityReceiptType::upload); });
        EXPECT_EQ(error ? error->field() : std::string(), row.field) << row.name;
    }
}

TEST(TrustedSyncEd25519Envelope, FieldOrder) {
    // A minimal envelope whose two-byte payload exactly fills the limit of 2 passed to validate,
    // so the limit is inclusive and one more byte goes over it.
    TrustedSyncEd25519Envelope envelope{1, "Ed25519", std::string(32, 'a'), bytesOf("{}"), Bytes(64, 0),
                                        hashOf('1'), hashOf('2'), 1};
    EXPECT_NO_THROW(envelope.validate(2));
    // Works on a fresh copy per change, so no mutation carries over into the next expectation.
    const auto field = [&](const std::function<void(TrustedSyncEd25519Envelope&)>& change) {
        auto copy = envelope;
        change(copy);
        return xpcErrorOf([&] { copy.validate(2); })->field();
    };
    EXPECT_EQ(field([](auto& e) { e.version = 2; }), "signedEnvelope.version");
    EXPECT_EQ(field([](auto& e) { e.signatureAlgorithm = "ed25519"; }), "signedEnvelope.signatureAlgorithm");
    EXPECT_EQ(field([](auto& e) { e.signerKeyID = std::string(32, 'A'); }), "signedEnvelope.signerKeyID");
    // One byte is within the limit, so this is refused for not being UTF-8; the three bytes on the
    // next line are plain text and refused for size. Both name the same field.
    EXPECT_EQ(field([](auto& e) { e.canonicalPayload = Bytes{0xff}; }), "signedEnvelope.canonicalPayload");
    EXPECT_EQ(field([](auto& e) { e.canonicalPayload = Bytes(3, 'x'); }), "signedEnvelope.canonicalPayload");
    // One byte short of the 64 an Ed25519 signature has.
    EXPECT_EQ(field([](auto& e) { e.signature = Bytes(63, 0); }), "signedEnvelope.signature");
    EXPECT_EQ(field([](auto& e) { e.revocationEpoch = 0; }), "signedEnvelope.revocationEpoch");
}

TEST(TrustedSyncPublicationOutbox, RequestAndEntryValidation) {
    // An absent cursor is valid, and 16 entries with 524288 bytes are accepted as limits.
    TrustedSyncPublicationOutboxRequest request{{"s", hashOf('a'), "r", 1}, "repo-1", std::nullopt, 16, 524288};
    EXPECT_NO_THROW(request.validate());
    // Zero and negative counts are refused and not read as "no limit"; 17 is the first value over
    // the top.
    for (std::int64_t n : {0, 17, -1}) {
        auto copy = request;
        copy.maximumEntries = n;
        EXPECT_EQ(xpcErrorOf([&] { copy.validate(); })->field(), "maximumEntries");
    }
    // Two dots in a cursor are refused, as they are in a receipt ID. The request is changed in
    // place because no later check needs it valid.
    request.cursor = "a..b";
    EXPECT_EQ(xpcErrorOf([&] { request.validate(); })->field(), "cursor");
    auto e = entry(1, 28);
    EXPECT_NO_THROW(e.validate(std::string("repo-1")));
    // The entry is sound, but it belongs to a repository other than the one the caller expects.
    EXPECT_EQ(xpcErrorOf([&] { e.validate(std::string("repo-2")); })->field(), "entry.repositoryID");
    e.cipherSuite = "AES-256-GCM";
    // With no expected repository that comparison is left out, and the entry's other rules still
    // apply. The cipher name is matched exactly, so capitals are refused.
    EXPECT_EQ(xpcErrorOf([&] { e.validate(std::nullopt); })->field(), "entry.cipherSuite");
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_sync_agent_tests
