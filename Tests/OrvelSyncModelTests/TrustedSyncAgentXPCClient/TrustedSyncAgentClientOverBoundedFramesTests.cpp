// The sync-agent client over its production transport: bounded frames on
// connections the test answers by hand, with a real session authorizer per
// connection on the service's side.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "OrvelSyncModel/TrustedSyncAgentXPCClient/TrustedBoundedXPCSyncAgentTransport.hpp"
#include "OrvelSyncModel/TrustedSyncAgentXPCClient/TrustedSyncAgentClient.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameCodec.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCSessionAuthorizer.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientError.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientPeerFacts.hpp"
#include "OrvelTrustedIPCTests/TrustedSyncAgentTestSupport.hpp"
#include "Platform/System/Scheduler.hpp"
#include "TestSupport/ScriptedXpcConnection.hpp"
#include "TestSupport/TrustedCoreTestServer.hpp"

namespace orvel::sync_model::trusted_sync_agent_client_over_bounded_frames_tests {
namespace {

namespace ipc = trusted_ipc;
namespace fixtures = trusted_ipc::testing;
using platform::crypto::Bytes;
using trusted_ipc_client::TrustedXPCClientError;
using Codec = ipc::TrustedCanonicalXPCPayloadCodec;
using Frame = ipc::TrustedBoundedXPCFrameCodec;
using Op = ipc::TrustedBoundedXPCOperation;

// Runs the client on a worker thread while the test thread plays the service: it takes frames off
// a scripted connection and answers them through that connection's own authorizer.
// BoundedFramesRig joins the two sides, because its factory records one Link per transport the
// client opens; index 0 is the first connection and index 1 the one a retry opens. Frames have to
// be served in the order the client sends them, a negotiation before the request that needs it,
// since the client's thread waits for its reply. Request deadlines follow a manual scheduler and
// pass only when a test advances it, while the rig's own polling is bounded in real time.
constexpr const char* boundedFramesBuild = "2026.1.0";

// A client whose factory opens a new hand-answered connection per transport.
struct BoundedFramesRig {
    // Both ends of one connection. The members are shared pointers, so the copy that link()
    // returns still refers to the objects the client is using.
    struct Link {
        std::shared_ptr<test_support::ScriptedXpcConnection> connection;
        std::shared_ptr<trusted_ipc_client::TrustedBoundedXPCWireClient> wire;
        // One authorizer per connection, so a negotiation accepted on connection 0 leaves
        // connection 1 free to negotiate.
        std::shared_ptr<ipc::TrustedXPCSessionAuthorizer> authorizer;
    };

    // Time stands still until advance() is called, so a slow machine cannot run a request into its
    // deadline by accident.
    std::shared_ptr<platform::system::ManualScheduler> scheduler = std::make_shared<platform::system::ManualScheduler>();
    trusted_ipc_client::TrustedXPCClientEnvironment environment;
    ipc::TrustedCodeRequirementProfile profile = ipc::TrustedCodeSigningRequirements::syncAgent(boundedFramesBuild);
    // The same facts go to the client and to the authorizers, so both ends describe the same peer
    // when a session is bound.
    ipc::TrustedXPCPeerFacts peer;
    // Guards `links`: the factory appends on the thread that makes the client call, while the test
    // thread reads through link().
    std::mutex mutex;
    std::vector<Link> links;
    // Declared last and therefore destroyed first: its factory captures the rig and uses `mutex`
    // and `links`, which have to outlive it.
    std::unique_ptr<TrustedSyncAgentClient> client;

