/*
 * Runs generated journals through the recovered state and checks properties that must hold for any
 * history, not single examples. Each test builds its journals afresh from fixed seeds, then
 * compares two ways of reaching the same result: indexes maintained or rebuilt, a checkpoint taken
 * from containers filled in different orders, or replay from the start or from the newest
 * checkpoint. Counters in several tests make sure that the journals really reached the case in
 * question, so a weak generator fails instead of passing without checking anything.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedCanonicalText.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRecoveredState.hpp"
#include "ProtectedLifecycleTestSupport.hpp"

namespace orvel::trusted_core {
namespace lifecycle_property_tests {

using namespace lifecycle_testing;

// Together these give 2,400 generator steps for a test that visits all seeds. Lowering either
// number can fail the tests that require each event kind, a dropping compaction or a checkpoint to
// have occurred.
constexpr std::uint32_t kSeedCount = 8;
constexpr int kStepsPerJournal = 300;

// The whole generator is returned, because callers need more than the events: also the checkpoints
// made on the way, the final state and the generator's clock.
LifecycleJournalGenerator generatedJournal(std::uint32_t seed) {
    LifecycleJournalGenerator generator(seed);
    for (int step = 0; step < kStepsPerJournal; ++step) {
        generator.step();
    }
    return generator;
}

// The same state with every map filled in a shuffled order.
TrustedProtectedRecoveredState refilledShuffled(const TrustedProtectedRecoveredState& state, std::uint32_t seed) {
    std::mt19937 random(seed);
    // Collects the keys, shuffles them and inserts again, so the target ends with equal content
    // and another insertion history. Source and target must be different objects, since the target
    // is cleared before the source is looked up. One lambda serves maps and sets alike.
    const auto refill = [&](const auto& source, auto& target) {
        using Source = std::decay_t<decltype(source)>;
        std::vector<typename Source::key_type> entries;
        for (const auto& entry : source) {
            // An entry with a first member comes from a map, and its key is that member. A set
            // entry is itself the key.
            if constexpr (requires { entry.first; }) {
                entries.push_back(entry.first);
            } else {
                entries.push_back(entry);
            }
        }
        std::shuffle(entries.begin(), entries.end(), random);
        target.clear();
        for (const auto& key : entries) {
            // Map values are copied whole, so containers nested inside a mount or lease keep their
            // old filling until they are refilled separately below.
            if constexpr (requires { typename Source::mapped_type; }) {
                target.emplace(key, source.at(key));
            } else {
                target.insert(key);
            }
        }
    };
    // The state is assembled member by member. A container added to the state has to be added here
    // too, or the equality check in the shuffle test can fail and the new container's order goes
    // untested.
    TrustedProtectedRecoveredState result;
    result.initialization = state.initialization;
    result.enrollment = state.enrollment;
    result.replayFloor = state.replayFloor;
    result.checkpointReplayRetentionMilliseconds = state.checkpointReplayRetentionMilliseconds;
    refill(state.mounts, result.mounts);
    // The outer map already holds copies of these mounts, so only their inner containers are
    // refilled, each read from the original mount with the same id.
    for (auto& [id, mount] : result.mounts) {
        refill(state.mounts.at(id).rebindRequestTombstones, mount.rebindRequestTombstones);
        refill(state.mounts.at(id).detachedPeerSessionBindingHashes, mount.detachedPeerSessionBindingHashes);
    }
    refill(state.leases, result.leases);
    for (auto& [id, lease] : result.leases) {
        refill(state.leases.at(id).renewReplays, lease.renewReplays);
    }
    refill(state.mountByInstanceID, result.mountByInstanceID);
    refill(state.mountRequestIDs, result.mountRequestIDs);
    refill(state.rebindRequestDigests, result.rebindRequestDigests);
    refill(state.acquireRequestIDs, result.acquireRequestIDs);
    refill(state.renewRequestDigests, result.renewRequestDigests);
    refill(state.releaseRequestDigests, result.releaseRequestDigests);
    return result;
}

TEST(TrustedProtectedLifecycleProperty, GeneratedJournalsExerciseEveryKind) {
    std::array<std::size_t, TrustedProtectedJournalEvent::kindCount> seen{};
    for (std::uint32_t seed = 0; seed < kSeedCount; ++seed) {
        const auto generator = generatedJournal(seed);
        for (const auto& event : generator.events()) {
            ++seen[static_cast<std::size_t>(*TrustedProtectedJournalEvent::kindNamed(event.kind))];
        }
    }
    // Every kind needs at least one occurrence over all seeds together, not within each seed.
    for (std::size_t kind = 0; kind < seen.size(); ++kind) {
        EXPECT_GT(seen[kind], 0u) << TrustedProtectedJournalEvent::kindTexts[kind];
    }
}

TEST(TrustedProtectedLifecycleProperty, RebuildIndexesReproducesTheIndexesApplyMaintained) {
    for (std::uint32_t seed = 0; seed < kSeedCount; ++seed) {
        const auto generator = generatedJournal(seed);
        TrustedProtectedRecoveredState state;
        for (const auto& event : generator.events()) {
            state.apply(event);
            // The rebuild works on a copy, so the original goes on with indexes that only apply
            // has touched. Comparing after each event also names the first one that lets the two
            // drift apart, which a single check at the end could not.
            auto rebuilt = state;
            rebuilt.rebuildIndexes();
            ASSERT_EQ(rebuilt, state) << "seed " << seed << " after " << event.kind;
        }
    }
}

TEST(TrustedProtectedLifecycleProperty, EveryBuiltCheckpointRecoversAndPassesCompaction) {
    std::size_t checked = 0;
    std::size_t dropping = 0;
    for (std::uint32_t seed = 0; seed < kSeedCount; ++seed) {
        const auto generator = generatedJournal(seed);
        // Each pair holds the state just before a checkpoint and the checkpoint taken from it,
        // which are the two things validateCompaction compares with the recovered state.
        for (const auto& [before, checkpoint] : generator.checkpoints()) {
            const auto compacted = TrustedProtectedRecoveredState::recovered(checkpoint);
            EXPECT_NO_THROW(compacted.validateCompaction(before, checkpoint)) << "seed " << seed;
            // Adds 1 when the checkpoint left out a mount or a lease, and still 1 when it left out
            // both.
            dropping += compacted.mounts.size() < before.mounts.size() || compacted.leases.size() < before.leases.size();
            ++checked;
        }
        // A checkpoint of the final state too, one step later.
        const auto& state = generator.state();
        const auto checkpoint = state.checkpoint(generator.now() + 1, lifecycleSmallCapConfiguration());
        EXPECT_NO_THROW(TrustedProtectedRecoveredState::recovered(checkpoint).validateCompaction(state, checkpoint));
    }
    // These two guard against an empty success: more than eight generated checkpoints must have
    // been checked, and at least one must have dropped something.
    EXPECT_GT(checked, kSeedCount);
    EXPECT_GT(dropping, 0u);
}

TEST(TrustedProtectedLifecycleProperty, ShuffledMapOrdersGiveByteIdenticalCheckpoints) {
    for (std::uint32_t seed = 0; seed < kSeedCount; ++seed) {
        const auto generator = generatedJournal(seed);
        const auto& state = generator.state();
        // One time is used for all encodings, since the checkpoint is built from it and a
        // different time could change the bytes for a reason other than order.
        const auto at = generator.now() + 1;
        const auto expected =
            lifecycleText(TrustedProtectedCanonicalText::encode(state.checkpoint(at, lifecycleSmallCapConfiguration()).toJson()));
        for (std::uint32_t shuffle = 1; shuffle <= 3; ++shuffle) {
            // The shuffle seeds do not repeat: seed 0 gives 1 to 3, seed 1 gives 8 to 10, and so
            // on up to 50 to 52.
            const auto shuffled = refilledShuffled(state, seed * 7 + shuffle);
            // Confirms that the content is the same, so a difference in the bytes below can come
            // only from the order of filling.
            ASSERT_EQ(shuffled, state);
            const auto bytes = lifecycleText(
                TrustedProtectedCanonicalText::encode(shuffled.checkpoint(at, lifecycleSmallCapConfiguration()).toJson()));
            EXPECT_EQ(bytes, expected) << "seed " << seed;
        }
    }
}

TEST(TrustedProtectedLifecycleProperty, ReplayFromNewestCheckpointEqualsReplayFromFirstRecord) {
    std::size_t withCheckpoint = 0;
    for (std::uint32_t seed = 0; seed < kSeedCount; ++seed) {
        const auto generator = generatedJournal(seed);
        const auto& events = generator.events();
        const auto full = lifecycleReplayed(events);
        EXPECT_EQ(full, generator.state());
        // The event count serves as the mark for "no checkpoint found", because it is never a
        // valid index. The loop overwrites it on each match, so the last checkpoint wins.
        std::size_t newest = events.size();
        for (std::size_t index = 0; index < events.size(); ++index) {
            if (events[index].kind == "checkpoint") newest = index;
        }
        if (newest == events.size()) continue;
        ++withCheckpoint;
        // Each checkpoint event also decodes back from its own JSON unchanged.
        const auto tree = events[newest].toJson();
        const auto decoded = TrustedProtectedJournalEvent::fromJson(platform::json::JsonView(tree));
        ASSERT_EQ(decoded, events[newest]);
        // Replay starts at the checkpoint event itself and skips everything before it. Equality
        // with the full replay shows that the checkpoint carries all that later events depend on.
        EXPECT_EQ(lifecycleReplayed(events, newest), full) << "seed " << seed;
    }
    EXPECT_GT(withCheckpoint, 0u);
}

}  // namespace lifecycle_property_tests
}  // namespace orvel::trusted_core
