#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"

namespace orvel::orvel_menu_bar {

// Placeholder until the timeline's loading lands here; its owner replaces it.
void SyncStore::loadTimeline(const std::string&, Completion done) {
    if (done) done();
}

}  // namespace orvel::orvel_menu_bar
