#include "OrvelTrustedIPCClient/TrustedBoundedXPCWireClient.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include <unistd.h>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameError.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlane.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPC.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPCClient/TrustedBoundedXPCRoleTransports.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientError.hpp"
#include "TestSupport/TrustedCoreTestServer.hpp"

namespace orvel::trusted_ipc_client::trusted_bounded_xpc_wire_client_tests {
namespace {

namespace ipc = trusted_ipc;
using platform::crypto::Bytes;
using test_support::TrustedCoreScript;
using test_support::TrustedCoreTestIdentities;
using test_support::TrustedCoreTestServer;
using Codec = ipc::TrustedCanonicalXPCPayloadCodec;
using Op = ipc::TrustedBoundedXPCOperation;
using Result = TrustedBoundedXPCWireClient::Result;
using Kind = TrustedCoreScript::Kind;
using trusted_ipc::TrustedXPCRole;

ipc::TrustedXPCNegotiationRequest negotiation(TrustedXPCRole role, const std::string& clientBuild, std::uint8_t nonce) {
    ipc::TrustedXPCNegotiationRequest request;
    request.protocolVersion = ipc::TrustedXPC::protocolVersion;
    request.role = std::string(ipc::wireText(role));
    request.clientBuild = clientBuild;
    request.clientNonce = Bytes(32, nonce);
    return request;
}

// Real-time limit of every wait; used only to synchronise with the server's
// threads, never to judge timing.
constexpr auto patience = std::chrono::seconds(20);

std::string failureOf(const Result& result) {
    if (const auto* failure = std::get_if<TrustedXPCTransportFailure>(&result)) return failure->reason();
    return "<payload>";
}

// A completion that hands its result to a future.
struct Awaited {
    std::shared_ptr<std::promise<Result>> promise = std::make_shared<std::promise<Result>>();
    std::future<Result> future = promise->get_future();

    TrustedBoundedXPCWireClient::Completion completion() {
        return [promise = promise](Result result) { promise->set_value(std::move(result)); };
    }
    bool ready() { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    Result get() {
        if (future.wait_for(patience) != std::future_status::ready) {
            ADD_FAILURE() << "no completion";
            return TrustedXPCTransportFailure("<no completion>");
        }
        return future.get();
    }
};

class WireClientTest : public ::testing::Test {
protected:
    static constexpr TrustedXPCRole role = TrustedXPCRole::mountAdapter;

    void SetUp() override { server = TrustedCoreTestServer::listen(root.root(), {}); }

    const std::string& build() const { return server->options().build; }

    std::shared_ptr<TrustedBoundedXPCWireClient> makeWire() {
        return std::make_shared<TrustedBoundedXPCWireClient>(role, build(), server->clientEnvironment());
    }

    Result exchange(TrustedBoundedXPCWireClient& wire, Op operation, const Bytes& payload) {
        Awaited awaited;
        wire.send(operation, payload, awaited.completion());
        return awaited.get();
    }

    Bytes negotiationPayload() const {
        const auto profile = TrustedCoreTestIdentities::profile(role, build());
        return Codec::encode(negotiation(role, profile.authenticatedBuildIdentity(), 0x42));
    }

    // Negotiates on `wire` and returns the session reply.
    ipc::TrustedXPCReply negotiate(TrustedBoundedXPCWireClient& wire) {
        const auto result = exchange(wire, Op::negotiate, negotiationPayload());
        EXPECT_TRUE(std::holds_alternative<Bytes>(result)) << failureOf(result);
        if (!std::holds_alternative<Bytes>(result)) return {};
        return Codec::decodeReply(std::get<Bytes>(result));
    }

    static Bytes healthPayload(const ipc::TrustedXPCReply& session, std::int64_t sequence) {
        ipc::TrustedXPCSessionRequest request;
        request.sessionID = session.sessionID.value_or("");
        request.peerSessionBindingHash = session.peerSessionBindingHash.value_or("");
        request.requestID = "request-health-" + std::to_string(sequence);
        request.sequence = sequence;
        return Codec::encode(request);
    }

    std::vector<std::uint64_t> serverSequences() const {
        std::vector<std::uint64_t> sequences;
        for (const auto& request : server->requests()) sequences.push_back(request.frameSequence);
        return sequences;
    }

