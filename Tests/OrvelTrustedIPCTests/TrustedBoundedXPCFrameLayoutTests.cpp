// Byte-exact checks of the frame vocabulary and codec: the full operation
// table, every error text, the digest preimage of requests and replies, the
// key order of built frames and the order of reply refusals.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameCodec.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/XPC/XpcMessageCodec.hpp"
#include "TrustedIPCTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_bounded_xpc_frame_layout_tests {
namespace {

using testing::frameErrorOf;
using Case = TrustedBoundedXPCFrameError::Case;
using Op = TrustedBoundedXPCOperation;
using platform::xpc::XpcDictionary;
using platform::xpc::XpcMessageCodec;

// All 32 bytes are different, so swapped words, or swapped bytes within a word, can't go unnoticed
// in the c keys or the digest.
const TrustedBoundedXPCContext ctx{0x1112131415161718ULL, 0x2122232425262728ULL, 0x3132333435363738ULL,
                                   0x4142434445464748ULL};

// Most significant byte first: the shift runs from 56 down to 0, so the word 1 becomes seven zero
// bytes and then a 1.
void putBE64(Bytes& out, std::uint64_t word) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
}

// The preimage written out field by field, independently of the codec.
Bytes preimage(std::uint64_t op, std::uint64_t seq, std::uint64_t status, const TrustedBoundedXPCContext& c,
               const Bytes& payload) {
    // This text, the zero byte after it and the order of the words below are part of the frame
    // format. If the codec changes any of them, its digests no longer match the ones built here.
    // The fixed part is 30 characters, the zero byte, five words and four context words: 30 + 1 +
    // 40 + 32 = 103 bytes.
    const std::string purpose = "quillbank-bounded-xpc-frame-v1";
    Bytes out(purpose.begin(), purpose.end());
    out.push_back(0);
    // The frame version, the same value that a built frame carries under v.
    putBE64(out, 1);
    putBE64(out, op);
    putBE64(out, seq);
    putBE64(out, status);
    // The payload's real size goes in, not the length a sender declares, since the two can differ.
    putBE64(out, payload.size());
    for (std::uint64_t w : c.words) putBE64(out, w);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Splits the 32 digest bytes into the four words that a frame carries as h0 to h3: bytes 0 to 7
// make h0 and bytes 24 to 31 make h3. Each step moves the earlier bytes up by eight bits, so the
// first byte of a group ends at the top of its word.
std::array<std::uint64_t, 4> wordsOf(const Bytes& pre) {
    const auto digest = platform::crypto::Sha256::hash(pre).bytes;
    std::array<std::uint64_t, 4> words{};
    for (std::size_t k = 0; k < 4; ++k) {
        for (std::size_t i = 0; i < 8; ++i) words[k] = (words[k] << 8) | digest[8 * k + i];
    }
    return words;
}

// Collects the names in the order visit hands them out, which is the order under test. Returning
// true goes on to the next entry, and each name is copied because a string_view doesn't own its
// text.
std::vector<std::string> keyOrder(const XpcDictionary& d) {
    std::vector<std::string> keys;
    d.visit([&](std::string_view key, const platform::xpc::XpcValue&) {
        keys.emplace_back(key);
        return true;
    });
    return keys;
}

// The request and reply fields are limits on the payload alone, not on the whole frame, and a
// payload of exactly that size is still admitted.
struct OperationRow {
    Op op;
    std::uint64_t code;
    std::uint64_t request;
    std::uint64_t reply;
};

// Positions matter here. The table test compares by index and takes positions 7 to 28, codes 64 to
// 85, as the data-plane operations. A new operation needs its row at the place where it is
// declared, and those two bounds have to move if it lands before or among them.
const std::vector<OperationRow>& operationTable() {
    static const std::vector<OperationRow> rows{
        {Op::negotiate, 1, 512, 12288},
        {Op::mount, 2, 4096, 12288},
        {Op::rebind, 3, 4096, 12288},
        {Op::acquire, 4, 2048, 12288},
        {Op::renew, 5, 2048, 12288},
        {Op::release, 6, 2048, 12288},
        {Op::health, 7, 1024, 12288},
        {Op::cartridgeCheck, 64, 12288, 12288},
        {Op::cartridgePrepare, 65, 12288, 12288},
        {Op::cartridgeCommit, 66, 7168, 12288},
        {Op::cartridgeAbort, 67, 7168, 12288},
        {Op::cartridgeRecover, 68, 12288, 12288},
        {Op::viewRefresh, 69, 12288, 12288},
        {Op::viewClose, 70, 7168, 12288},
        {Op::viewRevoke, 71, 7168, 12288},
        {Op::viewLookup, 72, 12288, 12288},
        {Op::viewEnumerate, 73, 12288, 12288},
        {Op::viewAttributes, 74, 12288, 12288},
        {Op::viewStatistics, 75, 12288, 12288},
        {Op::overlayCreate, 76, 12288, 12288},
        {Op::overlayRemove, 77, 12288, 12288},
        {Op::overlayRename, 78, 12288, 12288},
        {Op::handleOpen, 79, 12288, 12288},
        {Op::handleClose, 80, 7168, 12288},
        {Op::handleRead, 81, 10240, 12288},
        {Op::overlayWrite, 82, 10240, 12288},
        {Op::overlayTruncate, 83, 12288, 12288},
        {Op::overlaySynchronize, 84, 7168, 12288},
        {Op::replayAcknowledge, 85, 12288, 12288},
        {Op::syncSubmitEvidence, 128, 139264, 12288},
        {Op::syncFetchOutbox, 129, 4096, 589824},
        {Op::syncAcknowledgeUpload, 130, 24576, 12288},
        {Op::syncControl, 131, 98304, 73728},
        {Op::syncAcknowledgeReplay, 132, 24576, 12288},
    };
    return rows;
}

TEST(TrustedBoundedXPCFrameLayout, OperationTableInDeclarationOrder) {
    const auto& rows = operationTable();
    // This has to stop the test on a mismatch, because the loop below uses one index for both
    // lists.
    ASSERT_EQ(allTrustedBoundedXPCOperations().size(), rows.size());
    std::set<std::uint64_t> codes;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.code);
        EXPECT_EQ(allTrustedBoundedXPCOperations()[i], row.op);
        EXPECT_EQ(rawValue(row.op), row.code);
        EXPECT_EQ(parseTrustedBoundedXPCOperation(row.code), row.op);
        EXPECT_EQ(maximumRequestBytes(row.op), row.request);
        EXPECT_EQ(maximumReplyBytes(row.op), row.reply);
        const auto dataPlane = dataPlaneOperation(row.op);
        // Position 7 is cartridgeCheck and 28 is replayAcknowledge. Within that range the
        // data-plane index is the position less 7, so cartridgeCheck has index 0, and mapping back
        // must give the same frame operation.
        EXPECT_EQ(dataPlane.has_value(), i >= 7 && i <= 28);
        if (dataPlane) {
            EXPECT_EQ(indexOf(*dataPlane) + 7, i);
            EXPECT_EQ(frameOperation(*dataPlane), row.op);
        }
        codes.insert(row.code);
    }
    // Covers the gaps as well as the table: codes such as 0, 8, 63, 86 and 133 belong to no
    // operation and must not parse.
    for (std::uint64_t code = 0; code < 300; ++code) {
        EXPECT_EQ(parseTrustedBoundedXPCOperation(code).has_value(), codes.count(code) == 1) << code;
    }
    // The low 32 bits of the second and third values are 1 and 64, the codes of negotiate and
    // cartridgeCheck. A parse that narrowed the word before looking it up would admit both.
    for (std::uint64_t code : {~std::uint64_t{0}, std::uint64_t{1} << 32 | 1, std::uint64_t{1} << 63 | 64}) {
        EXPECT_FALSE(parseTrustedBoundedXPCOperation(code)) << code;
    }
}