    BoundedFramesRig() {
        environment.codeIdentity =
            test_support::TrustedCoreTestIdentities::make(ipc::TrustedXPCRole::syncAgent, boundedFramesBuild).client;
        environment.scheduler = scheduler;
        // Resolved only after the identity and the scheduler are set; the peer facts below then
        // read procRoot from the resolved environment.
        environment = environment.resolved();
        peer = trusted_ipc_client::TrustedXPCClientPeerFacts::currentProcess(environment.procRoot);
        // Capturing `this` is sound because the rig stays in place: its mutex member makes it
        // neither copyable nor movable.
        TrustedSyncAgentClient::TransportFactory factory = [this]() -> std::shared_ptr<TrustedSyncAgentXPCTransport> {
            Link link;
            link.connection = std::make_shared<test_support::ScriptedXpcConnection>();
            link.wire = std::make_shared<trusted_ipc_client::TrustedBoundedXPCWireClient>(
                ipc::TrustedXPCRole::syncAgent, boundedFramesBuild, environment, link.connection);
            link.authorizer = std::make_shared<ipc::TrustedXPCSessionAuthorizer>(
                profile, profile.authenticatedBuildIdentity(), boundedFramesBuild, peer);
            // Built before the link is moved into the list, since the move empties link.wire.
            auto transport = std::make_shared<TrustedBoundedXPCSyncAgentTransport>(link.wire);
            // Locked only once the link is complete, so link() cannot hand the test thread a
            // half-filled entry.
            std::lock_guard lock(mutex);
            links.push_back(std::move(link));
            return transport;
        };
        // The 5.0 is the request timeout in seconds; a test that wants the deadline to pass
        // advances the scheduler by the same five seconds.
        client = std::make_unique<TrustedSyncAgentClient>(boundedFramesBuild, profile.authenticatedBuildIdentity(), peer,
                                                          nullptr, nullptr, 5.0, std::move(factory), environment);
    }

    // Polls because the client opens connections on its own thread: asking for index 1 waits until
    // a second transport has been made. Gives nullopt after ten seconds instead of hanging the
    // test run.
    std::optional<Link> link(std::size_t index) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < limit) {
            {
                // The inner scope releases the lock before the yield, so the factory can get in
                // and append.
                std::lock_guard lock(mutex);
                if (links.size() > index) return links[index];
            }
            std::this_thread::yield();
        }
        return std::nullopt;
    }

    // Waits (bounded, real time) for the next frame on connection `index`.
    std::optional<test_support::ScriptedXpcConnection::Sent> nextFrame(std::size_t index) {
        auto found = link(index);
        if (!found) return std::nullopt;
        // A second limit of its own: waiting for the connection and then for its frame can take up
        // to about twenty seconds in total.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::optional<test_support::ScriptedXpcConnection::Sent> sent;
        while (!(sent = found->connection->take())) {
            if (std::chrono::steady_clock::now() > limit) return std::nullopt;
            std::this_thread::yield();
        }
        return sent;
    }

    // Answers a frame taken from connection `index` with what `answer` makes
    // of its payload: a status and the reply payload. Returns the frame
    // operation served.
    Op answerFrame(std::size_t index, test_support::ScriptedXpcConnection::Sent& sent,
                   const std::function<std::pair<std::uint64_t, Bytes>(Op, const Bytes&,
                                                                        ipc::TrustedXPCSessionAuthorizer&)>& answer) {
        // Precondition: `sent` was taken from this same index, so the link exists and the lookup
        // returns at once.
        auto found = link(index);
        // The number is read from the frame itself and used both to parse it and to build the
        // response. The helper thus follows whatever frame sequence the client chose; the envelope
        // sequences are what the tests check.
        const std::uint64_t sequence = *sent.message.uint64("seq");
        ipc::TrustedBoundedXPCCopyMetrics metrics;
        const auto parsed = Frame::parseRequest(sent.message, {found->wire->context()}, sequence, metrics);
        const Bytes payload(parsed.payload.begin(), parsed.payload.end());
        // The callback runs before the handler below, so what it records is in place before the
        // client can move on. If it throws, no reply is sent.
        const auto [status, reply] = answer(parsed.operation, payload, *found->authorizer);
        // Calling the handler delivers the reply and lets the waiting client call continue. The
        // response repeats the request's operation, sequence and wire context.
        sent.handler(Frame::makeResponse(nullptr, parsed.operation, sequence, status, found->wire->context(), reply));
        return parsed.operation;
    }

