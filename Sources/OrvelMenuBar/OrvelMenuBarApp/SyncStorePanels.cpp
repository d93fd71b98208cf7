#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"

namespace orvel::orvel_menu_bar {

// Placeholder until the overlay panels' loads land here; its owner replaces it.
void SyncStore::refreshEncryptionTiers(Completion done) {
    if (done) done();
}

}  // namespace orvel::orvel_menu_bar
