// The sync-agent transport over a wire client whose connection the test
// answers by hand, and the deadline wait of one exchange on a hand-moved
// scheduler.
#include "OrvelSyncModel/TrustedSyncAgentXPCClient/TrustedBoundedXPCSyncAgentTransport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OrvelSyncModel/TrustedSyncAgentXPCClient/TrustedSyncReplyWait.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameCodec.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientError.hpp"
#include "OrvelTrustedIPCTests/TrustedSyncAgentTestSupport.hpp"
#include "Platform/System/Scheduler.hpp"
#include "TestSupport/ScriptedXpcConnection.hpp"
#include "TestSupport/TrustedCoreTestServer.hpp"

namespace orvel::sync_model::trusted_bounded_xpc_sync_agent_transport_tests {
namespace {

namespace ipc = trusted_ipc;
namespace fixtures = trusted_ipc::testing;
using platform::crypto::Bytes;
using platform::xpc::XpcDictionary;
using trusted_ipc_client::TrustedXPCClientError;
using trusted_ipc_client::TrustedXPCTransportFailure;
using Frame = ipc::TrustedBoundedXPCFrameCodec;
using Codec = ipc::TrustedCanonicalXPCPayloadCodec;
using Op = ipc::TrustedBoundedXPCOperation;
using SyncOp = ipc::TrustedSyncAgentOperation;
using Transport = TrustedBoundedXPCSyncAgentTransport;

// Used for the test identity, the wire client and the negotiation request alike, so the three
// agree on the build.
constexpr const char* syncTransportBuild = "2026.1.0";

// What one completion delivered: a control reply, a sync reply or a failure.
struct SyncTransportOutcome {
    std::optional<ipc::TrustedXPCReply> control;
    std::optional<ipc::TrustedSyncAgentReply> sync;
    std::optional<std::string> failure;
    // Counted apart from the values because a second completion could overwrite them unnoticed;
    // the tests expect exactly one call for each exchange.
    int calls = 0;
};

class SyncAgentTransportTest : public ::testing::Test {
protected:
    // The fixture keeps its own reference, so a test can still inspect the connection after the
    // transport and the wire client are gone.
    std::shared_ptr<test_support::ScriptedXpcConnection> connection =
        std::make_shared<test_support::ScriptedXpcConnection>();
    std::shared_ptr<trusted_ipc_client::TrustedBoundedXPCWireClient> wire;
    std::shared_ptr<Transport> transport;

    // Builds from the bottom up: the identity goes into the environment, the environment and the
    // scripted connection into the wire client, and the wire client into the transport. Identity
    // and wire client are given the same role and build.
    void SetUp() override {
        trusted_ipc_client::TrustedXPCClientEnvironment environment;
        environment.codeIdentity =
            test_support::TrustedCoreTestIdentities::make(ipc::TrustedXPCRole::syncAgent, syncTransportBuild).client;
        wire = std::make_shared<trusted_ipc_client::TrustedBoundedXPCWireClient>(
            ipc::TrustedXPCRole::syncAgent, syncTransportBuild, environment.resolved(), connection);
        transport = std::make_shared<Transport>(wire);
    }

    // The completion holds the outcome by reference, so the outcome must live until the exchange
    // has completed or can no longer complete. Tests declare it before they start the exchange.
    static trusted_ipc_client::TrustedXPCReplyCompletion controlInto(SyncTransportOutcome& outcome) {
        return [&outcome](trusted_ipc_client::TrustedXPCReplyResult result) {
            ++outcome.calls;
            if (auto* failure = std::get_if<TrustedXPCTransportFailure>(&result)) {
                outcome.failure = failure->reason();
            } else {
                outcome.control = std::get<ipc::TrustedXPCReply>(std::move(result));
            }
        };
    }
    // The counterpart for sync replies. It fills `sync` and leaves `control` empty, so a test can
    // tell which kind of reply arrived.
    static TrustedSyncAgentReplyCompletion syncInto(SyncTransportOutcome& outcome) {
        return [&outcome](TrustedSyncAgentReplyResult result) {
            ++outcome.calls;
            if (auto* failure = std::get_if<TrustedXPCTransportFailure>(&result)) {
                outcome.failure = failure->reason();
            } else {
                outcome.sync = std::get<ipc::TrustedSyncAgentReply>(std::move(result));
            }
        };
    }