    // Waits for the next frame on connection `index` and answers it with
    // status 0 and what `answer` makes of its payload. Returns the frame
    // operation served.
    std::optional<Op> serve(std::size_t index,
                            const std::function<Bytes(Op, const Bytes&, ipc::TrustedXPCSessionAuthorizer&)>& answer) {
        auto sent = nextFrame(index);
        // A nullopt compares unequal to the expected operation, so a frame that never arrives
        // fails the caller's EXPECT_EQ instead of being dereferenced.
        if (!sent) return std::nullopt;
        return answerFrame(index, *sent,
                           [&](Op operation, const Bytes& payload, ipc::TrustedXPCSessionAuthorizer& authorizer) {
                               return std::pair<std::uint64_t, Bytes>(0, answer(operation, payload, authorizer));
                           });
    }

    // A negotiation answered as the trusted core answers it: the session in
    // a status-0 frame, or the authorizer's refusal in a status-2 frame.
    static std::pair<std::uint64_t, Bytes> negotiatedOrRefused(Op operation, const Bytes& payload,
                                                               ipc::TrustedXPCSessionAuthorizer& authorizer) {
        try {
            return {0, negotiated(operation, payload, authorizer)};
        } catch (const ipc::TrustedXPCError& error) {
            // Only the authorizer's own error type becomes a refusal frame; another exception,
            // such as one from a broken fixture, still reaches the test.
            return {2, Codec::encode(ipc::TrustedXPCReply::failure(error))};
        }
    }

    static Bytes negotiated(Op, const Bytes& payload, ipc::TrustedXPCSessionAuthorizer& authorizer) {
        // Throws when the authorizer refuses, so this form suits only connections where the
        // negotiation is expected to succeed; negotiatedOrRefused() wraps it for the others.
        const auto session = authorizer.negotiate(Codec::decodeNegotiation(payload));
        ipc::TrustedXPCReply reply;
        reply.ok = true;
        reply.code = "ok";
        reply.message = "ok";
        // These four values come from the authorizer's session and not from fixtures, so the
        // requests that follow can pass authorize() on the same connection.
        reply.sessionID = session.sessionID;
        reply.peerSessionBindingHash = session.peerSessionBindingHash;
        reply.serverNonce = session.serverNonce;
        reply.serviceBuild = session.serviceBuild;
        return Codec::encode(reply);
    }
};

// The bytes of a refused submission with the success flag turned on: a
// successful submission without a receipt hash, which no decoder accepts.
Bytes boundedFramesSubmissionWithoutReceipt() {
    Bytes bytes = Codec::encode(ipc::TrustedSyncAgentReply(false, "ok", "", ipc::TrustedSyncAgentOperation::submitRemoteGenerationEvidence,
                                                           false, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                           std::nullopt),
                                ipc::TrustedSyncAgentOperation::submitRemoteGenerationEvidence);
    // Only the flag byte changes; the absent receipt hash stays absent. Using at() makes an empty
    // encoding throw instead of being written past its end.
    bytes.at(0) = 1;
    return bytes;
}

