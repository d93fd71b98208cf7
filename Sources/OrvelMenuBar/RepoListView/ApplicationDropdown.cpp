#include "OrvelMenuBar/RepoListView/ApplicationDropdown.hpp"

#include <utility>

#include "OrvelMenuBar/EncryptDriveView/AddThisMacView.hpp"
#include "OrvelMenuBar/EncryptDriveView/EncryptNewDriveControl.hpp"
#include "OrvelMenuBar/EncryptDriveView/EncryptDriveView.hpp"
#include "OrvelMenuBar/EncryptDriveView/EncryptionDriveRow.hpp"
#include "OrvelMenuBar/EncryptDriveView/RecoverDriveKeyView.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/FolderHelpers.hpp"
#include "OrvelMenuBar/TimelineScrubberView/TimelineScrubberView.hpp"

namespace orvel::orvel_menu_bar {

RepoListViewEnvironment applicationDropdownEnvironment(const OrvelMenuBarAppEnvironment& application,
                                                       ApplicationDropdownActions actions) {
    const std::filesystem::path home = application.roots.home();
    RepoListViewEnvironment dropdown;
    dropdown.reconnect = DesktopSignInRestart{application.defaults, application.runtime.clock, application.random,
                                              application.bundle};
    dropdown.openWindow = std::move(actions.openWindow);
    dropdown.quickActions.bundle = application.bundle;
    dropdown.quickActions.appGroupID = [group = application.appGroupID] { return group; };
    dropdown.quickActions.home = home;
    dropdown.quickActions.desktop = application.runtime.desktop;
    dropdown.quickActions.evictDriveContent = application.evictDriveContent;
    dropdown.quickActions.activateApplication = std::move(actions.activateApplication);
    // Looked for again at each reveal: the drive may mount while the
    // dropdown is open.
    dropdown.driveFolder = [home] { return driveMountFolderURL(home); };
    dropdown.onboarding.home = home;
    dropdown.quit = std::move(actions.quit);
    dropdown.availableHeight = std::move(actions.availableHeight);
    // Each project's drive encryption row, "Encrypt a new Drive…", and the
    // add-this-Mac panel that copies its codes to the clipboard.
    installEncryptionDriveRow(dropdown);
    installEncryptNewDriveControl(dropdown);
    installAddThisMacView(dropdown, application.pasteboard);
    // The timeline in the user's own locale and time zone.
    installTimelineScrubber(dropdown);
    // Turning on encryption: the kit to the application's clipboard or to a
    // file the desktop's dialog names, a folder to clear into the trash.
    EncryptDriveViewEnvironment encryptDrive;
    encryptDrive.pasteboard = application.pasteboard;
    encryptDrive.desktop = application.runtime.desktop;
    encryptDrive.home = home;
    encryptDrive.random = application.random;
    installEncryptDrive(dropdown, std::move(encryptDrive));
    // Recovering an encrypted Drive's key.
    installRecoverDriveKey(dropdown);
    return dropdown;
}

}  // namespace orvel::orvel_menu_bar
