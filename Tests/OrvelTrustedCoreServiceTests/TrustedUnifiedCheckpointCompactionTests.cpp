/*
 * Checks what compactForCheckpoint keeps, turns into tombstones and drops when a recovered state
 * is written as a checkpoint. A test typically builds a State, by hand or from validEnrolledState,
 * hands it to Compaction::run with some limits or the clock changed, and compares the returned
 * copy with the input. The clock minus the retention gives the cutoff that ages out answers, while
 * leases are judged against the clock itself. The early tests take one table or rule at a time.
 * The last two also put the compacted state through exact validation and the canonical encoding,
 * and the random one goes on from each checkpoint it made.
 */
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedReadReplayCoordinate.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedRecords/TrustedUnifiedRecoveredState.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedRecordTestSupport.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedStateTestSupport.hpp"

namespace orvel::trusted_core_service::unified_checkpoint_compaction_tests {

using namespace unified_record_test_support;
using namespace unified_state_test_support;
using State = TrustedUnifiedRecoveredState;
using Retention = TrustedUnifiedReplayRetention;
using Cursor = TrustedUnifiedReplayCursor;

// Times are in milliseconds, so the default clock of 10 * minute less a one-minute retention gives
// a cutoff of 600000 - 60000 = 540000.
constexpr std::int64_t minute = 60000;

// Compaction at `now` with a one-minute retention and the store's limits,
// each of which a test may lower.
struct Compaction {
    // Stamped as retiredAtSequence on the tombstones that this compaction creates.
    std::int64_t sequence = 40;
    std::int64_t now = 10 * minute;
    std::int64_t retention = minute;
    std::int64_t replayLimit = 256;
    std::int64_t tombstoneLimit = 512;
    std::int64_t appliedLimit = 1024;

