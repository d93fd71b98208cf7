/*
 * Covers the mount side of the client: mounting, the table of recorded accesses, and what a
 * failure does to connection and table. The two are kept apart, so a reset drops transport and
 * session but leaves the accesses with their old binding, while invalidate() clears the table too.
 * A scripted core records the requests, which lets the tests tell a call that failed locally from
 * one that was sent. Calls that must be caught halfway run on a second thread while the test
 * thread releases the reply or expires the deadline.
 */
#include "OrvelTrustedIPCClient/TrustedMountAdapterClient.hpp"

#include <gtest/gtest.h>

#include "ClientTestHarness.hpp"

namespace orvel::trusted_ipc_client::trusted_mount_adapter_client_tests {
namespace {

using namespace client_test;
using trusted_ipc::TrustedXPCMountAccess;
using trusted_ipc::TrustedXPCReply;

// Without an ID the client draws one itself. The parameter exists so that a test can pass an ID
// the client must reject.
TrustedXPCMountAccess mountVolume(MountHarness& h, std::optional<std::string> requestID = std::nullopt) {
    return h.client->mount("account-1", "checkout-1", "instance-1", "namespace-1", "15.4", hashOf('e'),
                           std::move(requestID));
}

TEST(TrustedMountAdapterClientTests, MountRecordsItsAccessBoundToTheSessionItWasMadeIn) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    const auto session = h.client->session();
    ASSERT_TRUE(session);
    EXPECT_EQ(access.activePeerSessionBindingHash, session->peerSessionBindingHash);
    // The core's own record is compared with the client's, so both sides are known to agree on the
    // incarnation and the capability a later rebind will present.
    const auto core = h.core->mount(access.mountID);
    ASSERT_TRUE(core);
    EXPECT_EQ(access.mountIncarnationID, core->mountIncarnationID);
    EXPECT_EQ(access.rebindCapability, core->rebindCapability);
    EXPECT_EQ(h.client->mountAccess(), (std::map<std::string, TrustedXPCMountAccess>{{access.mountID, access}}));
    const auto requests = h.core->requests();
    ASSERT_EQ(operationsOf(requests), (std::vector<std::string>{"negotiate", "mount"}));
    EXPECT_EQ(requests[1].sequence, 1);
    EXPECT_EQ(requests[1].as<trusted_ipc::TrustedXPCMountRequest>().capabilityEvidenceHash, hashOf('e'));
}

// A mount that misses its deadline is not sent again by the client. The reset affects the
// connection only, so mounts made earlier stay on record.
TEST(TrustedMountAdapterClientTests, AMountDeadlineResetsTheConnectionButKeepsTheOtherMounts) {
    MountHarness h;
    const TrustedXPCMountAccess first = mountVolume(h);
    h.core->script("mount", ScriptedStep::silent());
    auto call = runAsync([&] { return clientErrorOf([&] { mountVolume(h); }); });
    // Request 3 is the second mount, after the negotiate and mount that set up the first.
    h.expireDeadlineOf(3);
    const auto error = call.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, TrustedXPCClientError::transport(kDeadline));
    EXPECT_FALSE(h.client->hasTransport());
    EXPECT_FALSE(h.client->session());
    EXPECT_TRUE(h.core->invalidated(1));
    EXPECT_EQ(h.client->mountAccess().at(first.mountID), first);  // still bound to the old binding

    mountVolume(h);  // not retried by the client; the caller asks again
    const auto requests = h.core->requests();
    ASSERT_EQ(operationsOf(requests), (std::vector<std::string>{"negotiate", "mount", "mount", "negotiate", "mount"}));
    EXPECT_EQ(requests[4].sequence, 1);
    EXPECT_EQ(requests[4].transport, 2u);
    // A new mount on the new session does not rebind the older one. That entry stays on the old
    // binding until a lease call needs it.
    EXPECT_EQ(h.client->mountAccess().at(first.mountID), first);
}

// A missing field and a surplus one give the same error, so the set of fields must match exactly.
// A refusal is reported with the core's own text. None of these outcomes records an access.
TEST(TrustedMountAdapterClientTests, MountRepliesAreJudgedByTheirShapeFirst) {
    struct Case {
        ScriptedStep step;
        TrustedXPCClientError expected;
    };
    const std::vector<Case> cases{
        {ScriptedStep::edited([](TrustedXPCReply& r) { r.rebindCapability.reset(); }),
         TrustedXPCClientError::invalidReply("unexpected mount reply fields")},
        {ScriptedStep::edited([](TrustedXPCReply& r) { r.receiptHash = hashOf('1'); }),
         TrustedXPCClientError::invalidReply("unexpected mount reply fields")},
        {ScriptedStep::refuse("role-denied"), TrustedXPCClientError::remoteDenied("role-denied")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.what());
        MountHarness h;
        h.core->script("mount", c.step);
        const auto error = clientErrorOf([&] { mountVolume(h); });
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, c.expected);
        EXPECT_TRUE(h.client->mountAccess().empty());
        EXPECT_TRUE(h.client->hasTransport());  // kept: not a transport failure
        // The session is kept as well, whereas a rebind that is refused or malformed resets the
        // connection.
        EXPECT_TRUE(h.client->session());
    }
}

