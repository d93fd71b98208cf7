/*
 * Pins the byte format of the sync messages by encoding fixtures, damaging the bytes, and checking
 * which error the matching decoder raises. Hand-built payloads come from `putWord` and `putText`,
 * while `replaceField` swaps one text inside an otherwise valid payload. Two kinds of refusal are
 * kept apart: `frameErrorOf` yields a frame case for bytes that cannot be read, and `xpcErrorOf`
 * yields an error whose field names the broken reply rule. Many cases are built so that only one
 * check can give the expected error, which also pins the order of the decoder's checks.
 */
#include <gtest/gtest.h>

#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "TrustedSyncAgentTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_canonical_xpc_sync_payload_tests {
namespace {

using namespace testing;
using Codec = TrustedCanonicalXPCPayloadCodec;
using Op = TrustedSyncAgentOperation;
using Frame = TrustedBoundedXPCFrameError::Case;

// Big-endian helpers for hand-built payloads.
void putWord(Bytes& out, std::uint64_t value) {
    // Shifting from 56 bits down to 0 puts the highest byte first: 16 becomes seven zero bytes
    // followed by 0x10.
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
// A text is a four-byte big-endian length followed by its raw bytes with no terminator, so "ok" is
// 00 00 00 02 6f 6b and an empty text is four zero bytes.
void putText(Bytes& out, std::string_view text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), text.begin(), text.end());
}

// The offset of the first occurrence of `needle` in `hay`.
std::size_t find(const Bytes& hay, const Bytes& needle) {
    // Callers must pass a needle that occurs in the payload. When it occurs more than once the
    // earliest position is returned, so a test that means a later field needs a longer needle.
    const auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
    EXPECT_NE(it, hay.end());
    return static_cast<std::size_t>(it - hay.begin());
}

// Replaces the length-prefixed field whose current value is `was`.
Bytes replaceField(Bytes payload, std::string_view was, std::string_view now) {
    // Both texts are built with their length prefix. The search then matches a whole field and not
    // the same letters inside a longer text, and the replacement carries its own correct length,
    // so the fields after it still line up.
    Bytes oldField, newField;
    putText(oldField, was);
    putText(newField, now);
    const std::size_t at = find(payload, oldField);
    payload.erase(payload.begin() + static_cast<std::ptrdiff_t>(at),
                  payload.begin() + static_cast<std::ptrdiff_t>(at + oldField.size()));
    // The position is kept as an offset because the erase invalidates iterators from that point
    // on; the offset still marks where the old field began.
    payload.insert(payload.begin() + static_cast<std::ptrdiff_t>(at), newField.begin(), newField.end());
    return payload;
}

TEST(TrustedCanonicalXPCSyncPayloads, RequestsRoundTrip) {
    const auto evidence = evidenceRequest();
    EXPECT_EQ(Codec::decodeSyncEvidence(Codec::encode(evidence)), evidence);
    auto outbox = outboxRequest();
    EXPECT_EQ(Codec::decodeSyncOutbox(Codec::encode(outbox)), outbox);
    // An absent cursor takes the other branch of the optional field, so both forms have to survive
    // the trip.
    outbox.cursor.reset();
    EXPECT_EQ(Codec::decodeSyncOutbox(Codec::encode(outbox)), outbox);
    for (Op op : allTrustedSyncAgentOperations) {
        // Operations without a required receipt type have no receipt request to build, so they are
        // left out here.
        if (!requiredReceiptType(op)) continue;
        const auto request = receiptRequest(op);
        const auto decoded = Codec::decodeSyncReceipt(Codec::encode(request));
        EXPECT_EQ(decoded, request) << wireText(op);
        // The decoded request holds the operation as its wire text and not as an enum value, hence
        // the comparison with `wireText`.
        EXPECT_EQ(decoded.operation, wireText(op));
    }
    // The request encoders validate nothing: invalid values travel and are
    // judged by the receiving side.
    TrustedSyncPublicationOutboxRequest odd{{"", "", "", -5}, "/abs", std::string(""), 0, 0};
    // The -5 in the envelope comes back unchanged, so that number is read as a signed value. The
    // two page limits are treated differently, as the next check shows. Empty texts, an empty
    // cursor that is present, and limits of zero also pass.
    EXPECT_EQ(Codec::decodeSyncOutbox(Codec::encode(odd)), odd);
    // A negative page limit is written as its bit pattern, which no decoder
    // accepts.
    odd.maximumEntries = -1;
    EXPECT_EQ(frameErrorOf([&] { Codec::decodeSyncOutbox(Codec::encode(odd)); }), Frame::nonCanonicalPayload);
}

