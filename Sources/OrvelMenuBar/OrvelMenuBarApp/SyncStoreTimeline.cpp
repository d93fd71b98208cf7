#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"

namespace orvel::orvel_menu_bar {

// Placeholder until the timeline's loading lands here; its owner replaces it.
void SyncStore::loadTimeline(const std::string&, Completion done) {
    if (done) done();
}

// Placeholder until the timeline's momentum lands here; its owner replaces it
// (the snap of the thumb included). Until then it only ends the coasting task.
void SyncStore::cancelTimelineMomentum() {
    if (timelineMomentumTask) timelineMomentumTask->cancel();
    timelineMomentumTask.reset();
}

}  // namespace orvel::orvel_menu_bar
