/*
 * Drives a host control client against a scripted service that records each request, and checks
 * what is sent, in what order and on which connection. A call takes the gate, makes a transport
 * and negotiates if there is no session, then sends its request under that session with the next
 * sequence number. A lost health reply is retried once on a new connection, while an answered
 * request is final. Steps are scripted before the call they affect, and tests that hold a reply
 * wait for it before they act. The creation and identifier tests cover the mount adapter client
 * too.
 */
#include "OrvelTrustedIPCClient/TrustedHostControlClient.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ClientTestHarness.hpp"

namespace orvel::trusted_ipc_client::trusted_host_control_client_tests {
namespace {

using namespace client_test;
using trusted_ipc::TrustedXPCReply;

// Creation refuses timeouts outside 0.001...30 for both clients alike.
TEST(TrustedClientCreationTests, TimeoutsOutsideTheRangeAreRefusedForBothRoles) {
    struct Case {
        double seconds;
        bool accepted;
    };
    // The values sit on and just outside both limits: 0.001 and 30 pass, 0.0009 and 30.0001 do
    // not. NaN needs its own case because ordered comparisons with it are false, so a check of the
    // form "below the minimum or above the maximum" would let it in.
    const std::vector<Case> cases{{0.001, true},    {30, true},    {5, true},
                                  {0.0009, false},  {30.0001, false}, {0, false},
                                  {-1, false},      {std::nan(""), false},
                                  {std::numeric_limits<double>::infinity(), false}};
    // One core supplies the factories for both clients, so the transport count at the end covers
    // both roles and all nine timeouts.
    auto core = std::make_shared<ScriptedTrustedCore>(trusted_ipc::TrustedXPCRole::hostControl, kServiceBuild, kPeer);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        const auto host = clientErrorOf([&] {
            TrustedHostControlClient client(kServiceBuild, core->clientBuild(), kPeer, nullptr, nullptr, c.seconds,
                                            core->hostControlFactory());
        });
        const auto mount = clientErrorOf([&] {
            TrustedMountAdapterClient client(kServiceBuild, "com.vorne.orvel.TrustedFSKit@" + kServiceBuild, kPeer,
                                             nullptr, nullptr, c.seconds, core->mountAdapterFactory());
        });
        if (c.accepted) {
            EXPECT_FALSE(host);
            EXPECT_FALSE(mount);
        } else {
            ASSERT_TRUE(host && mount);
            EXPECT_EQ(host->errorCase(), ErrorCase::invalidLocalIdentity);
            EXPECT_EQ(mount->errorCase(), ErrorCase::invalidLocalIdentity);
        }
    }
    EXPECT_EQ(core->transportsMade(), 0u);  // nothing made or sent while creating
}

TEST(TrustedClientCreationTests, AnInvalidServiceBuildFailsWithTheProfilesError) {
    auto core = std::make_shared<ScriptedTrustedCore>(trusted_ipc::TrustedXPCRole::hostControl, kServiceBuild, kPeer);
    const auto error = xpcErrorOf([&] {
        // The client build is the matching one and 5 seconds lies within the limits, so only the
        // service build can cause the error. It arrives as a TrustedXPCError, not as the client
        // error that a bad timeout gives.
        TrustedHostControlClient client("bad build!", core->clientBuild(), kPeer, nullptr, nullptr, 5,
                                        core->hostControlFactory());
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), trusted_ipc::TrustedXPCError::Case::invalidRequest);
}

TEST(TrustedHostControlClientTests, HealthNegotiatesOnceThenAsksWithSequenceOne) {
    HostHarness h;
    EXPECT_EQ(h.client->health(), "healthy");
    const auto requests = h.core->requests();
    ASSERT_EQ(operationsOf(requests), (std::vector<std::string>{"negotiate", "health"}));
    // The negotiation that opens a session is not counted in its sequence, so the first health
    // request has 1.
    EXPECT_EQ(requests[1].sequence, 1);
    EXPECT_EQ(requests[1].requestID, "req-1");
    EXPECT_EQ(requests[1].sessionID, h.client->session()->sessionID);
    EXPECT_EQ(h.core->transportsMade(), 1u);
    EXPECT_FALSE(h.client->gate().inFlight());
}

TEST(TrustedHostControlClientTests, ConnectOnAConnectedClientSendsNothing) {
    HostHarness h;
    h.client->connect();
    h.client->connect();
    EXPECT_EQ(operationsOf(h.core->requests()), (std::vector<std::string>{"negotiate"}));
}

TEST(TrustedHostControlClientTests, TwoConcurrentHealthCallsShareOneNegotiationInGateOrder) {
    HostHarness h;
    // A scripted step is used up by one request, so only the first health is held and the second
    // gets a normal reply.
    h.core->script("health", ScriptedStep::hold());
    auto first = runAsync([&] { return h.client->health(); });
    // The first call must be inside the gate before the second starts; otherwise the two could
    // take it in either order.
    ASSERT_TRUE(h.core->waitForHeld(1));
    auto second = runAsync([&] { return h.client->health(); });
    // A waiter count of 1 proves that the second call has reached the gate. Without this wait the
    // request count below could be 2 merely because the second call had not started yet.
    ASSERT_TRUE(eventually([&] { return h.client->gate().waiterCount() == 1; }));
    EXPECT_EQ(h.requestCount(), 2u);  // the second waits at the gate
    h.core->fireHeld(0);
    EXPECT_EQ(first.get(), "healthy");
    EXPECT_EQ(second.get(), "healthy");

    const auto requests = h.core->requests();
    ASSERT_EQ(operationsOf(requests), (std::vector<std::string>{"negotiate", "health", "health"}));
    EXPECT_EQ(requests[1].sequence, 1);
    EXPECT_EQ(requests[2].sequence, 2);
    EXPECT_EQ(requests[1].sessionID, requests[2].sessionID);
    EXPECT_EQ(h.core->transportsMade(), 1u);
}

TEST(TrustedHostControlClientTests, HealthAfterADeadlineRetriesOnANewConnectionWithTheSameIdentifier) {
    HostHarness h;
    h.core->script("health", ScriptedStep::hold());
    auto call = runAsync([&] { return h.client->health(); });
    // Requests are numbered from 1 in the order they are sent: 1 is the negotiate, 2 the health
    // whose reply is held.
    h.expireDeadlineOf(2);
    EXPECT_EQ(call.get(), "healthy");

    const auto requests = h.core->requests();
    ASSERT_EQ(operationsOf(requests), (std::vector<std::string>{"negotiate", "health", "negotiate", "health"}));
    EXPECT_EQ(requests[2].transport, 2u);
    EXPECT_TRUE(h.core->invalidated(1));
    // The identifier belongs to the call and is kept for the retry, while the sequence belongs to
    // the session and starts again at 1 on the new one.
    EXPECT_EQ(requests[1].requestID, requests[3].requestID);
    EXPECT_EQ(requests[3].sequence, 1);
    EXPECT_NE(requests[1].sessionID, requests[3].sessionID);
    EXPECT_EQ(h.ids->calls(), 1);  // drawn once for both attempts

    // The first attempt's late reply changes nothing.
    const auto session = h.client->session();
    // The held reply belongs to transport 1, which is already invalidated. It must not disturb the
    // session on transport 2, so the session is compared before and after, and the next health has
    // to continue with sequence 2.
    h.core->fireHeld(0);
    EXPECT_EQ(h.client->session(), session);
    EXPECT_EQ(h.client->health(), "healthy");
    EXPECT_EQ(h.core->requests().back().sequence, 2);
}

TEST(TrustedHostControlClientTests, ARetryThatFailsAgainIsFinalWithNoThirdAttempt) {
    HostHarness h;
    // The step is scripted for two requests, so the first attempt and the retry both fail. With a
    // single step the retry would succeed.
    h.core->script("health", ScriptedStep::fail("invalid bounded XPC reply"), 2);
    const auto error = clientErrorOf([&] { h.client->health(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, TrustedXPCClientError::transport("invalid bounded XPC reply"));
    EXPECT_EQ(h.core->requests("health").size(), 2u);
    EXPECT_TRUE(h.client->hasTransport());  // as the retry left it
}

TEST(TrustedHostControlClientTests, RefusalsAndMalformedRepliesAreFinalAndKeepTheConnection) {
    struct Case {
        ScriptedStep step;
        TrustedXPCClientError expected;
    };
    // In each case a reply arrived, and that makes the outcome final even when the reply is
    // malformed. The second and third are successful replies with one field altered: a missing
    // status, and a code other than ok.
    const std::vector<Case> cases{
        {ScriptedStep::refuse("replay-denied"), TrustedXPCClientError::remoteDenied("replay-denied")},
        {ScriptedStep::edited([](TrustedXPCReply& r) { r.status.reset(); }),
         TrustedXPCClientError::invalidReply("unexpected health reply fields")},
        {ScriptedStep::edited([](TrustedXPCReply& r) { r.code = "healthy"; }),
         TrustedXPCClientError::invalidReply("successful reply used non-ok code")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.what());
        HostHarness h;
        h.core->script("health", c.step);
        const auto error = clientErrorOf([&] { h.client->health(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, c.expected);
        EXPECT_EQ(h.core->requests("health").size(), 1u);
        EXPECT_TRUE(h.client->hasTransport());
        EXPECT_TRUE(h.client->session());
    }
}

TEST(TrustedHostControlClientTests, AnInvalidRequestIdentifierFailsBeforeATransportIsMade) {
    HostHarness h;
    // The identifier comes from the caller here instead of the client's source. On a fresh client,
    // a check made after connecting would already have left a transport behind.
    const auto error = xpcErrorOf([&] { h.client->health("a..b"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, trusted_ipc::TrustedXPCError::invalidRequest("requestID"));
    EXPECT_EQ(h.core->transportsMade(), 0u);
    EXPECT_FALSE(h.client->gate().inFlight());
}

// A fixed source hands out its text unjudged; the clients judge it before
// anything is made or sent, and a fixed valid text is what they send.
TEST(TrustedClientRequestIdentifierTests, AFixedSourceWithABrokenTextIsRefusedByEveryGatedCall) {
    const auto broken = std::make_shared<TrustedFixedRequestIDSource>("request..1");
    const auto refusedBeforeAnything = [](const std::function<void()>& call, const ScriptedTrustedCore& core,
                                          const TrustedXPCOperationGate& gate) {
        EXPECT_EQ(xpcErrorOf(call), trusted_ipc::TrustedXPCError::invalidRequest("requestID"));
        EXPECT_EQ(core.transportsMade(), 0u);
        EXPECT_FALSE(gate.inFlight());
    };
    {
        HostHarness h(nullptr, std::nullopt, broken);
        refusedBeforeAnything([&] { h.client->health(); }, *h.core, h.client->gate());
    }
    MountHarness h(nullptr, std::nullopt, broken);
    const trusted_ipc::TrustedXPCDataPlaneScope scope{"account-1", "checkout-1", "namespace-1", "mount-1",
                                                      hashOf('a'),  "lease-1",    hashOf('d'),   hashOf('c')};
    // All eight calls share one mount client that has never connected. It has no mount-1, yet the
    // expected error names requestID, so nothing about the mount may be judged before the
    // identifier.
    const std::vector<std::pair<const char*, std::function<void()>>> calls{
        {"health", [&] { h.client->health(); }},
        {"mount", [&] { h.client->mount("account-1", "checkout-1", "instance-1", "namespace-1", "15.4", hashOf('e')); }},
        {"acquire", [&] { h.client->acquire("mount-1", hashOf('d'), 1000); }},
        {"acquireSuccessor", [&] { h.client->acquireSuccessor("mount-1", "lease-1", hashOf('d'), hashOf('f'), 1000); }},
        {"renew", [&] { h.client->renew("mount-1", "lease-1", 1000); }},
        {"release", [&] { h.client->release("mount-1", "lease-1"); }},
        {"dataPlane",
         [&] {
             h.client->dataPlane(trusted_ipc::TrustedXPCDataPlaneOperation::checkCartridge, std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt, 0, true, platform::crypto::Bytes{'{', '}'});
         }},
        {"acknowledgeReplay",
         [&] {
             h.client->acknowledgeReplay(scope, trusted_ipc::TrustedXPCDataPlaneOperation::lookup, "open-1", 0,
                                         hashOf('b'));
         }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        refusedBeforeAnything(call, *h.core, h.client->gate());
    }
}

TEST(TrustedClientRequestIdentifierTests, AFixedSourceWithAValidTextIsSentAsIs) {
    HostHarness h(nullptr, std::nullopt, std::make_shared<TrustedFixedRequestIDSource>("abc"));
    h.client->health();
    // The second call reuses the text and is still sent: the client does not refuse a repeated
    // identifier, and the sequence tells the two requests apart.
    h.client->health();
    const auto requests = h.core->requests("health");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].requestID, "abc");
    EXPECT_EQ(requests[1].requestID, "abc");
    EXPECT_EQ(requests[1].sequence, 2);
}

TEST(TrustedHostControlClientTests, AfterInvalidateHealthNegotiatesAgainFromSequenceOne) {
    HostHarness h;
    h.client->health();
    h.client->health();
    h.client->invalidate();
    EXPECT_FALSE(h.client->hasTransport());
    EXPECT_FALSE(h.client->session());
    EXPECT_TRUE(h.core->invalidated(1));
    h.client->health();
    const auto requests = h.core->requests();
    ASSERT_EQ(operationsOf(requests),
              (std::vector<std::string>{"negotiate", "health", "health", "negotiate", "health"}));
    EXPECT_EQ(requests[4].sequence, 1);
    EXPECT_EQ(requests[4].transport, 2u);
}

TEST(TrustedHostControlClientTests, AFailingFactoryPassesItsErrorThroughAndHoldsNothing) {
    HostHarness h;
    // The factory's exception is neither wrapped nor turned into a client error. It is thrown
    // once, so the second connect shows that the failure left nothing behind to hinder a new
    // attempt.
    h.core->failNextFactoryCall([] { throw std::runtime_error("no socket"); });
    EXPECT_THROW(h.client->connect(), std::runtime_error);
    EXPECT_FALSE(h.client->hasTransport());
    h.client->connect();
    EXPECT_TRUE(h.client->session());
}

TEST(TrustedHostControlClientTests, InvalidateDuringANegotiationWaitFailsItsAcceptance) {
    HostHarness h;
    h.core->script("negotiate", ScriptedStep::hold());
    auto call = runAsync([&] { return clientErrorOf([&] { h.client->connect(); }); });
    ASSERT_TRUE(h.core->waitForHeld(1));
    h.client->invalidate();  // not gated: runs while connect waits
    // The reply released now is a good one. It is refused because invalidate has cleared the
    // client's negotiation state in the meantime, so the error speaks of missing fields and not of
    // the transport.
    h.core->fireHeld(0);
    const auto error = call.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, TrustedXPCClientError::invalidReply("missing negotiation fields"));
    EXPECT_FALSE(h.client->hasTransport());
    EXPECT_FALSE(h.client->session());
}

TEST(TrustedHostControlClientTests, AHealthRequestAlreadySentStillDeliversItsStatusAfterInvalidate) {
    HostHarness h;
    h.client->connect();
    h.core->script("health", ScriptedStep::hold());
    auto call = runAsync([&] { return h.client->health(); });
    ASSERT_TRUE(h.core->waitForHeld(1));
    h.client->invalidate();
    h.core->fireHeld(0);
    // Unlike a negotiation, a health reply that arrives after invalidate is still accepted. The
    // call does not reconnect either: the client stays without a transport.
    EXPECT_EQ(call.get(), "healthy");
    EXPECT_FALSE(h.client->hasTransport());
}

// A negotiation that was sent and then failed leaves the service holding (or
// possibly holding) a session for that connection, and the service refuses a
// second negotiation there with "already-negotiated". So the client drops
// such a connection: the next call negotiates on a new one.
TEST(TrustedHostControlClientTests, AFailedNegotiationDropsTheConnectionAndTheNextCallRecovers) {
    struct Case {
        const char* name;
        ScriptedStep step;
        ErrorCase expected;
    };
    // The true in the second case lets the service process the request before its reply is lost.
    // The three edited replies come from a negotiation the service accepted, so it holds a session
    // that the client will not use.
    const std::vector<Case> cases{
        {"refused", ScriptedStep::refuse("session-denied"), ErrorCase::remoteDenied},
        {"reply lost after the service negotiated", ScriptedStep::fail("invalid bounded XPC reply", true),
         ErrorCase::transport},
        {"wrong service build", ScriptedStep::edited([](TrustedXPCReply& r) { r.serviceBuild = "9.9.9"; }),
         ErrorCase::serviceBuildMismatch},
        {"binding mismatch",
         ScriptedStep::edited([](TrustedXPCReply& r) { r.peerSessionBindingHash = hashOf('0'); }),
         ErrorCase::invalidReply},
        {"malformed", ScriptedStep::edited([](TrustedXPCReply& r) { r.status = "extra"; }), ErrorCase::invalidReply},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostHarness h;
        h.core->script("negotiate", c.step);
        const auto error = clientErrorOf([&] { h.client->connect(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), c.expected);
        EXPECT_FALSE(h.client->hasTransport());
        EXPECT_FALSE(h.client->session());
        EXPECT_TRUE(h.core->invalidated(1));

        EXPECT_EQ(h.client->health(), "healthy");
        const auto requests = h.core->requests();
        // Two negotiates, one for each call: connect does not repeat a failed negotiation itself,
        // and it is the following health that opens transport 2.
        ASSERT_EQ(operationsOf(requests), (std::vector<std::string>{"negotiate", "negotiate", "health"}));
        EXPECT_EQ(requests[1].transport, 2u);
        EXPECT_EQ(requests[2].sequence, 1);
    }
}

TEST(TrustedHostControlClientTests, ANegotiationThatTimesOutDropsTheConnection) {
    HostHarness h;
    h.core->script("negotiate", ScriptedStep::hold());
    auto call = runAsync([&] { return clientErrorOf([&] { h.client->connect(); }); });
    // Request 1 is the negotiate. After a timeout the client cannot tell whether the service acted
    // on it, so the connection is dropped just as after a refusal.
    h.expireDeadlineOf(1);
    const auto error = call.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, TrustedXPCClientError::transport(kDeadline));
    EXPECT_FALSE(h.client->hasTransport());
    h.core->fireHeld(0);  // the service negotiated after all; that connection is gone
    h.client->connect();
    EXPECT_EQ(h.core->requests().back().transport, 2u);
}

TEST(TrustedHostControlClientTests, ANegotiationRequestThatCannotBeBuiltKeepsTheTransport) {
    // Failures before anything is sent change nothing.
    HostHarness h(nullptr, std::string("com.vorne.orvel@0.0.1"));
    // This client build passes creation and is refused only when the negotiation request is built,
    // which happens after the transport has been made.
    const auto error = clientErrorOf([&] { h.client->connect(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), ErrorCase::invalidLocalIdentity);
    // No negotiate reached the service, so it holds no session for this connection and the
    // transport need not be dropped.
    EXPECT_TRUE(h.client->hasTransport());
    EXPECT_FALSE(h.core->invalidated(1));
    EXPECT_TRUE(h.core->requests().empty());
}

}  // namespace
}  // namespace orvel::trusted_ipc_client::trusted_host_control_client_tests