    test_support::TempTree root;
    std::unique_ptr<TrustedCoreTestServer> server;
};

TEST_F(WireClientTest, NegotiatesAndAsksForHealthOverTheServiceSocket) {
    auto wire = makeWire();
    EXPECT_EQ(wire->nextFrameSequence(), 1u);
    const auto session = negotiate(*wire);
    ASSERT_TRUE(session.ok) << session.code;
    EXPECT_EQ(session.serviceBuild, build());

    const auto result = exchange(*wire, Op::health, healthPayload(session, 1));
    ASSERT_TRUE(std::holds_alternative<Bytes>(result)) << failureOf(result);
    const auto health = Codec::decodeReply(std::get<Bytes>(result));
    EXPECT_TRUE(health.ok);
    EXPECT_EQ(health.status, "healthy");
    EXPECT_EQ(serverSequences(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(wire->nextFrameSequence(), 3u);
    EXPECT_EQ(server->connectionCount(), 1u);
}

TEST_F(WireClientTest, RequestOfExactlyTheMaximumIsSentAndOneByteMoreIsRefusedWithoutSpendingItsNumber) {
    auto wire = makeWire();
    const auto limit = ipc::maximumRequestBytes(Op::health);
    ASSERT_EQ(limit, 1024u);

    // At the limit the frame goes out (the server refuses its payload, which
    // is no session request, but it has received frame 1).
    (void)exchange(*wire, Op::health, Bytes(limit, 0x61));
    EXPECT_EQ(serverSequences(), (std::vector<std::uint64_t>{1}));

    Awaited over;
    wire->send(Op::health, Bytes(limit + 1, 0x61), over.completion());
    ASSERT_TRUE(over.ready()) << "an over-long request is refused before anything is sent";
    EXPECT_EQ(failureOf(over.get()), "bounded XPC request over exact cap");
    EXPECT_EQ(wire->nextFrameSequence(), 2u);

    // The next frame carries the number the refused one would have had.
    (void)exchange(*wire, Op::negotiate, negotiationPayload());
    EXPECT_EQ(serverSequences(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(server->requests().back().operation, Op::negotiate);
}

TEST_F(WireClientTest, FirstFrameCarriesOneAndAFrameGivenUpOnStaysSpent) {
    auto wire = makeWire();
    const auto session = negotiate(*wire);  // frame 1
    for (std::int64_t sequence = 1; sequence <= 3; ++sequence) {
        EXPECT_TRUE(std::holds_alternative<Bytes>(exchange(*wire, Op::health, healthPayload(session, sequence))));
    }
    // Frame 5 is answered only after its caller has given up on it.
    server->scriptNext(TrustedCoreScript::of(Kind::holdAnswer));
    Awaited abandoned;
    wire->send(Op::health, healthPayload(session, 4), abandoned.completion());
    ASSERT_TRUE(server->waitForHeld(1, patience));

    Awaited next;
    wire->send(Op::health, healthPayload(session, 5), next.completion());
    EXPECT_EQ(wire->nextFrameSequence(), 7u);
    server->releaseHeld();
    const auto result = next.get();
    EXPECT_TRUE(std::holds_alternative<Bytes>(result)) << failureOf(result);
    EXPECT_EQ(serverSequences(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
    // The late reply still reached its own (discarded) completion, not frame 6's.
    EXPECT_TRUE(std::holds_alternative<Bytes>(abandoned.get()));
}

// While the service holds an answer it reads nothing more; frames sent
// meanwhile are queued, not written under the wire client's lock, so the
// senders return and a completion that sends on the receive thread is not
// stuck behind them. Every frame is then answered once, in order.
TEST_F(WireClientTest, SendsReturnWhileTheServiceReadsNothingAndACompletionMaySendBehindThem) {
    auto wire = makeWire();
    constexpr int queued = 2000;  // far more than the socket buffers hold
    std::atomic<int> completed{0};
    const auto count = [&](Result) { ++completed; };
    const Bytes payload = negotiationPayload();
    server->scriptNext(TrustedCoreScript::of(Kind::holdAnswer));
    Awaited fromCompletion;
    wire->send(Op::negotiate, payload, [&, wire](Result result) {
        wire->send(Op::negotiate, payload, fromCompletion.completion());
        count(std::move(result));
    });
    ASSERT_TRUE(server->waitForHeld(1, patience));

    auto sent = std::async(std::launch::async, [&] {
        for (int i = 0; i < queued; ++i) wire->send(Op::negotiate, payload, count);
    });
    ASSERT_EQ(sent.wait_for(patience), std::future_status::ready) << "a send waited for the service to read";
    server->releaseHeld();
    EXPECT_EQ(failureOf(fromCompletion.get()), "authority-refused");
    for (int i = 0; i < 20000 && completed.load() < queued + 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(completed.load(), queued + 1);
    std::vector<std::uint64_t> expected;
    for (std::uint64_t n = 1; n <= queued + 2; ++n) expected.push_back(n);
    EXPECT_EQ(serverSequences(), expected);
}

struct BrokenReplyRow {
    const char* name;
    TrustedCoreScript script;
};

TEST_F(WireClientTest, RepliesThatDoNotMatchTheirRequestAreInvalid) {
    const std::vector<BrokenReplyRow> rows{
        {"another sequence", TrustedCoreScript::of(Kind::wrongSequence)},
        {"another operation", TrustedCoreScript::of(Kind::wrongOperation)},
        {"another context", TrustedCoreScript::of(Kind::wrongContext)},
        {"another digest", TrustedCoreScript::of(Kind::wrongDigest)},
        // A refusal frame whose payload is no control reply.
        {"refusal without a control reply", [] {
             auto script = TrustedCoreScript::refuseInFrame("session-denied");
             script.payload = Bytes{1, 2, 3};
             return script;
         }()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto wire = makeWire();
        server->scriptNext(row.script);
        EXPECT_EQ(failureOf(exchange(*wire, Op::negotiate, negotiationPayload())), "invalid bounded XPC reply");
    }
}

TEST_F(WireClientTest, ARefusalFrameIsReportedWithItsCode) {
    auto wire = makeWire();
    server->scriptNext(TrustedCoreScript::refuseInFrame("session-denied", 2));
    EXPECT_EQ(failureOf(exchange(*wire, Op::negotiate, negotiationPayload())), "session-denied");

    // A refusal inside a status-0 frame is a payload for the layers above.
    server->scriptNext(TrustedCoreScript::refuseInReply("session-denied"));
    const auto result = exchange(*wire, Op::negotiate, negotiationPayload());
    ASSERT_TRUE(std::holds_alternative<Bytes>(result)) << failureOf(result);
    const auto reply = Codec::decodeReply(std::get<Bytes>(result));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.code, "session-denied");
}

TEST_F(WireClientTest, TheServersOwnRefusalsReachTheClientAsTheDaemonSendsThem) {
    auto wire = makeWire();
    // A frame the server cannot decode is refused with status 1 and the zero
    // context: still the reply to this frame, reported with its code.
    EXPECT_EQ(failureOf(exchange(*wire, Op::negotiate, Bytes{1, 2, 3})), "frame-refused");
    // The frame's number is spent; the connection serves on.
    ASSERT_TRUE(negotiate(*wire).ok);
    // A session error is refused with status 2 and "authority-refused".
    auto fresh = makeWire();
    ASSERT_TRUE(negotiate(*fresh).ok);
    EXPECT_EQ(failureOf(exchange(*fresh, Op::negotiate, negotiationPayload())), "authority-refused");
}

TEST_F(WireClientTest, AfterInvalidateASendFailsAtOnce) {
    auto wire = makeWire();
    ASSERT_TRUE(negotiate(*wire).ok);
    wire->invalidate();
    EXPECT_TRUE(wire->connection()->isCancelled());
    Awaited awaited;
    wire->send(Op::negotiate, negotiationPayload(), awaited.completion());
    ASSERT_TRUE(awaited.ready()) << "a cancelled wire client answers before send returns";
    EXPECT_EQ(failureOf(awaited.get()), "invalid bounded XPC reply");
    EXPECT_FALSE(wire->connection()->holdsDescriptor());
    EXPECT_EQ(server->requestCount(), 1u);
}

TEST_F(WireClientTest, ACompletionMaySendAgainFromWithinItself) {
    auto wire = makeWire();
    wire->invalidate();
    Awaited second;
    std::atomic<bool> firstDone{false};
    wire->send(Op::negotiate, negotiationPayload(), [&, wire](Result) {
        firstDone = true;
        wire->send(Op::negotiate, negotiationPayload(), second.completion());
    });
    EXPECT_TRUE(firstDone);
    EXPECT_EQ(failureOf(second.get()), "invalid bounded XPC reply");
    EXPECT_EQ(wire->nextFrameSequence(), 3u);
}

TEST_F(WireClientTest, FrameSequencesStrictlyIncreaseAcrossThreads) {
    auto wire = makeWire();
    constexpr int threads = 4;
    constexpr int perThread = 30;
    std::vector<std::vector<Awaited>> results(threads);
    for (auto& list : results) list.resize(perThread);
    std::vector<std::thread> senders;
    const Bytes payload = negotiationPayload();
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) wire->send(Op::negotiate, payload, results[t][i].completion());
        });
    }
    for (auto& sender : senders) sender.join();
    int negotiated = 0;
    for (auto& list : results) {
        for (auto& awaited : list) {
            const auto result = awaited.get();
            // The first negotiation succeeds, every later one is refused by
            // the session; none is out of order.
            if (std::holds_alternative<Bytes>(result)) {
                ++negotiated;
            } else {
                EXPECT_EQ(failureOf(result), "authority-refused");
            }
        }
    }
    EXPECT_EQ(negotiated, 1);
    std::vector<std::uint64_t> expected;
    for (std::uint64_t n = 1; n <= threads * perThread; ++n) expected.push_back(n);
    EXPECT_EQ(serverSequences(), expected);
    EXPECT_EQ(wire->nextFrameSequence(), threads * perThread + 1u);
}

TEST_F(WireClientTest, AServiceWhoseCodeIsNotTheTrustedCoreIsRefused) {
    // The process behind the socket runs other code than the trusted core.
    auto environment = server->clientEnvironment();
    auto identity = std::make_shared<platform::code_signing::FixedCodeIdentity>();
    identity->add(TrustedCoreTestIdentities::roleProcess(role, build(), TrustedCoreTestIdentities::clientSelfPid));
    identity->setSelf(TrustedCoreTestIdentities::clientSelfPid);
    identity->add(TrustedCoreTestIdentities::thisProcess(
        TrustedCoreTestIdentities::foreignProcess(static_cast<std::int32_t>(::getpid()))));
    environment.codeIdentity = identity;
    TrustedBoundedXPCWireClient wire(role, build(), environment);
    EXPECT_EQ(failureOf(exchange(wire, Op::negotiate, negotiationPayload())), "invalid bounded XPC reply");
    EXPECT_EQ(server->requestCount(), 0u);

    // The trusted core of another build does not pass either.
    identity->add(TrustedCoreTestIdentities::thisProcess(
        TrustedCoreTestIdentities::trustedCoreProcess("2025.9.9", static_cast<std::int32_t>(::getpid()))));
    EXPECT_EQ(failureOf(exchange(wire, Op::negotiate, negotiationPayload())), "invalid bounded XPC reply");
    EXPECT_EQ(server->requestCount(), 0u);
    EXPECT_FALSE(wire.connection()->holdsDescriptor());
}

TEST_F(WireClientTest, TheServerCutsOffAClientThatIsNotTheRoleBeforeReadingItsPayload) {
    auto wire = makeWire();
    server->denyPeer();
    EXPECT_EQ(failureOf(exchange(*wire, Op::negotiate, negotiationPayload())), "invalid bounded XPC reply");
    EXPECT_TRUE(server->waitForRefusedAdmissions(1, patience));
    EXPECT_EQ(server->requestCount(), 0u);
    EXPECT_EQ(server->negotiationCount(), 0u);

    // Admitted again, the next frame goes out on a new connection, still
    // numbered 2, which the fresh connection refuses as out of sequence (a
    // refusal of the frame itself, "frame-refused"): a broken wire client is
    // replaced, never reused.
    server->admitPeer();
    EXPECT_EQ(failureOf(exchange(*wire, Op::negotiate, negotiationPayload())), "frame-refused");
    EXPECT_EQ(server->connectionCount(), 2u);
    EXPECT_EQ(server->requestCount(), 0u);
    const auto result = exchange(*makeWire(), Op::negotiate, negotiationPayload());
    EXPECT_TRUE(std::holds_alternative<Bytes>(result)) << failureOf(result);
}

TEST_F(WireClientTest, ABrokenReplyStreamEndsTheExchangeAndReleasesTheSocket) {
    for (const Kind kind : {Kind::closeMidFrame, Kind::overLongFrame, Kind::dropConnection}) {
        SCOPED_TRACE(static_cast<int>(kind));
        auto wire = makeWire();
        server->scriptNext(TrustedCoreScript::of(kind));
        EXPECT_EQ(failureOf(exchange(*wire, Op::negotiate, negotiationPayload())), "invalid bounded XPC reply");
        EXPECT_FALSE(wire->connection()->holdsDescriptor());
    }
}

TEST_F(WireClientTest, CreationFailures) {
    // A service build that breaks the build pattern.
    try {
        TrustedBoundedXPCWireClient wire(role, "not a build", server->clientEnvironment());
        ADD_FAILURE() << "created";
    } catch (const ipc::TrustedXPCError& error) {
        EXPECT_EQ(error.errorCase(), ipc::TrustedXPCError::Case::invalidRequest);
    }
    // This process is not the role's code of the service's build.
    try {
        TrustedBoundedXPCWireClient wire(role, "2025.9.9", server->clientEnvironment());
        ADD_FAILURE() << "created";
    } catch (const ipc::TrustedBoundedXPCFrameError& error) {
        EXPECT_EQ(error.errorCase(), ipc::TrustedBoundedXPCFrameError::Case::contextMismatch);
    }
    // Its own audit session cannot be read.
    test_support::TempTree emptyProc;
    auto environment = server->clientEnvironment();
    environment.procRoot = emptyProc.root();
    try {
        TrustedBoundedXPCWireClient wire(role, build(), environment);
        ADD_FAILURE() << "created";
    } catch (const TrustedXPCClientError& error) {
        EXPECT_EQ(error, TrustedXPCClientError::invalidLocalIdentity());
    }
}

// ------------------------------------------------------------ role transports

class RoleTransportTest : public WireClientTest {};

TEST_F(RoleTransportTest, ControlOperationsTravelUnderTheirFrameOperations) {
    auto transport = std::make_shared<TrustedBoundedXPCMountAdapterTransport>(build(), server->clientEnvironment());
    std::promise<TrustedXPCReplyResult> negotiated;
    const auto profile = TrustedCoreTestIdentities::profile(role, build());
    transport->negotiate(negotiation(role, profile.authenticatedBuildIdentity(), 7),
                         [&](TrustedXPCReplyResult result) { negotiated.set_value(std::move(result)); });
    const auto session = std::get<ipc::TrustedXPCReply>(negotiated.get_future().get());
    ASSERT_TRUE(session.ok);

    const auto call = [&](auto operation) {
        std::promise<TrustedXPCReplyResult> promise;
        auto future = promise.get_future();
        operation([&](TrustedXPCReplyResult result) { promise.set_value(std::move(result)); });
        EXPECT_EQ(future.wait_for(patience), std::future_status::ready);
        return future.get();
    };
    ipc::TrustedXPCMountRequest mount;
    static_cast<ipc::TrustedXPCAuthenticatedRequest&>(mount) = {*session.sessionID, *session.peerSessionBindingHash,
                                                                "request-1", 1};
    mount.accountID = "account-1";
    mount.checkoutID = "checkout-1";
    mount.mountInstanceID = "instance-1";
    mount.namespaceID = "namespace-1";
    mount.operatingSystemVersion = "6.1.0";
    mount.capabilityEvidenceHash = std::string(64, 'a');
    const auto mounted = std::get<ipc::TrustedXPCReply>(call([&](auto done) { transport->mount(mount, done); }));
    EXPECT_TRUE(mounted.ok) << mounted.code;
    ASSERT_TRUE(mounted.mountID);

    ipc::TrustedXPCAcquireRequest acquire;
    static_cast<ipc::TrustedXPCAuthenticatedRequest&>(acquire) = {*session.sessionID, *session.peerSessionBindingHash,
                                                                  "request-2", 2};
    acquire.mountID = *mounted.mountID;
    acquire.expectedViewHash = std::string(64, 'b');
    acquire.leaseMilliseconds = 5000;
    const auto leased = std::get<ipc::TrustedXPCReply>(call([&](auto done) { transport->acquire(acquire, done); }));
    EXPECT_EQ(leased.viewHash, acquire.expectedViewHash);

    ipc::TrustedXPCSessionRequest health;
    static_cast<ipc::TrustedXPCAuthenticatedRequest&>(health) = {*session.sessionID, *session.peerSessionBindingHash,
                                                                 "request-3", 3};
    const auto healthy = std::get<ipc::TrustedXPCReply>(call([&](auto done) { transport->health(health, done); }));
    EXPECT_EQ(healthy.status, "healthy");

    EXPECT_EQ(server->operations(), (std::vector<Op>{Op::negotiate, Op::mount, Op::acquire, Op::health}));
}

TEST_F(RoleTransportTest, RequestsThatCannotBeEncodedAreNotSent) {
    auto transport = std::make_shared<TrustedBoundedXPCMountAdapterTransport>(build(), server->clientEnvironment());
    ipc::TrustedXPCSessionRequest health;
    health.requestID = std::string("request\0one", 11);
    TrustedXPCReplyResult control = ipc::TrustedXPCReply{};
    transport->health(health, [&](TrustedXPCReplyResult result) { control = std::move(result); });
    EXPECT_EQ(std::get<TrustedXPCTransportFailure>(control).reason(), "cannot encode bounded control request");

    // A data-plane operation text that names no frame operation.
    ipc::TrustedXPCDataPlaneRequest::Fields fields;
    fields.dataPlaneVersion = 2;
    fields.capabilitySet = std::string(ipc::TrustedXPCDataPlane::capabilitySet);
    fields.operation = "view.teleport";
    fields.requestID = "request-1";
    fields.sequence = 1;
    std::optional<TrustedXPCDataPlaneReplyResult> dataPlane;
    transport->dataPlane(ipc::TrustedXPCDataPlaneRequest::fromStoredFields(fields),
                         [&](TrustedXPCDataPlaneReplyResult result) { dataPlane = std::move(result); });
    ASSERT_TRUE(dataPlane);
    EXPECT_EQ(std::get<TrustedXPCTransportFailure>(*dataPlane).reason(), "cannot encode bounded data-plane request");

    EXPECT_EQ(transport->transport()->nextFrameSequence(), 1u);
    EXPECT_EQ(server->requestCount(), 0u);
}

TEST_F(RoleTransportTest, RepliesThatDoNotDecodeAreNonCanonical) {
    auto wire = makeWire();
    TrustedBoundedXPCMountAdapterTransport transport(wire);
    server->scriptNext(TrustedCoreScript::replacePayload(Bytes{0xde, 0xad}));
    std::promise<TrustedXPCReplyResult> promise;
    const auto profile = TrustedCoreTestIdentities::profile(role, build());
    transport.negotiate(negotiation(role, profile.authenticatedBuildIdentity(), 7),
                        [&](TrustedXPCReplyResult result) { promise.set_value(std::move(result)); });
    auto future = promise.get_future();
    ASSERT_EQ(future.wait_for(patience), std::future_status::ready);
    EXPECT_EQ(std::get<TrustedXPCTransportFailure>(future.get()).reason(), "non-canonical control reply");
}

TEST_F(RoleTransportTest, TheHostControlTransportSpeaksOnlyItsRole) {
    test_support::TempTree hostRoot;
    TrustedCoreTestServer::Options options;
    options.role = TrustedXPCRole::hostControl;
    auto hostServer = TrustedCoreTestServer::listen(hostRoot.root(), options);
    TrustedBoundedXPCHostControlTransport transport(hostServer->options().build, hostServer->clientEnvironment());
    EXPECT_EQ(transport.transport()->role(), TrustedXPCRole::hostControl);
    std::promise<TrustedXPCReplyResult> promise;
    const auto profile = TrustedCoreTestIdentities::profile(TrustedXPCRole::hostControl, hostServer->options().build);
    transport.negotiate(negotiation(TrustedXPCRole::hostControl, profile.authenticatedBuildIdentity(), 9),
                        [&](TrustedXPCReplyResult result) { promise.set_value(std::move(result)); });
    auto future = promise.get_future();
    ASSERT_EQ(future.wait_for(patience), std::future_status::ready);
    const auto reply = std::get<ipc::TrustedXPCReply>(future.get());
    EXPECT_TRUE(reply.ok) << reply.code;
    EXPECT_EQ(hostServer->socketPath().filename(), "com.vorne.orvel.trusted-core.control");
    transport.invalidate();
    EXPECT_TRUE(transport.transport()->connection()->isCancelled());
}

// A mount-adapter transport without a data plane of its own.
class ControlOnlyTransport final : public TrustedMountAdapterXPCTransport {
public:
    void negotiate(const ipc::TrustedXPCNegotiationRequest&, TrustedXPCReplyCompletion) override {}
    void mount(const ipc::TrustedXPCMountRequest&, TrustedXPCReplyCompletion) override {}
    void rebind(const ipc::TrustedXPCMountRebindRequest&, TrustedXPCReplyCompletion) override {}
    void acquire(const ipc::TrustedXPCAcquireRequest&, TrustedXPCReplyCompletion) override {}
    void renew(const ipc::TrustedXPCRenewRequest&, TrustedXPCReplyCompletion) override {}
    void release(const ipc::TrustedXPCReleaseRequest&, TrustedXPCReplyCompletion) override {}
    void health(const ipc::TrustedXPCSessionRequest&, TrustedXPCReplyCompletion) override {}
    void invalidate() override {}
};

TEST(TrustedMountAdapterXPCTransport, ATransportWithoutADataPlaneAnswersAtOnceThatItIsUnavailable) {
    ControlOnlyTransport transport;
    ipc::TrustedXPCDataPlaneRequest::Fields fields;
    fields.dataPlaneVersion = 2;
    fields.capabilitySet = std::string(ipc::TrustedXPCDataPlane::capabilitySet);
    fields.operation = "cartridge.check";
    fields.requestID = "request-1";
    fields.sequence = 1;
    int calls = 0;
    std::optional<TrustedXPCDataPlaneReplyResult> result;
    transport.dataPlane(ipc::TrustedXPCDataPlaneRequest::fromStoredFields(fields),
                        [&](TrustedXPCDataPlaneReplyResult r) {
                            ++calls;
                            result = std::move(r);
                        });
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(std::get<TrustedXPCTransportFailure>(*result).reason(), "trusted data plane unavailable");
}

}  // namespace
}  // namespace orvel::trusted_ipc_client::trusted_bounded_xpc_wire_client_tests

namespace orvel::trusted_ipc_client::trusted_bounded_xpc_wire_client_tests {
namespace {

TEST(TrustedCoreTestServerPairs, AWireClientOverAnInProcessPairIsServedLikeASocketOne) {
    auto server = test_support::TrustedCoreTestServer::inProcess({});
    const auto& build = server->options().build;
    const auto environment = server->clientEnvironment();
    auto wire = std::make_shared<TrustedBoundedXPCWireClient>(
        trusted_ipc::TrustedXPCRole::mountAdapter, build, environment,
        server->connectPair(TrustedBoundedXPCWireClient::connectionOptions(build, environment)));
    const auto profile = test_support::TrustedCoreTestIdentities::profile(trusted_ipc::TrustedXPCRole::mountAdapter, build);
    std::promise<TrustedBoundedXPCWireClient::Result> promise;
    wire->send(trusted_ipc::TrustedBoundedXPCOperation::negotiate,
               trusted_ipc::TrustedCanonicalXPCPayloadCodec::encode(
                   negotiation(trusted_ipc::TrustedXPCRole::mountAdapter, profile.authenticatedBuildIdentity(), 1)),
               [&](TrustedBoundedXPCWireClient::Result result) { promise.set_value(std::move(result)); });
    auto future = promise.get_future();
    ASSERT_EQ(future.wait_for(patience), std::future_status::ready);
    const auto result = future.get();
    ASSERT_TRUE(std::holds_alternative<platform::crypto::Bytes>(result)) << failureOf(result);
    EXPECT_TRUE(trusted_ipc::TrustedCanonicalXPCPayloadCodec::decodeReply(std::get<platform::crypto::Bytes>(result)).ok);
    EXPECT_EQ(server->negotiationCount(), 1u);
    EXPECT_EQ(server->connectionCount(), 1u);
}

}  // namespace
}  // namespace orvel::trusted_ipc_client::trusted_bounded_xpc_wire_client_tests
