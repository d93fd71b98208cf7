#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"

namespace orvel::orvel_menu_bar {

// Placeholder until the line-diff loading lands here; its owner replaces it.
void SyncStore::dropLineDiff(const std::string&) {}

}  // namespace orvel::orvel_menu_bar