TEST(TrustedBoundedXPCFrameLayout, SyncOperationsMapToFrameOperations) {
    // Three of these operations share code 131, so the frame operation alone can't tell them apart
    // and the mapping has no inverse.
    const std::vector<std::pair<TrustedSyncAgentOperation, std::uint64_t>> rows{
        {TrustedSyncAgentOperation::submitRemoteGenerationEvidence, 128},
        {TrustedSyncAgentOperation::fetchPublicationOutbox, 129},
        {TrustedSyncAgentOperation::acknowledgeUpload, 130},
        {TrustedSyncAgentOperation::integrityAttest, 131},
        {TrustedSyncAgentOperation::historyQuery, 131},
        {TrustedSyncAgentOperation::restore, 131},
        {TrustedSyncAgentOperation::semanticReplayAcknowledgement, 132},
    };
    for (const auto& [sync, code] : rows) EXPECT_EQ(rawValue(frameOperation(sync)), code);
}

TEST(TrustedBoundedXPCFrameLayout, ErrorWireTextsInDeclarationOrder) {
    // The position of a row is the value of its enumerator, so a case inserted in the middle
    // shifts the later ones and fails here. The texts for replayDenied and sequenceExhausted start
    // with "frame-", which their case names don't show.
    const std::vector<std::pair<Case, std::string_view>> rows{
        {Case::contextMismatch, "context-mismatch"},
        {Case::declaredLengthMismatch, "declared-length-mismatch"},
        {Case::digestMismatch, "digest-mismatch"},
        {Case::malformedDictionary, "malformed-dictionary"},
        {Case::nonCanonicalPayload, "non-canonical-payload"},
        {Case::operationDenied, "operation-denied"},
        {Case::overLimit, "over-limit"},
        {Case::replayDenied, "frame-replay-denied"},
        {Case::sequenceExhausted, "frame-sequence-exhausted"},
        {Case::typeMismatch, "type-mismatch"},
        {Case::unknownKey, "unknown-key"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& [c, text] = rows[i];
        EXPECT_EQ(static_cast<std::size_t>(c), i) << text;
        EXPECT_EQ(TrustedBoundedXPCFrameError::wireText(c), text);
        EXPECT_EQ(std::string_view(TrustedBoundedXPCFrameError(c).what()), text);
        // The way back has to give the same case, so no two cases may share a text.
        EXPECT_EQ(TrustedBoundedXPCFrameError::fromWireText(text), c);
    }
    // These include near misses: a dropped prefix, a capital letter, a trailing space or newline,
    // an underscore and a shortened text. Matching is exact, with no trimming and no case folding.
    for (std::string_view other : {"", "sequence-exhausted", "Over-limit", "over-limit ", "over_limit",
                                   "unknown-key\n", "digest"}) {
        EXPECT_FALSE(TrustedBoundedXPCFrameError::fromWireText(other)) << other;
    }
}

struct DigestRow {
    const char* name;
    Op op;
    std::uint64_t seq;
    std::optional<std::uint64_t> status;  // nothing: a request
    Bytes payload;
};

TEST(TrustedBoundedXPCFrameLayout, DigestPreimageAndKeyOrder) {
    // Zero bytes and bytes from 0x80 up would expose a payload treated as a C string or
    // sign-extended. The wide sequence and status values would expose a word cut to 32 bits.
    const std::vector<DigestRow> rows{
        {"request, empty payload", Op::negotiate, 1, std::nullopt, {}},
        {"request, bytes", Op::syncControl, 0x0102030405060708ULL, std::nullopt, Bytes{'p', 'a', 0, 'x'}},
        {"request, high bytes", Op::replayAcknowledge, 77, std::nullopt, Bytes{0xff, 0x00, 0x80, 0x7f}},
        {"reply, status 0", Op::health, 3, 0, testing::bytesOf("ok")},
        {"reply, all status bits", Op::viewLookup, 9, ~std::uint64_t{0}, Bytes(300, 0xa5)},
        {"reply, empty", Op::syncFetchOutbox, 1ULL << 40, 0x8000000000000001ULL, {}},
    };
    // The two lists differ only in status, which a reply carries between seq and len. In both,
    // payload comes last, and that is why an in-place payload view ends where the encoded message
    // ends.
    const std::vector<std::string> requestKeys{"v",  "op", "seq", "len", "c0", "c1", "c2",
                                               "c3", "h0", "h1",  "h2",  "h3", "payload"};
    const std::vector<std::string> replyKeys{"v",  "op", "seq", "status", "len", "c0", "c1",
                                             "c2", "c3", "h0",  "h1",     "h2",  "h3", "payload"};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A request has no status key, but its digest still has a word in that place, filled with
        // all ones. Leaving the word out would shift everything behind it and change each request
        // digest.
        const std::uint64_t status = row.status.value_or(~std::uint64_t{0});
        const Bytes pre = preimage(rawValue(row.op), row.seq, status, ctx, row.payload);
        ASSERT_EQ(pre.size(), 103 + row.payload.size());
        // Only as many bytes as the header holds are compared here. The payload behind them in pre
        // is covered by the h words checked further down.
        const auto header = TrustedBoundedXPCFrameCodec::digestHeader(rawValue(row.op), row.seq, status,
                                                                      row.payload.size(), ctx);
        EXPECT_TRUE(std::equal(header.begin(), header.end(), pre.begin()));
        const auto expected = wordsOf(pre);
        const XpcDictionary frame =
            row.status ? TrustedBoundedXPCFrameCodec::makeResponse(nullptr, row.op, row.seq, *row.status, ctx,
                                                                   row.payload)
                       : TrustedBoundedXPCFrameCodec::makeRequest(row.op, row.seq, ctx, row.payload);
        EXPECT_EQ(keyOrder(frame), row.status ? replyKeys : requestKeys);
        EXPECT_EQ(frame.uint64("v"), 1u);
        EXPECT_EQ(frame.uint64("op"), rawValue(row.op));
        EXPECT_EQ(frame.uint64("seq"), row.seq);
        EXPECT_EQ(frame.uint64("len"), row.payload.size());
        if (row.status) {
            EXPECT_EQ(frame.uint64("status"), *row.status);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            EXPECT_EQ(frame.uint64("c" + std::to_string(k)), ctx.words[k]);
            EXPECT_EQ(frame.uint64("h" + std::to_string(k)), expected[k]);
        }
        // The optional is dereferenced in the next statement, so the test has to end here if the
        // payload is missing or is not data.
        ASSERT_TRUE(frame.dataBytes("payload"));
        EXPECT_TRUE(std::equal(frame.dataBytes("payload")->begin(), frame.dataBytes("payload")->end(),
                               row.payload.begin(), row.payload.end()));
    }
}

