// Frames sealed into and admitted from a connection's own buffer: the bytes
// equal the encoded dictionary, a reused buffer carries nothing of an earlier
// frame, and admission in place refuses exactly what the dictionary path
// refuses, with the same error and the same counts.
#include <gtest/gtest.h>
#include <limits>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameCodec.hpp"
#include "Platform/XPC/XpcError.hpp"
#include "Platform/XPC/XpcMessageCodec.hpp"
#include "TrustedIPCTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_bounded_xpc_frame_buffer_tests {
namespace {

using testing::frameErrorOf;
using Case = TrustedBoundedXPCFrameError::Case;
using Op = TrustedBoundedXPCOperation;
using Codec = TrustedBoundedXPCFrameCodec;
using platform::xpc::XpcDictionary;
using platform::xpc::XpcMessageCodec;

// The words all differ and include zero and all ones, so a context word that is swapped, dropped
// or cut short changes the encoded bytes.
const TrustedBoundedXPCContext ctx{0x0102030405060708ULL, 0x1112131415161718ULL, 0, ~std::uint64_t{0}};

// The factor 131 is odd, so any 256 bytes in a row are all different and a payload shifted by a
// few bytes shows up. The cast keeps the low eight bits: 7, 138, then 269 - 256 = 13.
Bytes patternOf(std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return out;
}

// Builds the reference bytes by the longer route, a dictionary first and then the general message
// encoder. Without a declared length, len holds the payload's real size.
Bytes encodedRequest(Op op, std::uint64_t seq, const Bytes& payload,
                     std::optional<std::uint64_t> declaredLength = std::nullopt) {
    return XpcMessageCodec::encode(Codec::makeRequest(op, seq, ctx, payload, declaredLength));
}

struct SealRow {
    const char* name;
    Op op;
    std::uint64_t seq;
    std::size_t payloadBytes;
    std::optional<std::uint64_t> declaredLength;
};

// The order matters: the reused-buffer test picks rows 0, 1, 2 and 4 by index and also parses
// them, so those must be admissible. Row 3 declares 99 for 40 bytes and row 5 has 513 bytes where
// negotiate allows 512; both can be sealed but not admitted. Add new rows at the end.
const std::vector<SealRow>& sealRows() {
    static const std::vector<SealRow> rows{
        {"empty payload", Op::health, 1, 0, std::nullopt},
        {"one byte", Op::negotiate, 2, 1, std::nullopt},
        {"all sequence bits", Op::viewLookup, ~std::uint64_t{0}, 300, std::nullopt},
        {"declared length differs", Op::mount, 9, 40, 99},
        {"largest request", Op::syncSubmitEvidence, 1ULL << 40, 139264, std::nullopt},
        {"over its operation's limit", Op::negotiate, 3, 513, std::nullopt},
    };
    return rows;
}

// Sealing a request checks neither the operation's limit nor the declared length, so the rows that
// break them must still yield bytes. Those refusals belong to the receiving side.
TEST(TrustedBoundedXPCFrameBuffer, SealedBytesEqualTheEncodedDictionary) {
    for (const auto& row : sealRows()) {
        SCOPED_TRACE(row.name);
        const Bytes payload = patternOf(row.payloadBytes);
        Bytes buffer;
        Codec::makeRequest(buffer, row.op, row.seq, ctx, payload, row.declaredLength);
        EXPECT_EQ(buffer, encodedRequest(row.op, row.seq, payload, row.declaredLength));
    }
}

// Responses sealed into a reused buffer: the bytes equal the encoded
// dictionary of every response, and what the dictionary form refuses is
// refused alike.
TEST(TrustedBoundedXPCFrameBuffer, SealedResponsesEqualTheEncodedDictionary) {
    struct Row {
        const char* name;
        Op op;
        std::uint64_t seq;
        std::uint64_t status;
        std::size_t payloadBytes;
    };
    // The largest payload comes first, so later rows are written over its bytes and a stale tail
    // would break the comparison.
    const std::vector<Row> rows{
        {"large data-plane reply", Op::handleRead, 7, 0, 4500},
        {"empty payload", Op::health, 1, 0, 0},
        {"refusal status", Op::negotiate, 2, 3, 40},
        {"all bits", Op::viewLookup, ~std::uint64_t{0}, ~std::uint64_t{0}, 300},
        {"one byte", Op::health, 5, 1, 1},
    };
    Bytes buffer;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes payload = patternOf(row.payloadBytes);
        Codec::makeResponse(buffer, row.op, row.seq, row.status, ctx, payload);
        EXPECT_EQ(buffer, XpcMessageCodec::encode(Codec::makeResponse(nullptr, row.op, row.seq, row.status, ctx,
                                                                      payload)));
    }
    // Unlike requests, replies are held to their limit when they are built: health allows 12288
    // bytes, so 12289 makes both forms throw.
    const Bytes over = patternOf(static_cast<std::size_t>(maximumReplyBytes(Op::health)) + 1);
    EXPECT_EQ(frameErrorOf([&] { Codec::makeResponse(nullptr, Op::health, 1, 0, ctx, over); }), Case::overLimit);
    EXPECT_EQ(frameErrorOf([&] { Codec::makeResponse(buffer, Op::health, 1, 0, ctx, over); }), Case::overLimit);
}