    // Answers the oldest sent frame with a status-0 reply carrying
    // `payload`, after checking its frame operation and payload.
    void answer(Op expectedOperation, const Bytes& expectedPayload, const Bytes& payload) {
        // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore
        // check the outcome's call count afterwards and do not rely on an answer having been
        // given.
        auto sent = connection->take();
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->message.uint64("op"), ipc::rawValue(expectedOperation));
        ipc::TrustedBoundedXPCCopyMetrics metrics;
        // The sequence number is taken from the message itself, so the helper works for any frame
        // without tracking how many were sent before. The wire client's own context is the only
        // one accepted.
        const auto parsed = Frame::parseRequest(sent->message, {wire->context()}, *sent->message.uint64("seq"), metrics);
        EXPECT_EQ(parsed.operation, expectedOperation);
        EXPECT_EQ(Bytes(parsed.payload.begin(), parsed.payload.end()), expectedPayload);
        // The reply repeats the operation and sequence of the request it answers. Calling the
        // handler runs the transport's completion on the test's thread, so callers can check the
        // outcome as soon as this helper returns.
        sent->handler(
            Frame::makeResponse(nullptr, expectedOperation, *sent->message.uint64("seq"), 0, wire->context(), payload));
    }

    // Answers the next sent frame with a status-2 reply. Code and message carry the same text, so
    // the expected failure does not depend on which of them is passed on.
    void answerRefusal(const std::string& code) {
        auto sent = connection->take();
        ASSERT_TRUE(sent);
        ipc::TrustedXPCReply refusal;
        refusal.code = code;
        refusal.message = code;
        // The operation is read back from the frame, so the refusal fits whichever request was
        // sent.
        const Op operation = static_cast<Op>(*sent->message.uint64("op"));
        sent->handler(Frame::makeResponse(nullptr, operation, *sent->message.uint64("seq"), 2, wire->context(),
                                          Codec::encode(refusal)));
    }
};

ipc::TrustedXPCNegotiationRequest syncTransportNegotiation() {
    ipc::TrustedXPCNegotiationRequest request;
    request.protocolVersion = 2;
    request.role = "sync-agent";
    request.clientBuild = std::string("com.vorne.orvel.TrustedSyncAgent@") + syncTransportBuild;
    // A fixed nonce keeps the request, and with it its encoded bytes, equal from one call to the
    // next.
    request.clientNonce = Bytes(32, 0x42);
    return request;
}

ipc::TrustedXPCSessionRequest syncTransportHealthRequest() {
    ipc::TrustedXPCSessionRequest request;
    request.sessionID = "session-1";
    request.peerSessionBindingHash = fixtures::bindingHash();
    request.requestID = "request-1";
    // This number is part of the request itself, separate from the frame sequence that travels as
    // "seq".
    request.sequence = 1;
    return request;
}

// Tests call this once to encode the answer and again to compare the result, so it must return
// equal replies on each call.
ipc::TrustedXPCReply syncTransportControlReply() {
    ipc::TrustedXPCReply reply;
    reply.ok = true;
    reply.code = "ok";
    reply.message = "ok";
    reply.status = "healthy";
    return reply;
}

// One exchange of each of the seven operations: its frame operation, the
// canonical request bytes, and the reply decoded for the operation it
// answers.
TEST_F(SyncAgentTransportTest, EachOperationTravelsUnderItsFrameOperationAndDecodesItsReply) {
    struct Row {
        const char* name;
        Op frame;
        std::optional<SyncOp> expected;  // none: a control reply
        Bytes requestBytes;
        // The operations differ in method, request type and completion type; a callable hides that
        // so one loop can drive them all.
        std::function<void(Transport&, SyncTransportOutcome&)> start;
    };
    // The lambdas in the table hold these requests by reference, so they must be declared before
    // it and outlive it. The expected bytes are encoded from the same objects that are sent.
    const auto evidence = fixtures::evidenceRequest();
    const auto outbox = fixtures::outboxRequest();
    const auto upload = fixtures::receiptRequest(SyncOp::acknowledgeUpload);
    const auto history = fixtures::receiptRequest(SyncOp::historyQuery);
    const auto replay = fixtures::receiptRequest(SyncOp::semanticReplayAcknowledgement);
    const auto negotiation = syncTransportNegotiation();
    const auto health = syncTransportHealthRequest();
    const std::vector<Row> rows{
        {"negotiate", Op::negotiate, std::nullopt, Codec::encode(negotiation),
         [&](Transport& t, SyncTransportOutcome& o) { t.negotiate(negotiation, controlInto(o)); }},
        {"health", Op::health, std::nullopt, Codec::encode(health),
         [&](Transport& t, SyncTransportOutcome& o) { t.health(health, controlInto(o)); }},
        {"evidence", Op::syncSubmitEvidence, SyncOp::submitRemoteGenerationEvidence, Codec::encode(evidence),
         [&](Transport& t, SyncTransportOutcome& o) { t.submitRemoteGenerationEvidence(evidence, syncInto(o)); }},
        {"outbox", Op::syncFetchOutbox, SyncOp::fetchPublicationOutbox, Codec::encode(outbox),
         [&](Transport& t, SyncTransportOutcome& o) { t.fetchPublicationOutbox(outbox, syncInto(o)); }},
        {"upload acknowledgement", Op::syncAcknowledgeUpload, SyncOp::acknowledgeUpload, Codec::encode(upload),
         [&](Transport& t, SyncTransportOutcome& o) { t.acknowledgeUpload(upload, syncInto(o)); }},
        {"control history-query", Op::syncControl, SyncOp::historyQuery, Codec::encode(history),
         [&](Transport& t, SyncTransportOutcome& o) { t.control(history, syncInto(o)); }},
        {"replay acknowledgement", Op::syncAcknowledgeReplay, SyncOp::semanticReplayAcknowledgement,
         Codec::encode(replay),
         [&](Transport& t, SyncTransportOutcome& o) { t.acknowledgeSemanticReplay(replay, syncInto(o)); }},
    };
    // Literal frame numbers, matched to the rows by position: evidence at index 2 is 128, control
    // at index 5 is 131. They pin the values on the wire, so renumbering the enum fails here. A
    // new row needs its number at the same position, since the lookup has no bounds check.
    const std::vector<std::uint64_t> codes{1, 7, 128, 129, 130, 131, 132};
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const Row& row = rows[index];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ipc::rawValue(row.frame), codes[index]);
        SyncTransportOutcome outcome;
        row.start(*transport, outcome);
        EXPECT_EQ(outcome.calls, 0) << "nothing completes before the reply";
        // A sync reply is encoded for a particular operation and decoded for the one that was
        // asked, while control replies are encoded without one.
        if (row.expected) {
            const auto reply = fixtures::successReply(*row.expected);
            answer(row.frame, row.requestBytes, Codec::encode(reply, *row.expected));
            ASSERT_EQ(outcome.calls, 1);
            // ASSERT, because the next line dereferences the optional; on failure the transport's
            // own text is printed.
            ASSERT_TRUE(outcome.sync) << outcome.failure.value_or("");
            EXPECT_EQ(*outcome.sync, reply);
        } else {
            answer(row.frame, row.requestBytes, Codec::encode(syncTransportControlReply()));
            ASSERT_EQ(outcome.calls, 1);
            ASSERT_TRUE(outcome.control) << outcome.failure.value_or("");
            EXPECT_EQ(*outcome.control, syncTransportControlReply());
        }
    }
    // One frame for each row: the transport sends nothing beyond the requests it is given.
    EXPECT_EQ(connection->sentCount(), rows.size());
}