// Round trips alone would still pass if encoder and decoder changed together. Building the
// expected bytes by hand fixes the field order, the widths and the byte order themselves.
TEST(TrustedCanonicalXPCSyncPayloads, RequestEnvelopeHasTheControlPrefixBytes) {
    const auto outbox = outboxRequest();
    Bytes expected;
    putText(expected, "session-1");
    putText(expected, bindingHash());
    putText(expected, "request-1");
    putWord(expected, 1);
    putText(expected, "repo-1");
    // One byte tells whether the optional cursor follows: 1 here, with the text right after it.
    expected.push_back(1);
    putText(expected, "cursor-1");
    putWord(expected, 16);
    putWord(expected, 524288);
    EXPECT_EQ(Codec::encode(outbox), expected);
    // A session request consists of just the four control fields, so its whole encoding must equal
    // the start of the outbox encoding. The comparison walks the shorter sequence, which is why
    // `prefix` supplies both end points.
    const TrustedXPCSessionRequest session{{"session-1", bindingHash(), "request-1", 1}};
    const Bytes prefix = Codec::encode(session);
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), expected.begin()));
}

// The operation is passed to both encode and decode, since a reply is only valid as the answer to
// a particular request. Failure replies name their operation too and go through the same path as
// successes.
TEST(TrustedCanonicalXPCSyncPayloads, RepliesRoundTripForEveryOperation) {
    for (Op op : allTrustedSyncAgentOperations) {
        const auto reply = successReply(op);
        EXPECT_EQ(Codec::decodeSyncReply(Codec::encode(reply, op), op), reply) << wireText(op);
        const auto failure = TrustedSyncAgentReply::failure(TrustedXPCError(TrustedXPCError::Case::replay), op);
        EXPECT_EQ(Codec::decodeSyncReply(Codec::encode(failure, op), op), failure) << wireText(op);
    }
}

// Every strict prefix of a valid payload and the payload with one more byte
// are refused as non-canonical.
TEST(TrustedCanonicalXPCSyncPayloads, TruncationsAndLeftoversAreRefused) {
    // Wrapping each decoder in a function of the same signature lets one loop cut all the message
    // kinds, and the name identifies the failing one.
    struct Case {
        std::string name;
        Bytes payload;
        std::function<void(ByteView)> decode;
    };
    auto smallEvidence = evidenceRequest();
    const std::vector<Case> cases{
        {"evidence", Codec::encode(smallEvidence), [](ByteView p) { Codec::decodeSyncEvidence(p); }},
        {"outbox", Codec::encode(outboxRequest()), [](ByteView p) { Codec::decodeSyncOutbox(p); }},
        {"receipt", Codec::encode(receiptRequest(Op::restore)), [](ByteView p) { Codec::decodeSyncReceipt(p); }},
        {"reply", Codec::encode(successReply(Op::fetchPublicationOutbox), Op::fetchPublicationOutbox),
         [](ByteView p) { Codec::decodeSyncReply(p, Op::fetchPublicationOutbox); }},
    };
    for (const auto& c : cases) {
        // The intact payload has to decode first; otherwise a broken fixture would make every cut
        // below look correctly refused.
        EXPECT_FALSE(frameErrorOf([&] { c.decode(c.payload); })) << c.name;
        // Lengths run from 0 to size minus 1, so the empty payload is included and the complete
        // one is not. The fatal assertion ends the test at the first wrong cut instead of
        // reporting thousands of them.
        for (std::size_t n = 0; n < c.payload.size(); ++n) {
            ASSERT_EQ(frameErrorOf([&] { c.decode(ByteView(c.payload).first(n)); }), Frame::nonCanonicalPayload)
                << c.name << " cut at " << n;
        }
        Bytes longer = c.payload;
        longer.push_back(0);
        EXPECT_EQ(frameErrorOf([&] { c.decode(longer); }), Frame::nonCanonicalPayload) << c.name;
    }
}