TEST(TrustedBoundedXPCFrameBuffer, ReusedBufferHoldsExactlyTheNewFrame) {
    // Start from a buffer full of other bytes, larger than any frame below.
    Bytes buffer(200000, 0xee);
    // Shrinking a vector, or growing it within its capacity, leaves the storage where it is. A
    // codec that built a new vector and moved it in would fail the pointer check below even with
    // the right bytes.
    const std::uint8_t* const storage = buffer.data();
    const std::size_t capacity = buffer.capacity();
    // Largest first, then smaller, larger again and empty: every frame is
    // exactly its own encoding, and the buffer never moves.
    for (const std::size_t index : {std::size_t{4}, std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{0}}) {
        const auto& row = sealRows()[index];
        SCOPED_TRACE(row.name);
        const Bytes payload = patternOf(row.payloadBytes);
        Codec::makeRequest(buffer, row.op, row.seq, ctx, payload, row.declaredLength);
        // Vector equality includes the size, so leftover bytes behind a shorter frame count as a
        // difference.
        EXPECT_EQ(buffer, encodedRequest(row.op, row.seq, payload, row.declaredLength));
        EXPECT_EQ(buffer.data(), storage);
        EXPECT_EQ(buffer.capacity(), capacity);

        TrustedBoundedXPCCopyMetrics metrics;
        // The parsed payload points into buffer, so frame must not be used once the next round
        // seals over it.
        const auto frame = Codec::parseRequestInPlace(buffer, {ctx}, row.seq, metrics);
        EXPECT_EQ(frame.operation, row.op);
        EXPECT_EQ(frame.sequence, row.seq);
        EXPECT_EQ(frame.context, ctx);
        EXPECT_TRUE(std::equal(frame.payload.begin(), frame.payload.end(), payload.begin(), payload.end()));
    }
}

TEST(TrustedBoundedXPCFrameBuffer, InPlacePayloadIsAViewIntoTheMessage) {
    const Bytes payload = patternOf(1000);
    Bytes wire;
    Codec::makeRequest(wire, Op::viewLookup, 5, ctx, payload);
    TrustedBoundedXPCCopyMetrics inPlace;
    const auto frame = Codec::parseRequestInPlace(wire, {ctx}, 5, inPlace);
    ASSERT_EQ(frame.payload.size(), payload.size());
    // The payload is the last entry of the message, so its view begins payload.size() bytes before
    // the end. Comparing addresses, not contents, is what shows that nothing was copied.
    EXPECT_EQ(frame.payload.data(), wire.data() + (wire.size() - payload.size()));
    // Counted as the copying parses count it.
    TrustedBoundedXPCCopyMetrics copied;
    const auto owned = Codec::parseRequest(ByteView(wire), {ctx}, 5, copied);
    EXPECT_EQ(owned.payload, payload);
    EXPECT_EQ(inPlace.snapshot(), copied.snapshot());
    // One frame accepted, none refused, 1000 payload bytes accepted and 1000 as the largest length
    // inspected. The in-place parse reports these 1000 bytes although it returns a view.
    EXPECT_EQ(inPlace.snapshot(), (TrustedBoundedXPCCopyMetricsSnapshot{1, 0, 1000, 0, 1000}));
}

