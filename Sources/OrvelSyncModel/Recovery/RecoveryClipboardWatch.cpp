/*
 * Ties each delayed clear to one copy by comparing both the generation and the change count.
 */
#include "OrvelSyncModel/Recovery/RecoveryClipboardWatch.hpp"

namespace orvel::sync_model {

std::int64_t RecoveryClipboardWatch::copied(std::int64_t newChangeCount) {
    changeCount = newChangeCount;
    ++generation;
    armed = true;
    return generation;
}

bool RecoveryClipboardWatch::shouldClear(std::int64_t scheduledGeneration, std::int64_t currentChangeCount) {
    if (!armed || scheduledGeneration != generation) return false;
    // Disarmed even when the counts differ, so a repeated call for this copy answers false.
    armed = false;
    return currentChangeCount == changeCount;
}

}  // namespace orvel::sync_model
