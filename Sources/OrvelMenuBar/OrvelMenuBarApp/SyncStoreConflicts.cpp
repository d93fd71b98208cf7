#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"

namespace orvel::orvel_menu_bar {

// Placeholder until the onboarding update lands here; its owner replaces it.
void SyncStore::updateOnboarding() {}

}  // namespace orvel::orvel_menu_bar