TEST(TrustedBoundedXPCFrameLayout, DeclaredLengthStaysOutOfTheDigest) {
    const Bytes payload = testing::bytesOf("abcdef");
    // The frame claims 99 bytes for a payload of 6, while the reference below hashes the real
    // size, 6. Matching h words therefore show that the claim was not hashed, and a false len is
    // left to the receiver's own length check.
    const XpcDictionary frame = TrustedBoundedXPCFrameCodec::makeRequest(Op::mount, 2, ctx, payload, 99);
    EXPECT_EQ(frame.uint64("len"), 99u);
    const auto expected = wordsOf(preimage(2, 2, ~std::uint64_t{0}, ctx, payload));
    EXPECT_EQ(frame.uint64("h0"), expected[0]);
    EXPECT_EQ(frame.uint64("h3"), expected[3]);
}

// Each row changes one digested input of an otherwise valid request while the
// receiver expects the changed value, so only the digest can notice it.
struct RequestDigestRow {
    const char* name;
    std::function<void(XpcDictionary&)> mutate;
    std::uint64_t expectedSequence;
    // The context that the parser is told to admit. In the c0 to c3 rows it carries the same
    // change as the frame, so the context check passes.
    TrustedBoundedXPCContext admitted;
};

TEST(TrustedBoundedXPCFrameLayout, EveryDigestedRequestFieldIsBound) {
    TrustedBoundedXPCContext c0 = ctx, c1 = ctx, c2 = ctx, c3 = ctx;
    // The changes hit the lowest bit, the highest bit, a bit in the second byte and a whole word,
    // so a context word that was hashed only in part could show up.
    c0.words[0] ^= 1;
    c1.words[1] ^= 1ULL << 63;
    c2.words[2] ^= 0x100;
    c3.words[3] = 0;
    // Every check before the digest has to pass. The op row goes from 72 to 73, two operations
    // with the same 12288 limit; sequence 6 meets an expected 6; and the new payloads keep 7
    // bytes, so len still agrees. The last two rows damage the stored digest itself instead of a
    // digested field.
    const std::vector<RequestDigestRow> rows{
        {"op", [](XpcDictionary& d) { d.setUInt64("op", 73); }, 5, ctx},
        {"seq", [](XpcDictionary& d) { d.setUInt64("seq", 6); }, 6, ctx},
        {"c0", [&](XpcDictionary& d) { d.setUInt64("c0", c0.words[0]); }, 5, c0},
        {"c1", [&](XpcDictionary& d) { d.setUInt64("c1", c1.words[1]); }, 5, c1},
        {"c2", [&](XpcDictionary& d) { d.setUInt64("c2", c2.words[2]); }, 5, c2},
        {"c3", [&](XpcDictionary& d) { d.setUInt64("c3", c3.words[3]); }, 5, c3},
        {"payload first byte", [](XpcDictionary& d) { d.setData("payload", testing::bytesOf("Xayload")); }, 5, ctx},
        {"payload last byte", [](XpcDictionary& d) { d.setData("payload", testing::bytesOf("payloaD")); }, 5, ctx},
        {"h0", [](XpcDictionary& d) { d.setUInt64("h0", *d.uint64("h0") ^ 1); }, 5, ctx},
        {"h3", [](XpcDictionary& d) { d.setUInt64("h3", *d.uint64("h3") ^ (1ULL << 63)); }, 5, ctx},
    };
    const Bytes payload = testing::bytesOf("payload");
    for (const auto& row : rows) {
        XpcDictionary frame = TrustedBoundedXPCFrameCodec::makeRequest(Op::viewLookup, 5, ctx, payload);
        row.mutate(frame);
        TrustedBoundedXPCCopyMetrics metrics;
        EXPECT_EQ(frameErrorOf([&] {
                      TrustedBoundedXPCFrameCodec::parseRequest(frame, {row.admitted}, row.expectedSequence, metrics);
                  }),
                  Case::digestMismatch)
            << row.name;
        const auto snapshot = metrics.snapshot();
        EXPECT_EQ(snapshot.refusedFrames, 1u) << row.name;
        EXPECT_EQ(snapshot.acceptedFrames, 0u) << row.name;
        // The digest is judged before the payload is copied, so a frame refused at this point
        // costs no copy. Its 7 bytes still count as inspected.
        EXPECT_EQ(snapshot.refusedPayloadBytesCopied, 0u) << row.name;
        EXPECT_EQ(snapshot.largestInspectedProviderBytes, 7u) << row.name;
    }
}

