#pragma once

#include <cstdint>
#include <utility>

#include "OrvelSyncModel/Recovery/RecoveryRandomGenerator.hpp"

namespace orvel::sync_model {

// Picks the two words of a phrase that the user re-types.
struct RecoveryChallenge {
    RecoveryChallenge() = delete;

    // Two different 1-based positions drawn uniformly from 1 ... count, the
    // second redrawn while it equals the first; not sorted. A count below 2
    // gives (1, 1) without drawing. Callers pass at least 2.
    static std::pair<std::int64_t, std::int64_t> pick(std::int64_t count, RecoveryRandomGenerator& generator);
};

}  // namespace orvel::sync_model
