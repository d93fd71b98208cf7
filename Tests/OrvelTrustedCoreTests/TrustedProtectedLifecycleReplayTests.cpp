/*
 * Applies journal events one at a time to a recovered state and checks which of them it refuses.
 * The helpers build an enrolled state and matching records, and outcome applies an event to the
 * caller's own state, so an accepted event stays in force for the lines after it and the order of
 * the steps matters. Tests that need a state again copy it first. Some limits are reached by
 * writing into the state's maps directly, because going there by events would be refused or take
 * too long a path. The last test also compares the check made before a change with the change
 * itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRecoveredState.hpp"
#include "ProtectedLifecycleTestSupport.hpp"

namespace orvel::trusted_core {
namespace lifecycle_replay_tests {

using namespace lifecycle_testing;
using State = TrustedProtectedRecoveredState;
using Event = TrustedProtectedJournalEvent;
using Factory = TrustedProtectedJournalEvent::Factory;

// The order is fixed, as an enrolment is refused before the initialization.
State enrolled() {
    State state;
    state.apply(Factory::initialize(lifecycleInitialization()));
    state.apply(Factory::enroll(lifecycleEnrollment()));
    return state;
}

// The number sets both the time and the instance name, so different numbers give mounts that do
// not collide. The session is hash 'b' unless the caller names another.
TrustedProtectedMountRecord mountNumbered(int number, const std::string& binding = lifecycleHash('b')) {
    return lifecycleMountRecord(lifecycleEnrollment(), kLifecycleNow + number, binding,
                                "instance-" + std::to_string(number));
}

// Changes the state it is given. A refusal does not always leave it as it was: a detach can fail
// after part of its list has been applied.
std::string outcome(State& state, const Event& event) {
    return lifecycleOutcome([&] { state.apply(event); });
}

// The identifiers are passed on as they come, so the caller has to sort them. The time is the same
// for each detach, even one applied after a rebind at + 60; the replay accepts that, so these
// tests do not rely on rising times.
TrustedProtectedDetachRecord detachOf(std::vector<std::string> mountIDs, const std::string& binding) {
    return {std::move(mountIDs), binding, kLifecycleNow + 50};
}

// One state goes through the whole test. The refused events must leave it uninitialized, or the
// first valid initialize would fail as a repeat.
TEST(TrustedProtectedLifecycleReplay, PhasesOfInitializationAndEnrolment) {
    State empty;
    EXPECT_EQ(outcome(empty, Factory::enroll(lifecycleEnrollment())), "corruptState");
    auto initialization = lifecycleInitialization();
    initialization.createdAtMilliseconds = -1;
    EXPECT_EQ(outcome(empty, Factory::initialize(initialization)), "corruptState");
    // Zero is the lowest creation time accepted. It is set before the identifier is spoiled, so
    // that the upper-case letter is the only thing wrong in the next step.
    initialization.createdAtMilliseconds = 0;
    initialization.storeID[5] = 'A';
    EXPECT_EQ(outcome(empty, Factory::initialize(initialization)), "corruptState");
    initialization.storeID = lifecycleHash('0');
    EXPECT_EQ(outcome(empty, Factory::initialize(initialization)), "ok");
    // Initialization and enrolment each happen once; even an identical repeat is refused.
    EXPECT_EQ(outcome(empty, Factory::initialize(initialization)), "corruptState");
    EXPECT_EQ(outcome(empty, Factory::enroll(lifecycleEnrollment())), "ok");
    EXPECT_EQ(outcome(empty, Factory::enroll(lifecycleEnrollment())), "corruptState");
}

TEST(TrustedProtectedLifecycleReplay, ShapeAndUnknownKinds) {
    State state = enrolled();
    Event unknown = Factory::mount(mountNumbered(1));
    // The payload is still a valid mount, so the kind alone decides, and it gives an outcome of
    // its own instead of "corruptState".
    unknown.kind = "unmount";
    EXPECT_EQ(outcome(state, unknown), "unsupportedSchema");
    // An event carries the payload that its kind names and no other: this one has none, and the
    // one below has a second.
    Event bare;
    bare.kind = "mount";
    EXPECT_EQ(outcome(state, bare), "corruptState");
    Event both = Factory::mount(mountNumbered(1));
    both.enrollment = lifecycleEnrollment();
    EXPECT_EQ(outcome(state, both), "corruptState");
}

TEST(TrustedProtectedLifecycleReplay, LiveMountCapAndUniqueness) {
    State state = enrolled();
    for (int number = 0; number < 16; ++number) {
        ASSERT_EQ(outcome(state, Factory::mount(mountNumbered(number))), "ok");
    }
    // The 17th live mount. The refusal leaves 16 in place, which the copy below starts from.
    EXPECT_EQ(outcome(state, Factory::mount(mountNumbered(16))), "corruptState");
    auto withRetired = state;
    // The flag is set directly on the state. With 15 live mounts left, the mount just refused
    // fits, so the limit counts unretired mounts and not all of them.
    withRetired.mounts.begin()->second.retired = true;
    EXPECT_EQ(outcome(withRetired, Factory::mount(mountNumbered(16))), "ok");

    State small = enrolled();
    const auto first = mountNumbered(1);
    small.apply(Factory::mount(first));
    auto sameInstance = mountNumbered(2);
    // The digest and the mount identifier are computed again after the change, so the record
    // agrees with itself and only its instance is already taken.
    sameInstance.mountInstanceID = sameInstance.peerInstanceID = first.mountInstanceID;
    sameInstance.requestDigest = TrustedProtectedDigests::mountRequest(sameInstance);
    sameInstance.mountID = TrustedProtectedDigests::mountID(sameInstance);
    EXPECT_EQ(outcome(small, Factory::mount(sameInstance)), "corruptState");
    auto sameRequest = first;
    // A new mount identifier and a new instance leave the request identifier as the part that
    // repeats.
    sameRequest.mountID = lifecycleHash('9');
    sameRequest.mountInstanceID = "instance-other";
    EXPECT_EQ(outcome(small, Factory::mount(sameRequest)), "corruptState");
}

TEST(TrustedProtectedLifecycleReplay, DetachListRules) {
    std::vector<TrustedProtectedMountRecord> records = {mountNumbered(1), mountNumbered(2),
                                                        mountNumbered(3, lifecycleHash('c'))};
    // Sorted so that records[0] is below records[1]; the lists further down turn this order round
    // or repeat an entry on purpose.
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.mountID < b.mountID; });
    State state = enrolled();
    for (const auto& record : records) {
        state.apply(Factory::mount(record));
    }
    std::vector<std::string> sixtyFive(65, records[0].mountID);
    const std::string b = lifecycleHash('b');
    // A detach has to name at least one mount, and its identifiers must rise strictly: descending
    // and repeated ones are both refused.
    EXPECT_EQ(outcome(state, Factory::detach(detachOf({}, b))), "corruptState");
    EXPECT_EQ(outcome(state, Factory::detach(detachOf(sixtyFive, b))), "corruptState");
    EXPECT_EQ(outcome(state, Factory::detach(detachOf({records[1].mountID, records[0].mountID}, b))), "corruptState");
    EXPECT_EQ(outcome(state, Factory::detach(detachOf({records[0].mountID, records[0].mountID}, b))), "corruptState");

    // The mount bound to another session fails the detach after the first
    // listed mount has changed.
    const auto& other = *std::find_if(records.begin(), records.end(),
                                      [](const auto& r) { return r.activePeerSessionBindingHash == lifecycleHash('c'); });
    const auto& bound = *std::find_if(records.begin(), records.end(),
                                      [](const auto& r) { return r.activePeerSessionBindingHash == lifecycleHash('b'); });
    std::vector<std::string> pair = {bound.mountID, other.mountID};
    std::sort(pair.begin(), pair.end());
    // Works on a copy, because this refusal can leave a half-applied detach behind.
    auto partial = state;
    EXPECT_EQ(outcome(partial, Factory::detach(detachOf(pair, b))), "corruptState");
    // The list is worked through in identifier order. If the mount bound to 'c' comes first, the
    // refusal happens before the other one is touched, so the partial change can be seen only in
    // this order.
    if (pair[0] == bound.mountID) {
        EXPECT_FALSE(partial.mounts.at(bound.mountID).activePeerSessionBindingHash.has_value());
    }

    // 64 identifiers are the most one detach names.
    State many = enrolled();
    std::vector<std::string> sixtyFour;
    for (int number = 0; number < 64; ++number) {
        const auto record = mountNumbered(100 + number);
        // Mount events would stop at the limit of 16 live mounts, so the helper adds these 64.
        lifecycleAddMount(many, record);
        sixtyFour.push_back(record.mountID);
    }
    std::sort(sixtyFour.begin(), sixtyFour.end());
    EXPECT_EQ(outcome(many, Factory::detach(detachOf(sixtyFour, b))), "ok");
    // Looks at the last identifier, to show that the detach reached the end of the list. The
    // session it left is now the one that a rebind has to name.
    EXPECT_EQ(many.mounts.at(sixtyFour.back()).eligibleDetachedPeerSessionBindingHash, b);
}

// Follows one mount through sessions 'b', '7', '8' and '9'. Each detach names the session that the
// step before made active, so the steps cannot be reordered.
TEST(TrustedProtectedLifecycleReplay, RebindsRecoveriesAndTombstones) {
    State state = enrolled();
    const auto mount = mountNumbered(1);
    state.apply(Factory::mount(mount));
    state.apply(Factory::detach(detachOf({mount.mountID}, lifecycleHash('b'))));
    // The new session may not be the detached one.
    EXPECT_EQ(outcome(state, Factory::rebind(lifecycleRebindRecord(mount, kLifecycleNow + 60, lifecycleHash('b'),
                                                                   lifecycleHash('b')))),
              "corruptState");
    const auto first = lifecycleRebindRecord(mount, kLifecycleNow + 60, lifecycleHash('b'), lifecycleHash('7'));
    ASSERT_EQ(outcome(state, Factory::rebind(first)), "ok");
    // Bound again: a second rebind under a new request fails.
    EXPECT_EQ(outcome(state, Factory::rebind(lifecycleRebindRecord(mount, kLifecycleNow + 61, lifecycleHash('b'),
                                                                   lifecycleHash('8')))),
              "corruptState");
    state.apply(Factory::detach(detachOf({mount.mountID}, lifecycleHash('7'))));
    const auto second = lifecycleRebindRecord(mount, kLifecycleNow + 70, lifecycleHash('7'), lifecycleHash('8'));
    ASSERT_EQ(outcome(state, Factory::rebind(second)), "ok");
    const auto& rebound = state.mounts.at(mount.mountID);
    // The second rebind takes over the place of the last one and moves the first request to the
    // tombstones. Both stay in the index, so neither request can be used for another rebind.
    EXPECT_EQ(rebound.rebindRequestTombstones,
              (std::map<std::string, std::string>{{first.requestID, first.requestDigest}}));
    EXPECT_EQ(rebound.lastRebindReplay->record, second);
    EXPECT_TRUE(state.rebindRequestDigests.contains(first.requestID) &&
                state.rebindRequestDigests.contains(second.requestID));

    // Recovery repeats the mount's own request; nothing in the indexes moves.
    state.apply(Factory::detach(detachOf({mount.mountID}, lifecycleHash('8'))));
    // Uses the mount's original request and digest, and names the detached session '8' and the new
    // session '9'.
    TrustedProtectedMountRecoveryRecord recovery{mount.requestDigest, mount.requestID, mount.mountID,
                                                 mount.mountIncarnationID, lifecycleHash('8'), lifecycleHash('9')};
    // Differs from the accepted recovery only in its request identifier, so a recovery cannot come
    // under a request of its own.
    auto foreign = recovery;
    foreign.requestID = lifecycleRequestID(kLifecycleNow + 80, 'a');
    EXPECT_EQ(outcome(state, Factory::recoverMount(foreign)), "corruptState");
    const auto before = state;
    ASSERT_EQ(outcome(state, Factory::recoverMount(recovery)), "ok");
    EXPECT_EQ(state.rebindRequestDigests, before.rebindRequestDigests);
    EXPECT_EQ(state.mountRequestIDs, before.mountRequestIDs);
    EXPECT_EQ(state.mounts.at(mount.mountID).rebindRequestTombstones, rebound.rebindRequestTombstones);

    // Eight tombstones refuse any further rebind, even without a last rebind.
    state.apply(Factory::detach(detachOf({mount.mountID}, lifecycleHash('9'))));
    auto& full = state.mounts.at(mount.mountID);
    // Without a last rebind the next one has nothing to turn into a tombstone, yet a full set
    // still refuses it.
    full.lastRebindReplay.reset();
    for (int index = 0; full.rebindRequestTombstones.size() < 8; ++index) {
        full.rebindRequestTombstones[lifecycleRequestID(index, 'c')] = lifecycleHash('1');
    }
    const auto refused = lifecycleRebindRecord(mount, kLifecycleNow + 90, lifecycleHash('9'), lifecycleHash('6'));
    EXPECT_EQ(outcome(state, Factory::rebind(refused)), "corruptState");
    // With one tombstone removed, leaving 7, the very same event is accepted, which shows that the
    // count was the reason for the refusal.
    full.rebindRequestTombstones.erase(full.rebindRequestTombstones.begin());
    EXPECT_EQ(outcome(state, Factory::rebind(refused)), "ok");
}

// Two limits are tested here, live leases in a state and renew replays on one lease, along with
// the rules that tie a lease to its mount.
TEST(TrustedProtectedLifecycleReplay, LeaseCapsAndRules) {
    State state = enrolled();
    const auto mount = mountNumbered(1);
    state.apply(Factory::mount(mount));
    const auto enrollment = lifecycleEnrollment();
    for (int index = 0; index < 64; ++index) {
        ASSERT_EQ(outcome(state, Factory::acquire(lifecycleAcquireRecord(mount, enrollment, kLifecycleNow + index))), "ok");
    }
    const auto extra = lifecycleAcquireRecord(mount, enrollment, kLifecycleNow + 100);
    // The 65th live lease. Releasing any of the 64 makes room, and the same event then passes, so
    // released leases do not count towards the limit.
    EXPECT_EQ(outcome(state, Factory::acquire(extra)), "corruptState");
    const auto& firstLease = state.leases.begin()->second.acquire;
    state.apply(Factory::release(lifecycleReleaseRecord(mount, firstLease, kLifecycleNow + 101)));
    EXPECT_EQ(outcome(state, Factory::acquire(extra)), "ok");

    // Renew, release and their refusals on one lease.
    State leases = enrolled();
    leases.apply(Factory::mount(mount));
    auto otherView = lifecycleAcquireRecord(mount, enrollment, kLifecycleNow + 1);
    // Changed after the record was built; an acquire is accepted only with the view hash that
    // belongs to it.
    otherView.expectedViewHash = lifecycleHash('9');
    EXPECT_EQ(outcome(leases, Factory::acquire(otherView)), "corruptState");
    const auto acquire = lifecycleAcquireRecord(mount, enrollment, kLifecycleNow + 1, 120'000);
    leases.apply(Factory::acquire(acquire));
    const auto shorter = lifecycleRenewRecord(mount, acquire, kLifecycleNow + 2, 1'000);
    ASSERT_EQ(outcome(leases, Factory::renew(shorter)), "ok");
    // The state takes over the renewal's expiry as it is and does not keep the later of the two,
    // so a renewal can also bring the end of a lease forward.
    EXPECT_EQ(leases.leases.at(acquire.leaseID).expiresAtMilliseconds, shorter.expiresAtMilliseconds);
    auto otherMount = lifecycleRenewRecord(mount, acquire, kLifecycleNow + 3);
    // A renewal must name the mount that holds the lease as well as the lease itself.
    otherMount.mountID = lifecycleHash('9');
    EXPECT_EQ(outcome(leases, Factory::renew(otherMount)), "corruptState");

    // 4095 renew replays accept one more; 4096 refuse it.
    auto& lease = leases.leases.at(acquire.leaseID);
    // Fills the map directly. It already has the entry of the renewal above, so 4'094 fillers
    // bring it to 4'095. A running state allows far more replays than the 8 that a lease snapshot
    // in a checkpoint may carry.
    for (int index = 0; lease.renewReplays.size() < 4095; ++index) {
        lease.renewReplays["filler-" + std::to_string(index)] = shorter;
    }
    ASSERT_EQ(outcome(leases, Factory::renew(lifecycleRenewRecord(mount, acquire, kLifecycleNow + 4))), "ok");
    EXPECT_EQ(outcome(leases, Factory::renew(lifecycleRenewRecord(mount, acquire, kLifecycleNow + 5))), "corruptState");

    // The limit on renew replays does not stop a release, so a lease with a full set can still be
    // ended.
    leases.apply(Factory::release(lifecycleReleaseRecord(mount, acquire, kLifecycleNow + 6)));
    // A fresh request does not help: a lease is released once.
    EXPECT_EQ(outcome(leases, Factory::release(lifecycleReleaseRecord(mount, acquire, kLifecycleNow + 7))), "corruptState");
    EXPECT_EQ(outcome(leases, Factory::renew(lifecycleRenewRecord(mount, acquire, kLifecycleNow + 8))), "corruptState");

    // No acquire on a detached mount.
    leases.apply(Factory::detach(detachOf({mount.mountID}, lifecycleHash('b'))));
    EXPECT_EQ(outcome(leases, Factory::acquire(lifecycleAcquireRecord(mount, enrollment, kLifecycleNow + 9))),
              "corruptState");
}

// A checkpoint event has two paths. On a state with contents it must agree with that state; on an
// empty one it supplies the contents, as State::recovered does.
TEST(TrustedProtectedLifecycleReplay, CheckpointOnAnEmptyStateSkipsCompactionValidation) {
    State state = enrolled();
    const auto mount = mountNumbered(1);
    state.apply(Factory::mount(mount));
    auto configuration = lifecycleSmallCapConfiguration();
    const auto checkpoint = state.checkpoint(kLifecycleNow + 10, configuration);

    // Validated against the running state, a changed retention is refused...
    auto running = state;
    // Stands for a retention remembered from an earlier checkpoint, which the new one does not
    // match.
    running.checkpointReplayRetentionMilliseconds = 120'000;
    EXPECT_EQ(outcome(running, Factory::checkpoint(checkpoint)), "corruptState");
    // ...while a replay that starts at the checkpoint installs it as it is.
    State empty;
    ASSERT_EQ(outcome(empty, Factory::checkpoint(checkpoint)), "ok");
    EXPECT_EQ(empty, State::recovered(checkpoint));
    EXPECT_EQ(outcome(state, Factory::checkpoint(checkpoint)), "ok");
    // Both paths end in the same state, so a replay may begin at the checkpoint or at the first
    // event without a difference.
    EXPECT_EQ(state, empty);
}

// Each event kind's refusals of repeated requests and wrong sessions, next
// to the same event unrepeated, which the state accepts.
TEST(TrustedProtectedLifecycleReplay, RepeatedRequestsAndWrongSessionsAreRefused) {
    const auto enrollment = lifecycleEnrollment();
    const auto bound = mountNumbered(1);
    const auto detached = mountNumbered(2, lifecycleHash('c'));
    State base = enrolled();
    base.apply(Factory::mount(bound));
    base.apply(Factory::mount(detached));
    // Leaves the second mount without an active session, which the rebind and the recovery below
    // need; the first one stays attached and holds both leases.
    base.apply(Factory::detach(detachOf({detached.mountID}, lifecycleHash('c'))));
    const auto first = lifecycleAcquireRecord(bound, enrollment, kLifecycleNow + 10);
    const auto second = lifecycleAcquireRecord(bound, enrollment, kLifecycleNow + 11);
    base.apply(Factory::acquire(first));
    base.apply(Factory::acquire(second));
    const auto renewed = lifecycleRenewRecord(bound, first, kLifecycleNow + 20);
    base.apply(Factory::renew(renewed));

    const auto rebind = lifecycleRebindRecord(detached, kLifecycleNow + 30, lifecycleHash('c'), lifecycleHash('7'));
    const TrustedProtectedMountRecoveryRecord recovery{detached.requestDigest, detached.requestID, detached.mountID,
                                                       detached.mountIncarnationID, lifecycleHash('c'),
                                                       lifecycleHash('9')};
    auto recoveryToDetached = recovery;
    // Names as its new session the very one that the mount was detached from.
    recoveryToDetached.activePeerSessionBindingHash = lifecycleHash('c');
    auto otherLeaseSameRequest = first;
    // The lease identifier is new, so the request already used by the first acquire is what stands
    // in the way.
    otherLeaseSameRequest.leaseID = lifecycleHash('9');
    auto wrongIncarnation = lifecycleAcquireRecord(bound, enrollment, kLifecycleNow + 12);
    // Names the right mount but another incarnation of it, so the mount identifier alone is not
    // enough to acquire a lease.
    wrongIncarnation.holderMountIncarnationID += "x";
    // Built with the same time as the renewal applied above, which gives it the same request
    // identifier, but for the other lease. Renew requests are therefore unique in the whole state,
    // not just within one lease.
    auto renewOfSecondWithFirstsRequest = lifecycleRenewRecord(bound, second, kLifecycleNow + 20);
    auto renewOfUnknownLease = lifecycleRenewRecord(bound, first, kLifecycleNow + 21);
    renewOfUnknownLease.leaseID = lifecycleHash('9');
    const auto release = lifecycleReleaseRecord(bound, first, kLifecycleNow + 40);

    struct Case {
        const char* name;
        // Puts a request straight into an index where a real event would also change the mount or
        // the lease. The digest stored is the event's own, so even an exact repeat is refused.
        std::function<void(State&)> prepare;
        Event event;
        const char* outcome;
    };
    const auto none = [](State&) {};
    const Case cases[] = {
        {"rebind", none, Factory::rebind(rebind), "ok"},
        {"rebind of a remembered request",
         [&](State& s) { s.rebindRequestDigests[rebind.requestID] = rebind.requestDigest; }, Factory::rebind(rebind),
         "corruptState"},
        {"recover-mount", none, Factory::recoverMount(recovery), "ok"},
        {"recover-mount to a detached session", none, Factory::recoverMount(recoveryToDetached), "corruptState"},
        {"acquire", none, Factory::acquire(lifecycleAcquireRecord(bound, enrollment, kLifecycleNow + 12)), "ok"},
        {"acquire of an existing lease", none, Factory::acquire(first), "corruptState"},
        {"acquire of a remembered request", none, Factory::acquire(otherLeaseSameRequest), "corruptState"},
        {"acquire on another incarnation", none, Factory::acquire(wrongIncarnation), "corruptState"},
        {"renew", none, Factory::renew(lifecycleRenewRecord(bound, first, kLifecycleNow + 21)), "ok"},
        {"renew repeated", none, Factory::renew(renewed), "corruptState"},
        {"renew of a request another lease remembers", none, Factory::renew(renewOfSecondWithFirstsRequest),
         "corruptState"},
        {"renew of an unknown lease", none, Factory::renew(renewOfUnknownLease), "corruptState"},
        {"release", none, Factory::release(release), "ok"},
        {"release of a remembered request",
         [&](State& s) { s.releaseRequestDigests[release.requestID] = release.requestDigest; },
         Factory::release(release), "corruptState"},
    };
    for (const auto& testCase : cases) {
        // Each case starts from its own copy; otherwise an accepted rebind would attach the mount
        // and make the recovery cases after it fail.
        auto state = base;
        testCase.prepare(state);
        // Taken after prepare, so that the entries it adds do not count as a change made by the
        // event.
        const auto before = state;
        if (State::checksBeforeChanging(testCase.event)) {
            // A commit checks a lease event on the state itself before it
            // writes the record, then applies it there: the check gives the
            // application's outcome and changes nothing.
            EXPECT_EQ(lifecycleOutcome([&] { state.checkApplication(testCase.event); }), testCase.outcome)
                << testCase.name;
            EXPECT_EQ(state, before) << testCase.name;
        }
        EXPECT_EQ(outcome(state, testCase.event), testCase.outcome) << testCase.name;
        // Accepted events are left out, since they are meant to change the state. A detach could
        // not be held to this comparison, because its list may be half applied when it is refused.
        if (std::string(testCase.outcome) != "ok") {
            // These kinds refuse before they change anything.
            EXPECT_EQ(state, before) << testCase.name;
        }
    }
}

}  // namespace lifecycle_replay_tests
}  // namespace orvel::trusted_core