TEST(TrustedBoundedXPCFrameLayout, EveryOperationAdmitsItsLimitAndRefusesOneMore) {
    for (const auto& row : operationTable()) {
        SCOPED_TRACE(row.code);
        // Both parses of a row share these counters, so the snapshot below holds one accepted and
        // one refused frame.
        TrustedBoundedXPCCopyMetrics metrics;
        const Bytes atLimit(row.request, 0x5a);
        const auto parsed = TrustedBoundedXPCFrameCodec::parseRequest(
            TrustedBoundedXPCFrameCodec::makeRequest(row.op, 1, ctx, atLimit), {ctx}, 1, metrics);
        EXPECT_EQ(parsed.operation, row.op);
        EXPECT_EQ(parsed.payload.size(), row.request);
        // makeRequest builds this oversized frame without an error, and the limit is enforced only
        // when the frame is parsed.
        const Bytes over(row.request + 1, 0x5a);
        EXPECT_EQ(frameErrorOf([&] {
                      TrustedBoundedXPCFrameCodec::parseRequest(
                          TrustedBoundedXPCFrameCodec::makeRequest(row.op, 2, ctx, over), {ctx}, 2, metrics);
                  }),
                  Case::overLimit);
        const auto snapshot = metrics.snapshot();
        // The largest inspected length comes from the refused frame, one byte over the limit. For
        // negotiate the five values are 1, 1, 512, 0 and 513.
        EXPECT_EQ(snapshot, (TrustedBoundedXPCCopyMetricsSnapshot{1, 1, row.request, 0, row.request + 1}));

        // Replies work the other way round from requests: makeResponse itself refuses a payload
        // over the limit, so the sender gets the error and no frame.
        EXPECT_NO_THROW(TrustedBoundedXPCFrameCodec::makeResponse(nullptr, row.op, 1, 0, ctx, Bytes(row.reply, 1)));
        EXPECT_EQ(frameErrorOf([&] {
                      TrustedBoundedXPCFrameCodec::makeResponse(nullptr, row.op, 1, 0, ctx, Bytes(row.reply + 1, 1));
                  }),
                  Case::overLimit);
    }
}

