/*
 * Drives acquire, renew, release and acquireSuccessor against a scripted core that records the
 * requests it receives, so the checks compare both the client's errors and the exact operations,
 * IDs and sequence numbers sent. Many cases follow one path: mount, lose the session so the
 * recorded access is bound to an old one, then make a lease call that must negotiate or rebind
 * before its own request goes out. Replies are scripted before the call that meets them, because
 * steps queue by operation name. Where a reply is held or a deadline is expired by hand, the
 * client call runs on another thread and the test thread steers it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "ClientTestHarness.hpp"
#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireRequestID.hpp"
#include "OrvelTrustedIPCClient/TrustedMountAdapterClient.hpp"

namespace orvel::trusted_ipc_client::trusted_mount_adapter_client_lease_tests {
namespace {

using namespace client_test;
using trusted_ipc::TrustedXPCMountAccess;
using trusted_ipc::TrustedXPCMountRebindRequest;
using trusted_ipc::TrustedXPCReply;

const std::string kView = hashOf('d');
// The one refusal text after which the client sends a rebind again. It counts only as a refusal:
// the same text delivered as a transport failure is not resent.
const std::string kPending = "predecessor-detach-pending";

// On a fresh harness this leaves exactly two recorded requests, negotiate and mount, which is the
// baseline that later request counts and indexes start from.
TrustedXPCMountAccess mountVolume(MountHarness& h) {
    return h.client->mount("account-1", "checkout-1", "instance-1", "namespace-1", "15.4", hashOf('e'));
}

// Drops connection and session (health fails once at the transport level and
// its retry negotiates a new session), leaving the mount's binding stale.
void reconnect(MountHarness& h) {
    // The failure is scripted for one health request only, so the retry gets a normal answer. That
    // retry takes sequence 1 of the new session, and a rebind sent next gets 2.
    h.core->script("health", ScriptedStep::fail("invalid bounded XPC reply"));
    h.client->health();
}

TEST(TrustedMountAdapterLeaseTests, MountThenAcquireUsesOneNegotiationAndSequencesOneAndTwo) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    const auto grant = h.client->acquire(access.mountID, kView, 60000);
    EXPECT_EQ(grant.second, kView);
    EXPECT_EQ(grant.first.rfind("lease-", 0), 0u);
    const auto requests = h.core->requests();
    // This has to be an ASSERT, since the lines below index into the list and would read past its
    // end if a request were missing.
    ASSERT_EQ(operationsOf(requests), (std::vector<std::string>{"negotiate", "mount", "acquire"}));
    // The negotiation takes no number from the session's sequence: the mount after it is 1 and the
    // acquire is 2.
    EXPECT_EQ(requests[1].sequence, 1);
    EXPECT_EQ(requests[2].sequence, 2);
    EXPECT_EQ(requests[2].as<trusted_ipc::TrustedXPCAcquireRequest>().leaseMilliseconds, 60000);
}

// The mount's recorded binding still equals the live session's, so lease calls go straight out.
// The core never granted "lease-9" here; the client passes the ID on without checking it against
// leases it has seen.
TEST(TrustedMountAdapterLeaseTests, RenewAndReleaseOnABoundMountSendNoRebind) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    h.client->renew(access.mountID, "lease-9", 1000);
    h.client->release(access.mountID, "lease-9");
    EXPECT_EQ(operationsOf(h.core->requests()),
              (std::vector<std::string>{"negotiate", "mount", "renew", "release"}));
}

// A lease call compares the binding recorded for the mount with that of the current session. When
// they differ, it sends a rebind first and its own request only after the rebind is accepted.
TEST(TrustedMountAdapterLeaseTests, AfterAReconnectTheFirstRenewRebindsThenRenews) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    reconnect(h);
    const std::string newBinding = h.client->session()->peerSessionBindingHash;
    // The rest depends on this: if the new session had the old binding, the mount would count as
    // bound and no rebind would be sent.
    ASSERT_NE(newBinding, access.activePeerSessionBindingHash);
    h.client->renew(access.mountID, "lease-9", 1000, std::string("renew-1"));

    const auto requests = h.core->requests();
    const std::vector<std::string> operations = operationsOf(requests);
    // Only the last two operations matter, because the health calls and second negotiation of
    // reconnect() come before them. Stepping back two is valid, as the mount alone already left
    // two requests.
    const std::vector<std::string> tail(operations.end() - 2, operations.end());
    ASSERT_EQ(tail, (std::vector<std::string>{"rebind", "renew"}));
    const auto& rebind = requests[requests.size() - 2].as<TrustedXPCMountRebindRequest>();
    // The rebind carries both ends of the move: the old binding comes from the recorded access,
    // the new one from the live session. Incarnation and capability are passed on unchanged from
    // the mount reply.
    EXPECT_EQ(rebind.previousPeerSessionBindingHash, access.activePeerSessionBindingHash);
    EXPECT_EQ(rebind.peerSessionBindingHash, newBinding);
    EXPECT_EQ(rebind.mountIncarnationID, access.mountIncarnationID);
    EXPECT_EQ(rebind.rebindCapability, access.rebindCapability);
    // The accepted rebind moves the recorded access to the new binding, so the following lease
    // call on this session would find the mount bound.
    EXPECT_EQ(h.client->mountAccess().at(access.mountID).activePeerSessionBindingHash, newBinding);
    EXPECT_EQ(h.core->requests("rebind").size(), 1u);
}

// Access can be absent because nothing was mounted or because invalidate() emptied the table. Both
// are noticed before connecting: the first half makes no transport, and the second adds no
// request, not even a negotiate, although the session is gone too.
TEST(TrustedMountAdapterLeaseTests, LeaseCallsWithoutRecordedAccessFailBeforeConnecting) {
    MountHarness h;
    EXPECT_EQ(clientErrorOf([&] { h.client->renew("mount-7", "lease-1", 1000); }),
              TrustedXPCClientError::invalidReply("mount rebind capability unavailable"));
    EXPECT_EQ(h.core->transportsMade(), 0u);

    const TrustedXPCMountAccess access = mountVolume(h);
    h.client->invalidate();
    EXPECT_TRUE(h.client->mountAccess().empty());
    const std::size_t before = h.requestCount();
    EXPECT_EQ(clientErrorOf([&] { h.client->renew(access.mountID, "lease-1", 1000); }),
              TrustedXPCClientError::invalidReply("mount rebind capability unavailable"));
    EXPECT_EQ(h.requestCount(), before);
}

// The durations sit just outside what is accepted: 999 fails while other tests here use 1000, and
// 300001 fails at the upper end. The lease ID fails on its double dot. The final count of 2 is the
// negotiate and mount of the setup.
TEST(TrustedMountAdapterLeaseTests, LeaseArgumentsAreValidatedBeforeAnythingIsSent) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    EXPECT_EQ(xpcErrorOf([&] { h.client->acquire(access.mountID, kView, 999); }),
              trusted_ipc::TrustedXPCError::invalidRequest("leaseMilliseconds"));
    EXPECT_EQ(xpcErrorOf([&] { h.client->renew(access.mountID, "lease-1", 300001); }),
              trusted_ipc::TrustedXPCError::invalidRequest("leaseMilliseconds"));
    EXPECT_EQ(xpcErrorOf([&] { h.client->release(access.mountID, "lease..1"); }),
              trusted_ipc::TrustedXPCError::invalidRequest("leaseID"));
    EXPECT_EQ(h.requestCount(), 2u);
}

// The gate lets one exchanging call through at a time and hands over in arrival order. The request
// IDs "renew-0" to "renew-3" record who arrived when, so the order seen by the core can be
// compared with them.
TEST(TrustedMountAdapterLeaseTests, ThreeWaitersRunInArrivalOrderBehindTheOperationInFlight) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    h.core->script("renew", ScriptedStep::hold());
    auto first = runAsync([&] { h.client->renew(access.mountID, "lease-1", 1000, std::string("renew-0")); });
    // Until the core holds the first renew, it might not have the gate yet, and a waiter started
    // too early could overtake it.
    ASSERT_TRUE(h.core->waitForHeld(1));
    std::vector<std::future<void>> waiters;
    for (int caller = 1; caller <= 3; ++caller) {
        // The caller number is captured by value because the loop changes the variable while the
        // thread may still be reading it.
        waiters.push_back(runAsync([&, caller] {
            h.client->renew(access.mountID, "lease-1", 1000, "renew-" + std::to_string(caller));
        }));
        // Starting threads in order does not make them reach the gate in order. Waiting until the
        // waiter count equals the caller number queues each one before the next is started.
        ASSERT_TRUE(eventually([&] { return h.client->gate().waiterCount() == static_cast<std::size_t>(caller); }));
    }
    // Only one hold was scripted, so answering it is enough: the three queued renews get ordinary
    // replies as they take their turn.
    h.core->fireHeld(0);
    first.get();
    for (auto& waiter : waiters) waiter.get();
    std::vector<std::string> order;
    for (const auto& request : h.core->requests("renew")) order.push_back(request.requestID);
    EXPECT_EQ(order, (std::vector<std::string>{"renew-0", "renew-1", "renew-2", "renew-3"}));
    EXPECT_FALSE(h.client->gate().inFlight());
}

// The argument checks run before the gate is taken. If they waited for it, these calls would block
// the test thread for good, as the held renew is answered only further down on that same thread.
TEST(TrustedMountAdapterLeaseTests, AcquireSuccessorChecksItsArgumentsWithoutWaitingForTheGate) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    h.core->script("renew", ScriptedStep::hold());
    auto busy = runAsync([&] { h.client->renew(access.mountID, "lease-1", 1000); });
    ASSERT_TRUE(h.core->waitForHeld(1));
    // Retained and successor view are the same hash here, which is refused as a bad successor. The
    // next call uses a different hash, so that its malformed lease ID is what gets reported.
    EXPECT_EQ(xpcErrorOf([&] { h.client->acquireSuccessor(access.mountID, "lease-1", kView, kView, 1000); }),
              trusted_ipc::TrustedXPCError::invalidRequest("successorViewHash"));
    EXPECT_EQ(xpcErrorOf([&] { h.client->acquireSuccessor(access.mountID, "lease..1", kView, hashOf('f'), 1000); }),
              trusted_ipc::TrustedXPCError::invalidRequest("retainingLeaseID"));
    EXPECT_TRUE(h.client->gate().inFlight());
    h.core->fireHeld(0);
    busy.get();
}

// The successor is requested with an ordinary acquire whose expected view is the successor's hash.
// The result combines the granted view with the mount, lease and view being retained.
TEST(TrustedMountAdapterLeaseTests, AcquireSuccessorReturnsBothLeasesOrRefusesAnotherView) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    const std::string successor = hashOf('f');
    const TrustedXPCSuccessorAccess granted = h.client->acquireSuccessor(access.mountID, "lease-1", kView, successor, 1000);
    EXPECT_EQ(granted.mountID, access.mountID);
    EXPECT_EQ(granted.retainedLeaseID, "lease-1");
    EXPECT_EQ(granted.retainedViewHash, kView);
    EXPECT_EQ(granted.successorViewHash, successor);
    EXPECT_EQ(h.core->requests("acquire").back().as<trusted_ipc::TrustedXPCAcquireRequest>().expectedViewHash,
              successor);

    // The edited reply still has the right shape, so it passes the field check and fails only when
    // its view hash, made from '9', is compared with the requested one, made from 'f'.
    h.core->script("acquire", ScriptedStep::edited([](TrustedXPCReply& r) { r.viewHash = hashOf('9'); }));
    EXPECT_EQ(clientErrorOf([&] { h.client->acquireSuccessor(access.mountID, "lease-1", kView, successor, 1000); }),
              TrustedXPCClientError::invalidReply("successor view mismatch"));
    // The failure is raised after the exchange, and the gate must be free again by then or the
    // next exchanging call would wait forever.
    EXPECT_FALSE(h.client->gate().inFlight());
    EXPECT_EQ(h.core->requests("release").size(), 0u);  // the granted lease is not released
}

// The acquire shape requires both lease fields, so a reply missing one fails
// the shape check before the client's own "lease fields missing" guard; either
// way it is not retried.
TEST(TrustedMountAdapterLeaseTests, AnAcquireReplyWithoutItsViewHashFailsWithoutARetry) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    h.core->script("acquire", ScriptedStep::edited([](TrustedXPCReply& r) { r.viewHash.reset(); }));
    EXPECT_EQ(clientErrorOf([&] { h.client->acquire(access.mountID, kView, 1000); }),
              TrustedXPCClientError::invalidReply("unexpected acquire reply fields"));
    // A malformed reply is final, in contrast to an acquire that misses its deadline, which is
    // sent a second time.
    EXPECT_EQ(h.core->requests("acquire").size(), 1u);
}

// An ID counts as minted when it has the exact lower-case prefix, thirteen digits and a further
// dash. What follows that dash is not judged: it may be empty or contain more dashes, and
// "request-0000000001234-" still gives 1234. Other IDs fall back to the wall clock.
TEST(TrustedMountAdapterLeaseTests, RequestIdentifierMillisecondsComeFromTheMintedFormOrTheClock) {
    MountHarness h;
    // A clock value far from 1234 makes it plain which of the two sources a result came from.
    h.clock->setWallMillis(1'700'000'123'456);
    const std::string tail = "-" + hashOf('a');
    struct Case {
        std::string requestID;
        std::int64_t expected;
    };
    const std::vector<Case> cases{
        {"request-0000000001234" + tail, 1234},
        {"request-0000000001234-", 1234},
        {"request-0000000001234-a-b", 1234},
        {"request-000000001234" + tail, 1'700'000'123'456},   // 12 digits
        {"request-00000000012a4" + tail, 1'700'000'123'456},  // a letter
        {"Request-0000000001234" + tail, 1'700'000'123'456},
        {"request-0000000001234", 1'700'000'123'456},  // two pieces
        {"renew-1", 1'700'000'123'456},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requestID);
        EXPECT_EQ(h.client->requestIDMilliseconds(c.requestID), c.expected);
    }
    // The clock is read at the time of the call, and a reading of zero is returned as it is rather
    // than treated as missing.
    h.clock->setWallMillis(0);
    EXPECT_EQ(h.client->requestIDMilliseconds("renew-1"), 0);
}

// The rebind's ID is derived, not drawn at random: it is minted from the operation's milliseconds,
// a fixed label, the mount ID, the old binding and the operation's ID. Changing any input or their
// order changes the ID sent to the core.
TEST(TrustedMountAdapterLeaseTests, TheRebindIdentifierOfAMintedRequestUsesItsMilliseconds) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    reconnect(h);
    const std::string operation = "request-0000000001234-" + hashOf('a');
    h.client->renew(access.mountID, "lease-1", 1000, operation);
    const std::string expected = trusted_ipc::TrustedWireRequestID::minted(
                                     1234, "quillbank-mount-rebind-request-v2", access.mountID,
                                     access.activePeerSessionBindingHash, operation)
                                     .rawValue();
    const auto rebinds = h.core->requests("rebind");
    ASSERT_EQ(rebinds.size(), 1u);
    EXPECT_EQ(rebinds[0].requestID, expected);
    EXPECT_EQ(rebinds[0].requestID.rfind("request-0000000001234-", 0), 0u);
    // The access passed here is the copy taken at mount time, which still has the old binding. The
    // client's own record has moved on by now and would give another ID.
    EXPECT_EQ(TrustedMountAdapterClient::rebindRequestID(1234, access, operation), expected);
    EXPECT_EQ(h.core->requests("renew").back().requestID, operation);
}

TEST(TrustedMountAdapterLeaseTests, ARebindIsResentAfterPausesWhileThePredecessorDetaches) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    reconnect(h);
    // Four refusals are queued, so the fifth rebind gets a normal answer: five sends with four
    // pauses between them.
    h.core->script("rebind", ScriptedStep::refuse(kPending), 4);
    const std::int64_t before = h.clock->monotonicMillis();
    h.client->renew(access.mountID, "lease-1", 1000);
    EXPECT_EQ(h.clock->monotonicMillis() - before, 530);  // 5 + 25 + 100 + 400 ms
    EXPECT_EQ(h.recordingClock->sleeps(), (std::vector<std::int64_t>{5, 25, 100, 400}));  // in that order

    const auto rebinds = h.core->requests("rebind");
    ASSERT_EQ(rebinds.size(), 5u);
    // A resend is the same request again on the same transport and session, so the ID stays. Only
    // the sequence number moves, by one per send, since a number is not used twice within a
    // session.
    for (std::size_t index = 1; index < rebinds.size(); ++index) {
        EXPECT_EQ(rebinds[index].requestID, rebinds[0].requestID);
        EXPECT_EQ(rebinds[index].sessionID, rebinds[0].sessionID);
        EXPECT_EQ(rebinds[index].sequence, rebinds[index - 1].sequence + 1);
        EXPECT_EQ(rebinds[index].transport, rebinds[0].transport);
    }
    EXPECT_EQ(h.client->mountAccess().at(access.mountID).activePeerSessionBindingHash,
              h.client->session()->peerSessionBindingHash);
    EXPECT_EQ(h.core->requests("renew").size(), 1u);
}

// Five sends is the limit. The fourth pause is followed by the last attempt, and its refusal goes
// to the caller, so the renew itself is never sent. The recorded access keeps its old binding,
// which a later rebind needs as its starting point.
TEST(TrustedMountAdapterLeaseTests, AFifthDetachRefusalIsRemoteDeniedAndResetsTheConnection) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    reconnect(h);
    h.core->script("rebind", ScriptedStep::refuse(kPending), 5);
    EXPECT_EQ(clientErrorOf([&] { h.client->renew(access.mountID, "lease-1", 1000); }),
              TrustedXPCClientError::remoteDenied(kPending));
    EXPECT_EQ(h.core->requests("rebind").size(), 5u);
    EXPECT_EQ(h.recordingClock->sleeps(), (std::vector<std::int64_t>{5, 25, 100, 400}));  // no fifth pause
    EXPECT_FALSE(h.client->hasTransport());
    EXPECT_FALSE(h.client->session());
    EXPECT_EQ(h.client->mountAccess().at(access.mountID), access);
    EXPECT_EQ(h.core->requests("renew").size(), 0u);
}

// A rebind reply must have the right fields first, and then its mount ID, incarnation, previous
// binding and active binding must all match what was asked for. The receipt case fails the first
// check, the four altered values fail the second.
TEST(TrustedMountAdapterLeaseTests, RebindFailuresThatAreNotResent) {
    struct Case {
        const char* name;
        ScriptedStep step;
        TrustedXPCClientError expected;
    };
    const std::vector<Case> cases{
        {"another refusal", ScriptedStep::refuse("session-denied"),
         TrustedXPCClientError::remoteDenied("session-denied")},
        {"detach refusal in a non-zero status frame", ScriptedStep::fail(kPending),
         TrustedXPCClientError::transport(kPending)},
        {"another incarnation",
         ScriptedStep::edited([](TrustedXPCReply& r) { r.mountIncarnationID = hashOf('7'); }),
         TrustedXPCClientError::invalidReply("mount rebind receipt mismatch")},
        {"another active binding",
         ScriptedStep::edited([](TrustedXPCReply& r) { r.activePeerSessionBindingHash = hashOf('7'); }),
         TrustedXPCClientError::invalidReply("mount rebind receipt mismatch")},
        {"another mount", ScriptedStep::edited([](TrustedXPCReply& r) { r.mountID = "mount-other"; }),
         TrustedXPCClientError::invalidReply("mount rebind receipt mismatch")},
        {"another previous binding",
         ScriptedStep::edited([](TrustedXPCReply& r) { r.previousPeerSessionBindingHash = hashOf('7'); }),
         TrustedXPCClientError::invalidReply("mount rebind receipt mismatch")},
        {"no receipt", ScriptedStep::edited([](TrustedXPCReply& r) { r.receiptHash.reset(); }),
         TrustedXPCClientError::invalidReply("unexpected rebind reply fields")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case ends with the connection reset, so each one needs a harness of its own to
        // start from a mounted, reconnected state.
        MountHarness h;
        const TrustedXPCMountAccess access = mountVolume(h);
        reconnect(h);
        h.core->script("rebind", c.step);
        EXPECT_EQ(clientErrorOf([&] { h.client->renew(access.mountID, "lease-1", 1000); }), c.expected);
        EXPECT_EQ(h.core->requests("rebind").size(), 1u);
        EXPECT_FALSE(h.client->hasTransport());  // every failure after the send resets
        // A reply that does not match must not touch the table: the access still names the old
        // binding, exactly as before the call.
        EXPECT_EQ(h.client->mountAccess().at(access.mountID), access);
        EXPECT_EQ(h.core->requests("renew").size(), 0u);
    }
}

// The first rebind takes the largest number that is still sent, the maximum minus one. The refusal
// calls for a resend, whose number would be the maximum itself, and that is reported as exhausted.
// The caller sees this error and not the refusal that led to it.
TEST(TrustedMountAdapterLeaseTests, SequenceExhaustionAtAResendFailsAndResets) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    reconnect(h);
    // The number is set after reconnect() because a new session starts counting from 1 again,
    // which would undo an earlier change.
    h.client->withSessionStateForTesting([](TrustedXPCClientSessionState& state) {
        state.setNextSequence(std::numeric_limits<std::int64_t>::max() - 1);
    });
    h.core->script("rebind", ScriptedStep::refuse(kPending));
    EXPECT_EQ(clientErrorOf([&] { h.client->renew(access.mountID, "lease-1", 1000); }),
              TrustedXPCClientError::invalidReply("sequence exhausted"));
    const auto rebinds = h.core->requests("rebind");
    ASSERT_EQ(rebinds.size(), 1u);
    EXPECT_EQ(rebinds[0].sequence, std::numeric_limits<std::int64_t>::max() - 1);
    EXPECT_FALSE(h.client->hasTransport());
    EXPECT_FALSE(h.client->session());
}

// invalidate() is not gated: when it runs during a pause between rebind
// resends, the resend finds no session, fails and resets the connection.
TEST(TrustedMountAdapterLeaseTests, AResendAfterInvalidateFindsNoSession) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    reconnect(h);
    h.core->script("rebind", ScriptedStep::refuse(kPending));
    // The hook runs inside the first pause, after one refused rebind and before its resend. This
    // is why just the 5 ms sleep is recorded.
    h.recordingClock->duringNextSleep([&] { h.client->invalidate(); });
    EXPECT_EQ(clientErrorOf([&] { h.client->renew(access.mountID, "lease-1", 1000); }),
              TrustedXPCClientError::invalidReply("session unavailable"));
    EXPECT_EQ(h.core->requests("rebind").size(), 1u);
    EXPECT_EQ(h.recordingClock->sleeps(), (std::vector<std::int64_t>{5}));
    EXPECT_FALSE(h.client->hasTransport());
    EXPECT_FALSE(h.client->session());
    // After a fifth refusal the access survives the reset. Here it is gone, because invalidate()
    // clears the table as well as the session.
    EXPECT_TRUE(h.client->mountAccess().empty());
    EXPECT_EQ(h.core->requests("renew").size(), 0u);
    EXPECT_FALSE(h.client->gate().inFlight());
}

// forgetMount and a committed access are not gated: when either runs while
// a lease call negotiates its session, the call goes on with the access it
// found when it began, rebinds that mount and records it bound to the new
// session.
TEST(TrustedMountAdapterLeaseTests, AnAccessChangedWhileTheCallNegotiatesIsNotTheOneRebound) {
    struct Case {
        const char* name;
        std::function<void(TrustedMountAdapterClient&, const TrustedXPCMountAccess&)> change;
    };
    const std::vector<Case> cases = {
        {"forgotten", [](TrustedMountAdapterClient& client,
                         const TrustedXPCMountAccess& access) { client.forgetMount(access.mountID); }},
        {"replaced",
         [](TrustedMountAdapterClient& client, const TrustedXPCMountAccess& access) {
             // Incarnation, capability and binding all differ from the mounted ones, so a rebind
             // built from the replacement would fail the comparisons below.
             client.commitValidatedDataPlaneMountAccess({access.mountID, hashOf('1'), hashOf('2'), hashOf('3')});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MountHarness h;
        // A failed mount is used in place of reconnect() because the client does not retry it. The
        // session is therefore still absent when the renew starts, which makes the renew itself
        // negotiate.
        const TrustedXPCMountAccess access = mountVolume(h);
        // A mount lost at the transport drops the session and keeps the
        // recorded access, bound to the old session.
        h.core->script("mount", ScriptedStep::fail("connection interrupted"));
        ASSERT_TRUE(clientErrorOf([&] { mountVolume(h); }));
        ASSERT_FALSE(h.client->session());
        // The edit leaves the reply as it is and serves only as a hook, changing the table while
        // the renew is still negotiating.
        h.core->script("negotiate", ScriptedStep::edited([&](TrustedXPCReply&) { c.change(*h.client, access); }));

        EXPECT_EQ(clientErrorOf([&] { h.client->renew(access.mountID, "lease-9", 1000); }), std::nullopt);

        const auto requests = h.core->requests();
        const std::vector<std::string> operations = operationsOf(requests);
        ASSERT_GE(operations.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(operations.end() - 3, operations.end()),
                  (std::vector<std::string>{"negotiate", "rebind", "renew"}));
        // The comparison above does not stop the test, so this skips reading the request as a
        // rebind when it is some other operation.
        if (operations[operations.size() - 2] != "rebind") continue;
        const auto& rebind = requests[requests.size() - 2].as<TrustedXPCMountRebindRequest>();
        EXPECT_EQ(rebind.mountID, access.mountID);
        EXPECT_EQ(rebind.mountIncarnationID, access.mountIncarnationID);
        EXPECT_EQ(rebind.rebindCapability, access.rebindCapability);
        EXPECT_EQ(rebind.previousPeerSessionBindingHash, access.activePeerSessionBindingHash);
        const std::string newBinding = h.client->session()->peerSessionBindingHash;
        // Comparing the whole table covers both cases: the forgotten entry is back, and the
        // replacement has been overwritten with the original incarnation and capability plus the
        // new binding.
        EXPECT_EQ(h.client->mountAccess(),
                  (std::map<std::string, TrustedXPCMountAccess>{
                      {access.mountID, {access.mountID, access.mountIncarnationID, access.rebindCapability, newBinding}}}));
    }
}

// The renew is lost at the transport, and its retry negotiates again but gets the binding the
// mount already has. Within a retry the client insists on a changed binding, so it stops before
// the rebind and before a second renew.
TEST(TrustedMountAdapterLeaseTests, ARebindOntoTheSameBindingIsRefusedWithoutSending) {
    // Fixed nonces on both sides give every new session the same binding.
    auto fixed = std::make_shared<trusted_ipc::TrustedFixedNonceSource>(platform::crypto::Bytes(32, 0x11));
    MountHarness h(fixed);
    // The core's nonces must be fixed before the first mount, because that is when the first
    // session and its binding are made.
    h.core->setServerNonceSource(std::make_shared<trusted_ipc::TrustedFixedNonceSource>(platform::crypto::Bytes(32, 0x22)));
    const TrustedXPCMountAccess access = mountVolume(h);
    h.core->script("renew", ScriptedStep::fail("connection interrupted"));
    EXPECT_EQ(clientErrorOf([&] { h.client->renew(access.mountID, "lease-1", 1000); }),
              TrustedXPCClientError::invalidReply("replacement session did not rotate"));
    EXPECT_EQ(h.core->requests("rebind").size(), 0u);
    EXPECT_EQ(h.core->requests("renew").size(), 1u);
}

// A mount is compared with the session the call has once connected: when
// the session negotiated for the call has the binding the mount is recorded
// with, the mount is bound and is used without a rebind.
TEST(TrustedMountAdapterLeaseTests, AMountBoundToTheSessionNegotiatedForTheCallIsNotRebound) {
    // Fixed nonces on both sides give every new session the same binding.
    auto fixed = std::make_shared<trusted_ipc::TrustedFixedNonceSource>(platform::crypto::Bytes(32, 0x11));
    MountHarness h(fixed);
    h.core->setServerNonceSource(std::make_shared<trusted_ipc::TrustedFixedNonceSource>(platform::crypto::Bytes(32, 0x22)));
    const TrustedXPCMountAccess access = mountVolume(h);
    // Losing a mount drops the session before the renew begins. In the preceding test the session
    // was lost during the renew, and there the same unchanged binding is an error.
    h.core->script("mount", ScriptedStep::fail("connection interrupted"));
    ASSERT_TRUE(clientErrorOf([&] { mountVolume(h); }));
    ASSERT_FALSE(h.client->session());

    EXPECT_EQ(clientErrorOf([&] { h.client->renew(access.mountID, "lease-9", 1000); }), std::nullopt);
    const std::vector<std::string> operations = operationsOf(h.core->requests());
    ASSERT_GE(operations.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(operations.end() - 2, operations.end()),
              (std::vector<std::string>{"negotiate", "renew"}));
    EXPECT_EQ(h.core->requests("rebind").size(), 0u);
    EXPECT_EQ(h.client->mountAccess().at(access.mountID), access);
}

// Both acquires go unanswered, so the caller gets the deadline error after one retry. The retry
// has to negotiate and rebind first, since the new session has a new binding.
TEST(TrustedMountAdapterLeaseTests, AnAcquireDeadlineIsRetriedOnceAfterReconnectAndRebind) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    h.core->script("acquire", ScriptedStep::silent(), 2);
    auto call = runAsync([&] { return clientErrorOf([&] { h.client->acquire(access.mountID, kView, 1000); }); });
    // The numbers count requests from the start: 3 is the first acquire, 4 and 5 are the negotiate
    // and rebind of the retry, and 6 is the second acquire.
    h.expireDeadlineOf(3);
    h.expireDeadlineOf(6);
    const auto error = call.get();
    EXPECT_EQ(error, TrustedXPCClientError::transport(kDeadline));

    const auto requests = h.core->requests();
    ASSERT_EQ(operationsOf(requests),
              (std::vector<std::string>{"negotiate", "mount", "acquire", "negotiate", "rebind", "acquire"}));
    EXPECT_EQ(requests[2].requestID, requests[5].requestID);
    EXPECT_EQ(requests[2].transport, 1u);
    EXPECT_EQ(requests[5].transport, 2u);
    EXPECT_EQ(requests[4].sequence, 1);
    EXPECT_EQ(requests[5].sequence, 2);
    EXPECT_TRUE(h.core->invalidated(1));
    // The retry reuses the acquire's ID, and the rebind's ID is derived from it, so neither asks
    // the generator for another.
    EXPECT_EQ(h.ids->calls(), 2);  // one for the mount, one for the acquire
}

// The failure is of a kind that leads to a retry, but invalidate() has emptied the table by then.
// The retry looks up the access again, finds none and reports that instead of the transport
// failure.
TEST(TrustedMountAdapterLeaseTests, InvalidateDuringALeaseWaitLeavesTheRetryWithoutAccess) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    h.core->script("renew", ScriptedStep::hold());
    auto call = runAsync([&] { return clientErrorOf([&] { h.client->renew(access.mountID, "lease-1", 1000); }); });
    ASSERT_TRUE(h.core->waitForHeld(1));
    h.client->invalidate();
    // The held index is counted from zero, whereas waitForHeld(1) above waits for a number of held
    // requests.
    h.core->failHeld(0, "invalid bounded XPC reply");
    EXPECT_EQ(call.get(), TrustedXPCClientError::invalidReply("mount rebind capability unavailable"));
    EXPECT_EQ(h.core->requests("renew").size(), 1u);
}

}  // namespace
}  // namespace orvel::trusted_ipc_client::trusted_mount_adapter_client_lease_tests
