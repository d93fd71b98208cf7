/*
 * Checks the recovered lifecycle state as a plain value: what a new one holds, when two of them
 * are equal, and how many of its mounts and leases count as live. StateSample makes three mounts
 * and their leases once, and filled puts them into a new state in a chosen order, so that states
 * built from the same records by different routes can be compared. The later tests change one
 * entry of such a state, found through the ids kept in the sample, and then look at equality or at
 * the live counts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRecoveredState.hpp"
#include "ProtectedLifecycleTestSupport.hpp"

namespace orvel::trusted_core {
namespace trusted_protected_lifecycle_state_tests {

using namespace lifecycle_testing;

// Three mounts, each with one lease, of one enrolment.
struct StateSample {
    TrustedProtectedEnrollment enrollment = lifecycleEnrollment();
    std::vector<TrustedProtectedMountRecord> mounts;
    std::vector<TrustedProtectedAcquireRecord> leases;

    // The enrollment member has its own initialiser, so it is ready before this body uses it. The
    // index moves the mount time by one millisecond and changes the instance name, which keeps the
    // three records apart.
    StateSample() {
        for (int index = 0; index < 3; ++index) {
            mounts.push_back(lifecycleMountRecord(enrollment, kLifecycleNow + index, lifecycleHash('b'),
                                                  "instance-" + std::to_string(index)));
            // mounts.back() is the mount pushed just above, so leases[i] belongs to mounts[i], a
            // pairing that filled relies on. The offset of 100 puts the acquire times (now + 100
            // to now + 102) after the mount times (now to now + 2).
            leases.push_back(lifecycleAcquireRecord(mounts.back(), enrollment, kLifecycleNow + 100 + index));
        }
    }

    // The state with every mount and lease, added in `order`.
    TrustedProtectedRecoveredState filled(const std::vector<int>& order) const {
        TrustedProtectedRecoveredState state = lifecycleEnrolledState(enrollment);
        for (const int index : order) {
            lifecycleAddMount(state, mounts[index]);
            // Must follow lifecycleAddMount, because the sets and tombstones below are meant for
            // the entry that call put in, not for a blank one.
            auto& mount = state.mounts[mounts[index].mountID];
            mount.detachedPeerSessionBindingHashes.insert(lifecycleHash(static_cast<char>('a' + index)));
            mount.detachedPeerSessionBindingHashes.insert(lifecycleHash('f'));
            mount.rebindRequestTombstones[lifecycleRequestID(kLifecycleNow + index, 'c')] = lifecycleHash('c');
            // For index 0 both tombstones have the same millisecond, and just the letters 'c' and
            // 'd' can tell their request identifiers apart.
            mount.rebindRequestTombstones[lifecycleRequestID(kLifecycleNow - index, 'd')] = lifecycleHash('d');
            lifecycleAddLease(state, leases[index]);
            auto& lease = state.leases[leases[index].leaseID];
            // The same order drives the renewals, so each lease gets one renewal per index in it.
            // With {2, 1, 0}, lease 1 is renewed for now + 212, now + 211 and now + 210, in that
            // sequence.
            for (const int renew : order) {
                const auto record =
                    lifecycleRenewRecord(mounts[index], leases[index], kLifecycleNow + 200 + 10 * index + renew);
                lease.renewReplays[record.requestID] = record;
                // This map spans the leases, so a request identifier used by two of them would
                // lose one digest. The factor 10 above prevents equal times: lease 0 uses now +
                // 200 to now + 202, lease 1 starts at now + 210.
                state.renewRequestDigests[record.requestID] = record.requestDigest;
            }
        }
        return state;
    }
};

TEST(TrustedProtectedLifecycleState, EmptyStateHoldsNothing) {
    const TrustedProtectedRecoveredState state;
    EXPECT_FALSE(state.initialization.has_value());
    EXPECT_FALSE(state.enrollment.has_value());
    EXPECT_TRUE(state.mounts.empty());
    EXPECT_TRUE(state.mountByInstanceID.empty());
    EXPECT_TRUE(state.mountRequestIDs.empty());
    EXPECT_TRUE(state.rebindRequestDigests.empty());
    EXPECT_TRUE(state.leases.empty());
    EXPECT_TRUE(state.acquireRequestIDs.empty());
    EXPECT_TRUE(state.renewRequestDigests.empty());
    EXPECT_TRUE(state.releaseRequestDigests.empty());
    EXPECT_FALSE(state.replayFloor.has_value());
    EXPECT_FALSE(state.checkpointReplayRetentionMilliseconds.has_value());
    EXPECT_EQ(state.liveMountCount(), 0u);
    EXPECT_EQ(state.liveLeaseCount(), 0u);
}

TEST(TrustedProtectedLifecycleState, EqualityDoesNotDependOnInsertionOrder) {
    const StateSample sample;
    const auto forward = sample.filled({0, 1, 2});
    for (const auto& order : std::vector<std::vector<int>>{{2, 1, 0}, {1, 2, 0}, {2, 0, 1}}) {
        EXPECT_EQ(sample.filled(order), forward);
    }
    // The shorter order drops mount 2 and its lease, and also the third renewal of leases 0 and 1.
    // Without this case, an equality that is true for everything would pass the test.
    EXPECT_NE(sample.filled({0, 1}), forward);
}

// A field added to the state, a mount or a lease needs a row here, otherwise equality could ignore
// it and no test would fail.
TEST(TrustedProtectedLifecycleState, EqualityComparesEveryField) {
    const StateSample sample;
    const auto base = sample.filled({0, 1, 2});
    const std::string mountID = sample.mounts[0].mountID;
    const std::string leaseID = sample.leases[0].leaseID;
    using Change = std::function<void(TrustedProtectedRecoveredState&)>;
    // A row is useful only if it really alters the value. The tombstone row, for example, writes
    // the hash of 'e' because filled stores just those of 'c' and 'd'.
    const std::vector<std::pair<const char*, Change>> rows = {
        {"initialization", [](auto& s) { s.initialization->createdByBuild = "build-2"; }},
        {"enrollment", [](auto& s) { s.enrollment.reset(); }},
        {"mount record", [&](auto& s) { s.mounts[mountID].record.operatingSystemVersion = "16.0"; }},
        {"active session", [&](auto& s) { s.mounts[mountID].activePeerSessionBindingHash.reset(); }},
        {"eligible session",
         [&](auto& s) { s.mounts[mountID].eligibleDetachedPeerSessionBindingHash = lifecycleHash('e'); }},
        {"detached set", [&](auto& s) { s.mounts[mountID].detachedPeerSessionBindingHashes.clear(); }},
        {"detach time", [&](auto& s) { s.mounts[mountID].detachedAtMilliseconds = 0; }},
        {"last rebind",
         [&](auto& s) {
             s.mounts[mountID].lastRebindReplay = TrustedProtectedRebindReplay{lifecycleHash('9'), {}};
         }},
        {"tombstone digest",
         [&](auto& s) { s.mounts[mountID].rebindRequestTombstones.begin()->second = lifecycleHash('e'); }},
        {"mount retired", [&](auto& s) { s.mounts[mountID].retired = true; }},
        {"mount by instance", [](auto& s) { s.mountByInstanceID.erase(s.mountByInstanceID.begin()); }},
        {"mount request", [](auto& s) { s.mountRequestIDs.begin()->second = "other"; }},
        {"rebind digests", [](auto& s) { s.rebindRequestDigests["r"] = "d"; }},
        {"lease acquire", [&](auto& s) { s.leases[leaseID].acquire.leaseMilliseconds += 1; }},
        {"lease expiry", [&](auto& s) { s.leases[leaseID].expiresAtMilliseconds += 1; }},
        {"lease released", [&](auto& s) { s.leases[leaseID].released = true; }},
        {"renew replay",
         [&](auto& s) { s.leases[leaseID].renewReplays.begin()->second.expiresAtMilliseconds += 1; }},
        {"release replay", [&](auto& s) { s.leases[leaseID].releaseReplay = TrustedProtectedReleaseRecord{}; }},
        {"lease retired", [&](auto& s) { s.leases[leaseID].retired = true; }},
        {"acquire requests", [](auto& s) { s.acquireRequestIDs.clear(); }},
        {"renew digests", [](auto& s) { s.renewRequestDigests.begin()->second = "d"; }},
        {"release digests", [](auto& s) { s.releaseRequestDigests["r"] = "d"; }},
        {"replay floor", [](auto& s) { s.replayFloor = TrustedProtectedReplayCursor{0, "r"}; }},
        {"recorded retention", [](auto& s) { s.checkpointReplayRetentionMilliseconds = 60'000; }},
    };
    for (const auto& [name, change] : rows) {
        // Each row starts from a new copy, so changes do not add up and a failure points to the
        // one field named in the row.
        auto changed = base;
        change(changed);
        EXPECT_NE(changed, base) << name;
    }
}

TEST(TrustedProtectedLifecycleState, LiveEntries) {
    const StateSample sample;
    struct Row {
        const char* name;
        bool mountRetired;
        bool leaseReleased;
        bool leaseRetired;
        bool mountLive;
        bool leaseLive;
    };
    const std::vector<Row> rows = {
        {"fresh", false, false, false, true, true},
        {"released lease", false, true, false, true, false},
        {"retired lease", false, false, true, true, false},
        {"released and retired lease", false, true, true, true, false},
        // A lease's liveness is its own: a retired mount does not end it.
        {"retired mount", true, false, false, false, true},
    };
    for (const auto& row : rows) {
        auto state = sample.filled({0, 1, 2});
        // Just entry 1 of the three is altered, so each count is 3 if that entry stays live and 2
        // if not. For "released lease" this gives 3 live mounts and 2 live leases.
        state.mounts[sample.mounts[1].mountID].retired = row.mountRetired;
        auto& lease = state.leases[sample.leases[1].leaseID];
        lease.released = row.leaseReleased;
        lease.retired = row.leaseRetired;
        EXPECT_EQ(state.mounts[sample.mounts[1].mountID].isLive(), row.mountLive) << row.name;
        EXPECT_EQ(lease.isLive(), row.leaseLive) << row.name;
        EXPECT_EQ(state.liveMountCount(), row.mountLive ? 3u : 2u) << row.name;
        EXPECT_EQ(state.liveLeaseCount(), row.leaseLive ? 3u : 2u) << row.name;
    }
}

}  // namespace trusted_protected_lifecycle_state_tests
}  // namespace orvel::trusted_core