TEST(TrustedBoundedXPCFrameLayout, InspectedLengthIsRecordedOnlyFromTheLengthStepOn) {
    const Bytes payload(600, 3);
    struct Row {
        const char* name;
        std::function<void(XpcDictionary&)> mutate;
        std::uint64_t expectedSequence;
        Case expected;
        std::uint64_t inspected;
    };
    // Negotiate allows 512 bytes, so each of these 600-byte frames is also oversized, and the
    // reported error shows which check ran first. The third row has both a len of 599 and the
    // oversize and is refused for its length, which puts the length check ahead of the limit.
    const std::vector<Row> rows{
        {"replay refusal comes before inspection", [](XpcDictionary&) {}, 2, Case::replayDenied, 0},
        {"operation refusal comes before inspection", [](XpcDictionary& d) { d.setUInt64("op", 0); }, 1,
         Case::operationDenied, 0},
        {"wrong len is inspected", [](XpcDictionary& d) { d.setUInt64("len", 599); }, 1,
         Case::declaredLengthMismatch, 600},
        {"oversize is inspected", [](XpcDictionary&) {}, 1, Case::overLimit, 600},
    };
    for (const auto& row : rows) {
        XpcDictionary frame = TrustedBoundedXPCFrameCodec::makeRequest(Op::negotiate, 1, ctx, payload);
        row.mutate(frame);
        TrustedBoundedXPCCopyMetrics metrics;
        EXPECT_EQ(frameErrorOf([&] {
                      TrustedBoundedXPCFrameCodec::parseRequest(frame, {ctx}, row.expectedSequence, metrics);
                  }),
                  row.expected)
            << row.name;
        EXPECT_EQ(metrics.snapshot(), (TrustedBoundedXPCCopyMetricsSnapshot{0, 1, 0, 0, row.inspected})) << row.name;
    }
}