// The signature record: its payload maximum depends on the message, its
// signature field holds at most 64 bytes and its version is a uint63.
TEST(TrustedCanonicalXPCSyncPayloads, SignatureRecordLimits) {
    // Oversized fields can be produced with the ordinary encoder because it does not check these
    // limits, so it is the decoder that is being measured.
    const auto evidenceWith = [](std::size_t payloadBytes, std::size_t signatureBytes) {
        auto request = evidenceRequest();
        request.signedEnvelope.canonicalPayload.assign(payloadBytes, 'p');
        request.signedEnvelope.signature.assign(signatureBytes, 's');
        return Codec::encode(request);
    };
    const auto receiptWith = [](std::size_t payloadBytes) {
        auto request = receiptRequest(Op::acknowledgeUpload);
        request.receipt.signedEnvelope.canonicalPayload.assign(payloadBytes, 'p');
        return Codec::encode(request);
    };
    struct Case {
        std::string name;
        Bytes payload;
        std::function<void(ByteView)> decode;
        // No value means that the payload must decode.
        std::optional<Frame> error;
    };
    const auto evidence = [](ByteView p) { Codec::decodeSyncEvidence(p); };
    const auto receipt = [](ByteView p) { Codec::decodeSyncReceipt(p); };
    // A version of -1 is written as eight 0xff bytes. Its top bit is set, which puts it outside
    // the 63-bit range.
    auto negative = evidenceRequest();
    negative.signedEnvelope.version = -1;
    // Each limit is tried at its last accepted value and one above: 65536 and 65537 for evidence,
    // 16384 and 16385 for a receipt. The 63-byte signature shows that 64 is a ceiling and not a
    // required length.
    const std::vector<Case> cases{
        {"evidence payload 65536", evidenceWith(65536, 64), evidence, std::nullopt},
        {"evidence payload 65537", evidenceWith(65537, 64), evidence, Frame::nonCanonicalPayload},
        {"receipt payload 16384", receiptWith(16384), receipt, std::nullopt},
        {"receipt payload 16385", receiptWith(16385), receipt, Frame::nonCanonicalPayload},
        {"signature 63 bytes", evidenceWith(10, 63), evidence, std::nullopt},
        {"signature 64 bytes", evidenceWith(10, 64), evidence, std::nullopt},
        {"signature 65 bytes", evidenceWith(10, 65), evidence, Frame::nonCanonicalPayload},
        {"version with the top bit", Codec::encode(negative), evidence, Frame::nonCanonicalPayload},
    };
    for (const auto& c : cases) EXPECT_EQ(frameErrorOf([&] { c.decode(c.payload); }), c.error) << c.name;
}

TEST(TrustedCanonicalXPCSyncPayloads, ReceiptRequestNamesKnownOperationAndType) {
    const Bytes valid = Codec::encode(receiptRequest(Op::historyQuery));
    struct Case {
        std::string name;
        Bytes payload;
        std::optional<Frame> error;
    };
    // A wrong operation name and a wrong receipt type give different errors: `operationDenied` for
    // the first, `nonCanonicalPayload` for the second. Names are compared exactly, so neither a
    // trailing blank nor a capital letter is tolerated. The replaced fields have correct lengths,
    // which leaves the text itself as the only reason to refuse.
    const std::vector<Case> cases{
        {"history-query", valid, std::nullopt},
        {"trailing blank", replaceField(valid, "history-query", "history-query "), Frame::operationDenied},
        {"capital letter", replaceField(valid, "history-query", "History-query"), Frame::operationDenied},
        {"empty operation", replaceField(valid, "history-query", ""), Frame::operationDenied},
        {"receipt type version changed",
         replaceField(valid, "authoritative-history-v1", "authoritative-history-v2"), Frame::nonCanonicalPayload},
        {"receipt type unknown", replaceField(valid, "authoritative-history-v1", "history"),
         Frame::nonCanonicalPayload},
        // An operation and a receipt type that do not belong together still
        // decode: pairing them is the protocol's check.
        {"mismatched pair", replaceField(valid, "history-query", "acknowledge-upload"), std::nullopt},
        {"evidence operation", replaceField(valid, "history-query", "submit-remote-generation-evidence"),
         std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frameErrorOf([&] { Codec::decodeSyncReceipt(c.payload); }), c.error) << c.name;
    }
    // An unknown operation is refused before the receipt is read at all.
    Bytes cut = replaceField(valid, "history-query", "nope");
    // Keeping the four letters of "nope" and nothing after them leaves a payload with no receipt.
    // Had the decoder gone on to the receipt before judging the name, the error would be
    // `nonCanonicalPayload`.
    cut.resize(find(cut, bytesOf("nope")) + 4);
    EXPECT_EQ(frameErrorOf([&] { Codec::decodeSyncReceipt(cut); }), Frame::operationDenied);
}

