/*
 * Tests how a lifecycle state is compacted into a checkpoint and how the result is proven against
 * its source. A Fixture state goes through checkpoint(at, settings), State::recovered rebuilds a
 * state from the result, and validateCompaction compares that state with the one it came from.
 * Times are placed around kAt, the moment of the checkpoint, and kCutoff, the edge of the replay
 * retention. Requests may be forgotten when the replay floor covers them, so most tests watch the
 * floor together with what was dropped. A refusal is "corruptState", and the source state must
 * stay equal to a copy taken before.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRecoveredState.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedValidation.hpp"
#include "ProtectedLifecycleTestSupport.hpp"

namespace orvel::trusted_core {
namespace lifecycle_checkpoint_tests {

using namespace lifecycle_testing;
using State = TrustedProtectedRecoveredState;

// The moment at which most checkpoints are taken. It lies far enough after kLifecycleNow that the
// cutoff still falls later than that base, at kLifecycleNow + 40,000.
constexpr std::int64_t kAt = kLifecycleNow + 100'000;
// Also the shortest retention a checkpoint accepts: the precondition test lowers it by one
// millisecond to 59,999 and expects a refusal.
constexpr std::int64_t kRetention = 60'000;
constexpr std::int64_t kCutoff = kAt - kRetention;

// Retention is fixed to kRetention so that a checkpoint at kAt has its cutoff at kCutoff. The
// default of 8 renew replays is the largest accepted value, as 9 is refused; tests pass smaller
// caps to force drops with few entries.
TrustedProtectedStoreConfiguration configuration(std::int64_t tombstones = 8, std::int64_t renews = 8) {
    auto result = TrustedProtectedStoreConfiguration::injected("/tmp/lifecycle", 0);
    result.replayRetentionMilliseconds = kRetention;
    result.maximumRebindRequestTombstonesPerMount = tombstones;
    result.maximumRenewReplaysPerLease = renews;
    return result;
}

// An enrolled state with one bound mount and one lease running past kAt.
struct Fixture {
    // State, mount and acquire describe the same objects: the maps in state hold the live
    // versions, while the two records supply the IDs for looking them up and the input for
    // building later requests.
    State state = lifecycleEnrolledState();
    TrustedProtectedMountRecord mount = lifecycleMountRecord(lifecycleEnrollment());
    TrustedProtectedAcquireRecord acquire;
    Fixture() {
        lifecycleAddMount(state, mount);
        // The request lies 1,000 ms before kAt and so well after kCutoff. The floor of an ordinary
        // checkpoint does not cover it, which later cases rely on when they drop this lease.
        acquire = lifecycleAcquireRecord(mount, lifecycleEnrollment(), kAt - 1'000, 300'000);
        lifecycleAddLease(state, acquire);
    }
    TrustedProtectedMountState& mountState() { return state.mounts.at(mount.mountID); }
    TrustedProtectedLeaseState& leaseState() { return state.leases.at(acquire.leaseID); }
    // Moves the active session to the detached side, as both the eligible hash and a member of the
    // set. It needs an active session, because the optional is dereferenced unchecked, so it can
    // be called once per fixture.
    void detach(std::int64_t at) {
        auto& m = mountState();
        m.eligibleDetachedPeerSessionBindingHash = *m.activePeerSessionBindingHash;
        m.detachedPeerSessionBindingHashes.insert(*m.activePeerSessionBindingHash);
        // The reset comes after both copies, since they read the active hash.
        m.activePeerSessionBindingHash.reset();
        m.detachedAtMilliseconds = at;
    }
    // Request times run from, from + 1 and so on, which gives every renew its own ID and makes the
    // first one the earliest. The digest is entered in the state-wide index as well as in the
    // lease, so that the two stay in agreement.
    void addRenews(int count, std::int64_t from) {
        for (int index = 0; index < count; ++index) {
            const auto renew = lifecycleRenewRecord(mount, acquire, from + index);
            leaseState().renewReplays[renew.requestID] = renew;
            state.renewRequestDigests[renew.requestID] = renew.requestDigest;
        }
    }
    // Tombstone IDs are built with 'c' while the renews are expected with 'e', so the two kinds do
    // not collide even at the same millisecond.
    void addTombstones(int count, std::int64_t from) {
        for (int index = 0; index < count; ++index) {
            mountState().rebindRequestTombstones[lifecycleRequestID(from + index, 'c')] = lifecycleHash('9');
        }
    }
};

TrustedProtectedReplayCursor cursorOf(const std::string& requestID) {
    return TrustedProtectedValidation::requestCursor(requestID);
}

// A negative time, a setting out of range and a missing initialization each stop the checkpoint.
// The caps are bounded on both sides: 0 retired leases is too few, 33 retired mounts too many.
TEST(TrustedProtectedLifecycleCheckpoint, PreconditionsFailWithCorruptStateAndLeaveTheStateUnchanged) {
    struct Case {
        const char* name;
        std::int64_t at;
        std::function<void(TrustedProtectedStoreConfiguration&, State&)> change;
    };
    const Case cases[] = {
        {"at -1", -1, [](auto&, auto&) {}},
        {"33 retired mounts", kAt, [](auto& c, auto&) { c.maximumRetiredMounts = 33; }},
        {"0 retired leases", kAt, [](auto& c, auto&) { c.maximumRetiredLeases = 0; }},
        {"9 renew replays", kAt, [](auto& c, auto&) { c.maximumRenewReplaysPerLease = 9; }},
        {"retention below minimum", kAt, [](auto& c, auto&) { c.replayRetentionMilliseconds = 59'999; }},
        {"no initialization", kAt, [](auto&, auto& s) { s.initialization.reset(); }},
    };
    for (const auto& testCase : cases) {
        Fixture fixture;
        auto settings = configuration();
        testCase.change(settings, fixture.state);
        // Copied after the change, so the comparison below shows what checkpoint() did to the
        // state and not what the case did.
        const auto before = fixture.state;
        EXPECT_EQ(lifecycleOutcome([&] { (void)fixture.state.checkpoint(testCase.at, settings); }), "corruptState")
            << testCase.name;
        EXPECT_EQ(fixture.state, before) << testCase.name;
    }
}

TEST(TrustedProtectedLifecycleCheckpoint, FloorStartsAtTheEndOfTheCutoffMillisecond) {
    Fixture fixture;
    // The cutoff would be 59,999 - 60,000 = -1, and the floor starts at millisecond 0 instead of
    // going negative.
    EXPECT_EQ(fixture.state.checkpoint(kRetention - 1, configuration()).replayFloor, State::endOfMillisecondCursor(0));

    // The old floor lies inside the cutoff millisecond, before its end, so it moves forward to
    // that end.
    fixture.state.replayFloor = cursorOf(lifecycleRequestID(kCutoff, 'f'));
    EXPECT_EQ(fixture.state.checkpoint(kAt, configuration()).replayFloor, State::endOfMillisecondCursor(kCutoff));

    // One millisecond past the cutoff the old floor is already higher than the new start and is
    // kept. Lowering it would make requests acceptable again that were already covered.
    const auto later = cursorOf(lifecycleRequestID(kCutoff + 1, '0'));
    fixture.state.replayFloor = later;
    EXPECT_EQ(fixture.state.checkpoint(kAt, configuration()).replayFloor, later);
}

TEST(TrustedProtectedLifecycleCheckpoint, RenewAndTombstoneCapsAtTheirEdges) {
    struct Case {
        int renews;
        int tombstones;
        std::size_t keptRenews;
        std::size_t keptTombstones;
    };
    // The two caps do not work alike. With both at 8, nine renews leave 8, but eight tombstones
    // leave 7: tombstones are trimmed to one below their cap, renews to the cap itself. The second
    // and fourth cases sit exactly at those limits and lose nothing.
    for (const auto& testCase : {Case{9, 0, 8, 0}, Case{8, 0, 8, 0}, Case{0, 8, 0, 7}, Case{0, 7, 0, 7}}) {
        Fixture fixture;
        // Ten milliseconds above the cutoff none of these requests is covered by the starting
        // floor, so a missing one can only have been removed by its cap.
        const std::int64_t from = kCutoff + 10;
        fixture.addRenews(testCase.renews, from);
        fixture.addTombstones(testCase.tombstones, from);
        const auto checkpoint = fixture.state.checkpoint(kAt, configuration());
        ASSERT_EQ(checkpoint.leases.size(), 1u);
        EXPECT_EQ(checkpoint.leases[0].renewReplays.size(), testCase.keptRenews);
        EXPECT_EQ(checkpoint.mounts[0].rebindRequestTombstones.size(), testCase.keptTombstones);
        // Decides which floor to expect: a drop must raise it to the dropped request, and without
        // one it stays where the cutoff put it.
        const bool dropped = testCase.keptRenews < static_cast<std::size_t>(testCase.renews) ||
                             testCase.keptTombstones < static_cast<std::size_t>(testCase.tombstones);
        if (dropped) {
            // The earliest one went, and the floor covers it exactly.
            const auto expected = testCase.renews > 0 ? lifecycleRequestID(from, 'e') : lifecycleRequestID(from, 'c');
            EXPECT_EQ(checkpoint.replayFloor, cursorOf(expected));
            if (testCase.renews > 0) {
                EXPECT_NE(checkpoint.leases[0].renewReplays.front().requestID, expected);
            } else {
                EXPECT_NE(checkpoint.mounts[0].rebindRequestTombstones.front().requestID, expected);
            }
        } else {
            // Nothing was forgotten, so there is no reason to refuse more requests than the cutoff
            // already does.
            EXPECT_EQ(checkpoint.replayFloor, State::endOfMillisecondCursor(kCutoff));
        }
        // Dropping entries is sound only if the raised floor accounts for them, and the compaction
        // check confirms this against the untrimmed source.
        EXPECT_NO_THROW(State::recovered(checkpoint).validateCompaction(fixture.state, checkpoint));
    }
}

TEST(TrustedProtectedLifecycleCheckpoint, DetachedMountRetiresAtTheCutoffAndNotAfter) {
    // The edge is inclusive: a mount detached exactly at kCutoff retires, one detached a
    // millisecond later stays.
    for (const std::int64_t detachedAt : {kCutoff, kCutoff + 1}) {
        Fixture fixture;
        // A lease still running would keep the mount from retiring, so the detach time would no
        // longer be what decides.
        fixture.leaseState().released = true;
        fixture.detach(detachedAt);
        // The rebind at kCutoff - 5 and the tombstone at kCutoff - 10 both lie under the floor.
        // Retiring the mount can therefore forget them without raising the floor.
        const auto rebind = lifecycleRebindRecord(fixture.mount, kCutoff - 5, lifecycleHash('b'), lifecycleHash('7'));
        fixture.mountState().lastRebindReplay = TrustedProtectedRebindReplay{rebind.requestDigest, rebind};
        fixture.addTombstones(1, kCutoff - 10);
        const auto checkpoint = fixture.state.checkpoint(kAt, configuration());
        const auto& snapshot = checkpoint.mounts.at(0);
        EXPECT_EQ(snapshot.retired, detachedAt == kCutoff) << detachedAt;
        // Retiring clears what is needed to rebind: the eligible session, the last rebind and the
        // tombstones. The detached set and the detach time stay, so the record still shows which
        // session ended and when.
        if (snapshot.retired) {
            EXPECT_FALSE(snapshot.eligibleDetachedPeerSessionBindingHash.has_value());
            EXPECT_FALSE(snapshot.lastRebindRecord.has_value());
            EXPECT_TRUE(snapshot.rebindRequestTombstones.empty());
            EXPECT_EQ(snapshot.detachedPeerSessionBindingHashes, std::vector<std::string>{lifecycleHash('b')});
            EXPECT_EQ(snapshot.detachedAtMilliseconds, kCutoff);
        }
        EXPECT_NO_THROW(State::recovered(checkpoint).validateCompaction(fixture.state, checkpoint));
    }
}

TEST(TrustedProtectedLifecycleCheckpoint, ExpiredLeaseRetiresFirstSoItsMountRetiresInTheSameCheckpoint) {
    Fixture fixture;
    // An expiry equal to the checkpoint time already counts as over.
    fixture.leaseState().expiresAtMilliseconds = kAt;
    fixture.detach(kCutoff - 1);
    // An older detached session leaves the set; only the eligible one stays.
    fixture.mountState().detachedPeerSessionBindingHashes.insert(lifecycleHash('6'));
    const auto checkpoint = fixture.state.checkpoint(kAt, configuration());
    // Leases have to be handled before mounts. In the other order the mount would still see an
    // unretired lease and would have to wait for a later checkpoint.
    EXPECT_TRUE(checkpoint.leases.at(0).retired);
    EXPECT_TRUE(checkpoint.mounts.at(0).retired);
    EXPECT_EQ(checkpoint.mounts.at(0).detachedPeerSessionBindingHashes, std::vector<std::string>{lifecycleHash('b')});
    // checkpoint() works on its own copy, so the lease in the source state is still not retired.
    EXPECT_FALSE(fixture.leaseState().retired);
}

// A detach puts the eligible session in the detached set, but a stored
// checkpoint may carry an eligible hash outside it. Checkpointing the state
// rebuilt from such a checkpoint must never grow the set (the compaction
// check refuses that), so the eligible hash stays only when it was in it.
TEST(TrustedProtectedLifecycleCheckpoint, DetachedSetKeepsTheEligibleSessionOnlyWhenItHeldIt) {
    struct Case {
        const char* name;
        // Written into the stored checkpoint before rebuilding; kept is what the next checkpoint
        // must make of it. An older session such as '6' is dropped whether or not the eligible 'b'
        // is there to stay.
        std::vector<std::string> detached;
        bool retires;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"eligible among older sessions", {lifecycleHash('6'), lifecycleHash('b')}, false, {lifecycleHash('b')}},
        {"eligible outside the set", {lifecycleHash('6')}, false, {}},
        {"eligible with an empty set", {}, false, {}},
        {"eligible outside the set, mount retiring", {lifecycleHash('6')}, true, {}},
    };
    for (const auto& testCase : cases) {
        Fixture fixture;
        if (testCase.retires) {
            // Detached before the next checkpoint's cutoff, its lease over.
            fixture.leaseState().released = true;
            // The first checkpoint, at kAt - 500, has its cutoff at kCutoff - 500, which is
            // earlier than this detach, so the mount survives it. The second, at kAt, has its
            // cutoff at kCutoff and retires the mount.
            fixture.detach(kCutoff - 1);
        } else {
            // Later than kCutoff, so the mount survives both checkpoints and its eligible session
            // stays.
            fixture.detach(kAt - 1'000);
        }
        // Stored and rebuilt first, as a daemon holding it would have it.
        auto stored = fixture.state.checkpoint(kAt - 500, configuration());
        // A mount retired this early would have lost its eligible session, and the cases would no
        // longer test what their names say.
        ASSERT_FALSE(stored.mounts.at(0).retired) << testCase.name;
        // Edited in the stored form because detach() puts the eligible hash into the set and so
        // cannot produce these combinations.
        stored.mounts.at(0).detachedPeerSessionBindingHashes = testCase.detached;
        const State rebuilt = State::recovered(stored);
        // Shows that rebuilding accepts an eligible hash outside the set and does not add or
        // remove it on the way.
        ASSERT_EQ(rebuilt.mounts.begin()->second.eligibleDetachedPeerSessionBindingHash, lifecycleHash('b'))
            << testCase.name;

        const auto checkpoint = rebuilt.checkpoint(kAt, configuration());
        const auto& mount = checkpoint.mounts.at(0);
        EXPECT_EQ(mount.retired, testCase.retires) << testCase.name;
        EXPECT_EQ(mount.detachedPeerSessionBindingHashes, testCase.kept) << testCase.name;
        EXPECT_EQ(mount.eligibleDetachedPeerSessionBindingHash,
                  testCase.retires ? std::nullopt : std::optional<std::string>(lifecycleHash('b')))
            << testCase.name;
        EXPECT_NO_THROW(State::recovered(checkpoint).validateCompaction(rebuilt, checkpoint)) << testCase.name;
    }
}

// The builder raises its floor to requests it forgets; a request journaled
// before the wall clock stepped back can carry a time after the checkpoint.
// Such a floor would not rebuild, so the builder refuses instead.
TEST(TrustedProtectedLifecycleCheckpoint, FloorRaisedPastTheCheckpointTimeIsRefusedAndStateUnchanged) {
    for (const bool renews : {true, false}) {
        Fixture fixture;
        if (renews) {
            // Three renews against a cap of 2 lose the earliest, at kAt + 5,000. The floor would
            // have to rise to that time, which is later than the checkpoint.
            fixture.addRenews(3, kAt + 5'000);
        } else {
            // Two are enough for tombstones, because a cap of 2 keeps just one. The dropped one
            // again lies at kAt + 5,000.
            fixture.addTombstones(2, kAt + 5'000);
        }
        const auto before = fixture.state;
        EXPECT_EQ(lifecycleOutcome([&] { (void)fixture.state.checkpoint(kAt, configuration(2, 2)); }), "corruptState")
            << renews;
        EXPECT_EQ(fixture.state, before);
        // Once the clock has caught up, the same state checkpoints.
        const auto checkpoint = fixture.state.checkpoint(kAt + 5'000, configuration(2, 2));
        // Now the dropped request and the checkpoint share a millisecond. A floor that reaches the
        // checkpoint time without passing it is accepted.
        EXPECT_NO_THROW(State::recovered(checkpoint).validateCompaction(fixture.state, checkpoint));
    }
}

// The other ways a state journaled before the clock stepped back can yield a
// checkpoint that would not rebuild: a retired lease that still runs past the
// checkpoint time, and requests forgotten by the trim or by retiring a mount
// that carry later times. Each is refused; the state stays as it was.
TEST(TrustedProtectedLifecycleCheckpoint, CheckpointsThatWouldNotRebuildAreRefused) {
    struct Case {
        const char* name;
        std::function<void(Fixture&, TrustedProtectedStoreConfiguration&)> prepare;
    };
    const Case cases[] = {
        {"retired lease running past the checkpoint",
         [](Fixture& f, auto&) { f.leaseState().retired = true; }},
        {"trimmed retired lease requested after the checkpoint",
         [](Fixture& f, auto& settings) {
             // Both added leases are released and so retire, but there is room for one. Whichever
             // is trimmed was requested after kAt, so the floor would have to rise past the
             // checkpoint time.
             settings.maximumRetiredLeases = 1;
             for (const std::int64_t at : {kAt + 5'000, kAt + 6'000}) {
                 const auto acquire = lifecycleAcquireRecord(f.mount, lifecycleEnrollment(), at);
                 lifecycleAddLease(f.state, acquire);
                 f.state.leases.at(acquire.leaseID).released = true;
             }
         }},
        {"retired mount rebound after the checkpoint",
         [](Fixture& f, auto&) {
             f.leaseState().released = true;
             // The mount is ready to retire, and retiring forgets its last rebind. As that rebind
             // is dated kAt + 5,000, covering it would again put the floor after the checkpoint.
             f.detach(kCutoff - 1);
             const auto rebind = lifecycleRebindRecord(f.mount, kAt + 5'000, lifecycleHash('b'), lifecycleHash('7'));
             f.mountState().lastRebindReplay = TrustedProtectedRebindReplay{rebind.requestDigest, rebind};
         }},
    };
    for (const auto& testCase : cases) {
        Fixture fixture;
        auto settings = configuration();
        testCase.prepare(fixture, settings);
        const auto before = fixture.state;
        EXPECT_EQ(lifecycleOutcome([&] { (void)fixture.state.checkpoint(kAt, settings); }), "corruptState")
            << testCase.name;
        EXPECT_EQ(fixture.state, before) << testCase.name;
    }
}

TEST(TrustedProtectedLifecycleCheckpoint, CompactionValidationRules) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> prepare;
        // Edits the rebuilt state just before validation, while prepare shapes the source before
        // the checkpoint is taken. The first therefore makes the two sides differ, the second
        // changes both.
        std::function<void(State& compacted)> change;
        const char* outcome;
    };
    // Does not set the retired flags itself. It leaves the lease released and the mount detached
    // before the cutoff, so either the checkpoint retires them or a case sets the flags to
    // describe a state where that happened earlier.
    const auto retireDetachedMount = [](Fixture& f) {
        f.leaseState().released = true;
        f.leaseState().releaseReplay = lifecycleReleaseRecord(f.mount, f.acquire, kAt - 900);
        f.detach(kCutoff - 1);
    };
    const Case cases[] = {
        {"attached mount with running lease", [](Fixture&) {}, [](State&) {}, "ok"},
        {"floor one millisecond below previous",
         [](Fixture& f) { f.state.replayFloor = State::endOfMillisecondCursor(kCutoff); },
         [](State& c) { c.replayFloor = State::endOfMillisecondCursor(kCutoff - 1); }, "corruptState"},
        {"retention differs from the previous checkpoint's",
         [](Fixture& f) { f.state.checkpointReplayRetentionMilliseconds = kRetention + 1; }, [](State&) {},
         "corruptState"},
        {"un-retires a mount",
         [&](Fixture& f) {
             retireDetachedMount(f);
             f.mountState().retired = true;
             // A retired mount carries no eligible session, so the hash is cleared along with
             // setting the flag to keep the source state consistent.
             f.mountState().eligibleDetachedPeerSessionBindingHash.reset();
             f.leaseState().retired = true;
         },
         [](State& c) { c.mounts.begin()->second.retired = false; }, "corruptState"},
        {"drops a released lease above the floor",
         [&](Fixture& f) { f.leaseState().released = true; },
         [](State& c) { c.leases.clear(); }, "corruptState"},
        {"drops a covered mount retired before",
         [&](Fixture& f) {
             retireDetachedMount(f);
             f.mountState().retired = true;
             f.mountState().eligibleDetachedPeerSessionBindingHash.reset();
             f.leaseState().retired = true;
             // Raises the floor to the end of kAt, above the lease request at kAt - 1,000. With
             // the mount retired before and its requests covered, dropping both is allowed. The
             // end of the checkpoint's own millisecond is still not too late for a floor.
             f.state.replayFloor = State::endOfMillisecondCursor(kAt);
         },
         [](State& c) {
             c.mounts.clear();
             c.leases.clear();
         },
         "ok"},
    };
    for (const auto& testCase : cases) {
        Fixture fixture;
        testCase.prepare(fixture);
        // Runs outside lifecycleOutcome, so a refusal by the builder would fail the test. In the
        // case of the differing retention, the builder accepts the state and it is the validation
        // that refuses it.
        const auto checkpoint = fixture.state.checkpoint(kAt, configuration());
        auto compacted = State::recovered(checkpoint);
        testCase.change(compacted);
        // The rebuilt state is the receiver and the uncompacted source is the argument. The
        // checkpoint is passed too, as it was before the edit.
        EXPECT_EQ(lifecycleOutcome([&] { compacted.validateCompaction(fixture.state, checkpoint); }), testCase.outcome)
            << testCase.name;
    }
}

// One change per rule of the compaction check, on the state rebuilt from a
// sound checkpoint of the fixture; each breaks exactly that rule.
TEST(TrustedProtectedLifecycleCheckpoint, CompactionValidationRefusesEachRule) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> prepare;
        std::function<void(State& compacted)> change;
        const char* outcome;
    };
    const auto none = [](Fixture&) {};
    // Lifts the floor over the requests made up to kAt, so that an uncovered request cannot be the
    // reason for a refusal and the rule under test is left on its own.
    const auto coverAll = [](State& c) { c.replayFloor = State::endOfMillisecondCursor(kAt); };
    // Several rules appear as pairs that differ only in time. A tombstone or renew at kAt - 10
    // lies above the floor and may not vanish, while one at kCutoff - 10 lies below it and may.
    // The accepted half of a pair shows that the refusal comes from coverage and not from the
    // removal as such.
    const Case cases[] = {
        {"initialization differs", none, [](State& c) { c.initialization->createdAtMilliseconds += 1; },
         "corruptState"},
        {"enrolment differs", none, [](State& c) { c.enrollment.reset(); }, "corruptState"},
        {"retention equal to the previous checkpoint's",
         [](Fixture& f) { f.state.checkpointReplayRetentionMilliseconds = kRetention; }, [](State&) {}, "ok"},
        {"floor lost", [](Fixture& f) { f.state.replayFloor = State::endOfMillisecondCursor(kCutoff - 5); },
         [](State& c) { c.replayFloor.reset(); }, "corruptState"},
        {"kept mount record differs", none,
         [](State& c) { c.mounts.begin()->second.record.mountIncarnationID += "x"; }, "corruptState"},
        {"detached set grows", none,
         [](State& c) { c.mounts.begin()->second.detachedPeerSessionBindingHashes.insert(lifecycleHash('6')); },
         "corruptState"},
        {"kept mount changes its session", none,
         [](State& c) { c.mounts.begin()->second.activePeerSessionBindingHash = lifecycleHash('6'); },
         "corruptState"},
        {"kept mount gains a tombstone", none,
         [](State& c) { c.mounts.begin()->second.rebindRequestTombstones[lifecycleRequestID(1, 'c')] = lifecycleHash('9'); },
         "corruptState"},
        {"uncovered tombstone dropped", [](Fixture& f) { f.addTombstones(1, kAt - 10); },
         [](State& c) { c.mounts.begin()->second.rebindRequestTombstones.clear(); }, "corruptState"},
        {"covered tombstone dropped", [](Fixture& f) { f.addTombstones(1, kCutoff - 10); },
         [](State& c) { c.mounts.begin()->second.rebindRequestTombstones.clear(); }, "ok"},
        {"bound mount dropped", none,
         [&](State& c) {
             // The leases go along with their mount, and the floor covers the requests. What
             // remains wrong is that the mount still has an active session.
             c.mounts.clear();
             c.leases.clear();
             coverAll(c);
         },
         "corruptState"},
        {"kept lease changes its expiry", none,
         [](State& c) { c.leases.begin()->second.expiresAtMilliseconds += 1; }, "corruptState"},
        {"running lease retired", none, [](State& c) { c.leases.begin()->second.retired = true; }, "corruptState"},
        {"kept lease gains a renew", none,
         [](State& c) {
             auto& lease = c.leases.begin()->second;
             // Built from the lease's own records, so the renew is well formed. It is refused
             // because the source has no such entry: compaction may remove history but not add to
             // it.
             const auto renew = lifecycleRenewRecord(c.mounts.begin()->second.record, lease.acquire, kAt - 5);
             lease.renewReplays[renew.requestID] = renew;
         },
         "corruptState"},
        {"uncovered renew dropped", [](Fixture& f) { f.addRenews(1, kAt - 10); },
         [](State& c) { c.leases.begin()->second.renewReplays.clear(); }, "corruptState"},
        {"covered renew dropped", [](Fixture& f) { f.addRenews(1, kCutoff - 10); },
         [](State& c) { c.leases.begin()->second.renewReplays.clear(); }, "ok"},
        {"running lease dropped", none,
         [&](State& c) {
             // Coverage by the floor is not enough here, since the lease runs past kAt and is
             // neither released nor retired.
             c.leases.clear();
             coverAll(c);
         },
         "corruptState"},
        {"expired lease dropped under the floor", [](Fixture& f) { f.leaseState().expiresAtMilliseconds = kAt; },
         [&](State& c) {
             // The same edit as for the running lease, but the source lease expires at kAt. That
             // alone turns the refusal into an accepted drop.
             c.leases.clear();
             coverAll(c);
         },
         "ok"},
    };
    for (const auto& testCase : cases) {
        Fixture fixture;
        // Must come before the checkpoint, so that the planted tombstones, renews and expiry are
        // part of the source that validation compares against.
        testCase.prepare(fixture);
        const auto checkpoint = fixture.state.checkpoint(kAt, configuration());
        auto compacted = State::recovered(checkpoint);
        testCase.change(compacted);
        EXPECT_EQ(lifecycleOutcome([&] { compacted.validateCompaction(fixture.state, checkpoint); }), testCase.outcome)
            << testCase.name;
    }
}

}  // namespace lifecycle_checkpoint_tests
}  // namespace orvel::trusted_core