// Each row breaks a valid reply in one or more ways; the first failing check
// in the reply order decides the error.
struct ReplyRow {
    const char* name;
    std::function<void(XpcDictionary&)> mutate;
    // The operation and the sequence below are what the receiver is waiting for; the reply need
    // not match them.
    Op expectedOperation;
    std::uint64_t expectedSequence;
    Case expected;
};

TEST(TrustedBoundedXPCFrameLayout, ReplyRefusalsInOrder) {
    const TrustedBoundedXPCContext other{1, 2, 3, 4};
    // The unbroken reply is mount, sequence 4, status 0x77 and 5 payload bytes. The rows fix this
    // order: key count, key names, value types, then version, operation and sequence, then
    // context, size and digest. Replies report fewer kinds of error than requests. A wrong version
    // gives replayDenied, where a request gives operationDenied, and a len that disagrees gives
    // overLimit, where a request gives declaredLengthMismatch.
    const std::vector<ReplyRow> rows{
        {"13 keys", [](XpcDictionary& d) { d.remove("h3"); }, Op::mount, 4, Case::malformedDictionary},
        {"15 keys", [](XpcDictionary& d) { d.setUInt64("extra", 1); }, Op::mount, 4, Case::malformedDictionary},
        {"foreign key instead of status",
         [](XpcDictionary& d) {
             // The swap keeps 14 keys, so the count check passes and the name decides. Names are
             // compared with their case.
             d.remove("status");
             d.setUInt64("Status", 0);
         },
         Op::mount, 4, Case::unknownKey},
        {"status as data", [](XpcDictionary& d) { d.setData("status", Bytes{}); }, Op::mount, 4, Case::typeMismatch},
        {"payload as integer", [](XpcDictionary& d) { d.setUInt64("payload", 0); }, Op::mount, 4,
         Case::typeMismatch},
        {"type mismatch before version", [](XpcDictionary& d) {
             d.setUInt64("v", 2);
             d.setData("h1", Bytes{1});
         },
         Op::mount, 4, Case::typeMismatch},
        {"version 0", [](XpcDictionary& d) { d.setUInt64("v", 0); }, Op::mount, 4, Case::replayDenied},
        {"valid but other operation", [](XpcDictionary&) {}, Op::rebind, 4, Case::replayDenied},
        {"unknown op code", [](XpcDictionary& d) { d.setUInt64("op", 9); }, Op::mount, 4, Case::replayDenied},
        {"wrong sequence", [](XpcDictionary&) {}, Op::mount, 5, Case::replayDenied},
        {"operation before context",
         [&](XpcDictionary& d) {
             // Code 3 is rebind, a real operation but not the expected mount. The context is wrong
             // too, and the operation must win.
             d.setUInt64("op", 3);
             d.setUInt64("c0", other.words[0]);
         },
         Op::mount, 4, Case::replayDenied},
        {"context before limit",
         [&](XpcDictionary& d) {
             // The payload is one byte over mount's 12288 and len still says 5, so a size check
             // made before the context check would answer overLimit.
             d.setUInt64("c3", other.words[3]);
             d.setData("payload", Bytes(12289, 0));
         },
         Op::mount, 4, Case::contextMismatch},
        {"oversize with matching len",
         [](XpcDictionary& d) {
             // len is brought into line with the new payload, which leaves the limit as the only
             // size fault.
             d.setData("payload", Bytes(12289, 0));
             d.setUInt64("len", 12289);
         },
         Op::mount, 4, Case::overLimit},
        {"len disagreement is over limit", [](XpcDictionary& d) { d.setUInt64("len", 6); }, Op::mount, 4,
         Case::overLimit},
        {"len disagreement before digest",
         [](XpcDictionary& d) {
             // Both len and h0 are wrong. The error must come from the size check, so it is
             // settled before the digest is compared.
             d.setUInt64("len", 0);
             d.setUInt64("h0", 0);
         },
         Op::mount, 4, Case::overLimit},
        {"status is digested", [](XpcDictionary& d) { d.setUInt64("status", 0); }, Op::mount, 4,
         Case::digestMismatch},
        {"payload is digested", [](XpcDictionary& d) { d.setData("payload", testing::bytesOf("replY")); }, Op::mount,
         4, Case::digestMismatch},
        {"h2 is checked", [](XpcDictionary& d) { d.setUInt64("h2", *d.uint64("h2") + 1); }, Op::mount, 4,
         Case::digestMismatch},
    };
    for (const auto& row : rows) {
        // Each row needs a reply of its own, because mutate changes the dictionary in place.
        XpcDictionary reply =
            TrustedBoundedXPCFrameCodec::makeResponse(nullptr, Op::mount, 4, 0x77, ctx, testing::bytesOf("reply"));
        row.mutate(reply);
        EXPECT_EQ(frameErrorOf([&] {
                      TrustedBoundedXPCFrameCodec::parseResponse(reply, row.expectedOperation, ctx,
                                                                 row.expectedSequence);
                  }),
                  row.expected)
            << row.name;
        // Read in place from its encoded message, it is refused alike.
        const Bytes encoded = XpcMessageCodec::encode(reply);
        EXPECT_EQ(frameErrorOf([&] {
                      TrustedBoundedXPCFrameCodec::parseResponseInPlace(encoded, row.expectedOperation, ctx,
                                                                        row.expectedSequence);
                  }),
                  row.expected)
            << row.name << " (in place)";
    }
    // A reply at its operation's limit passes, with its payload and status.
    const Bytes big(589824, 0x42);
    const auto reply = TrustedBoundedXPCFrameCodec::makeResponse(nullptr, Op::syncFetchOutbox, 8, 3, ctx, big);
    const auto parsed = TrustedBoundedXPCFrameCodec::parseResponse(reply, Op::syncFetchOutbox, ctx, 8);
    EXPECT_EQ(parsed.payload, big);
    EXPECT_EQ(parsed.status, 3u);
    EXPECT_EQ(parsed.operation, Op::syncFetchOutbox);
    EXPECT_EQ(parsed.sequence, 8u);
    EXPECT_EQ(parsed.context, ctx);
}