TEST(TrustedCanonicalXPCSyncPayloads, OutboxPageLimitsAreUint63) {
    const Bytes valid = Codec::encode(outboxRequest());
    // The request ends in two eight-byte words, `maximumEntries` and then `maximumSealedBytes`, so
    // they start 16 and 8 bytes before the end.
    const std::size_t entriesAt = valid.size() - 16;
    struct Case {
        std::string name;
        std::size_t at;
        std::uint8_t top;
        std::optional<Frame> error;
    };
    const std::vector<Case> cases{
        {"maximumEntries top bit", entriesAt, 0x80, Frame::nonCanonicalPayload},
        {"maximumSealedBytes top bit", entriesAt + 8, 0x80, Frame::nonCanonicalPayload},
        {"maximumEntries 2^62 decodes", entriesAt, 0x40, std::nullopt},
    };
    for (const auto& c : cases) {
        Bytes payload = valid;
        // The highest byte of the word is overwritten and the rest stays. With 0x40 the original
        // 16 becomes 2^62 + 16, which still fits in 63 bits; with 0x80 bit 63 is set and the word
        // is refused. The decoder judges the range only, not whether such a page is sensible.
        payload[c.at] = c.top;
        EXPECT_EQ(frameErrorOf([&] { Codec::decodeSyncOutbox(payload); }), c.error) << c.name;
    }
}

TEST(TrustedCanonicalXPCSyncPayloads, ReplyLimitsPerOperation) {
    // The maximum belongs to the operation and not to the message type, so an entry has to be kept
    // here for each operation that can be answered.
    const std::vector<std::pair<Op, std::size_t>> limits{
        {Op::submitRemoteGenerationEvidence, 12288}, {Op::fetchPublicationOutbox, 589824},
        {Op::acknowledgeUpload, 12288},              {Op::integrityAttest, 73728},
        {Op::historyQuery, 73728},                   {Op::restore, 73728},
        {Op::semanticReplayAcknowledgement, 12288},
    };
    for (const auto& [op, limit] : limits) {
        EXPECT_EQ(Codec::maximumSyncReplyBytes(op), limit) << wireText(op);
        // A payload of exactly the limit is read (and refused for its
        // leftover bytes); one byte more is refused before reading.
        Bytes payload = Codec::encode(successReply(op), op);
        // Zero padding brings a valid reply up to the exact limit. This needs a fixture shorter
        // than the limit, because a longer one would be cut instead.
        payload.resize(limit, 0);
        EXPECT_EQ(frameErrorOf([&] { Codec::decodeSyncReply(payload, op); }), Frame::nonCanonicalPayload)
            << wireText(op);
        payload.push_back(0);
        EXPECT_EQ(frameErrorOf([&] { Codec::decodeSyncReply(payload, op); }), Frame::overLimit) << wireText(op);
    }
    // The same 589824 bytes answer the outbox fetch but not an upload.
    Bytes page = Codec::encode(successReply(Op::fetchPublicationOutbox), Op::fetchPublicationOutbox);
    // This payload also names the wrong operation, yet the expected error is `overLimit` and not
    // `operationDenied`: the size is compared with the 12288 bytes of the upload before the name
    // is looked at.
    page.resize(589824, 0);
    EXPECT_EQ(frameErrorOf([&] { Codec::decodeSyncReply(page, Op::acknowledgeUpload); }), Frame::overLimit);
}