// The broken reply fails while the transport decodes it, so the client sees a transport error, and
// that is the kind it retries. A reply that decodes but is judged malformed afterwards would end
// the call at the first attempt.
TEST(TrustedSyncAgentClientOverBoundedFrames, AReplyRefusedWhileDecodedIsRetriedOnceOnANewConnection) {
    BoundedFramesRig rig;
    std::vector<ipc::TrustedSyncRemoteGenerationEvidenceRequest> received;
    // Runs on the test thread from within serve(), so `received` needs no lock. The real
    // authorizer has to accept both submissions, which leaves the reply as the only thing wrong
    // with the exchange.
    const auto refuseSubmission = [&](Op operation, const Bytes& payload, ipc::TrustedXPCSessionAuthorizer& authorizer) {
        EXPECT_EQ(operation, Op::syncSubmitEvidence);
        received.push_back(Codec::decodeSyncEvidence(payload));
        authorizer.authorize(received.back().authenticated(), ipc::TrustedXPCRole::syncAgent);
        return boundedFramesSubmissionWithoutReceipt();
    };
    // The submission blocks until its frames are answered below, so it needs a thread of its own.
    // The error comes back as a value to be compared after the last frame is served.
    auto call = std::async(std::launch::async, [&]() -> std::optional<TrustedXPCClientError> {
        const auto evidence = fixtures::evidenceRequest();
        try {
            (void)rig.client->submitRemoteGenerationEvidence(
                evidence.repositoryID, evidence.semanticCommitHash, evidence.ciphertextInventoryHash,
                evidence.signedManifestData, evidence.signedManifestHash, evidence.signedEnvelope, "request-evidence");
        } catch (const TrustedXPCClientError& error) {
            return error;
        }
        return std::nullopt;
    });
    EXPECT_EQ(rig.serve(0, BoundedFramesRig::negotiated), Op::negotiate);
    EXPECT_EQ(rig.serve(0, refuseSubmission), Op::syncSubmitEvidence);
    // The retry starts over on connection 1 with a negotiation, because the first session went
    // away with its connection.
    EXPECT_EQ(rig.serve(1, BoundedFramesRig::negotiated), Op::negotiate);
    EXPECT_EQ(rig.serve(1, refuseSubmission), Op::syncSubmitEvidence);
    EXPECT_EQ(call.get(), TrustedXPCClientError::transport("invalid bounded sync reply"));

    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].envelope.requestID, "request-evidence");
    EXPECT_EQ(received[1].envelope.requestID, "request-evidence");
    EXPECT_EQ(received[0].envelope.sequence, 1);
    // Again 1, not 2: the numbering belongs to the session, and the retry has a new one, as the
    // differing session identifiers show.
    EXPECT_EQ(received[1].envelope.sequence, 1);
    EXPECT_NE(received[0].envelope.sessionID, received[1].envelope.sessionID);
    EXPECT_TRUE(rig.link(0)->connection->isCancelled());
    EXPECT_FALSE(rig.link(1)->connection->isCancelled()) << "nothing is invalidated after the retry";
}

TEST(TrustedSyncAgentClientOverBoundedFrames, InvalidateWhileAReplyIsAwaitedFailsThatExchangeAndTheRetryAnswers) {
    BoundedFramesRig rig;
    auto call = std::async(std::launch::async, [&] { return rig.client->health("request-health"); });
    EXPECT_EQ(rig.serve(0, BoundedFramesRig::negotiated), Op::negotiate);
    auto first = rig.link(0);
    ASSERT_TRUE(first);
    // The health frame is left untaken on purpose. The loop waits until its reply is awaited, so
    // that invalidate() strikes an exchange under way and not the gap before it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (first->connection->waitingCount() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    ASSERT_EQ(first->connection->waitingCount(), 1u) << "the health frame is awaited";

    rig.client->invalidate();  // takes no slot: the pending exchange fails
    EXPECT_TRUE(first->connection->isCancelled());

    // The broken exchange counts as a transport failure, so the call that was waiting negotiates
    // on connection 1 without the caller doing anything.
    EXPECT_EQ(rig.serve(1, BoundedFramesRig::negotiated), Op::negotiate);
    // Filled in by the callback; it stays empty if no health frame is served, which the ASSERT
    // further down checks before dereferencing.
    std::optional<ipc::TrustedXPCSessionRequest> health;
    EXPECT_EQ(rig.serve(1,
                        [&](Op, const Bytes& payload, ipc::TrustedXPCSessionAuthorizer& authorizer) {
                            health = Codec::decodeSession(payload);
                            authorizer.authorize(*health, ipc::TrustedXPCRole::syncAgent);
                            ipc::TrustedXPCReply reply;
                            reply.ok = true;
                            reply.code = "ok";
                            reply.message = "ok";
                            // This is the text health() hands back to its caller.
                            reply.status = "healthy";
                            return Codec::encode(reply);
                        }),
              Op::health);
    EXPECT_EQ(call.get(), "healthy");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->requestID, "request-health");
    EXPECT_EQ(health->sequence, 1);
}

