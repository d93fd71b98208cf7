/*
 * Builds small recovered states by hand and checks how retired mounts and leases are trimmed to a
 * cap. A trim removes the earliest requests first and raises replayFloor to cover what it dropped,
 * so the tests look at the surviving entries and the floor together. Failures are read through
 * lifecycleOutcome as "corruptState", and several tests then inspect the same state, because a
 * failed trim keeps the changes it has already made. The remaining tests cover the parts on their
 * own: the request order, the floor taken from a single lease, and the index rebuild, which
 * trimming does not do.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRecoveredState.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedValidation.hpp"
#include "ProtectedLifecycleTestSupport.hpp"

namespace orvel::trusted_core {
namespace lifecycle_retention_tests {

using namespace lifecycle_testing;
using State = TrustedProtectedRecoveredState;

// A retired mount requested at `milliseconds`, added to `state`.
TrustedProtectedMountRecord addRetiredMount(State& state, std::int64_t milliseconds) {
    // The time also goes into the instance name, so mounts added at different times belong to
    // different instances.
    const auto record = lifecycleMountRecord(lifecycleEnrollment(), milliseconds, lifecycleHash('b'),
                                             "instance-" + std::to_string(milliseconds));
    lifecycleAddMount(state, record);
    // The flags are set on the state's entry, while the returned record stays as built and serves
    // callers for its identifiers.
    auto& mount = state.mounts.at(record.mountID);
    mount.activePeerSessionBindingHash.reset();
    mount.detachedAtMilliseconds = milliseconds;
    mount.retired = true;
    return record;
}

// Adds a lease on `mount` and marks it retired directly in the state. The returned acquire carries
// the leaseID to look it up by and the requestID whose cursor the floor should reach.
TrustedProtectedAcquireRecord addRetiredLease(State& state, const TrustedProtectedMountRecord& mount,
                                              std::int64_t milliseconds) {
    const auto acquire = lifecycleAcquireRecord(mount, lifecycleEnrollment(), milliseconds);
    lifecycleAddLease(state, acquire);
    state.leases.at(acquire.leaseID).retired = true;
    return acquire;
}

// replayFloor is optional, so an equality check against this cursor also proves that a floor has
// been set.
TrustedProtectedReplayCursor cursorOf(const std::string& requestID) {
    return TrustedProtectedValidation::requestCursor(requestID);
}

// There are 33 retired mounts against a cap of 32, so exactly one has to go: the one requested at
// kLifecycleNow.
TEST(TrustedProtectedLifecycleRetention, MountCapDropsTheEarliestRetiredMountWithItsLeases) {
    State state = lifecycleEnrolledState();
    const auto oldest = addRetiredMount(state, kLifecycleNow);
    // At +500'000 this acquire is later than every mount request here, the last being at +32, so
    // the expected floor can only have come from the lease.
    const auto lease = addRetiredLease(state, oldest, kLifecycleNow + 500'000);
    for (int index = 1; index <= 32; ++index) {
        addRetiredMount(state, kLifecycleNow + index);
    }
    // Trims a copy, since the untouched state is needed for the index comparison and for the
    // second half.
    auto kept = state;
    kept.trimRetiredAuthority(32, 64);
    EXPECT_EQ(kept.mounts.size(), 32u);
    EXPECT_FALSE(kept.mounts.contains(oldest.mountID));
    EXPECT_TRUE(kept.leases.empty());
    // The lease's acquire is later than the mount request: the floor covers both.
    EXPECT_EQ(kept.replayFloor, cursorOf(lease.requestID));
    // Indexes are the rebuild's business.
    EXPECT_EQ(kept.mountRequestIDs, state.mountRequestIDs);

    // Without the oldest mount 32 remain, exactly the cap. The trim must then change nothing at
    // all, which the comparison of whole states shows.
    state.mounts.erase(oldest.mountID);
    state.leases.clear();
    auto unchanged = state;
    unchanged.trimRetiredAuthority(32, 64);
    EXPECT_EQ(unchanged, state);
    EXPECT_FALSE(unchanged.replayFloor.has_value());
}

// The largest lease cap a configuration accepts, 64: one retired lease over
// it goes, the earliest; at it none does. Leases of a kept mount only.
TEST(TrustedProtectedLifecycleRetention, LeaseCapOfSixtyFourAtItsEdge) {
    for (const int count : {64, 65}) {
        State state = lifecycleEnrolledState();
        const auto mount = lifecycleMountRecord(lifecycleEnrollment());
        lifecycleAddMount(state, mount);
        std::vector<TrustedProtectedAcquireRecord> acquires;
        for (int index = 0; index < count; ++index) {
            // Times run downwards, from +100 to +36 for the 65th lease. The last one added is
            // therefore the earliest request, and the trim has to choose by request time and not
            // by order of insertion.
            acquires.push_back(addRetiredLease(state, mount, kLifecycleNow + 100 - index));
        }
        state.trimRetiredAuthority(32, 64);
        EXPECT_EQ(state.leases.size(), 64u) << count;
        EXPECT_EQ(state.mounts.size(), 1u);
        if (count == 65) {
            EXPECT_FALSE(state.leases.contains(acquires.back().leaseID));
            // The floor stops at the dropped lease's cursor, +36. The 64 kept leases have later
            // acquires but do not raise it.
            EXPECT_EQ(state.replayFloor, cursorOf(acquires.back().requestID));
        } else {
            EXPECT_FALSE(state.replayFloor.has_value());
        }
    }
}

// With a cap of 1 the earlier of two retired mounts must go, but its lease is not retired. The
// trim fails in both rounds: a released lease still counts as unretired.
TEST(TrustedProtectedLifecycleRetention, AMountToDropWithAnUnretiredLeaseFails) {
    for (const bool released : {false, true}) {
        State state = lifecycleEnrolledState();
        const auto mount = addRetiredMount(state, kLifecycleNow);
        addRetiredMount(state, kLifecycleNow + 1);
        const auto acquire = lifecycleAcquireRecord(mount, lifecycleEnrollment(), kLifecycleNow);
        lifecycleAddLease(state, acquire);
        state.leases.at(acquire.leaseID).released = released;
        EXPECT_EQ(lifecycleOutcome([&] { state.trimRetiredAuthority(1, 64); }), "corruptState") << released;
    }
}

// A dropped mount whose request identifier has no cursor fails the trim
// after its leases have gone and raised the floor; those changes stay.
TEST(TrustedProtectedLifecycleRetention, ADroppedMountWithoutCursorFailsAfterItsLeasesAreGone) {
    State state = lifecycleEnrolledState();
    auto record = lifecycleMountRecord(lifecycleEnrollment(), kLifecycleNow, lifecycleHash('b'), "instance-x");
    // This text yields no cursor. It also sorts before the request at +10, so this mount is the
    // one picked for removal.
    record.requestID = "mount-request";
    lifecycleAddMount(state, record);
    state.mounts.at(record.mountID).retired = true;
    // The lease's own request does have a cursor, at +5, so the floor can rise to it before the
    // mount's identifier fails.
    const auto lease = addRetiredLease(state, record, kLifecycleNow + 5);
    addRetiredMount(state, kLifecycleNow + 10);

    EXPECT_EQ(lifecycleOutcome([&] { state.trimRetiredAuthority(1, 64); }), "corruptState");
    EXPECT_FALSE(state.leases.contains(lease.leaseID));
    EXPECT_EQ(state.replayFloor, cursorOf(lease.requestID));
    EXPECT_TRUE(state.mounts.contains(record.mountID));
}

// Order goes by millisecond, then by text. An identifier without a cursor is placed after
// millisecond 0 and before millisecond 1, so it counts as very old.
TEST(TrustedProtectedLifecycleRetention, RequestOrderBreaksMillisecondTiesByTextAndPlacesCursorlessAfterZero) {
    const auto zero = lifecycleRequestID(0, 'f');
    const auto one = lifecycleRequestID(1, 'a');
    const auto cursorless = std::string("mount-without-cursor");
    EXPECT_TRUE(State::requestOrderBefore(lifecycleRequestID(5, 'a'), lifecycleRequestID(5, 'b')));
    EXPECT_FALSE(State::requestOrderBefore(lifecycleRequestID(5, 'b'), lifecycleRequestID(5, 'a')));
    EXPECT_TRUE(State::requestOrderBefore(zero, cursorless));
    EXPECT_TRUE(State::requestOrderBefore(cursorless, one));
    // Neither text has a cursor, so they tie on time and the text alone decides.
    EXPECT_TRUE(State::requestOrderBefore("a-cursorless", "b-cursorless"));

    // Two retired mounts of one millisecond: the smaller text goes first.
    State state = lifecycleEnrolledState();
    auto first = lifecycleMountRecord(lifecycleEnrollment(), kLifecycleNow, lifecycleHash('b'), "instance-a");
    auto second = first;
    second.requestID = lifecycleRequestID(kLifecycleNow, 'b');
    second.mountInstanceID = second.peerInstanceID = "instance-b";
    // The instance and request have changed, so the mountID is derived again; otherwise `second`
    // would share the map key of `first`.
    second.mountID = TrustedProtectedDigests::mountID(second);
    // Added in the reverse of the expected order of removal, so insertion order cannot produce the
    // result.
    for (const auto& record : {second, first}) {
        lifecycleAddMount(state, record);
        state.mounts.at(record.mountID).retired = true;
    }
    state.trimRetiredAuthority(1, 64);
    ASSERT_EQ(state.mounts.size(), 1u);
    EXPECT_TRUE(state.mounts.contains(second.mountID));
}

TEST(TrustedProtectedLifecycleRetention, RetiredLeaseWithoutCursorSortsBetweenMillisecondsZeroAndOne) {
    State state = lifecycleEnrolledState();
    const auto mount = lifecycleMountRecord(lifecycleEnrollment());
    lifecycleAddMount(state, mount);
    auto atZero = addRetiredLease(state, mount, 0);
    auto atOne = addRetiredLease(state, mount, 1);
    auto cursorless = lifecycleAcquireRecord(mount, lifecycleEnrollment(), 2);
    // The record was built for millisecond 2, but only its request identifier counts for the
    // order. Without a cursor it falls between atZero and atOne.
    cursorless.requestID = "lease-request";
    cursorless.leaseID = lifecycleHash('9');
    lifecycleAddLease(state, cursorless);
    state.leases.at(cursorless.leaseID).retired = true;

    auto keepTwo = state;
    keepTwo.trimRetiredAuthority(32, 2);
    EXPECT_FALSE(keepTwo.leases.contains(atZero.leaseID));
    EXPECT_TRUE(keepTwo.leases.contains(cursorless.leaseID));
    EXPECT_TRUE(keepTwo.leases.contains(atOne.leaseID));

    // A cap of 1 means two removals, atZero and then the cursorless lease, and the second one
    // fails. Had the cursorless lease sorted last, atZero and atOne would have gone without an
    // error.
    auto keepOne = state;
    EXPECT_EQ(lifecycleOutcome([&] { keepOne.trimRetiredAuthority(32, 1); }), "corruptState");
    // Raises and removals before the failure stay.
    EXPECT_FALSE(keepOne.leases.contains(atZero.leaseID));
    EXPECT_EQ(keepOne.replayFloor, cursorOf(atZero.requestID));
}

TEST(TrustedProtectedLifecycleRetention, LeaseFloorIsTheLatestOfItsRequestsAndNeverMovesBack) {
    const auto mount = lifecycleMountRecord(lifecycleEnrollment());
    const auto acquire = lifecycleAcquireRecord(mount, lifecycleEnrollment(), kLifecycleNow);
    auto lease = lifecycleLeaseState(acquire);
    const auto latest = lifecycleRenewRecord(mount, acquire, kLifecycleNow + 300);
    // Keys ordered unlike the requests: the floor takes the later cursor.
    lease.renewReplays["0-visited-first"] = latest;
    lease.renewReplays["1-visited-second"] = lifecycleRenewRecord(mount, acquire, kLifecycleNow + 100);
    // The requests are now at +0 for the acquire, +300 and +100 for the renewals and +200 for the
    // release. The maximum, +300, is neither the last renewal visited nor the release.
    lease.releaseReplay = lifecycleReleaseRecord(mount, acquire, kLifecycleNow + 200);

    State state;
    state.advanceLeaseReplayFloor(lease);
    EXPECT_EQ(state.replayFloor, cursorOf(latest.requestID));

    // A floor at +1'000 is already past the lease's latest request at +300, so advancing must
    // leave it alone.
    const auto later = State::endOfMillisecondCursor(kLifecycleNow + 1'000);
    state.replayFloor = later;
    state.advanceLeaseReplayFloor(lease);
    EXPECT_EQ(state.replayFloor, later);

    // The identifier is still checked when the floor is already ahead, so a release request
    // without a cursor fails here too.
    lease.releaseReplay->requestID = "not-a-request";
    EXPECT_EQ(lifecycleOutcome([&] { state.advanceLeaseReplayFloor(lease); }), "corruptState");
}

TEST(TrustedProtectedLifecycleRetention, RebuildIndexesSkipsRetiredInstancesKeepsRebindsAndDropsStaleEntries) {
    State state = lifecycleEnrolledState();
    // A retired mount leaves the index by instance but stays in the index by request, as the two
    // expectations on those maps show.
    const auto retired = addRetiredMount(state, kLifecycleNow);
    const auto live = lifecycleMountRecord(lifecycleEnrollment(), kLifecycleNow + 10, lifecycleHash('b'), "instance-live");
    lifecycleAddMount(state, live);
    auto& mount = state.mounts.at(live.mountID);
    const auto rebind = lifecycleRebindRecord(live, kLifecycleNow + 20, lifecycleHash('b'), lifecycleHash('7'));
    mount.lastRebindReplay = TrustedProtectedRebindReplay{rebind.requestDigest, rebind};
    mount.rebindRequestTombstones = {{lifecycleRequestID(11, 'c'), lifecycleHash('8')},
                                     {lifecycleRequestID(12, 'c'), lifecycleHash('9')}};
    const auto acquire = lifecycleAcquireRecord(live, lifecycleEnrollment(), kLifecycleNow + 30);
    lifecycleAddLease(state, acquire);
    const auto renew = lifecycleRenewRecord(live, acquire, kLifecycleNow + 40);
    state.leases.at(acquire.leaseID).renewReplays["stale-key"] = renew;
    const auto release = lifecycleReleaseRecord(live, acquire, kLifecycleNow + 50);
    state.leases.at(acquire.leaseID).releaseReplay = release;
    // Nothing in the state stands behind these entries. The exact map comparisons below would fail
    // if the rebuild added to the old indexes instead of replacing them.
    state.mountByInstanceID["gone"] = "gone";
    state.acquireRequestIDs["gone"] = "gone";
    state.renewRequestDigests["gone"] = "gone";

    state.rebuildIndexes();
    EXPECT_EQ(state.mountByInstanceID, (std::map<std::string, std::string>{{"instance-live", live.mountID}}));
    EXPECT_EQ(state.mountRequestIDs, (std::map<std::string, std::string>{{retired.requestID, retired.mountID},
                                                                         {live.requestID, live.mountID}}));
    // One digest comes from the last rebind and two from the tombstones.
    EXPECT_EQ(state.rebindRequestDigests.size(), 3u);
    EXPECT_EQ(state.rebindRequestDigests.at(rebind.requestID), rebind.requestDigest);
    EXPECT_EQ(state.acquireRequestIDs, (std::map<std::string, std::string>{{acquire.requestID, acquire.leaseID}}));
    // Keyed by the record's own identifier, not the map key.
    EXPECT_EQ(state.renewRequestDigests, (std::map<std::string, std::string>{{renew.requestID, renew.requestDigest}}));
    EXPECT_EQ(state.releaseRequestDigests,
              (std::map<std::string, std::string>{{release.requestID, release.requestDigest}}));
}

}  // namespace lifecycle_retention_tests
}  // namespace orvel::trusted_core
