#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedIPC/TrustedWireAuthorityIdentity/TrustedWireLeaseID.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "UnifiedMountTestSupport.hpp"

// Acquire, renew and release of leases, and the refresh and termination
// plans of a data-plane session, on an enrolled store with one mount.
namespace orvel::trusted_core_service {
namespace trusted_unified_authority_store_lease_tests {

using namespace unified_mount_test_support;
using Error = TrustedUnifiedAuthorityError;
using Kind = TrustedUnifiedLifecycleSuccessor::Kind;
using trusted_ipc::TrustedXPCError;

template <typename Body>
std::optional<std::string> refusal(Body&& body) {
    try {
        body();
    } catch (const TrustedXPCError& error) {
        return std::string(TrustedXPCError::wireCode(error.errorCase()));
    } catch (const Error& error) {
        return std::string(Error::caseName(error.errorCase()));
    }
    return std::nullopt;
}

// One store with one mount attached to binding 'a' and its recovery identity '7'.
struct LeaseStore {
    LeaseStore() { access = s.store->mount(mountRequest("m-1", binding('a')), repeated('7')); }

    trusted_ipc::TrustedXPCDataPlaneScope scope(const std::string& leaseID) const {
        const auto enrollment = unified_record_test_support::boundEnrollment();
        return {enrollment.accountID,   enrollment.checkoutID, enrollment.namespaceID,
                access.mountID,         access.mountIncarnationID, leaseID,
                enrollment.genesisViewHash, enrollment.genesisGenerationID};
    }
    const TrustedUnifiedDecision& lastDecision() {
        envelope = s.root.record(s.head());
        return std::get<TrustedUnifiedDecision>(envelope.event.payload);
    }