// Both the arguments and a caller's own request ID are checked before connecting, so not even a
// transport is made. The account fails on its double dot, the request ID on its space.
TEST(TrustedMountAdapterClientTests, InvalidMountArgumentsFailBeforeAnythingIsSent) {
    MountHarness h;
    EXPECT_EQ(xpcErrorOf([&] { h.client->mount("a..b", "c", "i", "n", "15", hashOf('e')); }),
              trusted_ipc::TrustedXPCError::invalidRequest("accountID"));
    EXPECT_EQ(xpcErrorOf([&] { mountVolume(h, std::string("bad id")); }),
              trusted_ipc::TrustedXPCError::invalidRequest("requestID"));
    EXPECT_EQ(h.core->transportsMade(), 0u);
}

// The ID is checked before the table is searched: a well-formed unknown ID is ignored, a malformed
// one throws, and neither changes the table.
TEST(TrustedMountAdapterClientTests, ForgetMountValidatesAndRemovesOnlyLocally) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    h.client->forgetMount("mount-404");  // not held: no change
    EXPECT_EQ(h.client->mountAccess().size(), 1u);
    EXPECT_EQ(xpcErrorOf([&] { h.client->forgetMount("mount..1"); }),
              trusted_ipc::TrustedXPCError::invalidRequest("mountID"));
    EXPECT_EQ(h.client->mountAccess().size(), 1u);
    h.client->forgetMount(access.mountID);
    EXPECT_TRUE(h.client->mountAccess().empty());
    EXPECT_EQ(h.requestCount(), 2u);  // nothing told to the core
}

// Fields are checked in a fixed order and the first bad one is named. The last case spoils both
// mount ID and capability, and the mount ID is reported. Hashes must be lower case, as the one
// made from 'A' is refused.
TEST(TrustedMountAdapterClientTests, ValidateDataPlaneMountAccessNamesTheFirstBadField) {
    const TrustedXPCMountAccess good{"mount-1", hashOf('a'), hashOf('b'), hashOf('c')};
    struct Case {
        std::function<void(TrustedXPCMountAccess&)> spoil;
        const char* field;
    };
    const std::vector<Case> cases{
        {[](TrustedXPCMountAccess& a) { a.mountID = "a..b"; }, "mountAccess.mountID"},
        {[](TrustedXPCMountAccess& a) { a.mountIncarnationID = hashOf('A'); }, "mountAccess.mountIncarnationID"},
        {[](TrustedXPCMountAccess& a) { a.rebindCapability = "short"; }, "mountAccess.rebindCapability"},
        {[](TrustedXPCMountAccess& a) { a.activePeerSessionBindingHash = ""; },
         "mountAccess.activePeerSessionBindingHash"},
        {[](TrustedXPCMountAccess& a) {
             a.mountID = "";
             a.rebindCapability = "";
         },
         "mountAccess.mountID"},
    };
    MountHarness h;
    h.client->validateDataPlaneMountAccess(good);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        // Each case spoils its own copy, so faults do not add up from one case to the next.
        TrustedXPCMountAccess access = good;
        c.spoil(access);
        EXPECT_EQ(xpcErrorOf([&] { h.client->validateDataPlaneMountAccess(access); }),
                  trusted_ipc::TrustedXPCError::invalidRequest(c.field));
    }
    // Validation only checks. An access enters the table through the separate commit call, so even
    // the good one is not recorded here.
    EXPECT_TRUE(h.client->mountAccess().empty());
}

// The table is keyed by mount ID and a commit overwrites the entry as a whole. No field of the
// mounted access survives, and the new binding is stored as given, without being matched to the
// live session.
TEST(TrustedMountAdapterClientTests, CommittingAnAccessReplacesTheWholeEntry) {
    MountHarness h;
    const TrustedXPCMountAccess mounted = mountVolume(h);
    const TrustedXPCMountAccess replacement{mounted.mountID, hashOf('1'), hashOf('2'), hashOf('3')};
    h.client->commitValidatedDataPlaneMountAccess(replacement);
    EXPECT_EQ(h.client->mountAccess(),
              (std::map<std::string, TrustedXPCMountAccess>{{mounted.mountID, replacement}}));
}

