// The wire client's handling of each reply, over a connection the test
// answers by hand.
#include "OrvelTrustedIPCClient/TrustedBoundedXPCWireClient.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>

#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameCodec.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "TestSupport/ScriptedXpcConnection.hpp"
#include "TestSupport/TrustedCoreTestServer.hpp"

namespace orvel::trusted_ipc_client::trusted_bounded_xpc_wire_client_reply_tests {
namespace {

namespace ipc = trusted_ipc;
using platform::crypto::Bytes;
using platform::xpc::XpcDictionary;
using Frame = ipc::TrustedBoundedXPCFrameCodec;
using Op = ipc::TrustedBoundedXPCOperation;
using Result = TrustedBoundedXPCWireClient::Result;

constexpr const char* build = "2026.1.0";

struct ReplyFixture {
    // Held by the fixture as well as by the wire client, so a test can still inspect it after
    // releasing the client.
    std::shared_ptr<test_support::ScriptedXpcConnection> connection =
        std::make_shared<test_support::ScriptedXpcConnection>();
    std::shared_ptr<TrustedBoundedXPCWireClient> wire;

    ReplyFixture() {
        TrustedXPCClientEnvironment environment;
        // The identity is made for the same role and build that the wire client is constructed
        // with below.
        environment.codeIdentity =
            test_support::TrustedCoreTestIdentities::make(ipc::TrustedXPCRole::mountAdapter, build).client;
        wire = std::make_shared<TrustedBoundedXPCWireClient>(ipc::TrustedXPCRole::mountAdapter, build,
                                                             environment.resolved(), connection);
    }