// The offset of `key`'s text in an encoded message: after its two-byte
// length, as the encoder writes it.
std::size_t keyOffset(const Bytes& wire, std::string_view key) {
    // The length bytes keep the search from stopping at the same letters inside a longer key. For
    // c3 the needle is 0, 2, 'c', '3', and the result is the position of 'c'. The high length byte
    // is fixed at 0, so key must be shorter than 256 bytes.
    Bytes needle{0, static_cast<std::uint8_t>(key.size())};
    needle.insert(needle.end(), key.begin(), key.end());
    const auto at = std::search(wire.begin(), wire.end(), needle.begin(), needle.end());
    EXPECT_NE(at, wire.end()) << key;
    return static_cast<std::size_t>(at - wire.begin()) + 2;
}

// The reference: the generic message decoder under the request limits, then
// the dictionary admission.
std::optional<Case> referenceError(const Bytes& wire, std::uint64_t expectedSequence,
                                   TrustedBoundedXPCCopyMetrics& metrics) {
    std::optional<XpcDictionary> message;
    try {
        // The second limit is left wide open so that an oversized payload still decodes and is
        // refused by the frame check as overLimit, not as a malformed message.
        message = XpcMessageCodec::decode(wire, platform::xpc::XpcDecodeLimits{14, std::numeric_limits<std::size_t>::max()});
    } catch (const platform::xpc::XpcError&) {
        // A message that doesn't decode never gets to parseRequest, so its refusal is counted by
        // hand. Otherwise the reference would show 0 refused frames where the byte parses show 1.
        metrics.recordRefused();
        return Case::malformedDictionary;
    }
    return frameErrorOf([&] { Codec::parseRequest(*message, {ctx}, expectedSequence, metrics); });
}

struct MalformedRow {
    const char* name;
    std::function<Bytes()> wire;
    std::uint64_t expectedSequence;
    std::optional<Case> expected;
};

