// Leases: acquired, renewed and released by the session that holds them,
// their refusals, the capacity of live leases, leases kept by a mount across
// its rebind, and clock readings outside the time line refused at the step
// that reads them.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedAuthorityStore.hpp"
#include "OrvelTrustedCoreTests/ProtectedCoreTestSupport.hpp"
#include "OrvelTrustedCoreTests/TrustedProtectedCoreOperations/TrustedProtectedCoreOperationsTesting.hpp"

namespace orvel::trusted_core::protected_core_operations_testing {
namespace {

// Two parts: the limits of the lease duration, then one lease followed from acquisition through
// replay, renewal and expiry to release. The second part moves the clock by hand, so its steps
// depend on their order. Record counts taken after a change show that repeating the same request
// writes nothing more.
TEST(TrustedProtectedCoreOperations, LeasesAreAcquiredRenewedAndReleasedByTheHoldingSession) {
    struct Row {
        std::int64_t duration;
        const char* outcome;
    };
    // The range is inclusive at both ends: 1000 and 300000 are accepted, while 999 and 300001, one
    // millisecond outside, are refused by field name. A new harness per row keeps one row's lease
    // and request identifier from touching the next.
    for (const Row& row : std::vector<Row>{{999, "invalid-request:leaseMilliseconds"},
                                           {1000, "ok"},
                                           {300000, "ok"},
                                           {300001, "invalid-request:leaseMilliseconds"}}) {
        Harness h;
        const auto access = h.store->mount(mountRequest());
        EXPECT_EQ(wire([&] { h.store->acquire(acquireRequest(access, row.duration)); }), row.outcome) << row.duration;
    }

    Harness h;
    const auto access = h.store->mount(mountRequest());
    auto otherView = acquireRequest(access, 5000, '7');
    // A view hash other than the enrolled one is refused as unavailable, not as a session fault,
    // even though the session and mount are good.
    otherView.expectedViewHash = lifecycleHash('9');
    EXPECT_EQ(wire([&] { h.store->acquire(otherView); }), "trusted-activation-unavailable");
    const auto acquire = acquireRequest(access);
    const auto [leaseID, view] = h.store->acquire(acquire);
    EXPECT_EQ(view, lifecycleEnrollment().currentViewHash);
    const std::size_t afterAcquire = h.records();
    // An identical acquire is a replay: it returns the lease already granted instead of a second
    // one, and the record count stays put. A request under another identifier, as below, gets a
    // lease of its own.
    EXPECT_EQ(h.store->acquire(acquire), std::make_pair(leaseID, view));
    EXPECT_EQ(h.records(), afterAcquire);
    EXPECT_NE(h.store->acquire(acquireRequest(access, 5000, 'b')).first, leaseID);
    auto stranger = acquire;
    // Knowing a spent request is not enough to get its answer: the same request under another
    // session binding is denied rather than replayed.
    stranger.peerSessionBindingHash = lifecycleHash('e');
    EXPECT_EQ(wire([&] { h.store->acquire(stranger); }), "session-denied");

    ipc::TrustedXPCRenewRequest renew;
    renew.peerSessionBindingHash = access.activePeerSessionBindingHash;
    renew.requestID = lifecycleRequestID(kOpsNow - 5, '8');
    renew.mountID = access.mountID;
    renew.leaseID = leaseID;
    renew.leaseMilliseconds = 2000;
    h.clock->now = kOpsNow + 1000;
    h.store->renew(renew);
    // The new expiry counts from the clock at the renewal, not from the old expiry: kOpsNow + 1000
    // plus 2000 gives kOpsNow + 3000.
    EXPECT_EQ(h.store->currentState().leases.at(leaseID).expiresAtMilliseconds, kOpsNow + 3000);
    const std::size_t afterRenew = h.records();
    EXPECT_EQ(wire([&] { h.store->renew(renew); }), "ok");
    EXPECT_EQ(h.records(), afterRenew);
    auto longer = renew;
    // A replay has to match in its content too. The same identifier with 4000 instead of 2000 is
    // denied, so a spent identifier cannot stretch the lease.
    longer.leaseMilliseconds = 4000;
    EXPECT_EQ(wire([&] { h.store->renew(longer); }), "session-denied");

    // At its expiry the lease answers no replay and takes no renewal, but
    // it can still be released, once.
    h.clock->now = kOpsNow + 3000;
    // The clock now equals the renewed expiry exactly, so a lease is already over at its expiry
    // millisecond, not one later.
    EXPECT_EQ(wire([&] { h.store->acquire(acquire); }), "session-denied");
    auto late = renew;
    // A fresh identifier makes this a new renewal; with the old one it would be judged as a repeat
    // of the earlier request.
    late.requestID = lifecycleRequestID(kOpsNow - 4, '6');
    EXPECT_EQ(wire([&] { h.store->renew(late); }), "session-denied");
    ipc::TrustedXPCReleaseRequest release;
    release.peerSessionBindingHash = access.activePeerSessionBindingHash;
    release.requestID = lifecycleRequestID(kOpsNow - 3, '9');
    release.mountID = access.mountID;
    release.leaseID = leaseID;
    h.store->release(release);
    const std::size_t afterRelease = h.records();
    EXPECT_EQ(wire([&] { h.store->release(release); }), "ok");
    EXPECT_EQ(h.records(), afterRelease);
    auto again = release;
    // Repeating the first release is answered "ok" without a record, but a new identifier asks for
    // a second release of a lease that is already gone, and that is denied.
    again.requestID = lifecycleRequestID(kOpsNow - 2, '5');
    EXPECT_EQ(wire([&] { h.store->release(again); }), "session-denied");
}

// The clock is read where the operations say: a reading before 1970 in the
// replay window is unavailable, at the expiry it is the lease duration's
// fault, and so is an expiry past the largest time.
TEST(TrustedProtectedCoreOperations, ClockReadingsOutsideTheTimeLineAreRefusedAtTheirStep) {
    enum class Op { mount, acquire, renew, release };
    struct Row {
        const char* name;
        Op op;
        // How many readings stay ordinary before the clock gives the later value: 0 spoils the
        // operation's first reading, 1 its second, 2 its third. The rows therefore depend on how
        // often each operation reads the clock, and an added or removed reading in the store
        // shifts which step they hit.
        int readsBeforeLater;
        std::int64_t later;
        const char* outcome;
    };
    // With the 5000 ms that the acquire row asks for, this reading would expire at the maximum +
    // 1, the smallest overflow. The sum has to be refused before it is formed, since signed
    // overflow is undefined.
    const std::int64_t nearEnd = std::numeric_limits<std::int64_t>::max() - 4999;
    const std::vector<Row> rows = {
        {"mount before 1970", Op::mount, 0, -1, "trusted-activation-unavailable"},
        {"acquire before 1970 in the window", Op::acquire, 0, -1, "trusted-activation-unavailable"},
        {"acquire before 1970 at the expiry", Op::acquire, 1, -1, "invalid-request:leaseMilliseconds"},
        {"acquire expiring past the end", Op::acquire, 1, nearEnd, "invalid-request:leaseMilliseconds"},
        {"renew before 1970 at the expiry", Op::renew, 2, -1, "invalid-request:leaseMilliseconds"},
        {"renew expiring past the end", Op::renew, 2, nearEnd, "invalid-request:leaseMilliseconds"},
        {"release before 1970 in the window", Op::release, 0, -1, "trusted-activation-unavailable"},
    };
    for (const Row& row : rows) {
        Harness h;
        const auto access = h.store->mount(mountRequest());
        const std::string leaseID = h.store->acquire(acquireRequest(access, 300000)).first;
        const std::size_t before = h.records();
        // Set after the mount and the acquire above, so that their clock readings are not counted
        // and the count starts with the operation under test.
        h.clock->readsBeforeLater = row.readsBeforeLater;
        h.clock->later = row.later;
        const std::string outcome = wire([&] {
            switch (row.op) {
                case Op::mount:
                    h.store->mount(mountRequest('b', "instance-2", kOpsNow - 5, 'e'));
                    break;
                case Op::acquire:
                    h.store->acquire(acquireRequest(access, 5000, 'e'));
                    break;
                case Op::renew:
                    h.store->renew(renewRequest(access, leaseID, kOpsNow - 5, 'e'));
                    break;
                case Op::release:
                    h.store->release(releaseRequest(access, leaseID, kOpsNow - 5, 'e'));
                    break;
            }
        });
        h.clock->readsBeforeLater.reset();
        EXPECT_EQ(outcome, row.outcome) << row.name;
        // A refusal at a late step, such as the expiry, must leave the journal as short as one at
        // the first step.
        EXPECT_EQ(h.records(), before) << row.name;
    }
}

// 64 leases that are neither released nor retired fill the store; a full
// store checkpoints first, which retires released and expired leases.
TEST(TrustedProtectedCoreOperations, SixtyFourLiveLeasesAreTheCapacity) {
    Harness h;
    const auto access = h.store->mount(mountRequest());
    // The index goes into the identifier's time, so the requests are distinct and stay in the
    // past: index 67 gives kOpsNow - 433.
    const auto acquireAt = [&](int index, std::int64_t duration) {
        auto request = acquireRequest(access, duration);
        request.requestID = lifecycleRequestID(kOpsNow - 500 + index);
        return h.store->acquire(request).first;
    };
    // This lease alone is short, ending at kOpsNow + 1000; the 63 that follow last 300000 ms and
    // outlive the test's clock. Together they make 64.
    std::vector<std::string> leaseIDs{acquireAt(0, 1000)};
    for (int index = 1; index < 64; ++index) leaseIDs.push_back(acquireAt(index, 300000));
    const std::int64_t checkpointBefore = h.store->currentLastCheckpointSequence();
    EXPECT_EQ(wire([&] { acquireAt(64, 5000); }), "trusted-activation-unavailable");
    // The refused acquire still changed the store: it took its checkpoint first, found nothing to
    // retire and then refused.
    EXPECT_GT(h.store->currentLastCheckpointSequence(), checkpointBefore);
    // A released lease never counts.
    h.store->release(releaseRequest(access, leaseIDs[1], kOpsNow - 200, 'a'));
    // The release leaves 63 live leases, so this one is the 64th and the next is refused again.
    EXPECT_EQ(wire([&] { acquireAt(65, 5000); }), "ok");
    EXPECT_EQ(wire([&] { acquireAt(66, 5000); }), "trusted-activation-unavailable");
    // An expired lease counts until the checkpoint retires it.
    h.clock->now = kOpsNow + 1000;
    // Lease 0 ends at exactly this reading. The checkpoint retires it, 64 drops to 63, and the new
    // lease fills the place.
    EXPECT_EQ(wire([&] { acquireAt(67, 5000); }), "ok");
    // Retired leases stay in the state with a mark: at() would throw if the checkpoint had erased
    // them.
    EXPECT_TRUE(h.store->currentState().leases.at(leaseIDs[0]).retired);
    EXPECT_TRUE(h.store->currentState().leases.at(leaseIDs[1]).retired);
}

TEST(TrustedProtectedCoreOperations, LeaseRefusalsAndLeasesKeptAcrossARebind) {
    Harness h;
    // Two mounts in two sessions, each with a live lease, so the rows below can mix up sessions
    // and leases that exist.
    const auto first = h.store->mount(mountRequest('b', "instance-1", kOpsNow - 1000, 'a'));
    const auto second = h.store->mount(mountRequest('c', "instance-2", kOpsNow - 999, 'a'));
    const std::string lease = h.store->acquire(acquireRequest(first, 300000, 'a')).first;
    auto otherAcquire = acquireRequest(second, 300000, 'b');
    const std::string otherLease = h.store->acquire(otherAcquire).first;

    struct Row {
        const char* name;
        // One change is applied to both requests, so renew and release are held to the same
        // refusals.
        std::function<void(ipc::TrustedXPCRenewRequest&, ipc::TrustedXPCReleaseRequest&)> change;
        const char* outcome;
    };
    const std::vector<Row> rows = {
        {"another session", [](auto& renew, auto& release) {
             // Session 'c' is bound and holds a lease of its own, but not this one; being a live
             // session does not help.
             renew.peerSessionBindingHash = release.peerSessionBindingHash = lifecycleHash('c');
         }, "session-denied"},
        {"an unknown lease", [](auto& renew, auto& release) { renew.leaseID = release.leaseID = "lease-x"; },
         "session-denied"},
        {"the lease of another mount", [&](auto& renew, auto& release) { renew.leaseID = release.leaseID = otherLease; },
         "session-denied"},
        {"a malformed lease", [](auto& renew, auto& release) { renew.leaseID = release.leaseID = ""; },
         "invalid-request:leaseID"},
        {"a malformed mount", [](auto& renew, auto& release) { renew.mountID = release.mountID = ""; },
         "invalid-request:mountID"},
        {"an identifier from the future", [](auto& renew, auto& release) {
             renew.requestID = release.requestID = lifecycleRequestID(kOpsNow + 1);
         }, "invalid-request:requestID"},
    };
    for (const Row& row : rows) {
        // The same two identifiers serve all rows, which works because a refused request writes no
        // record and so spends nothing.
        auto renew = renewRequest(first, lease, kOpsNow - 50, '5');
        auto release = releaseRequest(first, lease, kOpsNow - 50, '6');
        row.change(renew, release);
        const std::size_t before = h.records();
        EXPECT_EQ(wire([&] { h.store->renew(renew); }), row.outcome) << "renew, " << row.name;
        EXPECT_EQ(wire([&] { h.store->release(release); }), row.outcome) << "release, " << row.name;
        EXPECT_EQ(h.records(), before) << row.name;
    }
    // A renew identifier is spent once, whichever lease it renewed.
    h.store->renew(renewRequest(second, otherLease, kOpsNow - 40, '7'));
    // The lease is live and its own session asks, so the identifier spent on the other lease is
    // the one reason left for the denial.
    EXPECT_EQ(wire([&] { h.store->renew(renewRequest(first, lease, kOpsNow - 40, '7')); }), "session-denied");

    // The lease belongs to the incarnation: a rebound mount keeps it for its
    // new session, and the old session has lost it.
    h.store->detach(lifecycleHash('b'));
    const auto receipt = h.store->rebind(rebindRequest(first, 'b', 'd'));
    // The mount keeps its identifier across the rebind, so changing the session binding in a copy
    // is enough to address it as the new session.
    auto moved = first;
    moved.activePeerSessionBindingHash = receipt.activePeerSessionBindingHash;
    EXPECT_EQ(wire([&] { h.store->renew(renewRequest(first, lease, kOpsNow - 30, '8')); }), "session-denied");
    // Same identifier as the denied renewal just above: the refusal did not spend it, so the new
    // session can use it.
    EXPECT_EQ(wire([&] { h.store->renew(renewRequest(moved, lease, kOpsNow - 30, '8')); }), "ok");
    EXPECT_EQ(wire([&] { h.store->release(releaseRequest(moved, lease, kOpsNow - 20, '9')); }), "ok");
    // Released by another request: the freshness check speaks first.
    EXPECT_EQ(wire([&] {
                  auto again = releaseRequest(moved, lease, kOpsNow + 1, 'a');
                  h.store->release(again);
              }),
              "invalid-request:requestID");
    // With an identifier that passes the freshness check, the same release gets as far as the
    // lease, finds it already released and is denied for that.
    EXPECT_EQ(wire([&] { h.store->release(releaseRequest(moved, lease, kOpsNow - 10, 'a')); }), "session-denied");
}

}  // namespace
}  // namespace orvel::trusted_core::protected_core_operations_testing
