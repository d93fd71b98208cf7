/*
 * Checks how RecoveryChallenge::pick chooses two different 1-based positions. A scripted generator
 * fixes the draws and records their ranges for exact results, then seeded sources run through
 * RandomSourceRecoveryGenerator to check range and coverage.
 */
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/Recovery/RandomSourceRecoveryGenerator.hpp"
#include "OrvelSyncModel/Recovery/RecoveryChallenge.hpp"
#include "OrvelSyncModelTests/Recovery/ScriptedRecoveryRandom.hpp"

namespace orvel::sync_model::recovery_challenge_tests {
namespace {

using recovery_testing::ScriptedRecoveryRandom;
using Positions = std::pair<std::int64_t, std::int64_t>;

// With fewer than two positions, redrawing until the second differs could never end, so pick
// answers (1, 1) without touching the generator.
TEST(RecoveryChallenge, CountsBelowTwoGiveOneOneWithoutDrawing) {
    for (const std::int64_t count : {-3, 0, 1}) {
        ScriptedRecoveryRandom generator({}, {});
        EXPECT_EQ(RecoveryChallenge::pick(count, generator), Positions(1, 1)) << count;
        EXPECT_EQ(generator.drawCount, 0u);
    }
}

TEST(RecoveryChallenge, RedrawsTheSecondPositionWhileItEqualsTheFirst) {
    // The first draw gives 2; the second position draws 2 and 2, both refused, then 1. That makes
    // four draws, each over 1 to 2.
    ScriptedRecoveryRandom generator({}, {2, 2, 2, 1});
    EXPECT_EQ(RecoveryChallenge::pick(2, generator), Positions(2, 1));  // not sorted
    EXPECT_EQ(generator.drawCount, 4u);
    const std::vector<Positions> ranges(4, Positions(1, 2));
    EXPECT_EQ(generator.ranges, ranges);

    ScriptedRecoveryRandom tenWords({}, {3, 7});
    EXPECT_EQ(RecoveryChallenge::pick(10, tenWords), Positions(3, 7));
    EXPECT_EQ(tenWords.ranges, (std::vector<Positions>{{1, 10}, {1, 10}}));
}

TEST(RecoveryChallenge, SecureDrawsGiveTwoDifferentPositionsInRange) {
    std::set<Positions> seenForTwo;
    std::set<std::int64_t> seenForTen;
    // Fixed seeds keep the run repeatable. Across them, both orders of two positions and each of
    // the ten positions must turn up.
    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
        platform::crypto::SeededRandomSource source(seed);
        RandomSourceRecoveryGenerator generator(source);
        seenForTwo.insert(RecoveryChallenge::pick(2, generator));
        const auto [first, second] = RecoveryChallenge::pick(10, generator);
        EXPECT_NE(first, second);
        EXPECT_TRUE(first >= 1 && first <= 10 && second >= 1 && second <= 10);
        seenForTen.insert(first);
        seenForTen.insert(second);
    }
    EXPECT_EQ(seenForTwo, (std::set<Positions>{{1, 2}, {2, 1}}));
    EXPECT_EQ(seenForTen.size(), 10u);
}

}  // namespace
}  // namespace orvel::sync_model::recovery_challenge_tests
