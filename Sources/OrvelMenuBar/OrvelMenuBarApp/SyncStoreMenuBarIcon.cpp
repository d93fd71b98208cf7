#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"

namespace orvel::orvel_menu_bar {

sync_model::MenuBarIconState SyncStore::menuBarIconState(bool authExpired) const {
    const bool unreachable = *daemonUnreachable;
    // A reachable worker is running, so no restart can be pending; an unset
    // hook answers no.
    const bool pendingRestart =
        unreachable && OrvelMenuBarApp::upgradeRestartPending && OrvelMenuBarApp::upgradeRestartPending();
    return sync_model::MenuBarIconReducer::state(*repos, unreachable, authExpired, pendingRestart);
}

}  // namespace orvel::orvel_menu_bar