// Requests refused before anything is sent complete on the calling thread,
// before the call returns.
TEST_F(SyncAgentTransportTest, LocallyRefusedRequestsCompleteAtOnceAndSendNothing) {
    // A NUL character inside a text field makes the request impossible to encode. The lengths are
    // passed explicitly because std::string would otherwise stop at the NUL: "repo\0one" has 4 + 1
    // + 3 = 8 characters, but without the 8 only "repo" would remain.
    auto unencodableEvidence = fixtures::evidenceRequest();
    unencodableEvidence.repositoryID = std::string("repo\0one", 8);
    auto unencodableOutbox = fixtures::outboxRequest();
    unencodableOutbox.cursor = std::string("cur\0sor", 7);
    auto unencodableReceipt = fixtures::receiptRequest(SyncOp::acknowledgeUpload);
    unencodableReceipt.receipt.receiptID = std::string("r\0", 2);
    auto negotiation = syncTransportNegotiation();
    negotiation.clientBuild = std::string("a\0b", 3);
    auto health = syncTransportHealthRequest();
    health.requestID = std::string("request\0", 8);
    // A valid operation in itself, but one with a method of its own; control() must refuse it
    // instead of sending it under the control frame operation.
    const auto uploadAsControl = fixtures::receiptRequest(SyncOp::acknowledgeUpload);
    // The operation is given as text, which allows a name that no enum value has. The receipt is
    // an ordinary restore receipt, leaving the name as the reason for the refusal.
    const auto unknownControl = ipc::TrustedSyncReceiptRequest(
        fixtures::requestEnvelope(), std::string("self-destruct"), fixtures::authorityReceipt(ipc::TrustedSyncAuthorityReceiptType::restore));

    struct Row {
        const char* name;
        std::function<void(Transport&, SyncTransportOutcome&)> start;
        const char* failure;
    };
    const std::vector<Row> rows{
        {"control acknowledge-upload",
         [&](Transport& t, SyncTransportOutcome& o) { t.control(uploadAsControl, syncInto(o)); },
         "invalid bounded control operation"},
        {"control of an unknown operation",
         [&](Transport& t, SyncTransportOutcome& o) { t.control(unknownControl, syncInto(o)); },
         "invalid bounded control operation"},
        {"evidence", [&](Transport& t, SyncTransportOutcome& o) { t.submitRemoteGenerationEvidence(unencodableEvidence, syncInto(o)); },
         "cannot encode bounded sync request"},
        {"outbox", [&](Transport& t, SyncTransportOutcome& o) { t.fetchPublicationOutbox(unencodableOutbox, syncInto(o)); },
         "cannot encode bounded sync request"},
        {"upload acknowledgement",
         [&](Transport& t, SyncTransportOutcome& o) { t.acknowledgeUpload(unencodableReceipt, syncInto(o)); },
         "cannot encode bounded sync request"},
        {"replay acknowledgement",
         [&](Transport& t, SyncTransportOutcome& o) { t.acknowledgeSemanticReplay(unencodableReceipt, syncInto(o)); },
         "cannot encode bounded sync request"},
        {"negotiation", [&](Transport& t, SyncTransportOutcome& o) { t.negotiate(negotiation, controlInto(o)); },
         "cannot encode bounded negotiation"},
        {"health", [&](Transport& t, SyncTransportOutcome& o) { t.health(health, controlInto(o)); },
         "cannot encode bounded health request"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SyncTransportOutcome outcome;
        row.start(*transport, outcome);
        // Nobody answers in this test, so a count of 1 shows that the completion ran inside the
        // call itself.
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.failure, std::optional<std::string>(row.failure));
    }
    EXPECT_EQ(connection->sentCount(), 0u);
    // The eight rows share one wire client that starts at 1, so a number spent by any of them
    // would show here.
    EXPECT_EQ(wire->nextFrameSequence(), 1u) << "no frame sequence was spent";
}