// Only the exchanging calls take the gate: the mount access calls and
// forgetMount run at once while a gated call waits for its reply.
TEST(TrustedMountAdapterClientTests, MountAccessCallsDoNotWaitForTheGate) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    h.core->script("health", ScriptedStep::hold());
    auto busy = runAsync([&] { return h.client->health(); });
    ASSERT_TRUE(h.core->waitForHeld(1));
    ASSERT_TRUE(h.client->gate().inFlight());

    // These calls run on the test thread while the health reply is held. If one of them took the
    // gate, it would never return, because the reply is released only afterwards on this thread.
    const TrustedXPCMountAccess committed{"mount-2", hashOf('1'), hashOf('2'), hashOf('3')};
    h.client->validateDataPlaneMountAccess(committed);
    h.client->commitValidatedDataPlaneMountAccess(committed);
    h.client->forgetMount(access.mountID);
    EXPECT_EQ(h.client->mountAccess(), (std::map<std::string, TrustedXPCMountAccess>{{"mount-2", committed}}));
    EXPECT_TRUE(h.client->gate().inFlight());
    EXPECT_EQ(h.client->gate().waiterCount(), 0u);

    h.core->fireHeld(0);
    EXPECT_EQ(busy.get(), "healthy");
}

// A transport failure of health resets the connection and sends the request once more under the
// same ID. The number 1 shows that it went out as the first request of a new session.
TEST(TrustedMountAdapterClientTests, HealthRetriesOnceAfterAResetThatKeepsTheMounts) {
    MountHarness h;
    const TrustedXPCMountAccess access = mountVolume(h);
    h.core->script("health", ScriptedStep::fail("session-denied"));
    EXPECT_EQ(h.client->health(), "healthy");
    const auto requests = h.core->requests("health");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].requestID, requests[1].requestID);
    EXPECT_EQ(requests[1].sequence, 1);
    // Health needs no mount, so its retry sends no rebind and the access keeps the old binding.
    EXPECT_EQ(h.client->mountAccess().at(access.mountID), access);
}

// invalidate() does not cancel a mount already waiting for its reply. When the reply arrives, its
// access is recorded and returned although the connection is gone, so the table can hold an entry
// again after being cleared.
TEST(TrustedMountAdapterClientTests, AMountReplyAfterInvalidateIsStillRecordedInTheEmptiedTable) {
    MountHarness h;
    const TrustedXPCMountAccess earlier = mountVolume(h);
    h.core->script("mount", ScriptedStep::hold());
    auto call = runAsync([&] { return mountVolume(h); });
    // The mount must have reached the core before invalidate() runs; otherwise it would simply
    // connect afresh afterwards and the case would not arise.
    ASSERT_TRUE(h.core->waitForHeld(1));
    h.client->invalidate();
    EXPECT_TRUE(h.client->mountAccess().empty());
    h.core->fireHeld(0);
    const TrustedXPCMountAccess later = call.get();
    EXPECT_EQ(h.client->mountAccess(), (std::map<std::string, TrustedXPCMountAccess>{{later.mountID, later}}));
    EXPECT_NE(later.mountID, earlier.mountID);
    EXPECT_FALSE(h.client->hasTransport());
}

// A refused negotiation leaves no usable session, so its transport is dropped, unlike after a
// refused mount. connect() does not try again by itself: the second negotiate belongs to the mount
// that follows, on transport 2.
TEST(TrustedMountAdapterClientTests, AFailedNegotiationDropsTheConnectionAndTheNextCallRecovers) {
    MountHarness h;
    h.core->script("negotiate", ScriptedStep::refuse("session-denied"));
    EXPECT_EQ(clientErrorOf([&] { h.client->connect(); }), TrustedXPCClientError::remoteDenied("session-denied"));
    EXPECT_FALSE(h.client->hasTransport());
    EXPECT_TRUE(h.core->invalidated(1));
    mountVolume(h);
    const auto requests = h.core->requests();
    ASSERT_EQ(operationsOf(requests), (std::vector<std::string>{"negotiate", "negotiate", "mount"}));
    EXPECT_EQ(requests[1].transport, 2u);
    EXPECT_EQ(requests[2].sequence, 1);
}

TEST(TrustedMountAdapterClientTests, AFactoryThatMakesNoTransportIsATransportFailure) {
    auto core = std::make_shared<ScriptedTrustedCore>(trusted_ipc::TrustedXPCRole::mountAdapter, kServiceBuild, kPeer);
    TrustedXPCClientEnvironment environment;
    environment.scheduler = std::make_shared<platform::system::ManualScheduler>();
    // The client is built directly so that its factory can return a null pointer. The client must
    // turn that into an error before using the transport.
    TrustedMountAdapterClient client(kServiceBuild, core->clientBuild(), kPeer, nullptr, nullptr, 5,
                                     [] { return std::shared_ptr<TrustedMountAdapterXPCTransport>(); }, environment);
    EXPECT_EQ(clientErrorOf([&] { client.connect(); }),
              TrustedXPCClientError::transport("mount transport unavailable"));
}

}  // namespace
}  // namespace orvel::trusted_ipc_client::trusted_mount_adapter_client_tests