    // Takes the state by value, so the caller's state stays as it was and can serve as the
    // expected side of a comparison. The settings are not changed either, so one Compaction can be
    // run again on its own result.
    State run(State state) const {
        state.compactForCheckpoint(sequence, now, retention, replayLimit, tombstoneLimit, appliedLimit);
        return state;
    }
};

// The replay and tombstone tables share this key, the hash of the canonical replay key, so one
// lookup value finds an answer before and after it is retired.
std::string keyOf(const std::string& stableID) { return TrustedUnifiedCanonical::hash(replayKey(stableID)); }

// `count` replays "r-<i>" of one retention, the i-th at time `start` + i.
void addReplays(State& state, const std::string& prefix, int count, Retention retention, std::int64_t start) {
    for (int i = 0; i < count; ++i) {
        // Rising times give the answers of one call a strict age order, which the tests of
        // oldest-first removal rely on.
        putReplay(state, replayAt(replayKey(prefix + std::to_string(i)), start + i, retention));
    }
}

// Cursors order by millisecond first and then by request ID. The floor of a millisecond uses the
// UTF-8 bytes of U+10FFFF as its ID, so it sorts after the other IDs tried in millisecond 7 and
// still before the shortest ID in millisecond 8.
TEST(TrustedUnifiedCheckpointCompaction, EndOfMillisecondCursorIsTheLastScalarValue) {
    EXPECT_EQ(Cursor::floor(7).requestID, "\xF4\x8F\xBF\xBF");
    EXPECT_LT((Cursor{7, "~~~~~~~~"}), Cursor::floor(7));
    // U+10FFFE, the scalar value directly before the one the floor uses, is the closest neighbour
    // that must still sort below it.
    EXPECT_LT((Cursor{7, "\xF4\x8F\xBF\xBE"}), Cursor::floor(7));
    EXPECT_LT(Cursor::floor(7), (Cursor{8, "0"}));

    Compaction young;
    // The subtraction gives 1000 - 60000 = -59000; the floor is held at millisecond 0 instead of
    // going negative.
    young.now = 1000;  // retention longer than the clock
    EXPECT_EQ(young.run(State{}).replayFloor, Cursor::floor(0));
    EXPECT_EQ(Compaction{}.run(State{}).replayFloor, Cursor::floor(9 * minute));
}

TEST(TrustedUnifiedCheckpointCompaction, LaterFloorIsKeptAndReplaysBelowItStay) {
    State state;
    // The computed floor would be millisecond 540000, which is earlier than this one at 540500.
    // Compaction must not move the floor back.
    state.replayFloor = Cursor{9 * minute + 500, "r"};
    // At 540100 this answer is below the state's floor but after the cutoff. It stays because
    // expiry is measured against the cutoff, not against the floor.
    putReplay(state, replayAt(replayKey("between"), 9 * minute + 100, Retention::retainedUntilExpiry));
    const auto compacted = Compaction{}.run(state);
    EXPECT_EQ(compacted.replayFloor, state.replayFloor);
    EXPECT_EQ(compacted.replays.size(), 1U);
}

// The cutoff is inclusive: an answer at 540000 expires and one at 540001 stays. This holds for
// both kinds of answer that may expire by time.
TEST(TrustedUnifiedCheckpointCompaction, ExpiryIsAtOrBelowTheCutoffMillisecond) {
    State state;
    const std::int64_t cutoff = 9 * minute;
    putReplay(state, replayAt(replayKey("at"), cutoff, Retention::retainedUntilExpiry));
    putReplay(state, replayAt(replayKey("after"), cutoff + 1, Retention::retainedUntilExpiry));
    putReplay(state, replayAt(replayKey("read"), cutoff, Retention::recomputableRead));
    // An answer held for acknowledgement outlives the cutoff however old it is; here it dates from
    // millisecond 1.
    putReplay(state, replayAt(replayKey("held"), 1, Retention::retainedUntilAcknowledged));
    const auto compacted = Compaction{}.run(state);
    EXPECT_FALSE(compacted.replays.contains(keyOf("at")));
    EXPECT_FALSE(compacted.replays.contains(keyOf("read")));
    EXPECT_TRUE(compacted.replays.contains(keyOf("after")));
    EXPECT_TRUE(compacted.replays.contains(keyOf("held")));
    // The tombstone keeps the key and the cursor of the answer, so the request can still be
    // recognised, while its retirement sequence is that of the compaction, 40.
    const auto& tombstone = compacted.replayTombstones.at(keyOf("at"));
    EXPECT_EQ(tombstone.key, replayKey("at"));
    EXPECT_EQ(tombstone.digest, repeated('8'));
    EXPECT_EQ(tombstone.retiredAtSequence, 40);
    EXPECT_EQ(tombstone.cursor, (Cursor{cutoff, "at"}));
}

TEST(TrustedUnifiedCheckpointCompaction, TwoExpiredReplaysOfOneCursorBothBecomeTombstones) {
    State state;
    auto first = replayAt(replayKey("a"), 100, Retention::retainedUntilExpiry);
    auto second = replayAt(replayKey("b"), 100, Retention::recomputableRead);
    // Gives both answers the same cursor. Tombstones are kept per key, so equal cursors must not
    // make one overwrite the other or be skipped.
    second.cursor = first.cursor;
    putReplay(state, first);
    putReplay(state, second);
    // An older tombstone under one of the keys is replaced.
    state.replayTombstones[keyOf("a")] = TrustedUnifiedReplayTombstone{replayKey("a"), repeated('1'), 3, Cursor{1, "x"}};
    const auto compacted = Compaction{}.run(state);
    EXPECT_TRUE(compacted.replays.empty());
    ASSERT_EQ(compacted.replayTombstones.size(), 2U);
    for (const auto& stableID : {"a", "b"}) {
        const auto& tombstone = compacted.replayTombstones.at(keyOf(stableID));
        // Sequence 40 in place of 3, and digest '8' in place of '1', show that the older tombstone
        // under "a" was overwritten and not kept.
        EXPECT_EQ(tombstone.retiredAtSequence, 40) << stableID;
        EXPECT_EQ(tombstone.cursor, first.cursor) << stableID;
        EXPECT_EQ(tombstone.digest, repeated('8')) << stableID;
    }
}

TEST(TrustedUnifiedCheckpointCompaction, SurplusReplaysGiveUpTheOldestThatMayExpire) {
    // The clock is set to this value too, so the cutoff is 1200000 - 60000 = 1140000. The oldest
    // answer built below is at 1199000, which leaves the limit as the sole reason to give one up.
    const std::int64_t young = 20 * minute;  // none of these expires by time
    struct Case {
        const char* name;
        int held;
        int other;
        std::int64_t replayLimit;
        // How many answers are expected to become tombstones: the excess over the limit, but never
        // more than the answers that are not held.
        std::size_t givenUp;
    };
    // First row: 100 + 200 answers against 256 leaves 300 - 256 = 44 to give up. Second row: the
    // excess is also 44, but each answer is held, so the table stays at 300, above its limit.
    // Third row: one over the limit gives up exactly one.
    const std::vector<Case> cases{
        {"300 with 100 held", 100, 200, 256, 44},
        {"300 all held", 300, 0, 256, 0},
        {"256 at limit 255", 0, 256, 255, 1},
        {"within the limit", 10, 10, 256, 0},
    };
    for (const auto& c : cases) {
        State state;
        // The held answers are the oldest: they are skipped, not counted out.
        addReplays(state, "held-", c.held, Retention::retainedUntilAcknowledged, young - 1000);
        // The "r-" answers start 500 ms before the "q-" ones and number at most 128, so each of
        // them is older than any "q-" answer. The surplus therefore has to come out of "r-" first.
        addReplays(state, "r-", c.other / 2, Retention::retainedUntilExpiry, young);
        addReplays(state, "q-", c.other - c.other / 2, Retention::recomputableRead, young + 500);
        Compaction compaction;
        compaction.now = young;
        compaction.replayLimit = c.replayLimit;
        const auto compacted = compaction.run(state);
        EXPECT_EQ(compacted.replays.size(), state.replays.size() - c.givenUp) << c.name;
        EXPECT_EQ(compacted.replayTombstones.size(), c.givenUp) << c.name;
        for (int i = 0; i < c.held; ++i) {
            EXPECT_TRUE(compacted.replays.contains(keyOf("held-" + std::to_string(i)))) << c.name;
        }
        // Oldest first: the given-up ones are the earliest of the others.
        for (std::size_t i = 0; i < c.givenUp && i < static_cast<std::size_t>(c.other / 2); ++i) {
            EXPECT_TRUE(compacted.replayTombstones.contains(keyOf("r-" + std::to_string(i)))) << c.name << i;
        }
    }
}

// Once a tombstone is dropped its request can no longer be recognised by key, so the floor rises
// to the cursor of the newest one dropped and covers them all.
TEST(TrustedUnifiedCheckpointCompaction, DroppedTombstonesRaiseTheFloorToTheNewestDropped) {
    State state;
    state.replayFloor = Cursor{50, "f"};
    for (int i = 0; i < 5; ++i) {
        const auto key = replayKey("t-" + std::to_string(i));
        // Five tombstones at cursors 100 to 104 against a limit of 2: the three oldest go, and the
        // newest of those, "t-2" at 102, becomes the floor.
        state.replayTombstones[TrustedUnifiedCanonical::hash(key)] =
            TrustedUnifiedReplayTombstone{key, repeated('8'), 2, Cursor{100 + i, key.stableID}};
    }
    Compaction compaction;
    // With a retention of 60000 the cutoff is clamped to 0, and floor(0) is earlier than the
    // state's floor at 50.
    compaction.now = 30;  // cutoff 0: the floor stays where it is until tombstones go
    compaction.tombstoneLimit = 2;
    const auto compacted = compaction.run(state);
    EXPECT_EQ(compacted.replayTombstones.size(), 2U);
    EXPECT_TRUE(compacted.replayTombstones.contains(keyOf("t-3")));
    EXPECT_TRUE(compacted.replayTombstones.contains(keyOf("t-4")));
    EXPECT_EQ(compacted.replayFloor, (Cursor{102, "t-2"}));

    // Tombstones older than the floor leave it alone.
    state.replayFloor = Cursor{500, "f"};
    // Runs on the full input again, so three tombstones are still dropped, but 102 is earlier than
    // 500 and the floor never goes back.
    EXPECT_EQ(compaction.run(state).replayFloor, (Cursor{500, "f"}));
}

// "d-0" sorts first by ID yet has the highest sequence, 9. Its survival shows that the sequence is
// compared before the ID; dropping by ID alone would lose it.
TEST(TrustedUnifiedCheckpointCompaction, SurplusAppliedDecisionsDropTheOldestBySequenceThenID) {
    State state;
    state.appliedDecisionHashes["d-b"] = TrustedUnifiedAppliedDecisionState{"d-b", repeated('1'), 5};
    state.appliedDecisionHashes["d-a"] = TrustedUnifiedAppliedDecisionState{"d-a", repeated('1'), 5};
    state.appliedDecisionHashes["d-0"] = TrustedUnifiedAppliedDecisionState{"d-0", repeated('1'), 9};
    Compaction compaction;
    compaction.appliedLimit = 1;
    const auto compacted = compaction.run(state);
    ASSERT_EQ(compacted.appliedDecisionHashes.size(), 1U);
    EXPECT_TRUE(compacted.appliedDecisionHashes.contains("d-0"));
}

// A lease survives when a pin holds it, or when it is unreleased and expires after now. Views
// follow: a view stays while a surviving lease or another holder, such as a pending projection,
// still refers to it.
TEST(TrustedUnifiedCheckpointCompaction, LeasesMountsAndViewsGoWhenNothingHoldsThem) {
    auto state = validEnrolledState();  // lease-1 pinned, view 1 held by the pending projection
    const std::int64_t now = 2000000000000;  // lease-1's expiry
    // Three leases differ in just what matters: lease-2 expires exactly at now, lease-3 one
    // millisecond later, and lease-4 also later but is released.
    state.leases["lease-2"] = TrustedUnifiedLeaseState{"lease-2", "mount-1", repeated('2'), now, false};
    state.leases["lease-3"] = TrustedUnifiedLeaseState{"lease-3", "mount-1", repeated('3'), now + 1, false};
    state.leases["lease-4"] = TrustedUnifiedLeaseState{"lease-4", "mount-1", repeated('4'), now + 1, true};
    // One view per added lease, so whether a view is kept tells directly whether its lease still
    // counted.
    for (const char c : {'2', '3', '4'}) state.protectedViews[repeated(c)] = viewOf(c);
    // No lease added here is on mount-2, while mount-1 still carries lease-1 and lease-3.
    state.mounts["mount-2"] = TrustedUnifiedMountState{"mount-2", repeated('2'), std::nullopt, repeated('3'),
                                                       std::nullopt, repeated('5'), false, true};
    state.leases.at("lease-1").released = true;  // released, but pinned

    Compaction compaction;
    compaction.now = now;
    const auto compacted = compaction.run(state);
    // Released and at its expiry, lease-1 would go on either ground; the pin alone keeps it.
    EXPECT_TRUE(compacted.leases.contains("lease-1"));
    EXPECT_FALSE(compacted.leases.contains("lease-2")) << "expiry at now";
    EXPECT_TRUE(compacted.leases.contains("lease-3"));
    EXPECT_FALSE(compacted.leases.contains("lease-4")) << "released";
    EXPECT_TRUE(compacted.mounts.contains("mount-1"));
    EXPECT_FALSE(compacted.mounts.contains("mount-2"));
    EXPECT_TRUE(compacted.protectedViews.contains(repeated('1'))) << "pending projection";
    EXPECT_TRUE(compacted.protectedViews.contains(repeated('3')));
    EXPECT_FALSE(compacted.protectedViews.contains(repeated('2')));
    EXPECT_FALSE(compacted.protectedViews.contains(repeated('4')));

    // What compaction leaves alone.
    EXPECT_EQ(compacted.enrollment, state.enrollment);
    // The pins must come through whole, since dropping one would also free the lease and the view
    // it holds.
    EXPECT_EQ(compacted.openPins, state.openPins);
    EXPECT_EQ(compacted.pendingProjectionReceipts, state.pendingProjectionReceipts);
    EXPECT_EQ(compacted.consumedAuthorityReceipts, state.consumedAuthorityReceipts);
    EXPECT_EQ(compacted.authorityEpochHighWater, state.authorityEpochHighWater);
    EXPECT_EQ(compacted.pendingWriteAssemblyOwnerRetirements, state.pendingWriteAssemblyOwnerRetirements);
    EXPECT_EQ(compacted.nextInode, state.nextInode);
}

TEST(TrustedUnifiedCheckpointCompaction, APinHoldsTheLeaseStoredUnderItsLeaseID) {
    // The table key decides which lease a pin holds, not the identifier the
    // lease record carries.
    auto state = validEnrolledState();  // lease-1 pinned
    const std::string pinned = state.openPins.begin()->second.leaseID;
    // Crosses the two records: the one stored under the pinned key carries the other ID, and the
    // one stored elsewhere carries the pinned ID. Both are released, so nothing but the pin can
    // save either. A lookup by the ID inside the record would keep the wrong one.
    state.leases.at(pinned).leaseID = "lease-elsewhere";
    state.leases.at(pinned).released = true;
    state.leases["lease-elsewhere"] = TrustedUnifiedLeaseState{pinned, "mount-1", repeated('1'), 0, true};

    const auto compacted = Compaction{}.run(state);
    EXPECT_TRUE(compacted.leases.contains(pinned));
    EXPECT_FALSE(compacted.leases.contains("lease-elsewhere"));
}

// A recomputable read stores coordinates instead of an answer, so the view it names must stay for
// the read to be computed again.
TEST(TrustedUnifiedCheckpointCompaction, RecomputableReadsKeepTheirViewOrEveryViewWhenUnreadable) {
    State state;
    state.publishedView = viewOf('d');
    for (const char c : {'d', '1', '2'}) state.protectedViews[repeated(c)] = viewOf(c);
    // Dated after the default clock of 10 minutes, so the read itself does not expire and its hold
    // on the view is what gets tested.
    auto read = replayAt(replayKey("read"), 20 * minute, Retention::recomputableRead);
    const TrustedUnifiedReadReplayCoordinate coordinate{repeated('1'), repeated('e'), "item-1", "item-1", 100, 0, 16,
                                                        repeated('5')};
    read.result.payload = platform::crypto::toBytes(TrustedUnifiedCanonical::data(coordinate));
    putReplay(state, read);
    auto compacted = Compaction{}.run(state);
    // View 'd' stays as the published view and view '1' through the read; view '2' has no holder
    // and goes.
    EXPECT_EQ(compacted.protectedViews.size(), 2U);
    EXPECT_TRUE(compacted.protectedViews.contains(repeated('1')));

    state.replays.clear();
    // A cut-off payload cannot be decoded, so the view it needs is unknown. Compaction then keeps
    // all the views, since dropping one might drop the one the read depends on.
    read.result.payload = platform::crypto::toBytes("{\"viewHash\":");
    putReplay(state, read);
    compacted = Compaction{}.run(state);
    EXPECT_EQ(compacted.protectedViews, state.protectedViews);
}

// The last argument of validationDetail selects exact validation. The ordinary form accepts
// surplus views and expired leases, while the exact form refuses them, so the same state passes
// the first and fails the second until it has been compacted.
TEST(TrustedUnifiedCheckpointCompaction, CompactedStatePassesExactValidationAndRoundTrips) {
    auto state = validEnrolledState();
    // View 2 held by a lease long expired, view 3 by nothing.
    state.protectedViews[repeated('2')] = viewOf('2');
    state.protectedViews[repeated('3')] = viewOf('3');
    state.leases["lease-2"] = TrustedUnifiedLeaseState{"lease-2", "mount-1", repeated('2'), 5, false};
    ASSERT_EQ(validationDetail(state, 10, false), "");
    ASSERT_EQ(validationDetail(state, 10, true), "checkpoint protected view set");

    Compaction compaction;
    compaction.sequence = 10;
    // At 1200000 lease-2, which expired at 5, is long past, so the lease and view 2 both go.
    compaction.now = 20 * minute;
    const auto compacted = compaction.run(state);
    EXPECT_EQ(validationDetail(compacted, 10, true), "");
    EXPECT_FALSE(compacted.leases.contains("lease-2"));
    // Something must be left in one of the two replay tables, or the round trip below would say
    // nothing about how they are encoded.
    EXPECT_FALSE(compacted.replays.empty() && compacted.replayTombstones.empty());
    expectCanonicalRoundTrip(compacted);
    // Compaction is idempotent at one instant.
    EXPECT_EQ(compaction.run(compacted), compacted);
}

// Random histories of leases, pins, answers, acknowledgements and applied
// decisions, each step valid; a compacted checkpoint every 16 steps must pass
// exact validation, read back byte for byte, and be where the history goes on.
TEST(TrustedUnifiedCheckpointCompaction, RandomHistoriesCompactIntoExactlyValidCheckpoints) {
    // Fixed seeds make a failure repeatable. The standard fixes the output of mt19937, and pick
    // reduces it with a plain remainder, so the histories do not depend on a library's
    // distribution classes.
    for (const unsigned seed : {1U, 2U, 3U, 4U}) {
        std::mt19937 rng(seed);
        const auto pick = [&](std::uint32_t n) { return static_cast<std::int64_t>(rng() % n); };
        auto state = validEnrolledState();
        std::int64_t sequence = 10;
        std::int64_t now = 20 * minute;
        int counter = 0;
        const std::string views = "d123";
        // Copied before the loop because "open-1" may be unpinned at any step, while later pins
        // still need its other fields.
        const auto templatePin = state.openPins.at("open-1");
        for (int step = 1; step <= 400; ++step) {
            ++sequence;
            // Moves the clock by 0 to 19999 ms a step, about 160 seconds between checkpoints on
            // average. That is longer than the one-minute retention, so answers do expire along
            // the way.
            now += pick(20000);
            const std::string id = "g" + std::to_string(++counter);
            switch (pick(6)) {
                case 0: {  // a lease on one of four views
                    const char v = views[static_cast<std::size_t>(pick(4))];
                    // An earlier checkpoint may have dropped this view, so it is put back before a
                    // lease refers to it.
                    state.protectedViews[repeated(v)] = viewOf(v);
                    // Expiries run from 5000 ms before now to 14999 ms after it, and about one
                    // lease in three is released from the start, so live, expired and released
                    // leases mix.
                    state.leases["lease-" + id] = TrustedUnifiedLeaseState{
                        "lease-" + id, "mount-1", repeated(v), now - 5000 + pick(20000), pick(3) == 0};
                    break;
                }
                case 1: {  // a pin on a live lease, or an unpin
                    if (pick(2) == 0 && !state.openPins.empty()) {
                        state.openPins.erase(state.openPins.begin());
                        break;
                    }
                    for (const auto& [key, lease] : state.leases) {
                        // A pin needs an unreleased lease whose view is still present. Expiry is
                        // not looked at, so a pin may come to hold a lease that has already run
                        // out.
                        if (lease.released || !state.protectedViews.contains(lease.viewHash)) continue;
                        auto pin = templatePin;
                        const auto inode = static_cast<std::uint64_t>(200 + pick(3800));  // clear of open-1
                        pin.openID = "open-" + id;
                        pin.leaseID = key;
                        pin.viewHash = lease.viewHash;
                        pin.inode = inode;
                        // Derived from the inode, so two pins that happen to draw the same inode
                        // also agree on their logical and handle IDs.
                        pin.logicalID = pin.handleID = "item-" + std::to_string(inode);
                        state.openPins[pin.openID] = pin;
                        break;
                    }
                    break;
                }
                case 2: {  // an answer of any retention
                    const auto retention = static_cast<Retention>(pick(3));
                    // Up to three minutes back against a retention of one minute, so some answers
                    // are already past the cutoff when they are recorded.
                    auto replay = replayAt(replayKey("req-" + id), now - pick(3 * minute), retention, sequence);
                    // A recomputable read needs a payload that decodes; otherwise compaction would
                    // keep every view, and exact dropping of views would not be exercised.
                    if (retention == Retention::recomputableRead) {
                        const char v = views[static_cast<std::size_t>(pick(4))];
                        const TrustedUnifiedReadReplayCoordinate coordinate{
                            repeated(v), repeated('e'), "item-1", "item-1", 100, 0, 16, repeated('5')};
                        replay.result.payload = platform::crypto::toBytes(TrustedUnifiedCanonical::data(coordinate));
                    }
                    putReplay(state, replay);
                    break;
                }
                case 3: {  // an acknowledgement turns the oldest answer into a tombstone
                    if (state.replays.empty()) break;
                    const auto found = state.replays.begin();
                    const auto& replay = found->second;
                    // Written before the erase, because `replay` refers into the entry being
                    // removed. The table key carries over unchanged.
                    state.replayTombstones[found->first] =
                        TrustedUnifiedReplayTombstone{replay.key, replay.digest, sequence, replay.cursor};
                    state.replays.erase(found);
                    break;
                }
                case 4:
                    // The sequence rises at each step, so these entries have a strict age order
                    // for the applied limit.
                    state.appliedDecisionHashes["decision-x" + id] =
                        TrustedUnifiedAppliedDecisionState{"decision-x" + id, repeated('c'), sequence};
                    break;
                default:
                    // The same shape as "mount-2" in the lease test above: nothing is placed on
                    // it, so a checkpoint is expected to drop it.
                    state.mounts["mount-r" + id] = TrustedUnifiedMountState{
                        "mount-r" + id, repeated('2'), std::nullopt, repeated('3'), std::nullopt, repeated('5'),
                        false, true};
                    break;
            }
            // Checks the step itself with ordinary validation, so that a failure at the checkpoint
            // below points at compaction and not at a badly built history.
            ASSERT_EQ(validationDetail(state, sequence, false), "") << "seed " << seed << " step " << step;
            if (step % 16 != 0) continue;
            Compaction compaction;
            compaction.sequence = sequence;
            compaction.now = now;
            // Low limits let the history run into them: 400 steps with one action in six give
            // about 67 applied decisions, well above 32.
            compaction.replayLimit = 8;
            compaction.tombstoneLimit = 16;
            compaction.appliedLimit = 32;
            const auto checkpoint = compaction.run(state);
            ASSERT_EQ(validationDetail(checkpoint, sequence, true), "") << "seed " << seed << " step " << step;
            const auto bytes = TrustedUnifiedCanonical::data(checkpoint);
            // Encodes, decodes and encodes again; equal bytes mean that the checkpoint has a
            // single canonical form.
            ASSERT_EQ(TrustedUnifiedCanonical::data(TrustedUnifiedCanonical::decode<State>(bytes)), bytes);
            // The replay table gets no such bound, because answers held for acknowledgement may
            // keep it above its limit.
            EXPECT_LE(checkpoint.replayTombstones.size(), 16U);
            EXPECT_LE(checkpoint.appliedDecisionHashes.size(), 32U);
            // Later steps build on what compaction left, so anything it wrongly dropped would show
            // up as an invalid later step or checkpoint.
            state = checkpoint;
        }
    }
}

}  // namespace orvel::trusted_core_service::unified_checkpoint_compaction_tests
