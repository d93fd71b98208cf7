#pragma once

#include <functional>

#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarAppEnvironment.hpp"
#include "OrvelMenuBar/RepoListView/QuickActionsRow.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"

namespace orvel::orvel_menu_bar {

// What the dropdown takes from the application object and its tray item,
// beside the application's environment.
struct ApplicationDropdownActions {
    // Opens (or brings forward) the window of the given identifier.
    QuickActionsRow::OpenWindow openWindow;
    // The application's orderly exit.
    std::function<void()> quit;
    // Brings the application in front of the others (empty: nothing).
    std::function<void()> activateApplication;
    // The available height of the screen the dropdown opens on (empty: the
    // primary screen's).
    std::function<int()> availableHeight;
};

// The dropdown's environment in the tray application: the sign-in restart
// over the application's settings, clock, randomness and bundle; the quick
// actions over the bundle, the app group, the home's drive folder, the
// desktop and the drive eviction; the drive folder of the search hits and
// the onboarding sheet below the home; and the application's window opener,
// exit and screen height; the timeline scrubber; and the drive encryption
// views: each project's encryption row, "Encrypt a new Drive…", the
// encrypt-drive panel (over the application's clipboard, desktop, home and
// randomness), the add-this-Mac panel over the clipboard and the drive-key
// recovery panel.
RepoListViewEnvironment applicationDropdownEnvironment(const OrvelMenuBarAppEnvironment& application,
                                                       ApplicationDropdownActions actions);

}  // namespace orvel::orvel_menu_bar