TEST(TrustedBoundedXPCFrameLayout, RequestKeyFaults) {
    struct Row {
        const char* name;
        std::function<void(XpcDictionary&)> mutate;
        Case expected;
    };
    // The unbroken request is acquire, sequence 1, with 5 payload bytes. The rows with two or more
    // faults fix the order of the checks: types before version, operation before sequence,
    // sequence before length, and limit before context.
    const std::vector<Row> rows{
        {"12 keys", [](XpcDictionary& d) { d.remove("payload"); }, Case::malformedDictionary},
        {"upper-case key", [](XpcDictionary& d) {
             // One key replaces another here and in the next two rows, so the count stays at 13
             // and the name check has to catch it.
             d.remove("op");
             d.setUInt64("OP", 2);
         },
         Case::unknownKey},
        {"key with a trailing space", [](XpcDictionary& d) {
             d.remove("len");
             d.setUInt64("len ", 5);
         },
         Case::unknownKey},
        {"payload key spelled data", [](XpcDictionary& d) {
             d.remove("payload");
             d.setData("data", Bytes{});
         },
         Case::unknownKey},
        {"h3 as data", [](XpcDictionary& d) { d.setData("h3", Bytes(8, 0)); }, Case::typeMismatch},
        {"seq as data", [](XpcDictionary& d) { d.setData("seq", Bytes{1}); }, Case::typeMismatch},
        {"type mismatch before version", [](XpcDictionary& d) {
             d.setUInt64("v", 2);
             d.setData("c2", Bytes{});
         },
         Case::typeMismatch},
        {"operation before sequence", [](XpcDictionary& d) {
             // Code 86 is the first one past the data-plane range and belongs to no operation.
             // Sequence 0 is wrong as well, but a check of it made first would give replayDenied.
             d.setUInt64("op", 86);
             d.setUInt64("seq", 0);
         },
         Case::operationDenied},
        {"sequence before length", [](XpcDictionary& d) {
             // The parser expects sequence 1, and len says 1 for 5 bytes. If the length came
             // first, the error would be declaredLengthMismatch.
             d.setUInt64("seq", 2);
             d.setUInt64("len", 1);
         },
         Case::replayDenied},
        {"limit before context", [](XpcDictionary& d) {
             // Acquire allows 2048 bytes. len is raised together with the payload, because a len
             // left at 5 would end in declaredLengthMismatch before the limit is looked at.
             d.setData("payload", Bytes(2049, 0));
             d.setUInt64("len", 2049);
             d.setUInt64("c1", 0);
         },
         Case::overLimit},
    };
    for (const auto& row : rows) {
        XpcDictionary frame = TrustedBoundedXPCFrameCodec::makeRequest(Op::acquire, 1, ctx, testing::bytesOf("hello"));
        row.mutate(frame);
        TrustedBoundedXPCCopyMetrics metrics;
        EXPECT_EQ(frameErrorOf([&] { TrustedBoundedXPCFrameCodec::parseRequest(frame, {ctx}, 1, metrics); }),
                  row.expected)
            << row.name;
        // A refusal counts exactly once, whichever check made it.
        EXPECT_EQ(metrics.snapshot().refusedFrames, 1u) << row.name;
    }
}