// connect() keeps its connection when the negotiation fails. When the core
// negotiated after the deadline had passed, the kept connection refuses every
// further negotiation ("already-negotiated" in a refusal frame): connect()
// keeps failing, but the next request recovers through its one retry on a
// new connection.
TEST(TrustedSyncAgentClientOverBoundedFrames, AfterALateNegotiationTheNextRequestRecoversOnANewConnection) {
    BoundedFramesRig rig;
    // Used for both connect() attempts, each on a worker thread, and turns the thrown error into a
    // value.
    const auto connectError = [&]() -> std::optional<TrustedXPCClientError> {
        try {
            rig.client->connect();
        } catch (const TrustedXPCClientError& error) {
            return error;
        }
        return std::nullopt;
    };

    auto late = std::async(std::launch::async, connectError);
    // Taken but not answered yet: holding the frame keeps connect() waiting until the deadline
    // passes.
    auto held = rig.nextFrame(0);
    ASSERT_TRUE(held);
    // The deadline has to be armed before time moves. Advancing first would leave a deadline armed
    // later still five seconds away, and connect() would not return.
    ASSERT_TRUE(rig.scheduler->waitForPending(1, std::chrono::seconds(10)));
    rig.scheduler->advance(std::chrono::seconds(5));
    EXPECT_EQ(late.get(), TrustedXPCClientError::transport("request deadline exceeded"));
    // The core answers after all: its side of the connection is negotiated.
    EXPECT_EQ(rig.answerFrame(0, *held, BoundedFramesRig::negotiatedOrRefused), Op::negotiate);
    // The late reply finds nobody waiting: the connection is kept, but the client has no session
    // although the authorizer now does. This mismatch drives the rest of the test.
    EXPECT_TRUE(rig.client->hasTransport());
    EXPECT_FALSE(rig.client->session());

    auto again = std::async(std::launch::async, connectError);
    auto second = rig.nextFrame(0);
    ASSERT_TRUE(second);
    EXPECT_EQ(rig.answerFrame(0, *second, BoundedFramesRig::negotiatedOrRefused), Op::negotiate);
    // The authorizer's refusal code arrives as the text of a transport error, which is why a
    // request can retry after it.
    EXPECT_EQ(again.get(), TrustedXPCClientError::transport("already-negotiated"));
    EXPECT_FALSE(rig.link(0)->connection->isCancelled()) << "connect() does not drop its connection";

    auto call = std::async(std::launch::async, [&] { return rig.client->health("request-health"); });
    auto refused = rig.nextFrame(0);
    ASSERT_TRUE(refused);
    // The request first tries the kept connection, since the client holds a transport without a
    // session, and is refused there a third time. That failure uses up its first attempt.
    EXPECT_EQ(rig.answerFrame(0, *refused, BoundedFramesRig::negotiatedOrRefused), Op::negotiate);
    EXPECT_EQ(rig.serve(1, BoundedFramesRig::negotiated), Op::negotiate);
    std::optional<ipc::TrustedXPCSessionRequest> health;
    EXPECT_EQ(rig.serve(1,
                        [&](Op, const Bytes& payload, ipc::TrustedXPCSessionAuthorizer& authorizer) {
                            health = Codec::decodeSession(payload);
                            authorizer.authorize(*health, ipc::TrustedXPCRole::syncAgent);
                            ipc::TrustedXPCReply reply;
                            reply.ok = true;
                            reply.code = "ok";
                            reply.message = "ok";
                            reply.status = "healthy";
                            return Codec::encode(reply);
                        }),
              Op::health);
    EXPECT_EQ(call.get(), "healthy");
    // Unlike connect(), a request drops the connection its first attempt failed on.
    EXPECT_TRUE(rig.link(0)->connection->isCancelled());
    ASSERT_TRUE(health);
    // The refused negotiations took no sequence number, so the first request of the new session
    // still carries 1.
    EXPECT_EQ(health->sequence, 1);
    EXPECT_EQ(health->requestID, "request-health");
}

}  // namespace
}  // namespace orvel::sync_model::trusted_sync_agent_client_over_bounded_frames_tests