// Replies that reach the transport but are not the reply the exchange
// expects, and failures of the wire client, which pass on unchanged.
TEST_F(SyncAgentTransportTest, RepliesThatDoNotFitBecomeTheirFailureTexts) {
    const auto history = fixtures::receiptRequest(SyncOp::historyQuery);
    const auto evidence = fixtures::evidenceRequest();
    const auto health = syncTransportHealthRequest();

    struct Row {
        const char* name;
        std::function<void(Transport&, SyncTransportOutcome&)> start;
        Op frame;
        Bytes requestBytes;
        // Bytes given here travel in a status-0 frame even if they do not decode, so the failure
        // arises from the payload and not from the frame around it.
        std::optional<Bytes> replyPayload;  // none: a refusal frame "authority-refused"
        const char* failure;
    };
    // The first row answers a history query with a reply that is well formed for restore. Both
    // belong to the same frame operation, so only decoding against the requested operation can
    // tell them apart.
    const std::vector<Row> rows{
        {"control reply naming another control operation",
         [&](Transport& t, SyncTransportOutcome& o) { t.control(history, syncInto(o)); }, Op::syncControl,
         Codec::encode(history), Codec::encode(fixtures::successReply(SyncOp::restore), SyncOp::restore),
         "invalid bounded sync reply"},
        {"sync reply bytes that do not decode",
         [&](Transport& t, SyncTransportOutcome& o) { t.submitRemoteGenerationEvidence(evidence, syncInto(o)); },
         Op::syncSubmitEvidence, Codec::encode(evidence), Bytes{1, 2, 3}, "invalid bounded sync reply"},
        {"successful submission without a receipt hash",
         [&](Transport& t, SyncTransportOutcome& o) { t.submitRemoteGenerationEvidence(evidence, syncInto(o)); },
         Op::syncSubmitEvidence, Codec::encode(evidence),
         [] {
             // A refusal's bytes with the success flag turned on: a
             // successful submission that carries no receipt hash.
             Bytes bytes = Codec::encode(ipc::TrustedSyncAgentReply(false, "ok", "", SyncOp::submitRemoteGenerationEvidence,
                                                                   false, std::nullopt, std::nullopt, std::nullopt,
                                                                   std::nullopt, std::nullopt),
                                         SyncOp::submitRemoteGenerationEvidence);
             // The success flag is the first byte of the encoded reply. Changing it alone leaves
             // the remaining bytes, with the absent receipt hash, as they were encoded.
             bytes.at(0) = 1;
             return bytes;
         }(),
         "invalid bounded sync reply"},
        {"health reply bytes that do not decode",
         [&](Transport& t, SyncTransportOutcome& o) { t.health(health, controlInto(o)); }, Op::health,
         Codec::encode(health), Bytes{0xff}, "invalid bounded control reply"},
        {"refusal by the service",
         [&](Transport& t, SyncTransportOutcome& o) { t.submitRemoteGenerationEvidence(evidence, syncInto(o)); },
         Op::syncSubmitEvidence, Codec::encode(evidence), std::nullopt, "authority-refused"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SyncTransportOutcome outcome;
        row.start(*transport, outcome);
        if (row.replyPayload) {
            answer(row.frame, row.requestBytes, *row.replyPayload);
        } else {
            // The refusal's own text becomes the failure, in contrast to the fixed texts used when
            // a reply does not decode.
            answerRefusal("authority-refused");
        }
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.failure, std::optional<std::string>(row.failure));
    }
}