    // Sends one frame and answers it with what `answer` makes of the request.
    Result roundTrip(Op operation, const Bytes& payload,
                     const std::function<platform::xpc::XpcReplyResult(const XpcDictionary&)>& answer) {
        // The completion writes to this local, so it is expected to run inside the handler call
        // below, before this function returns.
        std::optional<Result> result;
        wire->send(operation, payload, [&](Result r) { result = std::move(r); });
        auto sent = connection->take();
        EXPECT_TRUE(sent);
        // EXPECT_TRUE does not stop the function, so this return prevents the use of an empty
        // optional. The bracketed texts match no expected failure in these tests, which makes a
        // broken exchange easy to recognise.
        if (!sent) return TrustedXPCTransportFailure("<not sent>");
        sent->handler(answer(sent->message));
        EXPECT_TRUE(result);
        return result ? std::move(*result) : TrustedXPCTransportFailure("<no completion>");
    }
};

// Returns a marker for a payload instead of throwing, so comparing an unexpected success with a
// failure text gives a readable mismatch.
std::string failureOf(const Result& result) {
    if (const auto* failure = std::get_if<TrustedXPCTransportFailure>(&result)) return failure->reason();
    return "<payload>";
}

// An empty message falls back to the code. Rows that use frameRefusal() have a code and a message
// that differ, and they expect "frame-refused": the client reports the code, not the message.
Bytes refusal(const std::string& code, const std::string& message = "") {
    ipc::TrustedXPCReply reply;
    reply.code = code;
    reply.message = message.empty() ? code : message;
    return ipc::TrustedCanonicalXPCPayloadCodec::encode(reply);
}

// What the service sends for a frame it refuses as a frame: status 1,
// "frame-refused" with the frame error's text, sealed with the zero context.
Bytes frameRefusal() { return refusal("frame-refused", "operation-denied"); }
const ipc::TrustedBoundedXPCContext kZeroContext{};

// One answer and its outcome. The outcome is judged by `payload` when that is set, and `failure`
// is then not looked at.
struct ReplyRow {
    const char* name;
    // Builds the answer to the request (its sequence, operation and context).
    std::function<platform::xpc::XpcReplyResult(Op, std::uint64_t, const ipc::TrustedBoundedXPCContext&)> answer;
    std::optional<Bytes> payload;  // the expected payload, or
    std::string failure;           // the expected failure
};

// A reply has to match the request's operation, sequence and context and carry an intact digest.
// One exception is allowed, a status 1 refusal with the zero context. A readable refusal gives its
// own code as the failure, while whatever breaks the rules ends in the same "invalid bounded XPC
// reply".
TEST(TrustedBoundedXPCWireClientReplies, EachReplyBecomesItsPayloadOrItsFailure) {
    const Bytes body{1, 2, 3};
    const std::vector<ReplyRow> rows{
        {"status 0", [&](Op op, std::uint64_t seq, const auto& ctx) { return Frame::makeResponse(nullptr, op, seq, 0, ctx, body); },
         body, ""},
        {"refusal frame", [](Op op, std::uint64_t seq, const auto& ctx) {
             // With a status other than 0 the payload is decoded as a control reply, and its code
             // becomes the failure.
             return Frame::makeResponse(nullptr, op, seq, 2, ctx, refusal("session-denied"));
         },
         std::nullopt, "session-denied"},
        {"frame refusal with the zero context", [](Op op, std::uint64_t seq, const auto&) {
             // The exception to the context rule. The rows below show that it relaxes nothing
             // else: sequence, operation, digest and a decodable control reply are still required.
             return Frame::makeResponse(nullptr, op, seq, 1, kZeroContext, frameRefusal());
         },
         std::nullopt, "frame-refused"},
        {"frame refusal with the client's context", [](Op op, std::uint64_t seq, const auto& ctx) {
             // The exception permits the zero context without demanding it, so status 1 under the
             // client's own context gives the same result.
             return Frame::makeResponse(nullptr, op, seq, 1, ctx, frameRefusal());
         },
         std::nullopt, "frame-refused"},
        {"frame refusal with the zero context for another sequence", [](Op op, std::uint64_t seq, const auto&) {
             // A new fixture numbers its first request 1, so this reply claims to answer number 2.
             return Frame::makeResponse(nullptr, op, seq + 1, 1, kZeroContext, frameRefusal());
         },
         std::nullopt, "invalid bounded XPC reply"},
        {"frame refusal with the zero context for another operation", [](Op, std::uint64_t seq, const auto&) {
             return Frame::makeResponse(nullptr, Op::mount, seq, 1, kZeroContext, frameRefusal());
         },
         std::nullopt, "invalid bounded XPC reply"},
        {"frame refusal with the zero context and a changed digest", [](Op op, std::uint64_t seq, const auto&) {
             auto reply = Frame::makeResponse(nullptr, op, seq, 1, kZeroContext, frameRefusal());
             // Flipping the lowest bit changes the word whatever its value was, so the digest can
             // no longer match.
             reply.setUInt64("h0", reply.uint64("h0").value_or(0) ^ 1);
             return reply;
         },
         std::nullopt, "invalid bounded XPC reply"},
        {"frame refusal with the zero context without a control reply", [](Op op, std::uint64_t seq, const auto&) {
             // These two bytes are not a control reply, so there is no code to report and the
             // generic failure is used.
             return Frame::makeResponse(nullptr, op, seq, 1, kZeroContext, Bytes{9, 9});
         },
         std::nullopt, "invalid bounded XPC reply"},
        // Only the service's refusal of a frame comes without the context.
        {"status 0 with the zero context", [&](Op op, std::uint64_t seq, const auto&) {
             // If a success were accepted this way, a payload not bound to this client's context
             // would reach the caller.
             return Frame::makeResponse(nullptr, op, seq, 0, kZeroContext, body);
         },
         std::nullopt, "invalid bounded XPC reply"},
        {"authority refusal with the zero context", [](Op op, std::uint64_t seq, const auto&) {
             // The refusal is well formed and would be reported by its code under the client's
             // context, as in the second row. Status 2 does not qualify for the exception.
             return Frame::makeResponse(nullptr, op, seq, 2, kZeroContext, refusal("authority-refused"));
         },
         std::nullopt, "invalid bounded XPC reply"},
        {"refusal frame without a control reply", [](Op op, std::uint64_t seq, const auto& ctx) {
             // The context, sequence and digest are right here; the reply fails only because its
             // payload does not decode.
             return Frame::makeResponse(nullptr, op, seq, 7, ctx, Bytes{9, 9});
         },
         std::nullopt, "invalid bounded XPC reply"},
        {"another sequence", [&](Op op, std::uint64_t seq, const auto& ctx) {
             return Frame::makeResponse(nullptr, op, seq + 1, 0, ctx, body);
         },
         std::nullopt, "invalid bounded XPC reply"},
        {"another operation", [&](Op, std::uint64_t seq, const auto& ctx) {
             return Frame::makeResponse(nullptr, Op::mount, seq, 0, ctx, body);
         },
         std::nullopt, "invalid bounded XPC reply"},
        {"another context", [&](Op op, std::uint64_t seq, const auto&) {
             // This context is neither the client's nor zero, so it is refused although the rest
             // of the reply fits.
             return Frame::makeResponse(nullptr, op, seq, 0, ipc::TrustedBoundedXPCContext{1, 2, 3, 4}, body);
         },
         std::nullopt, "invalid bounded XPC reply"},
        {"a changed digest", [&](Op op, std::uint64_t seq, const auto& ctx) {
             auto reply = Frame::makeResponse(nullptr, op, seq, 0, ctx, body);
             // Changes another digest word than the h0 row does, this time in a success reply.
             // Adding 1 gives a different value even if the unsigned word wraps to 0.
             reply.setUInt64("h2", reply.uint64("h2").value_or(0) + 1);
             return reply;
         },
         std::nullopt, "invalid bounded XPC reply"},
        {"a request echoed back", [&](Op op, std::uint64_t seq, const auto& ctx) {
             // Operation, sequence, context and body are all those of a valid exchange; what
             // disqualifies it is being a request frame instead of a response.
             return Frame::makeRequest(op, seq, ctx, body);
         },
         std::nullopt, "invalid bounded XPC reply"},
        {"interrupted", [](Op, std::uint64_t, const auto&) { return platform::xpc::XpcConnectionEvent::interrupted; },
         std::nullopt, "invalid bounded XPC reply"},
        {"invalidated", [](Op, std::uint64_t, const auto&) { return platform::xpc::XpcConnectionEvent::invalidated; },
         std::nullopt, "invalid bounded XPC reply"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new fixture per row restarts the sequence at 1 and keeps a bad reply in one row from
        // affecting the next.
        ReplyFixture fixture;
        const auto result = fixture.roundTrip(Op::health, Bytes{4, 5}, [&](const XpcDictionary& request) {
            EXPECT_EQ(request.uint64("op"), ipc::rawValue(Op::health));
            // The answer is built from the sequence actually sent and the client's live context,
            // so a row deviates only where it means to.
            return row.answer(Op::health, *request.uint64("seq"), fixture.wire->context());
        });
        if (row.payload) {
            // Stops before std::get, which would throw on a failure, and prints the reason the
            // client gave.
            ASSERT_TRUE(std::holds_alternative<Bytes>(result)) << failureOf(result);
            EXPECT_EQ(std::get<Bytes>(result), *row.payload);
        } else {
            EXPECT_EQ(failureOf(result), row.failure);
        }
    }
}

TEST(TrustedBoundedXPCWireClientReplies, FramesCarryTheClientsContextAndNumbersInCallOrder) {
    ReplyFixture fixture;
    // All three frames are sent before one is answered, so the numbers must be assigned at sending
    // and not when a reply arrives.
    for (int i = 0; i < 3; ++i) fixture.wire->send(Op::negotiate, Bytes(512, 1), [](Result) {});
    ipc::TrustedBoundedXPCCopyMetrics metrics;
    for (std::uint64_t expected = 1; expected <= 3; ++expected) {
        auto sent = fixture.connection->take();
        ASSERT_TRUE(sent);
        // The frame is exactly what the codec makes, and a server that
        // admitted this client's context accepts it with this number.
        const auto parsed = Frame::parseRequest(sent->message, {fixture.wire->context()}, expected, metrics);
        EXPECT_EQ(parsed.operation, Op::negotiate);
        EXPECT_EQ(parsed.payload, Bytes(512, 1));
        EXPECT_EQ(sent->message, Frame::makeRequest(Op::negotiate, expected, fixture.wire->context(), Bytes(512, 1)));
        // Answers the waiting send with a connection event. The check after the loop shows that
        // such a failure does not give its number back.
        sent->handler(platform::xpc::XpcConnectionEvent::interrupted);
    }
    // Frames 1, 2 and 3 have been used, so 4 comes next.
    EXPECT_EQ(fixture.wire->nextFrameSequence(), 4u);
}

TEST(TrustedBoundedXPCWireClientReplies, TheLastFrameCarriesOneBelowTheLargestSequenceAndThenTheSequenceIsExhausted) {
    constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
    ReplyFixture fixture;
    // Moves the counter directly to its last usable value, since sending that many frames is out
    // of the question.
    fixture.wire->setNextFrameSequenceForTesting(largest - 1);
    const Bytes body{7};
    const auto last = fixture.roundTrip(Op::health, Bytes{1}, [&](const XpcDictionary& request) {
        EXPECT_EQ(request.uint64("seq"), largest - 1);
        return Frame::makeResponse(nullptr, Op::health, largest - 1, 0, fixture.wire->context(), body);
    });
    ASSERT_TRUE(std::holds_alternative<Bytes>(last)) << failureOf(last);
    // The counter now rests on the largest value, which marks exhaustion and is not a number to
    // send.
    EXPECT_EQ(fixture.wire->nextFrameSequence(), largest);

    // The largest value is never sent; an over-long request is still
    // refused for its size first.
    struct Row {
        Bytes payload;
        std::string failure;
    };
    // Both rows run with the sequence exhausted. The second payload is one byte over the cap and
    // gets the size failure, which proves that size is checked before the sequence.
    for (const auto& row : {Row{Bytes{1}, "bounded XPC sequence exhausted"},
                            Row{Bytes(ipc::maximumRequestBytes(Op::health) + 1, 1), "bounded XPC request over exact cap"}}) {
        std::optional<Result> result;
        fixture.wire->send(Op::health, row.payload, [&](Result r) { result = std::move(r); });
        // No reply can come for a frame that was not sent, so the completion has to run inside
        // send itself.
        ASSERT_TRUE(result) << "answered before send returns";
        EXPECT_EQ(failureOf(*result), row.failure);
        // The refusal happened before the connection was touched, and the counter below stays
        // where it was. Wrapping to 0 would let old frame numbers be used again.
        EXPECT_FALSE(fixture.connection->take());
        EXPECT_EQ(fixture.wire->nextFrameSequence(), largest);
    }
}

TEST(TrustedBoundedXPCWireClientReplies, ReleasingTheWireClientCancelsItsConnectionAndAnswersWaitingSends) {
    ReplyFixture fixture;
    std::optional<Result> result;
    fixture.wire->send(Op::health, Bytes{}, [&](Result r) { result = std::move(r); });
    // Drops the fixture's only owning reference. The waiting send must not own the wire client in
    // turn, or the client would live on, the connection would stay open and the completion would
    // not run.
    fixture.wire.reset();
    EXPECT_TRUE(fixture.connection->isCancelled());
    // The send has had no reply, yet its completion must have run by now; otherwise a caller
    // waiting on it would never wake. It gets the same failure as an interrupted connection.
    ASSERT_TRUE(result);
    EXPECT_EQ(failureOf(*result), "invalid bounded XPC reply");
}

}  // namespace
}  // namespace orvel::trusted_ipc_client::trusted_bounded_xpc_wire_client_reply_tests
