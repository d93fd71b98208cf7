/*
 * Builds checkpoints in memory, changes a part of them, and checks whether State::recovered
 * accepts the result. The snapshot helpers feed emptyCheckpoint and baseCheckpoint, and
 * recoveryOutcome reduces a recovery to a word such as "ok" or "corruptState". Different refusals
 * give the same word, so a case shows its rule only as far as the rest of its checkpoint would be
 * accepted. Recovery wants entries in ascending identifier order, so checkpoints are sorted after
 * they are built, except where the order itself is under test. The last two tests look at the
 * recovered state and its indexes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRecoveredState.hpp"
#include "ProtectedLifecycleTestSupport.hpp"

namespace orvel::trusted_core {
namespace lifecycle_recovery_tests {

using namespace lifecycle_testing;
using State = TrustedProtectedRecoveredState;
using Checkpoint = TrustedProtectedCheckpoint;

// Checkpoint time, 1,000 seconds after the base time of the fixtures. The mounts and leases below
// start at offsets of at most 990'000, so none of them starts after the checkpoint.
constexpr std::int64_t kAt = kLifecycleNow + 1'000'000;

// Identifiers do not follow the order in which entries are built, and recovery refuses descending
// ones, so this has to run after the last insertion. It only orders the entries; a duplicate stays
// in and is still refused.
void sortCheckpoint(Checkpoint& checkpoint) {
    std::sort(checkpoint.mounts.begin(), checkpoint.mounts.end(),
              [](const auto& a, const auto& b) { return a.record.mountID < b.record.mountID; });
    std::sort(checkpoint.leases.begin(), checkpoint.leases.end(),
              [](const auto& a, const auto& b) { return a.acquire.leaseID < b.acquire.leaseID; });
}

// The milliseconds also name the instance, so two mounts in one checkpoint need different values.
// Both forms belong to session hash 'b': a live mount has it as its active session, a retired one
// has it in the detached list, with a detach time 1 ms after the mount.
TrustedProtectedMountSnapshot mountSnapshot(std::int64_t milliseconds, bool retired) {
    TrustedProtectedMountSnapshot snapshot;
    snapshot.record = lifecycleMountRecord(lifecycleEnrollment(), milliseconds, lifecycleHash('b'),
                                           "instance-" + std::to_string(milliseconds));
    if (retired) {
        snapshot.detachedPeerSessionBindingHashes = {lifecycleHash('b')};
        snapshot.detachedAtMilliseconds = milliseconds + 1;
        snapshot.retired = true;
    } else {
        snapshot.activePeerSessionBindingHash = lifecycleHash('b');
    }
    return snapshot;
}

// The current expiry is a field of its own because renewals move it while the acquire record stays
// as it was; without renewals the two are equal. A retired lease made here is not released, so
// recovery accepts it only if it has expired by the checkpoint time.
TrustedProtectedLeaseSnapshot leaseSnapshot(const TrustedProtectedMountRecord& mount, std::int64_t milliseconds,
                                            bool retired) {
    TrustedProtectedLeaseSnapshot snapshot;
    snapshot.acquire = lifecycleAcquireRecord(mount, lifecycleEnrollment(), milliseconds);
    snapshot.expiresAtMilliseconds = snapshot.acquire.expiresAtMilliseconds;
    snapshot.retired = retired;
    return snapshot;
}

// The smallest enrolled checkpoint: no mounts, no leases and no replay floor. The retention of
// 60'000 is the lowest value that recovery accepts.
Checkpoint emptyCheckpoint() {
    Checkpoint checkpoint;
    checkpoint.checkpointAtMilliseconds = kAt;
    checkpoint.replayRetentionMilliseconds = 60'000;
    checkpoint.initialization = lifecycleInitialization();
    checkpoint.enrollment = lifecycleEnrollment();
    return checkpoint;
}

// A bound mount with a live lease and a retired mount with a retired lease.
Checkpoint baseCheckpoint() {
    auto checkpoint = emptyCheckpoint();
    checkpoint.mounts = {mountSnapshot(kLifecycleNow, false), mountSnapshot(kLifecycleNow + 100, true)};
    // Until the sort below, index 0 is the live mount and index 1 the retired one. Sorting any
    // earlier could swap them and give the live lease to the retired mount.
    checkpoint.leases = {leaseSnapshot(checkpoint.mounts[0].record, kLifecycleNow + 10, false),
                         leaseSnapshot(checkpoint.mounts[1].record, kLifecycleNow + 110, true)};
    sortCheckpoint(checkpoint);
    return checkpoint;
}

// Finds a mount by its flag, since its position after sorting depends on its identifier. At least
// one mount must match, because the end iterator would otherwise be dereferenced; of several
// matches the first in the current order is returned.
TrustedProtectedMountSnapshot& mountAt(Checkpoint& checkpoint, bool retired) {
    return *std::find_if(checkpoint.mounts.begin(), checkpoint.mounts.end(),
                         [&](const auto& m) { return m.retired == retired; });
}
TrustedProtectedLeaseSnapshot& leaseAt(Checkpoint& checkpoint, bool retired) {
    return *std::find_if(checkpoint.leases.begin(), checkpoint.leases.end(),
                         [&](const auto& l) { return l.retired == retired; });
}

// The recovered state is thrown away here; tests that need its contents call State::recovered
// again themselves.
std::string recoveryOutcome(const Checkpoint& checkpoint) {
    return lifecycleOutcome([&] { (void)State::recovered(checkpoint); });
}

// A default state is where a replay begins, so its optional members must be empty or the first
// initialize event would find a store that already exists.
TEST(TrustedProtectedLifecycleRecovery, EmptyStateHasNothingSet) {
    const State state;
    EXPECT_EQ(state, State());
    EXPECT_FALSE(state.initialization || state.enrollment || state.replayFloor ||
                 state.checkpointReplayRetentionMilliseconds);
    EXPECT_TRUE(state.mounts.empty() && state.leases.empty());
}

TEST(TrustedProtectedLifecycleRecovery, CapacitiesAtTheirEdges) {
    // 48 mounts, 16 of them not retired; 128 leases, 64 of them live.
    const auto full = [] {
        // Built anew on each call, so that the change made by one case cannot reach the next.
        auto checkpoint = emptyCheckpoint();
        for (int index = 0; index < 48; ++index) {
            checkpoint.mounts.push_back(mountSnapshot(kLifecycleNow + index * 1'000, index >= 16));
        }
        for (int index = 0; index < 128; ++index) {
            // The first 16 mounts are the unretired ones, and the mounts are not sorted yet, so
            // the remainder always picks a live holder. Each of them gets 8 leases, 4 live and 4
            // retired: mount 0 holds leases 0, 16, 32 and 48 live, and 64, 80, 96 and 112 retired.
            const auto& holder = checkpoint.mounts[static_cast<std::size_t>(index % 16)].record;
            checkpoint.leases.push_back(leaseSnapshot(holder, kLifecycleNow + 100'000 + index, index >= 64));
        }
        sortCheckpoint(checkpoint);
        return checkpoint;
    };
    EXPECT_EQ(recoveryOutcome(full()), "ok");

    struct Case {
        const char* name;
        std::function<void(Checkpoint&)> change;
    };
    const Case cases[] = {
        {"49th mount", [](Checkpoint& c) { c.mounts.push_back(mountSnapshot(kLifecycleNow + 900'000, true)); }},
        {"17th unretired mount", [](Checkpoint& c) {
             // Turns one of the 32 retired mounts into an attached one. The total stays at 48, so
             // only the count of unretired mounts goes over, from 16 to 17.
             auto& retired = mountAt(c, true);
             retired.retired = false;
             retired.activePeerSessionBindingHash = lifecycleHash('b');
             retired.detachedPeerSessionBindingHashes.clear();
         }},
        {"129th lease", [](Checkpoint& c) {
             // Added as retired, which leaves 64 live leases and takes only the total to 129.
             c.leases.push_back(leaseSnapshot(mountAt(c, false).record, kLifecycleNow + 990'000, true));
         }},
        {"65th live lease", [](Checkpoint& c) { leaseAt(c, true).retired = false; }},
    };
    for (const auto& testCase : cases) {
        auto checkpoint = full();
        testCase.change(checkpoint);
        // An added entry sits at the end of its list. Without sorting again, the refusal could
        // come from the order instead of the capacity.
        sortCheckpoint(checkpoint);
        EXPECT_EQ(recoveryOutcome(checkpoint), "corruptState") << testCase.name;
    }
}

// A mount snapshot holds at most 8 rebind tombstones and a lease snapshot at
// most 8 renew replays; one more is refused.
TEST(TrustedProtectedLifecycleRecovery, TombstoneAndRenewReplayCapsAtTheirEdges) {
    struct Case {
        std::size_t tombstones;
        std::size_t renews;
        const char* outcome;
    };
    // Only one of the two lists grows in each case, so a refusal at 9 points to that list's own
    // limit.
    for (const auto& testCase : {Case{8, 0, "ok"}, Case{9, 0, "corruptState"}, Case{0, 8, "ok"},
                                 Case{0, 9, "corruptState"}}) {
        auto checkpoint = baseCheckpoint();
        auto& mount = mountAt(checkpoint, false);
        for (std::size_t index = 0; index < testCase.tombstones; ++index) {
            // The index goes into the request identifier, so nine tombstones are nine different
            // requests and not a repeated one.
            mount.rebindRequestTombstones.push_back(
                {lifecycleRequestID(kLifecycleNow + 200 + static_cast<std::int64_t>(index), 'c'), lifecycleHash('9')});
        }
        auto& lease = leaseAt(checkpoint, false);
        for (std::size_t index = 0; index < testCase.renews; ++index) {
            lease.renewReplays.push_back(lifecycleRenewRecord(mount.record, lease.acquire,
                                                              kLifecycleNow + 300 + static_cast<std::int64_t>(index)));
        }
        EXPECT_EQ(recoveryOutcome(checkpoint), testCase.outcome)
            << testCase.tombstones << " tombstones, " << testCase.renews << " renews";
        // The recovered state keeps both lists as maps keyed by request, so equal sizes also show
        // that no two entries fell together.
        if (std::string(testCase.outcome) == "ok") {
            const auto state = State::recovered(checkpoint);
            EXPECT_EQ(state.mounts.at(mount.record.mountID).rebindRequestTombstones.size(), testCase.tombstones);
            EXPECT_EQ(state.leases.at(lease.acquire.leaseID).renewReplays.size(), testCase.renews);
        }
    }
}

TEST(TrustedProtectedLifecycleRecovery, ChecksOfFloorTimesOrderMountsAndLeases) {
    struct Case {
        const char* name;
        std::function<void(Checkpoint&)> change;
        const char* outcome;
    };
    // A cursor whose identifier is made for the same millisecond as its time, which is what
    // recovery expects of a request floor.
    const auto requestFloor = [](std::int64_t milliseconds) {
        return TrustedProtectedReplayCursor{milliseconds, lifecycleRequestID(milliseconds, 'a')};
    };
    // Limits are tested on both sides. Retention may run from 60'000 ms, one minute, to
    // 2'592'000'000 ms, which is 30 days, both included. A floor or a retired lease's expiry may
    // equal the checkpoint time but not pass it: kAt is accepted and kAt + 1 refused.
    const Case cases[] = {
        {"base", [](Checkpoint&) {}, "ok"},
        {"end-of-millisecond floor at 0", [](Checkpoint& c) { c.replayFloor = State::endOfMillisecondCursor(0); }, "ok"},
        {"end-of-millisecond floor at the checkpoint time",
         [](Checkpoint& c) { c.replayFloor = State::endOfMillisecondCursor(kAt); }, "ok"},
        {"request floor", [&](Checkpoint& c) { c.replayFloor = requestFloor(kAt - 1); }, "ok"},
        {"request floor with other milliseconds",
         [&](Checkpoint& c) {
             c.replayFloor = requestFloor(kAt - 1);
             // The cursor now says kAt - 2 while its identifier is still the one made for kAt - 1.
             c.replayFloor->milliseconds -= 1;
         },
         "corruptState"},
        {"floor after the checkpoint time", [](Checkpoint& c) { c.replayFloor = State::endOfMillisecondCursor(kAt + 1); },
         "corruptState"},
        {"negative checkpoint time", [](Checkpoint& c) { c.checkpointAtMilliseconds = -1; }, "corruptState"},
        {"retention 60000", [](Checkpoint& c) { c.replayRetentionMilliseconds = 60'000; }, "ok"},
        {"retention 2592000000", [](Checkpoint& c) { c.replayRetentionMilliseconds = 2'592'000'000; }, "ok"},
        {"retention 59999", [](Checkpoint& c) { c.replayRetentionMilliseconds = 59'999; }, "corruptState"},
        {"retention 2592000001", [](Checkpoint& c) { c.replayRetentionMilliseconds = 2'592'000'001; }, "corruptState"},
        {"mounts descending", [](Checkpoint& c) { std::swap(c.mounts[0], c.mounts[1]); }, "corruptState"},
        {"one mount twice", [](Checkpoint& c) { c.mounts[1] = c.mounts[0]; }, "corruptState"},
        {"leases descending", [](Checkpoint& c) { std::swap(c.leases[0], c.leases[1]); }, "corruptState"},
        {"upper-case store identifier", [](Checkpoint& c) { c.initialization.storeID[0] = 'A'; }, "corruptState"},
        {"detached hash repeated",
         [](Checkpoint& c) { mountAt(c, true).detachedPeerSessionBindingHashes.push_back(lifecycleHash('b')); },
         "corruptState"},
        {"detached hashes descending",
         [](Checkpoint& c) { mountAt(c, true).detachedPeerSessionBindingHashes.insert(
                                 mountAt(c, true).detachedPeerSessionBindingHashes.begin(), lifecycleHash('c')); },
         "corruptState"},
        {"active and eligible",
         [](Checkpoint& c) { mountAt(c, false).eligibleDetachedPeerSessionBindingHash = lifecycleHash('c'); },
         "corruptState"},
        {"retired mount with a tombstone",
         [](Checkpoint& c) { mountAt(c, true).rebindRequestTombstones = {{lifecycleRequestID(5, 'c'), lifecycleHash('9')}}; },
         "corruptState"},
        {"tombstone shared by two mounts",
         [](Checkpoint& c) {
             // A retired mount may not have tombstones at all, so both mounts are made live first;
             // the request they share is then what is wrong with the tombstones.
             for (auto& mount : c.mounts) {
                 mount.retired = false;
                 mount.activePeerSessionBindingHash = lifecycleHash('b');
                 mount.detachedPeerSessionBindingHashes.clear();
                 mount.rebindRequestTombstones = {{lifecycleRequestID(5, 'c'), lifecycleHash('9')}};
             }
             leaseAt(c, true).retired = false;
             leaseAt(c, false).released = true;
         },
         "corruptState"},
        {"tombstone repeats the last rebind",
         [](Checkpoint& c) {
             auto& mount = mountAt(c, false);
             const auto rebind = lifecycleRebindRecord(mount.record, kLifecycleNow + 5, lifecycleHash('7'), lifecycleHash('b'));
             mount.lastRebindRecord = rebind;
             // Tombstones stand for rebinds before the last one. Here one request is given in both
             // places.
             mount.rebindRequestTombstones = {{rebind.requestID, rebind.requestDigest}};
         },
         "corruptState"},
        {"mounts without an enrolment", [](Checkpoint& c) { c.enrollment.reset(); }, "corruptState"},
        {"lease without its holder", [](Checkpoint& c) { c.mounts.erase(c.mounts.begin()); }, "corruptState"},
        {"release replay on an unreleased lease",
         [](Checkpoint& c) {
             // The replay is added while the released flag stays unset; the two have to agree.
             auto& lease = leaseAt(c, false);
             lease.releaseReplay = lifecycleReleaseRecord(mountAt(c, false).record, lease.acquire, kLifecycleNow + 20);
         },
         "corruptState"},
        {"retired unreleased lease expiring after the checkpoint",
         [](Checkpoint& c) { leaseAt(c, true).expiresAtMilliseconds = kAt + 1; }, "corruptState"},
        {"retired unreleased lease expiring at the checkpoint",
         [](Checkpoint& c) { leaseAt(c, true).expiresAtMilliseconds = kAt; }, "ok"},
        {"retired mount holding a running lease",
         [](Checkpoint& c) {
             // With the retired flag cleared and an expiry 1 ms after the checkpoint, the lease is
             // neither released nor expired, and a retired mount may not hold such a lease.
             auto& lease = leaseAt(c, true);
             lease.retired = false;
             lease.expiresAtMilliseconds = kAt + 1;
         },
         "corruptState"},
        {"retired mount whose lease is released",
         [](Checkpoint& c) {
             // The same expiry as in the case before, but the release ends the lease early, so the
             // time left on it no longer matters.
             auto& lease = leaseAt(c, true);
             lease.retired = false;
             lease.released = true;
             lease.expiresAtMilliseconds = kAt + 1;
         },
         "ok"},
    };
    for (const auto& testCase : cases) {
        // Not sorted after the change, because that would undo the cases that swap entries.
        auto checkpoint = baseCheckpoint();
        testCase.change(checkpoint);
        EXPECT_EQ(recoveryOutcome(checkpoint), testCase.outcome) << testCase.name;
    }
}

// An enrolment may be absent as long as there are no mounts; the table above shows the same
// absence refused once mounts exist.
TEST(TrustedProtectedLifecycleRecovery, InitializationAloneGivesEmptyMaps) {
    auto checkpoint = emptyCheckpoint();
    checkpoint.enrollment.reset();
    const auto state = State::recovered(checkpoint);
    EXPECT_EQ(state.initialization, checkpoint.initialization);
    EXPECT_FALSE(state.enrollment.has_value());
    EXPECT_TRUE(state.mounts.empty() && state.leases.empty() && state.mountRequestIDs.empty());
    EXPECT_EQ(state.checkpointReplayRetentionMilliseconds, 60'000);
}

TEST(TrustedProtectedLifecycleRecovery, RebuiltStateHasItsIndexesAsTheRebuildMakesThem) {
    auto checkpoint = baseCheckpoint();
    auto& mount = mountAt(checkpoint, false);
    const auto rebind = lifecycleRebindRecord(mount.record, kLifecycleNow + 5, lifecycleHash('7'), lifecycleHash('b'));
    mount.lastRebindRecord = rebind;
    // Must be another request than the rebind above, since a tombstone that repeats the last
    // rebind is refused.
    mount.rebindRequestTombstones = {{lifecycleRequestID(3, 'c'), lifecycleHash('9')}};
    // The session that the rebind left behind; the session it moved to, 'b', is the active one of
    // this mount.
    mount.detachedPeerSessionBindingHashes = {lifecycleHash('7')};
    auto& lease = leaseAt(checkpoint, false);
    lease.renewReplays = {lifecycleRenewRecord(mount.record, lease.acquire, kLifecycleNow + 20)};
    lease.releaseReplay = lifecycleReleaseRecord(mount.record, lease.acquire, kLifecycleNow + 30);
    lease.released = true;

    const auto state = State::recovered(checkpoint);
    auto rebuilt = state;
    // The rebuild derives the indexes from the mounts and leases, so running it over a recovered
    // state must change nothing.
    rebuilt.rebuildIndexes();
    EXPECT_EQ(rebuilt, state);
    // One entry for the last rebind and one for the tombstone: both requests stay remembered.
    EXPECT_EQ(state.rebindRequestDigests.size(), 2u);
    EXPECT_EQ(state.renewRequestDigests.size(), 1u);
    EXPECT_EQ(state.releaseRequestDigests.size(), 1u);
    // Of the two mounts only the unretired one takes up its instance identifier, while the request
    // identifiers below are kept for both.
    EXPECT_EQ(state.mountByInstanceID.size(), 1u);
    EXPECT_EQ(state.mountRequestIDs.size(), 2u);
    EXPECT_EQ(state.checkpointReplayRetentionMilliseconds, checkpoint.replayRetentionMilliseconds);
    // The checkpoint stores just the rebind record; recovery pairs it again with the record's own
    // request digest.
    EXPECT_EQ(state.mounts.at(mount.record.mountID).lastRebindReplay,
              (TrustedProtectedRebindReplay{rebind.requestDigest, rebind}));
}

}  // namespace lifecycle_recovery_tests
}  // namespace orvel::trusted_core