    MountStore s;
    trusted_ipc::TrustedXPCMountAccess access;
    TrustedUnifiedJournalEnvelope envelope;
};

TEST(TrustedUnifiedAuthorityStoreLease, AcquireRetriedAnswersTheSameLeaseWithoutASecondRecord) {
    LeaseStore l;
    const auto request = acquireRequest("a-1", binding('a'), l.access.mountID);
    const auto granted = l.s.store->acquire(request, kNow);
    EXPECT_EQ(granted.viewHash, l.s.viewHash());
    EXPECT_EQ(granted.leaseID,
              trusted_ipc::TrustedWireLeaseID::minted(trusted_ipc::TrustedWireRequestID::validating(request.requestID),
                                                      trusted_ipc::TrustedWireMountID::validating(l.access.mountID),
                                                      l.access.mountIncarnationID)
                  .rawValue());
    const auto& decision = l.lastDecision();
    EXPECT_EQ(decision.decisionID, "lifecycle-acquire-" + request.requestID);
    EXPECT_EQ(decision.replayDigest, Store::hashFields({"acquire-v2", request.requestID, l.access.mountID,
                                                        request.expectedViewHash, "60000"}));
    EXPECT_EQ(decision.replayRetention, TrustedUnifiedReplayRetention::retainedUntilAcknowledged);
    EXPECT_EQ(decision.lifecycles.at(0).leaseExpiresAtMilliseconds, kNow + 60000);

    const std::int64_t head = l.s.head();
    EXPECT_EQ(l.s.store->acquire(request, kNow + 5000), granted);
    l.s.reopen();
    EXPECT_EQ(l.s.store->acquire(request, kNow + 5000), granted);
    EXPECT_EQ(l.s.head(), head);

    // The published view moves on (in memory only): the retry still answers
    // the stored lease, not the view of now.
    TrustedUnifiedRecoveredState moved = l.s.state();
    moved.publishedView->viewHash = repeated('9');
    Access::setJournalPosition(*l.s.store, std::move(moved), Access::head(*l.s.store),
                               Access::lastCheckpointSequence(*l.s.store));
    EXPECT_EQ(l.s.store->acquire(request, kNow + 5000), granted);

    auto longer = request;
    longer.leaseMilliseconds = 120000;
    EXPECT_EQ(refusal([&] { l.s.store->acquire(longer, kNow); }), "replayConflict");
}

TEST(TrustedUnifiedAuthorityStoreLease, AcquireRefusals) {
    LeaseStore l;
    auto otherView = acquireRequest("a-view", binding('a'), l.access.mountID);
    otherView.expectedViewHash = repeated('0');
    struct Case {
        const char* name;
        trusted_ipc::TrustedXPCAcquireRequest request;
        std::int64_t now;
        std::optional<std::string> refused;
    };
    const std::vector<Case> cases{
        {"time -1", acquireRequest("a-neg", binding('a'), l.access.mountID), -1, "session-denied"},
        {"other view", otherView, kNow, "session-denied"},
        {"no mount", acquireRequest("a-none", binding('a'), repeated('0')), kNow, "session-denied"},
        {"other binding", acquireRequest("a-peer", binding('b'), l.access.mountID), kNow, "session-denied"},
        {"expiry overflows", acquireRequest("a-max", binding('a'), l.access.mountID),
         std::numeric_limits<std::int64_t>::max() - 59999, "session-denied"},
        {"lease too short", acquireRequest("a-short", binding('a'), l.access.mountID, 999), kNow,
         "invalid-request"},
        {"time 0", acquireRequest("a-zero", binding('a'), l.access.mountID), 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t head = l.s.head();
        const auto refused = refusal([&] { l.s.store->acquire(c.request, c.now); });
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(l.s.head(), c.refused ? head : head + 1);
    }
}

TEST(TrustedUnifiedAuthorityStoreLease, RenewAtTheExpiryIsRefusedAndAMillisecondEarlierExtends) {
    LeaseStore l;
    const auto lease = l.s.store->acquire(acquireRequest("a-1", binding('a'), l.access.mountID), kNow);
    const std::int64_t expiry = kNow + 60000;

    EXPECT_EQ(refusal([&] {
                  l.s.store->renew(renewRequest("r-at", binding('a'), l.access.mountID, lease.leaseID), expiry);
              }),
              "session-denied");
    const auto request = renewRequest("r-1", binding('a'), l.access.mountID, lease.leaseID, 30000);
    l.s.store->renew(request, expiry - 1);
    const auto& decision = l.lastDecision();
    EXPECT_EQ(decision.decisionID, "lifecycle-renew-" + request.requestID);
    EXPECT_EQ(decision.lifecycles.at(0).kind, Kind::renew);
    EXPECT_EQ(decision.lifecycles.at(0).leaseExpiresAtMilliseconds, expiry - 1 + 30000);
    EXPECT_EQ(l.s.state().leases.at(lease.leaseID).expiresAtMilliseconds, expiry - 1 + 30000);

    // Retried: no second record.
    const std::int64_t head = l.s.head();
    l.s.store->renew(request, expiry + 100000);
    EXPECT_EQ(l.s.head(), head);

    EXPECT_EQ(refusal([&] {
                  l.s.store->renew(renewRequest("r-none", binding('a'), l.access.mountID, "lease-none"), kNow);
              }),
              "session-denied");
}

TEST(TrustedUnifiedAuthorityStoreLease, ReleasingAReleasedLeaseIsRefusedOnlyByTheStateMachine) {
    LeaseStore l;
    const auto lease = l.s.store->acquire(acquireRequest("a-1", binding('a'), l.access.mountID), kNow);
    const auto request = releaseRequest("rel-1", binding('a'), l.access.mountID, lease.leaseID);
    l.s.store->release(request);
    EXPECT_TRUE(l.s.state().leases.at(lease.leaseID).released);
    EXPECT_EQ(l.lastDecision().decisionID, "lifecycle-release-" + request.requestID);
    const std::int64_t head = l.s.head();
    l.s.store->release(request);
    EXPECT_EQ(l.s.head(), head);

    const auto again = releaseRequest("rel-2", binding('a'), l.access.mountID, lease.leaseID);
    EXPECT_EQ(refusal([&] { l.s.store->release(again); }), "conflict");
    EXPECT_EQ(l.s.head(), head);
    EXPECT_FALSE(Access::poisoned(*l.s.store));
}

TEST(TrustedUnifiedAuthorityStoreLease, RefreshPlanRenewsTheCurrentLeaseOnlyForward) {
    LeaseStore l;
    const auto lease = l.s.store->acquire(acquireRequest("a-1", binding('a'), l.access.mountID), kNow);
    const auto other = l.s.store->acquire(acquireRequest("a-2", binding('a'), l.access.mountID), kNow);
    const std::int64_t expiry = kNow + 60000;
    const auto scope = l.scope(lease.leaseID);

    struct Case {
        const char* name;
        std::string next;
        std::int64_t nextExpiry;
        std::optional<std::int64_t> planned;  // nothing: refused with conflict
    };
    const std::vector<Case> cases{
        {"later", "lease-next", expiry + 5000, expiry + 5000},
        {"earlier than the current expiry", "lease-next", expiry - 5000, expiry + 1},
        {"next lease exists", other.leaseID, expiry + 5000, std::nullopt},
        {"next expiry not after now", "lease-next", kNow, std::nullopt},
    };
    const std::int64_t head = l.s.head();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<TrustedUnifiedRefreshPlan> plan;
        const auto refused = refusal([&] {
            plan = l.s.store->refreshPlan(scope, binding('a'), repeated('7'), c.next, c.nextExpiry, kNow);
        });
        if (!c.planned) {
            EXPECT_EQ(refused, "conflict");
            continue;
        }
        ASSERT_TRUE(plan.has_value());
        EXPECT_EQ(plan->resultingLeaseID, lease.leaseID);
        ASSERT_EQ(plan->lifecycles.size(), 1u);
        EXPECT_EQ(plan->lifecycles[0].kind, Kind::renew);
        EXPECT_EQ(plan->lifecycles[0].leaseID, lease.leaseID);
        EXPECT_EQ(plan->lifecycles[0].leaseExpiresAtMilliseconds, c.planned);
    }
    EXPECT_EQ(l.s.head(), head);
    EXPECT_EQ(refusal([&] { l.s.store->refreshPlan(scope, binding('b'), repeated('7'), "n", expiry, kNow); }),
              "conflict");
}

TEST(TrustedUnifiedAuthorityStoreLease, TerminationPlanUnpinsEveryPinOfTheMountInOrder) {
    LeaseStore l;
    const auto lease = l.s.store->acquire(acquireRequest("a-1", binding('a'), l.access.mountID), kNow);
    const auto other = l.s.store->acquire(acquireRequest("a-2", binding('a'), l.access.mountID), kNow);
    l.s.pin(l.access.mountID, other.leaseID, 2, "open-a-");
    l.s.pin(l.access.mountID, lease.leaseID, 1, "open-b-");

    for (const bool revoke : {true, false}) {
        SCOPED_TRACE(revoke);
        const auto plan = l.s.store->terminationPlan(l.scope(lease.leaseID), binding('a'), repeated('7'), revoke, kNow);
        EXPECT_EQ(plan.lifecycle.kind, revoke ? Kind::revoke : Kind::close);
        EXPECT_EQ(plan.lifecycle.mountID, l.access.mountID);
        EXPECT_EQ(plan.lifecycle.peerSessionBindingHash, binding('a'));
        EXPECT_FALSE(plan.lifecycle.leaseID.has_value());
        std::vector<std::string> unpinned;
        for (const auto& change : plan.openPinChanges) {
            EXPECT_EQ(change.kind, TrustedUnifiedOpenPinChange::Kind::unpin);
            unpinned.push_back(change.openID);
        }
        EXPECT_EQ(unpinned, (std::vector<std::string>{"open-a-00000", "open-a-00001", "open-b-00000"}));
    }
    EXPECT_EQ(refusal([&] {
                  l.s.store->terminationPlan(l.scope(lease.leaseID), binding('a'), repeated('8'), true, kNow);
              }),
              "conflict");
    EXPECT_EQ(refusal([&] {
                  l.s.store->terminationPlan(l.scope(lease.leaseID), binding('a'), repeated('7'), true, kNow + 60000);
              }),
              "conflict");
}

}  // namespace trusted_unified_authority_store_lease_tests
}  // namespace orvel::trusted_core_service
