/*
 * These tests pin down how a bounded frame is built, checked and counted, from operation codes and
 * error texts up to whole requests and replies. Most of them build a valid frame with the codec,
 * optionally change it or encode it to bytes, then parse it and compare the result or the error
 * case. Requests are parsed against an offered context, an expected sequence and a metrics object
 * that gathers counts across calls, so tests needing exact counts start with a new one. Replies
 * are parsed against the operation, context and sequence that were asked for. The digest is
 * rebuilt here by hand, so an error shared by the codec's writer and reader would still show.
 */
#include <gtest/gtest.h>

#include <limits>

#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameCodec.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/XPC/XpcMessageCodec.hpp"

#include <thread>
#include "TrustedIPCTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_bounded_xpc_frame_tests {
namespace {

using testing::frameErrorOf;
using Case = TrustedBoundedXPCFrameError::Case;
using Op = TrustedBoundedXPCOperation;
using platform::xpc::XpcDictionary;
using platform::xpc::XpcMessageCodec;

// The four words differ from one another, so a swapped pair changes the digest. The first also has
// eight different bytes, which exposes a wrong byte order, and the last has all its bits set,
// which exposes any narrowing to fewer than 64.
const TrustedBoundedXPCContext context{0x0102030405060708ULL, 2, 3, 0xffffffffffffffffULL};

// The digest preimage header, assembled independently of the codec.
Bytes header(std::uint64_t op, std::uint64_t seq, std::uint64_t status, std::uint64_t count,
             const TrustedBoundedXPCContext& ctx) {
    // The label is 30 bytes long and a single zero byte ends it, so the words that follow start at
    // offset 31.
    Bytes out = testing::bytesOf("quillbank-bounded-xpc-frame-v1");
    out.push_back(0);
    // The order of the words is part of the digest: a fixed 1, then operation, sequence, status,
    // payload length and the four context words. Moving any of them gives a different hash.
    for (std::uint64_t word : {std::uint64_t{1}, op, seq, status, count, ctx.words[0], ctx.words[1], ctx.words[2],
                               ctx.words[3]}) {
        // The most significant byte goes first: i = 7 shifts by 56 bits and i = 0 by none. Nine
        // words add 72 bytes to the 31 before them, which makes 103.
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    }
    return out;
}

TEST(TrustedBoundedXPCOperation, WireCodesAndLimits) {
    // The codes form three separate ranges, 1 to 7, 64 to 85 and 128 to 132. These values lie just
    // outside the ends of the ranges, and the next line takes the ends themselves.
    for (std::uint64_t code : {0, 8, 63, 86, 127, 133}) EXPECT_FALSE(parseTrustedBoundedXPCOperation(code)) << code;
    for (std::uint64_t code : {1, 7, 64, 85, 128, 132}) EXPECT_TRUE(parseTrustedBoundedXPCOperation(code)) << code;
    // The ranges hold 7 + 22 + 5 = 34 codes, so this count fails if an operation is added or
    // dropped without the ranges being looked at again.
    EXPECT_EQ(allTrustedBoundedXPCOperations().size(), 34u);
    for (Op op : allTrustedBoundedXPCOperations()) {
        // Two operations have larger reply limits of their own and all the others share 12288. A
        // new operation with a different limit has to be added to this expression.
        const std::uint64_t expected = op == Op::syncFetchOutbox ? 589824 : op == Op::syncControl ? 73728 : 12288;
        EXPECT_EQ(maximumReplyBytes(op), expected);
    }
    EXPECT_EQ(maximumRequestBytes(Op::negotiate), 512u);
    EXPECT_EQ(maximumRequestBytes(Op::syncSubmitEvidence), 139264u);
    EXPECT_EQ(maximumRequestBytes(Op::handleRead), 10240u);
    EXPECT_EQ(maximumRequestBytes(Op::overlaySynchronize), 7168u);
}

TEST(TrustedBoundedXPCOperation, DataPlaneAndSyncMapping) {
    // Mapping to a frame operation and back must return the same value, so no two data plane
    // operations can share a code. Frame operations outside that group map to nothing, as the two
    // checks after the loop show.
    for (auto op : allTrustedXPCDataPlaneOperations()) EXPECT_EQ(dataPlaneOperation(frameOperation(op)), op);
    EXPECT_FALSE(dataPlaneOperation(Op::negotiate));
    EXPECT_FALSE(dataPlaneOperation(Op::syncControl));
    // These numbers travel on the wire, so they are pinned as literals: reordering the enum must
    // not shift them. 85 is also the last code of the middle range.
    EXPECT_EQ(rawValue(frameOperation(TrustedXPCDataPlaneOperation::write)), 82u);
    EXPECT_EQ(rawValue(frameOperation(TrustedXPCDataPlaneOperation::acknowledgeReplay)), 85u);
    // A history query travels under the general control code 131, while the replay acknowledgement
    // below has a frame operation of its own. The sync mapping therefore can't be undone from the
    // frame operation alone in the way the data plane mapping can.
    EXPECT_EQ(frameOperation(TrustedSyncAgentOperation::historyQuery), Op::syncControl);
    EXPECT_EQ(rawValue(frameOperation(TrustedSyncAgentOperation::historyQuery)), 131u);
    EXPECT_EQ(frameOperation(TrustedSyncAgentOperation::semanticReplayAcknowledgement), Op::syncAcknowledgeReplay);
}

TEST(TrustedBoundedXPCFrameError, WireTexts) {
    // The text must match in full. Without its "frame-" prefix it yields no value and isn't
    // matched loosely.
    EXPECT_FALSE(TrustedBoundedXPCFrameError::fromWireText("replay-denied"));
    EXPECT_EQ(TrustedBoundedXPCFrameError::fromWireText("frame-replay-denied"), Case::replayDenied);
    EXPECT_EQ(TrustedBoundedXPCFrameError(Case::sequenceExhausted).wireText(), "frame-sequence-exhausted");
    // This text has no "frame-" prefix, so the prefix can't be added mechanically to every case.
    EXPECT_EQ(TrustedBoundedXPCFrameError(Case::nonCanonicalPayload).wireText(), "non-canonical-payload");
}

TEST(TrustedBoundedXPCContext, WordsAreBigEndianDigestBytes) {
    std::array<std::uint8_t, 32> digest{};
    // Each byte holds its own index, so a word shows which bytes it came from: word 0 takes bytes
    // 0 to 7, and word 3 takes bytes 24 to 31, which are 0x18 to 0x1f.
    for (std::size_t i = 0; i < 32; ++i) digest[i] = static_cast<std::uint8_t>(i);
    const auto ctx = TrustedBoundedXPCContext::fromDigest(std::span<const std::uint8_t, 32>(digest));
    EXPECT_EQ(ctx.words[0], 0x0001020304050607ULL);
    EXPECT_EQ(ctx.words[3], 0x18191a1b1c1d1e1fULL);
}

TEST(TrustedBoundedXPCFrameCodec, EmptyPayloadDigestCoversExactlyTheHeader) {
    const XpcDictionary frame = TrustedBoundedXPCFrameCodec::makeRequest(Op::health, 1, context, {});
    // The 13 keys are v, op, seq, len and payload, four context words c0 to c3 and four digest
    // words h0 to h3. A reply adds status and has 14.
    EXPECT_EQ(frame.count(), 13u);
    EXPECT_EQ(frame.uint64("len"), 0u);
    // An empty payload is still sent as a data value of length zero. Leaving the key out would
    // change the key count, on which the parser insists.
    ASSERT_TRUE(frame.dataBytes("payload"));
    EXPECT_TRUE(frame.dataBytes("payload")->empty());
    // A request has no status key, yet its digest still has a status slot, filled with all ones.
    // The 7 is the wire code of the health operation.
    const Bytes preimage = header(7, 1, ~std::uint64_t{0}, 0, context);
    ASSERT_EQ(preimage.size(), 103u);
    const auto digest = platform::crypto::Sha256::hash(preimage).bytes;
    // The digest is split into words by the same function that splits a context, so h0 holds its
    // first eight bytes in big-endian order and h3 its last eight.
    const auto words = TrustedBoundedXPCContext::fromDigest(std::span<const std::uint8_t, 32>(digest)).words;
    EXPECT_EQ(frame.uint64("h0"), words[0]);
    EXPECT_EQ(frame.uint64("h3"), words[3]);

    TrustedBoundedXPCCopyMetrics metrics;
    // Only h0 and h3 are compared above. Parsing recomputes the digest, so it covers the two
    // middle words as well.
    const auto parsed = TrustedBoundedXPCFrameCodec::parseRequest(frame, {context}, 1, metrics);
    EXPECT_EQ(parsed.operation, Op::health);
    EXPECT_TRUE(parsed.payload.empty());
}

TEST(TrustedBoundedXPCFrameCodec, RoundTripAndLimitEdges) {
    TrustedBoundedXPCCopyMetrics metrics;
    // 512 bytes is exactly the negotiate limit and must pass. The payload further down has 513 and
    // must not.
    const Bytes atLimit(maximumRequestBytes(Op::negotiate), 0x41);
    const auto parsed = TrustedBoundedXPCFrameCodec::parseRequest(
        TrustedBoundedXPCFrameCodec::makeRequest(Op::negotiate, 5, context, atLimit), {context}, 5, metrics);
    EXPECT_EQ(parsed.payload, atLimit);
    EXPECT_EQ(parsed.sequence, 5u);
    const Bytes over(atLimit.size() + 1, 0x41);
    // The refusal comes from parsing: makeRequest builds an oversized frame without complaint,
    // which lets the tests send one.
    EXPECT_EQ(frameErrorOf([&] {
                  TrustedBoundedXPCFrameCodec::parseRequest(
                      TrustedBoundedXPCFrameCodec::makeRequest(Op::negotiate, 6, context, over), {context}, 6, metrics);
              }),
              Case::overLimit);
    // The length is recorded before the limit is applied, so the largest value seen is the refused
    // 513 and not the accepted 512.
    EXPECT_EQ(metrics.snapshot().largestInspectedProviderBytes, over.size());
}

// An encoded request far over every operation's limit still reaches the frame
// checks: its length is recorded and it is refused as over the limit, not as a
// malformed message.
TEST(TrustedBoundedXPCFrameCodec, OversizedEncodedRequestIsRecordedAndRefusedAsOverLimit) {
    // The first size is one byte above 139264, the request limit of syncSubmitEvidence, and the
    // last is 2 MiB.
    for (const std::size_t size : {std::size_t{139265}, std::size_t{200000}, std::size_t{1} << 21}) {
        SCOPED_TRACE(size);
        TrustedBoundedXPCCopyMetrics metrics;
        const Bytes payload(size, 0x5a);
        const auto wire = platform::xpc::XpcMessageCodec::encode(
            TrustedBoundedXPCFrameCodec::makeRequest(Op::mount, 3, context, payload));
        EXPECT_EQ(frameErrorOf([&] { TrustedBoundedXPCFrameCodec::parseRequest(ByteView(wire), {context}, 3, metrics); }),
                  Case::overLimit);
        // The in-place parser shares the metrics with the call above, which is why two refusals
        // are expected below. Both must record the same length.
        EXPECT_EQ(frameErrorOf([&] { TrustedBoundedXPCFrameCodec::parseRequestInPlace(wire, {context}, 3, metrics); }),
                  Case::overLimit);
        const auto snapshot = metrics.snapshot();
        EXPECT_EQ(snapshot.largestInspectedProviderBytes, size);
        EXPECT_EQ(snapshot.refusedFrames, 2u);
        // Refusing a large payload must not cost a copy of it, whichever parser was used.
        EXPECT_EQ(snapshot.refusedPayloadBytesCopied, 0u);
    }
}

// Each row breaks one thing of a valid request frame; the first failing
// check in the codec's order decides the error.
struct RefusalRow {
    const char* name;
    // Edits a valid frame that carries sequence 3. Its digest isn't recomputed afterwards, so most
    // edits also break the digest, and an earlier error shows that the other check ran first.
    std::function<void(XpcDictionary&)> mutate;
    // The sequence the receiver expects. Rows about something else use 3, so that the sequence
    // check passes.
    std::uint64_t expectedSequence;
    Case expected;
};

TEST(TrustedBoundedXPCFrameCodec, RequestRefusalsInOrder) {
    const Bytes payload = testing::bytesOf("hello");
    const TrustedBoundedXPCContext wrongContext{9, 9, 9, 9};
    const std::vector<RefusalRow> rows{
        {"status key makes 14 keys", [](XpcDictionary& d) { d.setUInt64("status", 0); }, 3, Case::malformedDictionary},
        {"status instead of c3",
         [](XpcDictionary& d) {
             // Swapping one key for another keeps the count at 13, so the frame passes the count
             // check and is refused for the key's name. The row before this one adds a key and
             // already fails on the count.
             d.remove("c3");
             d.setUInt64("status", 0);
         },
         3, Case::unknownKey},
        {"v as data", [](XpcDictionary& d) { d.setData("v", Bytes{1}); }, 3, Case::typeMismatch},
        {"payload as integer", [](XpcDictionary& d) { d.setUInt64("payload", 1); }, 3, Case::typeMismatch},
        {"version 2", [](XpcDictionary& d) { d.setUInt64("v", 2); }, 3, Case::operationDenied},
        {"unknown op code", [](XpcDictionary& d) { d.setUInt64("op", 8); }, 3, Case::operationDenied},
        {"wrong sequence", [](XpcDictionary&) {}, 4, Case::replayDenied},
        {"sequence 0 even when expected", [](XpcDictionary& d) { d.setUInt64("seq", 0); }, 0, Case::replayDenied},
        {"wrong len and oversize payload",
         [](XpcDictionary& d) {
             // Two faults at once: 5000 bytes are sent and 1 is declared. The length error must
             // win, so the declared length is compared with the real one before the operation's
             // limit is applied.
             d.setData("payload", Bytes(5000, 1));
             d.setUInt64("len", 1);
         },
         3, Case::declaredLengthMismatch},
        {"context and digest wrong",
         [&](XpcDictionary& d) {
             // Both the context and the digest are wrong here, and the context is reported because
             // it is compared first.
             d.setUInt64("c0", 9);
             d.setUInt64("h0", 0);
         },
         3, Case::contextMismatch},
        {"payload byte changed", [](XpcDictionary& d) { d.setData("payload", testing::bytesOf("hellO")); }, 3,
         Case::digestMismatch},
        {"digest word changed", [](XpcDictionary& d) { d.setUInt64("h2", *d.uint64("h2") ^ 1); }, 3,
         Case::digestMismatch},
    };
    for (const auto& row : rows) {
        XpcDictionary frame = TrustedBoundedXPCFrameCodec::makeRequest(Op::viewLookup, 3, context, payload);
        row.mutate(frame);
        // New metrics for each row make the expected count exactly one, and show that every kind
        // of refusal in the table is counted, including those for a malformed dictionary.
        TrustedBoundedXPCCopyMetrics metrics;
        EXPECT_EQ(frameErrorOf([&] {
                      TrustedBoundedXPCFrameCodec::parseRequest(frame, {context}, row.expectedSequence, metrics);
                  }),
                  row.expected)
            << row.name;
        EXPECT_EQ(metrics.snapshot().refusedFrames, 1u) << row.name;
    }
    // A sender that declares another length is refused with the length error.
    TrustedBoundedXPCCopyMetrics metrics;
    // The last argument overrides the declared length: 4 for a payload of 5 bytes. The frame is
    // otherwise built by the codec and not edited afterwards.
    EXPECT_EQ(frameErrorOf([&] {
                  TrustedBoundedXPCFrameCodec::parseRequest(
                      TrustedBoundedXPCFrameCodec::makeRequest(Op::viewLookup, 1, context, payload, 4), {context}, 1,
                      metrics);
              }),
              Case::declaredLengthMismatch);
    // The frame is intact and its digest matches, but the receiver offers another context. A
    // correct digest alone doesn't admit a frame.
    EXPECT_EQ(frameErrorOf([&] {
                  TrustedBoundedXPCFrameCodec::parseRequest(
                      TrustedBoundedXPCFrameCodec::makeRequest(Op::viewLookup, 1, context, payload), {wrongContext}, 1,
                      metrics);
              }),
              Case::contextMismatch);
}

TEST(TrustedBoundedXPCFrameCodec, MetricsCountAdmittedAndRefusedFrames) {
    TrustedBoundedXPCCopyMetrics metrics;
    EXPECT_EQ(metrics.snapshot(), TrustedBoundedXPCCopyMetricsSnapshot{});
    const Bytes payload(100, 7);
    TrustedBoundedXPCFrameCodec::parseRequest(TrustedBoundedXPCFrameCodec::makeRequest(Op::mount, 1, context, payload),
                                              {context}, 1, metrics);
    // The frame carries sequence 1 while 2 is expected, so it is refused before its payload is
    // copied. That is why the copied bytes below stay at 100 for the accepted frame and 0 for the
    // refused one.
    EXPECT_TRUE(frameErrorOf([&] {
        TrustedBoundedXPCFrameCodec::parseRequest(
            TrustedBoundedXPCFrameCodec::makeRequest(Op::mount, 1, context, payload), {context}, 2, metrics);
    }));
    const auto snapshot = metrics.snapshot();
    EXPECT_EQ(snapshot.acceptedFrames, 1u);
    EXPECT_EQ(snapshot.refusedFrames, 1u);
    EXPECT_EQ(snapshot.acceptedPayloadBytesCopied, 100u);
    EXPECT_EQ(snapshot.refusedPayloadBytesCopied, 0u);
}

TEST(TrustedBoundedXPCFrameCodec, ResponsesRoundTripAndRefuse) {
    const Bytes payload = testing::bytesOf("reply");
    const auto reply = TrustedBoundedXPCFrameCodec::makeResponse(nullptr, Op::mount, 4, 77, context, payload);
    EXPECT_EQ(reply.count(), 14u);
    const auto parsed = TrustedBoundedXPCFrameCodec::parseResponse(reply, Op::mount, context, 4);
    EXPECT_EQ(parsed.status, 77u);
    EXPECT_EQ(parsed.payload, payload);
    // Parsed from a reply nobody reads again: the same result, the payload
    // moved out of it.
    XpcDictionary spent = reply;
    // The const reply is copied into a second dictionary first, since this overload may empty its
    // argument and the original is needed for the rest of the test.
    const auto taken = TrustedBoundedXPCFrameCodec::parseResponse(std::move(spent), Op::mount, context, 4);
    EXPECT_EQ(taken.status, 77u);
    EXPECT_EQ(taken.payload, payload);
    // Read in place from its encoded message: the payload is a view into it.
    const Bytes encoded = XpcMessageCodec::encode(reply);
    const auto viewed = TrustedBoundedXPCFrameCodec::parseResponseInPlace(encoded, Op::mount, context, 4);
    EXPECT_EQ(viewed.status, 77u);
    EXPECT_EQ(Bytes(viewed.payload.begin(), viewed.payload.end()), payload);
    // Both ends of the view must lie inside the encoded buffer, which proves that nothing was
    // copied. It also means that the buffer has to outlive the parsed result.
    EXPECT_GE(viewed.payload.data(), encoded.data());
    EXPECT_LE(viewed.payload.data() + viewed.payload.size(), encoded.data() + encoded.size());

    // All three forms refuse alike, and a refused reply is left as it came
    // (the client looks at a refused one again).
    const auto refused = [&](const std::function<void(XpcDictionary&)>& mutate, Op op = Op::mount) {
        XpcDictionary copy = reply;
        mutate(copy);
        const auto error = frameErrorOf([&] { TrustedBoundedXPCFrameCodec::parseResponse(copy, op, context, 4); });
        XpcDictionary moved = copy;
        EXPECT_EQ(frameErrorOf([&] { TrustedBoundedXPCFrameCodec::parseResponse(std::move(moved), op, context, 4); }),
                  error);
        // Reading the dictionary after std::move is intended. The moving parser may take the
        // payload only once every check has passed, so a refused reply must still equal the copy.
        EXPECT_EQ(moved, copy);
        const Bytes bytes = XpcMessageCodec::encode(copy);
        EXPECT_EQ(frameErrorOf([&] { TrustedBoundedXPCFrameCodec::parseResponseInPlace(bytes, op, context, 4); }),
                  error);
        return error;
    };
    // A reply needs exactly 14 keys: this edit leaves 13 and the next one makes 15.
    EXPECT_EQ(refused([](XpcDictionary& d) { d.remove("status"); }), Case::malformedDictionary);
    EXPECT_EQ(refused([](XpcDictionary& d) { d.setUInt64("extra", 1); }), Case::malformedDictionary);
    EXPECT_EQ(refused([](XpcDictionary& d) { d.setData("seq", testing::bytesOf("4")); }), Case::typeMismatch);
    // The reply answers mount but the client asked for rebind. A wrong operation and a wrong
    // version both count as a replay here, whereas a request with a wrong version is refused as
    // operationDenied.
    EXPECT_EQ(refused([](XpcDictionary&) {}, Op::rebind), Case::replayDenied);
    EXPECT_EQ(refused([](XpcDictionary& d) { d.setUInt64("v", 3); }), Case::replayDenied);
    EXPECT_EQ(refused([](XpcDictionary& d) { d.setUInt64("c1", 0); }), Case::contextMismatch);
    // The payload has 5 bytes and declares 4. A reply reports this as overLimit, unlike a request,
    // which has a separate length error.
    EXPECT_EQ(refused([](XpcDictionary& d) { d.setUInt64("len", 4); }), Case::overLimit);
    // The status is part of the digest, so changing 77 to 78 without a new digest is detected.
    EXPECT_EQ(refused([](XpcDictionary& d) { d.setUInt64("status", 78); }), Case::digestMismatch);
    // Bytes that are no dictionary at all are refused in place as malformed.
    Bytes truncated = encoded;
    // One byte short and one byte too long are both refused, so the message must fill its buffer
    // exactly.
    truncated.pop_back();
    Bytes trailing = encoded;
    trailing.push_back(0);
    Bytes noEntries = encoded;
    noEntries.resize(4);
    for (const Bytes& bytes : {Bytes{}, truncated, trailing, noEntries}) {
        EXPECT_EQ(frameErrorOf([&] { TrustedBoundedXPCFrameCodec::parseResponseInPlace(bytes, Op::mount, context, 4); }),
                  Case::malformedDictionary)
            << bytes.size() << " bytes";
    }

    // 589824 bytes is exactly the limit for this operation. Unlike makeRequest, makeResponse
    // enforces the limit itself, so one byte more fails already while the reply is being built.
    EXPECT_NO_THROW(TrustedBoundedXPCFrameCodec::makeResponse(nullptr, Op::syncFetchOutbox, 1, 0, context,
                                                              Bytes(589824, 0)));
    EXPECT_EQ(frameErrorOf([&] {
                  TrustedBoundedXPCFrameCodec::makeResponse(nullptr, Op::syncFetchOutbox, 1, 0, context,
                                                            Bytes(589825, 0));
              }),
              Case::overLimit);
    EXPECT_EQ(frameErrorOf([&] {
                  TrustedBoundedXPCFrameCodec::makeResponse(nullptr, Op::health, 1, 0, context, Bytes(12289, 0));
              }),
              Case::overLimit);
}

TEST(TrustedBoundedXPCFrameCodec, EncodedMessagesFromTheTransport) {
    TrustedBoundedXPCCopyMetrics metrics;
    const Bytes payload = testing::bytesOf("abc");
    const Bytes wire = platform::xpc::XpcMessageCodec::encode(
        TrustedBoundedXPCFrameCodec::makeRequest(Op::viewLookup, 1, context, payload));
    EXPECT_EQ(TrustedBoundedXPCFrameCodec::parseRequest(ByteView(wire.data(), wire.size()), {context}, 1, metrics)
                  .payload,
              payload);
    // The inputs are an empty message, a short one made by hand and a good one without its last
    // byte. All three must end in the frame error for a malformed dictionary, so callers have a
    // single error type to handle.
    for (const Bytes& bad : {Bytes{}, Bytes{0, 0, 0, 1, 0, 1, 'v', 7}, Bytes(wire.begin(), wire.end() - 1)}) {
        EXPECT_EQ(frameErrorOf([&] {
                      TrustedBoundedXPCFrameCodec::parseRequest(ByteView(bad.data(), bad.size()), {context}, 1,
                                                                metrics);
                  }),
                  Case::malformedDictionary);
    }
    // Bytes that can't be decoded to a dictionary still count as refused frames. The accepted
    // frame parsed first doesn't add to this number.
    EXPECT_EQ(metrics.snapshot().refusedFrames, 3u);
}

TEST(TrustedBoundedXPCCopyMetrics, ConcurrentParsesKeepConsistentCounts) {
    // All four threads update this one object with no lock around the calls, so the counters
    // themselves must cope with concurrent updates.
    TrustedBoundedXPCCopyMetrics metrics;
    const Bytes payload(64, 1);
    const auto frame = TrustedBoundedXPCFrameCodec::makeRequest(Op::mount, 1, context, payload);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // threads run. The other captures are references to locals, which stay alive until the
        // joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                try {
                    // The frame carries sequence 1, so expecting 1 accepts it and expecting 2
                    // refuses it. Each thread alternates between the two, and adding t makes
                    // neighbouring threads start on opposite outcomes.
                    TrustedBoundedXPCFrameCodec::parseRequest(frame, {context}, (i + t) % 2 ? 1 : 2, metrics);
                } catch (const TrustedBoundedXPCFrameError&) {
                }
            }
        });
    }
    // The snapshot is taken only after every thread has finished, so its totals are final.
    for (auto& thread : threads) thread.join();
    const auto snapshot = metrics.snapshot();
    // Four threads with 200 calls each make 800, so a lost update in either counter shows up here.
    // The next line ties the copied bytes to the accepted frames, at 64 bytes each.
    EXPECT_EQ(snapshot.acceptedFrames + snapshot.refusedFrames, 800u);
    EXPECT_EQ(snapshot.acceptedPayloadBytesCopied, snapshot.acceptedFrames * 64);
}

TEST(TrustedBoundedXPCFrameCodec, CheckedSuccessor) {
    EXPECT_EQ(TrustedBoundedXPCFrameCodec::checkedSuccessor(0), 1u);
    // The largest value has no successor. Wrapping would give 0, a sequence that the parser
    // refuses even when it is expected, so the function throws instead.
    EXPECT_EQ(frameErrorOf([] {
                  TrustedBoundedXPCFrameCodec::checkedSuccessor(std::numeric_limits<std::uint64_t>::max());
              }),
              Case::sequenceExhausted);
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_bounded_xpc_frame_tests