// The wire client's own refusals reach the completion with its texts,
// unchanged, before anything is sent.
TEST_F(SyncAgentTransportTest, TheWireClientsRefusalsPassOnUnchanged) {
    // These requests can be encoded, so they pass the transport and are refused one layer below,
    // by the wire client. The request ID alone has 8 + 2048 = 2056 bytes.
    auto oversizedHealth = syncTransportHealthRequest();
    oversizedHealth.requestID = "request-" + std::string(2048, 'a');  // beyond the 1024 bytes of health
    auto oversizedOutbox = fixtures::outboxRequest();
    oversizedOutbox.cursor = std::string(8192, 'c');  // beyond the 4096 bytes of an outbox request
    const auto history = fixtures::receiptRequest(SyncOp::historyQuery);
    struct Row {
        const char* name;
        bool exhaustSequence;
        std::function<void(Transport&, SyncTransportOutcome&)> start;
        const char* failure;
    };
    const std::vector<Row> rows{
        {"health over its cap", false,
         [&](Transport& t, SyncTransportOutcome& o) { t.health(oversizedHealth, controlInto(o)); },
         "bounded XPC request over exact cap"},
        {"outbox request over its cap", false,
         [&](Transport& t, SyncTransportOutcome& o) { t.fetchPublicationOutbox(oversizedOutbox, syncInto(o)); },
         "bounded XPC request over exact cap"},
        {"negotiation with the frame sequence exhausted", true,
         [&](Transport& t, SyncTransportOutcome& o) { t.negotiate(syncTransportNegotiation(), controlInto(o)); },
         "bounded XPC sequence exhausted"},
        {"control with the frame sequence exhausted", true,
         [&](Transport& t, SyncTransportOutcome& o) { t.control(history, syncInto(o)); },
         "bounded XPC sequence exhausted"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Nothing sets the counter back, and all rows share the wire client. The rows that exhaust
        // it therefore come last, so the cap rows before them run with an ordinary sequence.
        if (row.exhaustSequence) wire->setNextFrameSequenceForTesting(std::numeric_limits<std::uint64_t>::max());
        SyncTransportOutcome outcome;
        row.start(*transport, outcome);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.failure, std::optional<std::string>(row.failure));
    }
    // Holds for both kinds of refusal: the size and the sequence are checked before a frame
    // reaches the connection.
    EXPECT_EQ(connection->sentCount(), 0u);
}

