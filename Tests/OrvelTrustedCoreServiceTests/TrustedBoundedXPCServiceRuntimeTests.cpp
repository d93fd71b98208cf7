/*
 * Checks that the runtime builds one listener each for the mount, control and sync-agent services,
 * leaves them inactive until told otherwise, and tears them down cleanly on failure or cancel. The
 * first group of tests uses a scripted factory, whose log and made listeners show the order of
 * construction, pinning and cancelling without real sockets. The later tests go through
 * SocketListenerRig, which puts the same runtime on socket files in a temporary tree and sends
 * real frames from client connections. There the order matters: build the rig, activate the
 * listeners, connect, send, then cancel. Results are read from the replies and from the backend,
 * registry and metrics that the rig shares with the runtime.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "BoundedXPCTestSupport.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCoreService/TrustedBoundedXPCServiceRuntime.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "Platform/XPC/XpcConnection.hpp"
#include "Platform/XPC/XpcServiceDirectory.hpp"

namespace orvel::trusted_core_service::bounded_xpc_service_runtime_tests {

using namespace bounded_xpc_test_support;
using Codec = ipc::TrustedCanonicalXPCPayloadCodec;
using Role = ipc::TrustedXPCRole;
using Runtime = TrustedBoundedXPCServiceRuntime;

TEST(TrustedValidatedSyncAgentActivationAuthority, IsMintedOnlyAfterTheBackendAndThePolicyPassTheirChecks) {
    EXPECT_NO_THROW((void)mintedAuthority());
    auto refusing = std::make_shared<RecordingSyncBackend>();
    refusing->refuseActivation = true;
    EXPECT_THROW((void)mintedAuthority(refusing), ipc::TrustedXPCError);
    // A policy without a pinned signer for every purpose.
    auto empty = std::make_shared<const ipc::TrustedPinnedSyncAgentTrustPolicy>(
        std::vector<ipc::TrustedSyncVerificationKey>{}, std::set<std::string>{}, 1);
    // A try block stands in for EXPECT_THROW so that the error case can be read as well as the
    // type. ADD_FAILURE records the failure without throwing TrustedXPCError, so the catch below
    // cannot hide a mint that wrongly succeeded.
    try {
        (void)TrustedValidatedSyncAgentActivationAuthority::mint(std::make_shared<RecordingSyncBackend>(), empty,
                                                                 std::make_shared<ipc::TrustedSyncAgentReplayLedger>());
        ADD_FAILURE() << "minted without signers";
    } catch (const ipc::TrustedXPCError& error) {
        EXPECT_EQ(error.errorCase(), ipc::TrustedXPCError::Case::unavailable);
    }
}

TEST(TrustedBoundedXPCServiceRuntime, TheProductionBundleGivesThreeInactiveListenersInRoleOrder) {
    // The test keeps its own share of the factory because the requirement and handler given to
    // each listener are read back from it after the runtime is built.
    auto factory = std::make_shared<ScriptedFactory>();
    const Runtime runtime(kBoundedBuild, std::make_shared<RecordingCoreBackend>(), mintedAuthority(),
                          productionBundle(), std::make_shared<TrustedGovernedConnectionRegistry>(), factory);
    // ASSERT rather than EXPECT, since the loop below indexes three entries and a shorter list
    // would be read past its end. The same holds for the handles.
    ASSERT_EQ(runtime.listeners().size(), 3u);
    const std::vector<std::string> services{"com.vorne.orvel.trusted-core.mount",
                                            "com.vorne.orvel.trusted-core.control",
                                            "com.vorne.orvel.trusted-core.sync-agent"};
    const std::vector<std::string> labels{"com.vorne.orvel.trusted-core.bounded.mount-adapter",
                                          "com.vorne.orvel.trusted-core.bounded.host-control",
                                          "com.vorne.orvel.trusted-core.bounded.sync-agent"};
    const auto handles = runtime.governedListenerHandles();
    ASSERT_EQ(handles.size(), 3u);
    // Index i must mean the same role in listeners, handles, made listeners and profiles: 0 is
    // mount, 1 is control, 2 is sync agent. Reordering any one of them breaks the comparisons
    // below.
    const auto profiles = ipc::TrustedCodeSigningRequirements::productionProfiles(kBoundedBuild);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& listener = runtime.listeners()[i].connection;
        EXPECT_EQ(listener->serviceName(), services[i]);
        EXPECT_EQ(listener->queue()->label(), labels[i]);
        EXPECT_FALSE(listener->isActive());
        // A handle is the listener object's address widened to 64 bits, so it identifies a
        // listener just as long as that object lives.
        EXPECT_EQ(handles[i], static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(listener.get())));
        EXPECT_EQ(factory->made[i]->requirement(), profiles[i].requirement);
        EXPECT_TRUE(factory->made[i]->hasHandler());
    }
    EXPECT_NE(handles[0], handles[1]);
    // This compares the queue objects themselves, because two labels could differ while the work
    // still ran on one queue.
    EXPECT_NE(runtime.listeners()[0].connection->queue(), runtime.listeners()[1].connection->queue());
}

// The runtime is asked for kBoundedBuild while the bundle is made for 2026.1.1, and the mismatch
// surfaces as an exception from the constructor.
TEST(TrustedBoundedXPCServiceRuntime, ABundleOfAnotherBuildIsRefusedBeforeAnyListenerExists) {
    auto factory = std::make_shared<ScriptedFactory>();
    try {
        const Runtime runtime(kBoundedBuild, std::make_shared<RecordingCoreBackend>(), mintedAuthority(),
                              productionBundle("2026.1.1"), std::make_shared<TrustedGovernedConnectionRegistry>(),
                              factory);
        ADD_FAILURE() << "built";
    } catch (const ipc::TrustedXPCError& error) {
        EXPECT_EQ(error.wireCode(), "trusted-activation-unavailable");
    }
    // The factory logs each make, pin and cancel, so an empty log proves that the build check
    // comes before the first listener is requested and that there is nothing to undo.
    EXPECT_TRUE(factory->log->empty());
}

TEST(TrustedBoundedXPCServiceRuntime, ARequirementThatCannotBePinnedCancelsEveryListenerMadeSoFar) {
    struct Case {
        // Zero-based position of the listener whose pin fails.
        int failAt;
        std::vector<std::string> log;
    };
    const std::string mount = "com.vorne.orvel.trusted-core.mount";
    const std::string control = "com.vorne.orvel.trusted-core.control";
    const std::string sync = "com.vorne.orvel.trusted-core.sync-agent";
    // Cancelling runs in reverse order of creation and includes the listener whose pin has just
    // failed. With failAt 1, mount is made and pinned, control is made and its pin fails, then
    // control is cancelled before mount, and sync-agent is never made. The failing pin still
    // appears in the log, because the attempt is recorded too.
    for (const auto& c : {Case{0, {"make " + mount, "pin " + mount, "cancel " + mount}},
                          Case{1, {"make " + mount, "pin " + mount, "make " + control, "pin " + control,
                                   "cancel " + control, "cancel " + mount}},
                          Case{2, {"make " + mount, "pin " + mount, "make " + control, "pin " + control, "make " + sync,
                                   "pin " + sync, "cancel " + sync, "cancel " + control, "cancel " + mount}}}) {
        auto factory = std::make_shared<ScriptedFactory>();
        factory->failPinAt = c.failAt;
        try {
            const Runtime runtime(kBoundedBuild, std::make_shared<RecordingCoreBackend>(), mintedAuthority(),
                                  productionBundle(), std::make_shared<TrustedGovernedConnectionRegistry>(), factory);
            ADD_FAILURE() << "built";
        } catch (const ipc::TrustedXPCError& error) {
            EXPECT_EQ(error.wireCode(), "trusted-activation-unavailable");
        }
        EXPECT_EQ(*factory->log, c.log) << c.failAt;
    }
}

// The production bundle's listeners on socket files under a temporary
// system root, with this process as the peer code the identity service
// reports.
class SocketListenerRig {
public:
    // roots_ is built from tree_, which works because tree_ is declared before it; members are
    // initialised in declaration order, whatever order this list uses. The shared identity,
    // backend and registry are also ready before the body runs, and the runtime built there needs
    // them.
    explicit SocketListenerRig(platform::code_signing::FixedCodeIdentity::Process peerCode)
        : roots_(tree_.root(), tree_.root()) {
        std::filesystem::create_directories(tree_.root() / "run");
        identity->add(peerCode);
        auto factory = std::make_shared<TrustedUnixBoundedXPCListenerFactory>(
            TrustedUnixBoundedXPCListenerFactory::Options{roots_, identity, {}});
        runtime = std::make_unique<Runtime>(kBoundedBuild, backend, mintedAuthority(), productionBundle(), registry,
                                            factory);
    }
    // Cancelling has to happen in this body. tree_ is declared after runtime and so is destroyed
    // first, which would otherwise remove the directory while listeners still had sockets in it. A
    // test may already have called cancelAll, so a listener must accept a second cancel.
    ~SocketListenerRig() {
        if (runtime) cancelAll();
    }

    void activateAll() {
        for (const auto& listener : runtime->listeners()) listener.connection->activate();
    }
    void cancelAll() {
        for (const auto& listener : runtime->listeners()) listener.connection->cancel();
    }
    std::filesystem::path socketPath(std::string_view service) const {
        return platform::xpc::XpcServiceDirectory::socketPath(roots_, service);
    }
    // The index follows the role order, so 1 is the control listener. The reference cast throws
    // std::bad_cast if the factory ever supplies another listener type.
    TrustedUnixBoundedXPCListener& listener(std::size_t index) {
        return dynamic_cast<TrustedUnixBoundedXPCListener&>(*runtime->listeners()[index].connection);
    }

    // Sends one message on `connection` and waits for its reply or the reason none comes.
    static platform::xpc::XpcReplyResult send(platform::xpc::XpcConnection& connection, const XpcDictionary& message) {
        // The callback shares ownership of the promise, since a reply may arrive after the wait
        // below has given up and this function has returned. The promise takes one value; a second
        // set_value would throw.
        auto promise = std::make_shared<std::promise<platform::xpc::XpcReplyResult>>();
        auto future = promise->get_future();
        connection.sendWithReply(message, [promise](platform::xpc::XpcReplyResult r) { promise->set_value(r); });
        // The limit turns a lost reply into a test failure instead of a hang. The interrupted
        // event returned then is just a filler that lets the caller carry on.
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "no reply came";
            return platform::xpc::XpcConnectionEvent::interrupted;
        }
        return future.get();
    }

    // A negotiation frame of `role` sealed for this process's context.
    static XpcDictionary negotiation(Role role, std::uint64_t sequence = 1) {
        // The frame's context follows the role passed in, not the peer code the rig was built
        // with. A test can therefore send a well-formed mount frame from a process identified as
        // host control.
        const auto profile = roleProfile(role);
        ipc::TrustedXPCNegotiationRequest request;
        request.protocolVersion = ipc::TrustedXPC::protocolVersion;
        request.role = std::string(ipc::wireText(role));
        request.clientBuild = profile.authenticatedBuildIdentity();
        request.clientNonce = Bytes(32, 0x11);
        return ipc::TrustedBoundedXPCFrameCodec::makeRequest(Op::negotiate, sequence,
                                                             thisProcessContext(profile, roleCode(role)),
                                                             Codec::encode(request));
    }

    std::shared_ptr<platform::code_signing::FixedCodeIdentity> identity =
        std::make_shared<platform::code_signing::FixedCodeIdentity>();
    std::shared_ptr<RecordingCoreBackend> backend = std::make_shared<RecordingCoreBackend>();
    std::shared_ptr<TrustedGovernedConnectionRegistry> registry = std::make_shared<TrustedGovernedConnectionRegistry>();
    std::unique_ptr<Runtime> runtime;

private:
    test_support::TempTree tree_;
    platform::system::SystemRoots roots_;
};

TEST(TrustedBoundedXPCServiceRuntime, ListenersAcceptNothingUntilTheOwnerActivatesThem) {
    SocketListenerRig rig(roleCode(Role::hostControl));
    const auto path = rig.socketPath("com.vorne.orvel.trusted-core.control");
    EXPECT_FALSE(std::filesystem::exists(path));
    // This client connects before there is a socket file, so its send ends with an event instead
    // of a dictionary. std::get would throw if a reply had come back.
    auto early = platform::xpc::XpcConnection::toService(path);
    EXPECT_EQ(std::get<platform::xpc::XpcConnectionEvent>(SocketListenerRig::send(*early, SocketListenerRig::negotiation(Role::hostControl))),
              platform::xpc::XpcConnectionEvent::invalidated);
    EXPECT_EQ(rig.registry->admittedConnectionCount(), 0);

    rig.activateAll();
    for (const auto& listener : rig.runtime->listeners()) EXPECT_TRUE(listener.connection->isActive());
    EXPECT_TRUE(std::filesystem::exists(path));
    auto client = platform::xpc::XpcConnection::toService(path);
    const auto reply = SocketListenerRig::send(*client, SocketListenerRig::negotiation(Role::hostControl));
    const auto* frame = std::get_if<XpcDictionary>(&reply);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->uint64("status"), 0u);
    EXPECT_EQ(rig.registry->registeredCount(), 1);
    const auto metrics = rig.runtime->metrics()->snapshot();
    // One frame, not two: the early message never reached a handler.
    EXPECT_EQ(metrics.acceptedFrames, 1u);

    // Cancelling closes the connection (its session ends and the backend
    // hears of it) and removes the socket file.
    rig.cancelAll();
    // These checks follow without a wait, so they rely on cancel having ended the sessions and
    // removed the file by the time it returns.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(rig.registry->registeredCount(), 0);
    ASSERT_EQ(rig.backend->invalidations().size(), 1u);
    EXPECT_EQ(rig.backend->invalidations()[0].first, Role::hostControl);
    client->cancel();
}

TEST(TrustedBoundedXPCServiceRuntime, APeerThatFailsThePinnedRequirementGetsNoHandler) {
    // This process runs the host-control code: the mount and sync-agent
    // listeners refuse it before a handler or a registry entry exists.
    SocketListenerRig rig(roleCode(Role::hostControl));
    rig.activateAll();
    for (const auto& [service, role] : {std::pair{"com.vorne.orvel.trusted-core.mount", Role::mountAdapter},
                                        std::pair{"com.vorne.orvel.trusted-core.sync-agent", Role::syncAgent}}) {
        auto client = platform::xpc::XpcConnection::toService(rig.socketPath(service));
        const auto reply = SocketListenerRig::send(*client, SocketListenerRig::negotiation(role));
        // Either kind of connection event is accepted here; what matters is that no reply
        // dictionary arrives.
        EXPECT_TRUE(std::holds_alternative<platform::xpc::XpcConnectionEvent>(reply)) << service;
        client->cancel();
    }
    // Both counts stay at zero because the peer is turned away before the registry is consulted,
    // so it is not even counted as refused.
    EXPECT_EQ(rig.registry->admittedConnectionCount(), 0);
    EXPECT_EQ(rig.registry->refusedConnectionCount(), 0);
    EXPECT_TRUE(rig.backend->calls().empty());
    EXPECT_EQ(rig.runtime->metrics()->snapshot().acceptedFrames + rig.runtime->metrics()->snapshot().refusedFrames, 0u);
}

TEST(TrustedBoundedXPCServiceRuntime, AnErrorEventOnAListenerIsIgnoredAndItKeepsServing) {
    SocketListenerRig rig(roleCode(Role::hostControl));
    rig.activateAll();
    // Index 1 is control and index 0 is mount. The follow-up traffic goes to control, the one
    // listener whose requirement this rig's peer code meets.
    rig.listener(1).deliverError(platform::xpc::XpcConnectionEvent::interrupted);
    rig.listener(0).deliverError(platform::xpc::XpcConnectionEvent::invalidated);
    EXPECT_TRUE(rig.listener(1).isActive());
    auto client = platform::xpc::XpcConnection::toService(rig.socketPath("com.vorne.orvel.trusted-core.control"));
    // Both frames use one connection. Sequence 1 is answered with status 0 and sequence 2 with
    // status 2, and that second answer also shows that a refused frame does not close the
    // connection.
    for (std::uint64_t sequence = 1; sequence <= 2; ++sequence) {
        const auto reply = SocketListenerRig::send(*client, SocketListenerRig::negotiation(Role::hostControl, sequence));
        const auto* frame = std::get_if<XpcDictionary>(&reply);
        ASSERT_TRUE(frame);
        // The second negotiation of the session is refused by authorization.
        EXPECT_EQ(frame->uint64("status"), sequence == 1 ? 0u : 2u);
    }
    client->cancel();
}

TEST(TrustedBoundedXPCServiceRuntime, ConnectionsOfOneRoleAreServedConcurrentlyWithOneSharedMetrics) {
    SocketListenerRig rig(roleCode(Role::hostControl));
    rig.activateAll();
    const auto path = rig.socketPath("com.vorne.orvel.trusted-core.control");
    // The vector keeps all four connections open together, which the registered count of 4 depends
    // on. The sends themselves run one after another.
    std::vector<std::shared_ptr<platform::xpc::XpcConnection>> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(platform::xpc::XpcConnection::toService(path));
    for (auto& client : clients) {
        const auto reply = SocketListenerRig::send(*client, SocketListenerRig::negotiation(Role::hostControl));
        ASSERT_TRUE(std::holds_alternative<XpcDictionary>(reply));
    }
    EXPECT_EQ(rig.registry->registeredCount(), 4);
    EXPECT_EQ(rig.registry->admittedConnectionCount(), 4);
    // Four clients with one negotiation each add up to 4 in a single snapshot, so the connections
    // do not keep separate counters.
    EXPECT_EQ(rig.runtime->metrics()->snapshot().acceptedFrames, 4u);
    // The registry's invalidation revokes every session; frames then fail authorization.
    rig.registry->invalidate();
    ipc::TrustedXPCSessionRequest health;
    // Sequence 2 follows the negotiation's 1 on this connection, so the refusal comes from the
    // revoked session and not from a reused number. It arrives as a status in a normal reply,
    // which means invalidating the registry leaves the connection open.
    const auto reply = SocketListenerRig::send(
        *clients[0], ipc::TrustedBoundedXPCFrameCodec::makeRequest(
                         Op::health, 2, thisProcessContext(roleProfile(Role::hostControl), roleCode(Role::hostControl)),
                         Codec::encode(health)));
    const auto* frame = std::get_if<XpcDictionary>(&reply);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->uint64("status"), 2u);
    for (auto& client : clients) client->cancel();
}

}  // namespace orvel::trusted_core_service::bounded_xpc_service_runtime_tests