// The largest request of all travels through the transport form and is
// judged by the frame checks, not refused as a malformed message.
TEST(TrustedBoundedXPCFrameLayout, TransportFormCarriesTheLargestRequest) {
    struct Row {
        const char* name;
        std::size_t payloadBytes;
        bool extraKey;
        std::optional<Case> expected;
        // The payload length that the parser recorded, or 0 when the frame was refused before the
        // length step.
        std::uint64_t inspected;
    };
    // The limit of syncSubmitEvidence, 139264 bytes, is the largest of all requests. One byte more
    // must still get through decoding, so that the limit check refuses it and its length is
    // recorded. The last row has 14 keys where a request has 13, and is refused before any length
    // is looked at.
    const std::vector<Row> rows{
        {"at the largest limit", 139264, false, std::nullopt, 139264},
        {"one byte over", 139265, false, Case::overLimit, 139265},
        {"status key on a request", 10, true, Case::malformedDictionary, 0},
    };
    for (const auto& row : rows) {
        XpcDictionary frame =
            TrustedBoundedXPCFrameCodec::makeRequest(Op::syncSubmitEvidence, 1, ctx, Bytes(row.payloadBytes, 0x33));
        if (row.extraKey) frame.setUInt64("status", 0);
        const Bytes wire = platform::xpc::XpcMessageCodec::encode(frame);
        TrustedBoundedXPCCopyMetrics metrics;
        EXPECT_EQ(frameErrorOf([&] {
                      // This form takes the encoded bytes, so decoding and the frame checks both
                      // run within the one call, and either can produce the error compared here.
                      TrustedBoundedXPCFrameCodec::parseRequest(ByteView(wire.data(), wire.size()), {ctx}, 1, metrics);
                  }),
                  row.expected)
            << row.name;
        EXPECT_EQ(metrics.snapshot().largestInspectedProviderBytes, row.inspected) << row.name;
    }
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_bounded_xpc_frame_layout_tests