TEST_F(SyncAgentTransportTest, AfterInvalidateExchangesFailInsideTheWireClient) {
    SyncTransportOutcome pending;
    // Left unanswered on purpose, so that one exchange is still open when the transport is
    // invalidated.
    transport->health(syncTransportHealthRequest(), controlInto(pending));
    transport->invalidate();
    EXPECT_TRUE(connection->isCancelled());
    // The open exchange completes before invalidate() returns; it is neither dropped nor left
    // waiting.
    EXPECT_EQ(pending.calls, 1);
    EXPECT_EQ(pending.failure, std::optional<std::string>("invalid bounded XPC reply"));

    // The pending health request has already been sent, so the count is compared with its value at
    // this point and not with zero.
    const std::size_t sentBefore = connection->sentCount();
    SyncTransportOutcome later;
    transport->submitRemoteGenerationEvidence(fixtures::evidenceRequest(), syncInto(later));
    EXPECT_EQ(later.calls, 1);
    // Only the presence of a failure is required here; its text is left open.
    EXPECT_TRUE(later.failure);
    EXPECT_EQ(connection->sentCount(), sentBefore) << "nothing reached the service";
}

TEST_F(SyncAgentTransportTest, ReleasingTheTransportCancelsItsConnection) {
    transport.reset();
    // The fixture holds a reference of its own to the wire client, so releasing the transport
    // alone would leave the client alive. Both have to go before the connection can be cancelled
    // by their release.
    wire.reset();
    EXPECT_TRUE(connection->isCancelled());
}