TEST(TrustedCanonicalXPCSyncPayloads, ReplyEntryCountAndSealedBytes) {
    // Builds the 41 bytes that precede the entry list: the success flag, code, message, operation,
    // replay flag and the flag for the receipt hash. Tests append whatever list they need.
    const auto header = [] {
        Bytes out;
        out.push_back(1);
        putText(out, "ok");
        putText(out, "");
        putText(out, "fetch-publication-outbox");
        out.push_back(0);  // replayed
        out.push_back(0);  // no receipt hash
        return out;
    };
    // A count of 17 is refused before any entry is read.
    Bytes seventeen = header();
    // The flag says that a list is present, and the payload ends right after its count. An attempt
    // to read an entry would fail as `nonCanonicalPayload`, so `overLimit` proves that the count
    // is judged first.
    seventeen.push_back(1);
    putWord(seventeen, 17);
    EXPECT_EQ(frameErrorOf([&] { Codec::decodeSyncReply(seventeen, Op::fetchPublicationOutbox); }), Frame::overLimit);
    Bytes huge = header();
    huge.push_back(1);
    // All 64 bits set also counts as too many entries and not as a malformed number, unlike the
    // page limits of the request.
    putWord(huge, ~0ULL);
    EXPECT_EQ(frameErrorOf([&] { Codec::decodeSyncReply(huge, Op::fetchPublicationOutbox); }), Frame::overLimit);

    // Two full entries fill the page exactly; one more sealed byte is over.
    const auto pageOf = [](std::vector<TrustedSyncPublicationOutboxEntry> entries) {
        return TrustedSyncAgentReply(true, "ok", "", Op::fetchPublicationOutbox, false, std::nullopt,
                                     std::move(entries), std::nullopt, std::nullopt, std::nullopt);
    };
    // Two payloads of 262144 bytes make 524288 in total, and both the encoder and the decoder
    // accept that sum.
    const auto full = pageOf({outboxEntry(1, 262144), outboxEntry(2, 262144)});
    const Bytes fullPayload = Codec::encode(full, Op::fetchPublicationOutbox);
    EXPECT_EQ(Codec::decodeSyncReply(fullPayload, Op::fetchPublicationOutbox), full);
    // Written past the validation, as a misbehaving peer would.
    Bytes over = header();
    // The list now claims three entries. The first two are copied from the valid payload by
    // skipping its 41-byte header plus nine bytes of flag and count, and by leaving off the three
    // closing flags.
    over.push_back(1);
    putWord(over, 3);
    over.insert(over.end(), fullPayload.begin() + static_cast<std::ptrdiff_t>(header().size() + 9),
                fullPayload.end() - 3);
    // The third entry is written field by field, in the order the decoder reads it: five texts,
    // the sequence, the cipher suite, the sealed payload and its hash.
    TrustedCanonicalXPCEncoder third;
    const auto extra = outboxEntry(3, 1);
    for (const std::string* t : {&extra.entryID, &extra.repositoryID, &extra.generationID, &extra.semanticCommitHash,
                                 &extra.uploadIdempotencyKey}) {
        third.string(*t);
    }
    third.int64(extra.sequence);
    third.string(extra.cipherSuite);
    third.bytes(extra.sealedPayload);
    third.string(extra.sealedPayloadHash);
    over.insert(over.end(), third.buffer().begin(), third.buffer().end());
    // The three flags dropped above are put back to mark the remaining optional fields as absent.
    // The payload is then well formed, and only its 524289 sealed bytes are too many.
    over.insert(over.end(), {0, 0, 0});
    EXPECT_EQ(frameErrorOf([&] { Codec::decodeSyncReply(over, Op::fetchPublicationOutbox); }), Frame::overLimit);
}