TEST(TrustedBoundedXPCFrameBuffer, InPlaceAdmissionRefusesWhatTheDictionaryPathRefuses) {
    const Bytes payload = testing::bytesOf("hello");
    const auto valid = [&] { return encodedRequest(Op::viewLookup, 3, payload); };
    // Changes the dictionary after it was built and leaves h0 to h3 as they were, so each expected
    // error has to come from a check made before the digest. The mutation is copied into the
    // returned function because the argument is a temporary, gone by the time the row runs.
    const auto mutated = [&](const std::function<void(XpcDictionary&)>& mutate) {
        return [&payload, mutate] {
            XpcDictionary frame = Codec::makeRequest(Op::viewLookup, 3, ctx, payload);
            mutate(frame);
            return XpcMessageCodec::encode(frame);
        };
    };
    // Overwrites one byte at a signed distance from the key's first letter. The text of "v", the
    // first key, starts at offset 6, after a four-byte entry count and two length bytes. So +1 is
    // its type tag and -3 is offset 3, the low byte of the count.
    const auto patched = [&](std::string_view key, std::ptrdiff_t from, std::uint8_t byte) {
        return [=] {
            Bytes wire = valid();
            wire[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(keyOffset(wire, key)) + from)] = byte;
            return wire;
        };
    };
    const std::vector<MalformedRow> rows{
        {"valid", valid, 3, std::nullopt},
        {"no bytes", [] { return Bytes{}; }, 3, Case::malformedDictionary},
        {"entry count alone", [] { return Bytes{0, 0, 0, 0}; }, 3, Case::malformedDictionary},
        {"cut inside the payload",
         [&] {
             Bytes wire = valid();
             wire.pop_back();
             return wire;
         },
         3, Case::malformedDictionary},
        {"one trailing byte",
         [&] {
             Bytes wire = valid();
             wire.push_back(0);
             return wire;
         },
         3, Case::malformedDictionary},
        {"c3 renamed c2 repeats a key", patched("c3", 1, '2'), 3, Case::malformedDictionary},
        {"key holding NUL", patched("c3", 1, 0), 3, Case::malformedDictionary},
        // A key only a frame key's check would let through: "c3" made empty,
        // or one byte over the longest key a message may have.
        {"empty key",
         [&] {
             // Both letters go and the low length byte drops from 2 to 0. The value still follows
             // in its place, so the empty name is the only fault.
             Bytes wire = valid();
             const std::size_t at = keyOffset(wire, "c3");
             wire.erase(wire.begin() + static_cast<std::ptrdiff_t>(at),
                        wire.begin() + static_cast<std::ptrdiff_t>(at) + 2);
             wire[at - 1] = 0;
             return wire;
         },
         3, Case::malformedDictionary},
        {"key of 256 bytes",
         [&] {
             // The two letters and 254 more make 256, which is written as the length bytes 1 and
             // 0.
             Bytes wire = valid();
             const std::size_t at = keyOffset(wire, "c3");
             wire.insert(wire.begin() + static_cast<std::ptrdiff_t>(at) + 2, 254, 'x');
             wire[at - 2] = 1;
             wire[at - 1] = 0;
             return wire;
         },
         3, Case::malformedDictionary},
        {"c2 and c3 both renamed cX",
         [&] {
             // Renaming c3 alone gives unknownKey further down. The same foreign name used twice
             // is a repeated key, which the general decoder refuses before the frame's own names
             // are checked.
             Bytes wire = valid();
             wire[keyOffset(wire, "c2") + 1] = 'X';
             wire[keyOffset(wire, "c3") + 1] = 'X';
             return wire;
         },
         3, Case::malformedDictionary},
        {"unknown type tag", patched("v", 1, 3), 3, Case::malformedDictionary},
        {"entry count 15", patched("v", -3, 15), 3, Case::malformedDictionary},
        {"payload far over every operation's limit",
         [] { return encodedRequest(Op::syncSubmitEvidence, 3, Bytes(139264 + 1024, 1)); }, 3, Case::overLimit},
        {"status key makes 14 keys", mutated([](XpcDictionary& d) { d.setUInt64("status", 0); }), 3,
         Case::malformedDictionary},
        {"c3 renamed cX", patched("c3", 1, 'X'), 3, Case::unknownKey},
        {"payload renamed payloae", patched("payload", 6, 'e'), 3, Case::unknownKey},
        {"seq renamed sequence",
         mutated([](XpcDictionary& d) {
             // One key out and one in keeps the count at 13, so the refusal is for the name and
             // not for the number of keys.
             d.remove("seq");
             d.setUInt64("sequence", 3);
         }),
         3, Case::unknownKey},
        {"seq as data", mutated([](XpcDictionary& d) { d.setData("seq", Bytes{3}); }), 3, Case::typeMismatch},
        {"payload as integer", mutated([](XpcDictionary& d) { d.setUInt64("payload", 0); }), 3, Case::typeMismatch},
        {"version 2", mutated([](XpcDictionary& d) { d.setUInt64("v", 2); }), 3, Case::operationDenied},
        {"wrong sequence", valid, 4, Case::replayDenied},
        {"declared length 4", [&] { return encodedRequest(Op::viewLookup, 3, payload, 4); }, 3,
         Case::declaredLengthMismatch},
        {"over the operation's limit", [] { return encodedRequest(Op::viewLookup, 3, Bytes(12289, 1)); }, 3,
         Case::overLimit},
        {"context word", mutated([](XpcDictionary& d) { d.setUInt64("c2", 1); }), 3, Case::contextMismatch},
        {"payload byte",
         [&] {
             // The last payload byte turns from 'o' to 'n'. Length, sequence and context still
             // hold, which leaves only the digest to notice.
             Bytes wire = valid();
             wire.back() ^= 1;
             return wire;
         },
         3, Case::digestMismatch},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes wire = row.wire();
        TrustedBoundedXPCCopyMetrics reference, copying, inPlace;
        EXPECT_EQ(referenceError(wire, row.expectedSequence, reference), row.expected);
        EXPECT_EQ(frameErrorOf([&] { Codec::parseRequest(ByteView(wire), {ctx}, row.expectedSequence, copying); }),
                  row.expected);
        EXPECT_EQ(frameErrorOf([&] { Codec::parseRequestInPlace(wire, {ctx}, row.expectedSequence, inPlace); }),
                  row.expected);
        EXPECT_EQ(copying.snapshot(), reference.snapshot());
        EXPECT_EQ(inPlace.snapshot(), reference.snapshot());
        // Equal snapshots alone would also pass if no path counted anything, so the refusal count
        // is pinned to a number as well.
        EXPECT_EQ(inPlace.snapshot().refusedFrames, row.expected ? 1u : 0u);
    }
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_bounded_xpc_frame_buffer_tests
