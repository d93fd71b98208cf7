#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedReadPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedReadReply.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedSynchronizePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedTruncatePayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedWriteChunkAck.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedWriteChunkPayload.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedWriteReply.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedDurabilityReceipt.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "TrustedVolumePayloadTestSupport.hpp"

namespace orvel::trusted_ipc::trusted_volume_content_payload_tests {
namespace {

using namespace testing;
using Codec = TrustedXPCVolumeWireCodec;
using Op = TrustedXPCDataPlaneOperation;

static_assert(TrustedXPCVolumeRequestPayload<TrustedReadPayload>);
static_assert(TrustedXPCVolumeRequestPayload<TrustedWriteChunkPayload>);
static_assert(TrustedXPCVolumeRequestPayload<TrustedTruncatePayload>);
static_assert(TrustedXPCVolumeRequestPayload<TrustedSynchronizePayload>);

constexpr std::uint64_t largestSigned = 9223372036854775807ULL;

template <typename T>
T roundTrip(const T& value) {
    return Codec::decode<T>(Codec::encode(value));
}

std::vector<Op> operationsOf(std::span<const Op> ops) { return std::vector<Op>(ops.begin(), ops.end()); }

Bytes filled(std::size_t count) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return bytes;
}

TrustedReadPayload plainRead() { return TrustedReadPayload{"handle-7", std::nullopt, 0, 2048}; }

TrustedWriteChunkPayload plainChunk(std::size_t count = 100, std::int64_t total = 300) {
    return TrustedWriteChunkPayload{"handle-7", std::nullopt, 4096, filled(count), total};
}

TrustedWriteChunkPayload chunkThroughOpen() {
    TrustedWriteChunkPayload chunk = plainChunk();
    chunk.open = validOpen("open-1", "handle-7");
    return chunk;
}

TrustedTruncatePayload plainTruncate() { return TrustedTruncatePayload{"handle-7", std::nullopt, 10}; }

TrustedWriteReply sampleWriteReply() {
    TrustedDurableMutationReceipt mutation{"mutation-1", 42, hashOf('e'), validSession(), std::nullopt, std::nullopt,
                                           {{"handle-root", 9}}};
    return TrustedWriteReply{TrustedDurableWriteReceipt{mutation, 1048576}, validScope()};
}

TEST(TrustedVolumeContentPayloads, EachTypeHasExactlyItsOperation) {
    EXPECT_EQ(operationsOf(TrustedReadPayload::operations()), std::vector<Op>{Op::read});
    EXPECT_EQ(operationsOf(TrustedWriteChunkPayload::operations()), std::vector<Op>{Op::write});
    EXPECT_EQ(operationsOf(TrustedTruncatePayload::operations()), std::vector<Op>{Op::truncate});
    EXPECT_EQ(operationsOf(TrustedSynchronizePayload::operations()), std::vector<Op>{Op::synchronize});
}

TEST(TrustedVolumeContentPayloads, EveryPayloadAndReplyDecodesBackEqual) {
    EXPECT_EQ(decodeUnder(Op::read, plainRead()), plainRead());
    TrustedReadPayload throughOpen = plainRead();
    throughOpen.openID = "open-1";
    EXPECT_EQ(decodeUnder(Op::read, throughOpen, "open-1"), throughOpen);
    EXPECT_EQ(decodeUnder(Op::write, plainChunk(), std::nullopt, false), plainChunk());
    EXPECT_EQ(decodeUnder(Op::write, chunkThroughOpen(), "open-1"), chunkThroughOpen());
    EXPECT_EQ(decodeUnder(Op::truncate, plainTruncate()), plainTruncate());
    TrustedTruncatePayload truncateThroughOpen = plainTruncate();
    truncateThroughOpen.open = validOpen("open-1", "handle-7");
    EXPECT_EQ(decodeUnder(Op::truncate, truncateThroughOpen, "open-1"), truncateThroughOpen);
    for (bool wait : {true, false}) {
        EXPECT_EQ(decodeUnder(Op::synchronize, TrustedSynchronizePayload{wait}), TrustedSynchronizePayload{wait});
        EXPECT_EQ(decodeUnder(Op::synchronize, TrustedSynchronizePayload{wait}, "open-9", false),
                  TrustedSynchronizePayload{wait});
    }
    const TrustedReadReply reply{filled(2048), false};
    EXPECT_EQ(roundTrip(reply), reply);
    EXPECT_EQ(roundTrip(TrustedWriteChunkAck{INT64_MAX}), TrustedWriteChunkAck{INT64_MAX});
    EXPECT_EQ(roundTrip(sampleWriteReply()), sampleWriteReply());
    const auto receipt = TrustedDurabilityReceipt::sealing(UINT64_MAX, hashOf('a'));
    EXPECT_EQ(roundTrip(receipt), receipt);
}

TEST(TrustedVolumeContentPayloads, KeyedFormsArePinned) {
    EXPECT_EQ(textOf(Codec::encode(TrustedReadPayload{"handle-7", "open-1", 5, 10})),
              "{\"handleID\":\"handle-7\",\"length\":10,\"offset\":5,\"openID\":\"open-1\"}");
    EXPECT_EQ(textOf(Codec::encode(TrustedWriteChunkPayload{"handle-7", std::nullopt, 0, bytesOf("hi?>"), 4})),
              "{\"bytes\":\"aGk/Pg==\",\"handleID\":\"handle-7\",\"offset\":0,\"totalBytes\":4}");
    EXPECT_EQ(textOf(Codec::encode(TrustedWriteChunkAck{3})), "{\"acceptedChunkIndex\":3}");
    EXPECT_EQ(textOf(Codec::encode(TrustedSynchronizePayload{true})), "{\"wait\":true}");
    EXPECT_EQ(textOf(Codec::encode(plainTruncate())), "{\"handleID\":\"handle-7\",\"size\":10}");
}

TEST(TrustedVolumeContentPayloads, EmptyReadReplyIsEmptyBase64Text) {
    const TrustedReadReply empty{{}, true};
    EXPECT_EQ(textOf(Codec::encode(empty)), "{\"bytes\":\"\",\"eof\":true}");
    EXPECT_EQ(Codec::decode<TrustedReadReply>("{\"bytes\":\"\",\"eof\":true}"), empty);
}

TEST(TrustedVolumeContentPayloads, BytesMustBeStrictBase64) {
    for (const char* text : {"{\"bytes\":\"aGk\",\"eof\":true}", "{\"bytes\":\"aGk=\\n\",\"eof\":true}",
                             "{\"bytes\":\"aG-_\",\"eof\":true}", "{\"bytes\":\"aGl=\",\"eof\":true}",
                             "{\"bytes\":[104,105],\"eof\":true}", "{\"bytes\":null,\"eof\":true}"}) {
        SCOPED_TRACE(text);
        const auto failure = dataPlaneFailureOf([&] { Codec::decode<TrustedReadReply>(text); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), TrustedXPCDataPlaneErrorCode::integrityFailure);
        EXPECT_EQ(failure->message(), "");
    }
}

TEST(TrustedVolumeContentPayloads, FullChunkIs2732Base64CharactersAndTheWholePayloadStaysBounded) {
    const auto chunk = plainChunk(2048, 1048576);
    const Bytes bytes = Codec::encode(chunk);
    const auto json = platform::json::parseStrict(textOf(bytes));
    EXPECT_EQ(json.at("bytes").get<std::string>().size(), 2732u);
    EXPECT_LE(bytes.size(), 4096u);
    EXPECT_EQ(decodeUnder(Op::write, chunk), chunk);

    // Long identifiers in the open push the same chunk past 4096 bytes: every
    // rule holds, yet the payload cannot be written, nor read when sent.
    TrustedWriteChunkPayload heavy = chunk;
    heavy.handleID = std::string(255, 'h');
    heavy.open = validOpen(std::string(255, 'o'), heavy.handleID);
    heavy.open->access.sessionID = std::string(255, 's');
    heavy.open->access.leaseID = std::string(255, 'l');
    const auto request = volumeRequest(Op::write, bytesOf("{}"), heavy.open->openID);
    EXPECT_NO_THROW(heavy.validateEnvelope(request));
    EXPECT_NO_THROW(heavy.validateSemantics(request));
    const auto refused = dataPlaneFailureOf([&] { Codec::encode(heavy); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code(), TrustedXPCDataPlaneErrorCode::invalidArgument);
    EXPECT_EQ(refused->message(), "");

    const std::string text = TrustedVolumeWireCoding<TrustedWriteChunkPayload>::encode(heavy).dump();
    ASSERT_GT(text.size(), 4096u);
    const auto unread = dataPlaneFailureOf([&] {
        Codec::decodeRequest<TrustedWriteChunkPayload>(volumeRequest(Op::write, bytesOf(text), heavy.open->openID));
    });
    ASSERT_TRUE(unread);
    EXPECT_EQ(unread->code(), TrustedXPCDataPlaneErrorCode::integrityFailure);
    EXPECT_EQ(unread->message(), "");
}

TEST(TrustedVolumeContentPayloads, ReadRefusalsInOrder) {
    using R = TrustedReadPayload;
    const std::optional<std::string> none;
    const std::optional<std::string> open1 = "open-1";
    runValidationCases({
        {"length 1", payloadCheck(Op::read, plainRead(), [](R& r) { r.length = 1; }, none), ""},
        {"length 2048", payloadCheck(Op::read, plainRead(), [](R&) {}, none), ""},
        {"request open, payload none", payloadCheck(Op::read, plainRead(), [](R&) {}, open1), "openID-payload"},
        {"payload open, request none", payloadCheck(Op::read, plainRead(), [](R& r) { r.openID = "open-1"; }, none),
         "openID-payload"},
        {"different opens", payloadCheck(Op::read, plainRead(), [](R& r) { r.openID = "open-2"; }, open1),
         "openID-payload"},
        {"envelope before semantics", payloadCheck(Op::read, plainRead(), [](R& r) { r.length = 0; }, open1),
         "openID-payload"},
        {"handle", payloadCheck(Op::read, plainRead(), [](R& r) {
             r.handleID = "";
             r.length = 0;
         }, none),
         "payload.handleID"},
        {"bad openID matching the request", payloadCheck(Op::read, plainRead(), [](R& r) { r.openID = "open..1"; },
                                                         "open..1"),
         "payload.openID"},
        {"length 0", payloadCheck(Op::read, plainRead(), [](R& r) { r.length = 0; }, none), "payload.length"},
        {"length -1", payloadCheck(Op::read, plainRead(), [](R& r) { r.length = -1; }, none), "payload.length"},
        {"length 2049", payloadCheck(Op::read, plainRead(), [](R& r) { r.length = 2049; }, none), "payload.length"},
        {"length before offset", payloadCheck(Op::read, plainRead(), [](R& r) {
             r.length = 0;
             r.offset = UINT64_MAX;
         }, none),
         "payload.length"},
        {"end exactly at 2^63-1", payloadCheck(Op::read, plainRead(), [](R& r) { r.offset = largestSigned - 2048; },
                                               none),
         ""},
        {"end one past 2^63-1", payloadCheck(Op::read, plainRead(), [](R& r) { r.offset = largestSigned - 2047; },
                                             none),
         "payload.offset"},
        {"offset 2^63", payloadCheck(Op::read, plainRead(), [](R& r) {
             r.offset = largestSigned + 1;
             r.length = 1;
         }, none),
         "payload.offset"},
        {"largest offset", payloadCheck(Op::read, plainRead(), [](R& r) {
             r.offset = UINT64_MAX;
             r.length = 1;
         }, none),
         "payload.offset"},
    });
}

TEST(TrustedVolumeContentPayloads, WriteChunkRefusalsInOrder) {
    using W = TrustedWriteChunkPayload;
    const std::optional<std::string> none;
    const std::optional<std::string> open1 = "open-1";
    const auto chunk = plainChunk();
    const auto withOpen = chunkThroughOpen();
    runValidationCases({
        {"plain chunk", payloadCheck(Op::write, chunk, [](W&) {}, none, false), ""},
        {"chunk through open", payloadCheck(Op::write, withOpen, [](W&) {}, open1, false), ""},
        {"chunk of the whole write", payloadCheck(Op::write, chunk, [](W& w) { w.totalBytes = 100; }, none), ""},
        {"full chunk of the largest write", payloadCheck(Op::write, chunk, [](W& w) {
             w.bytes = filled(2048);
             w.totalBytes = 1048576;
         }, none),
         ""},
        {"zero-byte write", payloadCheck(Op::write, chunk, [](W& w) {
             w.bytes.clear();
             w.totalBytes = 0;
         }, none, true),
         ""},
        {"request open, payload none", payloadCheck(Op::write, chunk, [](W&) {}, open1), "openID-payload"},
        {"payload open, request none", payloadCheck(Op::write, withOpen, [](W&) {}, none), "openID-payload"},
        {"payload open differs from request, before payload.open",
         payloadCheck(Op::write, withOpen, [](W& w) { w.handleID = "handle-8"; }, "open-2"), "openID-payload"},
        {"handle", payloadCheck(Op::write, chunk, [](W& w) {
             w.handleID = "";
             w.bytes = filled(2049);
         }, none),
         "payload.handleID"},
        {"open fails the handle rule", payloadCheck(Op::write, withOpen, [](W& w) { w.open->inode = 1; }, open1),
         "payload.open.inode"},
        {"open of another handle", payloadCheck(Op::write, withOpen, [](W& w) {
             w.open->handleID = "handle-8";
             w.bytes = filled(2049);
         }, open1),
         "payload.open"},
        {"2049 bytes", payloadCheck(Op::write, chunk, [](W& w) {
             w.bytes = filled(2049);
             w.totalBytes = 1048576;
         }, none),
         "payload.bytes"},
        {"total 1048577", payloadCheck(Op::write, chunk, [](W& w) { w.totalBytes = 1048577; }, none),
         "payload.bytes"},
        {"total -1", payloadCheck(Op::write, chunk, [](W& w) { w.totalBytes = -1; }, none), "payload.bytes"},
        {"100 bytes of a 50-byte write", payloadCheck(Op::write, chunk, [](W& w) { w.totalBytes = 50; }, none),
         "payload.bytes"},
        {"empty chunk not final", payloadCheck(Op::write, chunk, [](W& w) {
             w.bytes.clear();
             w.totalBytes = 0;
         }, none, false),
         "payload.bytes"},
        {"empty chunk of a 10-byte write", payloadCheck(Op::write, chunk, [](W& w) {
             w.bytes.clear();
             w.totalBytes = 10;
         }, none, true),
         "payload.bytes"},
        {"bytes before offset", payloadCheck(Op::write, chunk, [](W& w) {
             w.totalBytes = -1;
             w.offset = UINT64_MAX;
         }, none),
         "payload.bytes"},
        {"end exactly at 2^63-1", payloadCheck(Op::write, chunk, [](W& w) { w.offset = largestSigned - 100; }, none),
         ""},
        {"end one past 2^63-1", payloadCheck(Op::write, chunk, [](W& w) { w.offset = largestSigned - 99; }, none),
         "payload.offset"},
        {"empty final chunk at 2^63-1", payloadCheck(Op::write, chunk, [](W& w) {
             w.bytes.clear();
             w.totalBytes = 0;
             w.offset = largestSigned;
         }, none, true),
         ""},
        {"empty final chunk at 2^63", payloadCheck(Op::write, chunk, [](W& w) {
             w.bytes.clear();
             w.totalBytes = 0;
             w.offset = largestSigned + 1;
         }, none, true),
         "payload.offset"},
        {"sum that wraps", payloadCheck(Op::write, chunk, [](W& w) { w.offset = UINT64_MAX - 50; }, none),
         "payload.offset"},
    });
}

TEST(TrustedVolumeContentPayloads, TruncateRefusalsInOrder) {
    using T = TrustedTruncatePayload;
    const std::optional<std::string> none;
    const std::optional<std::string> open1 = "open-1";
    auto withOpen = plainTruncate();
    withOpen.open = validOpen("open-1", "handle-7");
    runValidationCases({
        {"size 2^63-1", payloadCheck(Op::truncate, plainTruncate(), [](T& t) { t.size = largestSigned; }, none), ""},
        {"through a read open", payloadCheck(Op::truncate, withOpen, [](T& t) {
             t.open->mode = TrustedVolumeOpenMode::read;
         }, open1),
         ""},
        {"request open, payload none", payloadCheck(Op::truncate, plainTruncate(), [](T&) {}, open1),
         "openID-payload"},
        {"payload open, request none", payloadCheck(Op::truncate, withOpen, [](T&) {}, none), "openID-payload"},
        {"handle", payloadCheck(Op::truncate, plainTruncate(), [](T& t) {
             t.handleID = "";
             t.size = UINT64_MAX;
         }, none),
         "payload.handleID"},
        {"open fails the handle rule", payloadCheck(Op::truncate, withOpen, [](T& t) { t.open->handleID = ""; },
                                                    open1),
         "payload.open.handleID"},
        {"open of another handle", payloadCheck(Op::truncate, withOpen, [](T& t) {
             t.open->handleID = "handle-8";
             t.size = UINT64_MAX;
         }, open1),
         "payload.open"},
        {"size 2^63", payloadCheck(Op::truncate, plainTruncate(), [](T& t) { t.size = largestSigned + 1; }, none),
         "payload.size"},
        {"largest size", payloadCheck(Op::truncate, plainTruncate(), [](T& t) { t.size = UINT64_MAX; }, none),
         "payload.size"},
        {"truncate under overlay.write", payloadCheck(Op::write, plainTruncate(), [](T&) {}, none),
         "payload-operation"},
    });
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_volume_content_payload_tests
