/*
 * Chooses the positions by rejection, so the number of draws taken from the generator can vary
 * between calls.
 */
#include "OrvelSyncModel/Recovery/RecoveryChallenge.hpp"

namespace orvel::sync_model {

std::pair<std::int64_t, std::int64_t> RecoveryChallenge::pick(std::int64_t count,
                                                              RecoveryRandomGenerator& generator) {
    // For a count of 1 the redraw loop below could never find a different position.
    if (count < 2) return {1, 1};
    const std::int64_t first = generator.nextInRange(1, count);
    std::int64_t second = generator.nextInRange(1, count);
    while (second == first) second = generator.nextInRange(1, count);
    return {first, second};
}

}  // namespace orvel::sync_model