TEST(TrustedCanonicalXPCSyncPayloads, EmptyEntryListDiffersFromAbsentEntries) {
    const TrustedSyncAgentReply empty(true, "ok", "", Op::fetchPublicationOutbox, false, std::nullopt,
                                      std::vector<TrustedSyncPublicationOutboxEntry>{}, std::nullopt, std::nullopt,
                                      std::nullopt);
    Bytes expected = {1};
    putText(expected, "ok");
    putText(expected, "");
    putText(expected, "fetch-publication-outbox");
    // In order: not replayed, no receipt hash, list present, a count of zero in eight bytes, then
    // three absent fields. The 1 is what separates an empty list from a missing one.
    expected.insert(expected.end(), {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(Codec::encode(empty, Op::fetchPublicationOutbox), expected);
    // Without the list the reply breaks the outbox shape.
    Bytes absent(expected.begin(), expected.end() - 12);
    // Taking off 12 bytes removes the list flag, the count and the last three flags. Four zeros
    // then mark the list and the other three fields as absent, so the bytes read cleanly and the
    // refusal comes from the shape rule.
    absent.insert(absent.end(), {0, 0, 0, 0});
    EXPECT_EQ(xpcErrorOf([&] { Codec::decodeSyncReply(absent, Op::fetchPublicationOutbox); })->field(),
              "reply.shape");
}

TEST(TrustedCanonicalXPCSyncPayloads, ReplyOperationAndShape) {
    const Bytes upload = Codec::encode(successReply(Op::acknowledgeUpload), Op::acknowledgeUpload);
    // Both operations share the 12288-byte limit, so size cannot be the cause here; the name
    // inside the reply differs from the one asked for.
    EXPECT_EQ(frameErrorOf([&] { Codec::decodeSyncReply(upload, Op::semanticReplayAcknowledgement); }),
              Frame::operationDenied);
    EXPECT_EQ(frameErrorOf([&] {
                  Codec::decodeSyncReply(replaceField(upload, "acknowledge-upload", "acknowledge-upload "),
                                         Op::acknowledgeUpload);
              }),
              Frame::operationDenied);

    // The shape rules run on both sides.
    const TrustedSyncAgentReply accepted(true, "accepted", "", Op::acknowledgeUpload, false, hashOf('a'),
                                         std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    // The encoder raises the same named error as the decoder below, so a reply with a wrong code
    // is stopped before it is sent as well as when it arrives.
    EXPECT_EQ(xpcErrorOf([&] { Codec::encode(accepted, Op::acknowledgeUpload); })->field(), "reply.code");
    EXPECT_EQ(xpcErrorOf([&] {
                  Codec::decodeSyncReply(replaceField(upload, "ok", "accepted"), Op::acknowledgeUpload);
              })->field(),
              "reply.code");
    // A mismatched operation is a reply rule error when encoding, whereas the decoder reports the
    // same mismatch as the frame case `operationDenied`.
    EXPECT_EQ(xpcErrorOf([&] { Codec::encode(successReply(Op::restore), Op::historyQuery); })->field(),
              "reply.operation");
    // The explicit length of 3 keeps the zero byte and the letter after it; a plain literal would
    // stop at "a".
    const TrustedSyncAgentReply nul(false, "denied", std::string("a\0b", 3), Op::restore, false, std::nullopt,
                                    std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(xpcErrorOf([&] { Codec::encode(nul, Op::restore); })->field(), "reply.message");
}

// Request encoders let odd values through, but a zero byte inside a text is refused while writing.
// It is reported as a frame error without a field name, unlike the reply message above.
TEST(TrustedCanonicalXPCSyncPayloads, EncodersRefuseNulInText) {
    auto outbox = outboxRequest();
    outbox.repositoryID = std::string("re\0po", 5);
    EXPECT_EQ(frameErrorOf([&] { Codec::encode(outbox); }), Frame::nonCanonicalPayload);
    auto receipt = receiptRequest(Op::restore);
    // The zero byte sits at the very end of a nested receipt field, so neither position nor
    // nesting exempts a text from the check.
    receipt.receipt.remoteReference.push_back('\0');
    EXPECT_EQ(frameErrorOf([&] { Codec::encode(receipt); }), Frame::nonCanonicalPayload);
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_canonical_xpc_sync_payload_tests