// ------------------------------------------------------------ deadline wait

class SyncReplyWaitTest : public ::testing::Test {
protected:
    using Completion = std::function<void(TrustedSyncAgentReplyResult)>;
    // Time moves only through advance(), so a deadline falls exactly when a test says so and never
    // because a machine is slow.
    platform::system::ManualScheduler scheduler;
    static ipc::TrustedSyncAgentReply reply() { return fixtures::successReply(SyncOp::acknowledgeUpload); }

    // The error text of a wait, or "<reply>".
    static std::string outcomeOf(const std::function<ipc::TrustedSyncAgentReply()>& wait) {
        try {
            (void)wait();
            return "<reply>";
        } catch (const TrustedXPCClientError& error) {
            EXPECT_EQ(error.errorCase(), TrustedXPCClientError::Case::transport);
            return error.text();
        }
    }
};

TEST_F(SyncReplyWaitTest, AReplyBeforeTheDeadlineIsReturnedAndCancelsTheDeadline) {
    // Written by the waiting thread and read only after join(), which orders the two accesses; no
    // lock is needed.
    std::optional<ipc::TrustedSyncAgentReply> got;
    std::thread waiter([&] {
        // The scheduler is never advanced in this test, so the five seconds cannot run out and
        // only the reply can end the wait.
        got = awaitTrustedSyncReply<ipc::TrustedSyncAgentReply>(5, scheduler, [&](Completion completion) {
            EXPECT_EQ(scheduler.pendingCount(), 1u) << "the deadline is armed before the body runs";
            // The completion is copied into the thread because the body returns, and its parameter
            // ends, possibly before the thread runs. The reply thus comes from a thread other than
            // the waiting one.
            std::thread([completion] { completion(reply()); }).detach();
        });
    });
    waiter.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, reply());
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST_F(SyncReplyWaitTest, AFailureCompletedInsideTheBodyThrowsAtOnceAndCancelsTheDeadline) {
    const std::string text = outcomeOf([&] {
        // The body runs on the calling thread, so the failure is there before the wait begins. It
        // has to be remembered: a wait that missed it would block, since nobody advances the
        // scheduler.
        return awaitTrustedSyncReply<ipc::TrustedSyncAgentReply>(30, scheduler, [](Completion completion) {
            completion(TrustedXPCTransportFailure("cannot encode bounded sync request"));
        });
    });
    EXPECT_EQ(text, "cannot encode bounded sync request");
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST_F(SyncReplyWaitTest, ADeadlineEndsTheWaitAndTheLateReplyIsDropped) {
    Completion kept;
    std::string text;
    // The wait blocks its thread until the deadline falls, so it needs one of its own while the
    // test moves the time.
    std::thread waiter([&] {
        text = outcomeOf([&] {
            return awaitTrustedSyncReply<ipc::TrustedSyncAgentReply>(0.001, scheduler,
                                                                     [&](Completion completion) { kept = completion; });
        });
    });
    // Time must not move before the deadline is armed, or the steps below would not count towards
    // it.
    ASSERT_TRUE(scheduler.waitForPending(1, std::chrono::seconds(10)));
    // The deadline of 0.001 seconds is 1000 microseconds: after 999 it is still pending, and the
    // one that follows makes it due.
    scheduler.advance(std::chrono::microseconds(999));
    EXPECT_EQ(scheduler.pendingCount(), 1u) << "not yet due";
    scheduler.advance(std::chrono::microseconds(1));
    waiter.join();
    EXPECT_EQ(text, "request deadline exceeded");
    // The deadline is armed before the body runs, so a pending deadline does not yet mean that
    // `kept` has been set. It is therefore touched only after the join.
    ASSERT_TRUE(kept);
    // The wait has already returned here, so a completion must stay callable beyond it and must
    // not depend on anything that ended with the call.
    kept(reply());  // resumes nothing
    kept(TrustedXPCTransportFailure("late"));
}

TEST_F(SyncReplyWaitTest, WhatTheBodyThrowsPassesThroughAndDisarmsTheDeadline) {
    EXPECT_THROW(awaitTrustedSyncReply<ipc::TrustedSyncAgentReply>(
                     1, scheduler, [](Completion) { throw std::runtime_error("body failed"); }),
                 std::runtime_error);
    // The exception leaves the wait by a path that sees neither reply nor deadline, and the armed
    // entry must be removed there too.
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

// Reply and deadline arrive together from two threads: exactly one of them
// ends the wait, the other does nothing, however the race falls. Every third
// round starts both sides at once; the others hold one side back a little,
// by turns, so that each side is seen winning.
TEST_F(SyncReplyWaitTest, ReplyAndDeadlineRacingResumeTheWaitExactlyOnce) {
    int replies = 0;
    int deadlines = 0;
    int rounds = 0;
    constexpr int minimumRounds = 400;
    constexpr int maximumRounds = 20000;
    // Runs at least 400 rounds, then continues only until each side has won once, and gives up
    // after 20000.
    for (; rounds < maximumRounds && (rounds < minimumRounds || replies == 0 || deadlines == 0); ++rounds) {
        // Round 0 has no lag. Round 1 holds the reply back by 64 yields, round 2 the deadline;
        // round 3 has no lag again, round 4 holds the deadline back and round 5 the reply.
        const int lag = rounds % 3 == 0 ? 0 : 64;
        const bool replyFirst = rounds % 2 == 0;
        platform::system::ManualScheduler raceScheduler;
        Completion kept;
        std::atomic<bool> started{false};
        std::string text;
        std::thread waiter([&] {
            text = outcomeOf([&] {
                return awaitTrustedSyncReply<ipc::TrustedSyncAgentReply>(0.001, raceScheduler, [&](Completion c) {
                    kept = c;
                    // Set after `kept`, so a thread that sees the flag also sees the stored
                    // completion. The deadline is armed by then as well, because arming comes
                    // before the body.
                    started = true;
                });
            });
        });
        while (!started) std::this_thread::yield();
        // Holds both threads until they have been created, so that the time it takes to start one
        // does not decide the race.
        std::atomic<bool> go{false};
        std::thread replier([&] {
            while (!go) std::this_thread::yield();
            for (int spin = 0; !replyFirst && spin < lag; ++spin) std::this_thread::yield();
            kept(reply());
        });
        std::thread timer([&] {
            while (!go) std::this_thread::yield();
            for (int spin = 0; replyFirst && spin < lag; ++spin) std::this_thread::yield();
            // One millisecond is the whole deadline of 0.001 seconds, so this single step makes it
            // due if the reply has not cancelled it yet.
            raceScheduler.advance(std::chrono::milliseconds(1));
        });
        go = true;
        replier.join();
        timer.join();
        // Whichever side won, the wait must have ended; `text` belongs to the waiting thread until
        // this join.
        waiter.join();
        ASSERT_TRUE(text == "<reply>" || text == "request deadline exceeded") << text;
        (text == "<reply>" ? replies : deadlines) += 1;
        // Either the deadline fired or the winning reply cancelled it; nothing may stay armed in
        // both cases.
        EXPECT_EQ(raceScheduler.pendingCount(), 0u);
        kept(reply());  // a third arrival changes nothing
    }
    EXPECT_EQ(replies + deadlines, rounds);
    // The loop can also end at its upper limit with one side never having won; this check and the
    // next turn that into a failure.
    EXPECT_GT(replies, 0) << "the reply never won in " << rounds << " rounds";
    EXPECT_GT(deadlines, 0) << "the deadline never won in " << rounds << " rounds";
}

}  // namespace
}  // namespace orvel::sync_model::trusted_bounded_xpc_sync_agent_transport_tests
