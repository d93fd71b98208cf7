/*
 * Starts the browser sign-in and acts on its outcome. The buttons and the automatic start share
 * startSignIn(), which stores a pending record and passes its nonce on in the address.
 * configureTeams() connects or disconnects the teams model to match the sign-in state and the
 * stored credentials. A launch notice blocks all of these, though not opening the drive folder.
 */
#include <QString>
#include <QUrl>

#include "OrvelMenuBar/OrvelMenuBarApp/FolderHelpers.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/QuillbankSetupView/QuillbankSetupView.hpp"
#include "OrvelSyncModel/Accounts/DesktopEnrollPending.hpp"
#include "OrvelSyncModel/ApiBase.hpp"
#include "OrvelSyncModel/Teams/CoordinatorCredentials.hpp"
#include "Platform/Crypto/CryptoError.hpp"
#include "Platform/Settings/SettingsStore.hpp"

namespace orvel::orvel_menu_bar {

void QuillbankSetupView::startSignIn() {
    if (OrvelMenuBarApp::launchNotice) return;
    if (!env_.defaults || !env_.clock || !env_.random) return;
    std::string nonce;
    try {
        // Arming comes first because the address built below carries the nonce.
        nonce = sync_model::DesktopEnrollPending::arm(*env_.defaults, *env_.clock, *env_.random);
    } catch (const platform::settings::SettingsError&) {
        // Without a pending record the callback would be refused: a browser
        // sign-in started now could never finish.
        return;
    } catch (const platform::crypto::CryptoError&) {
        return;
    }
    const auto url = sync_model::ApiBase::desktopAuthURL(sync_model::ApiBase::fromBundle(env_.bundle), nonce, true);
    if (!url) return;
    if (env_.startBrowserSignIn) env_.startBrowserSignIn(*url);
}

void QuillbankSetupView::autoStartSignInIfNeeded() {
    if (OrvelMenuBarApp::launchNotice || didAutoStartSignIn || authStatus.isSignedIn) return;
    // Set before the attempt, so a failed automatic start is not repeated; the buttons can still
    // try again.
    didAutoStartSignIn = true;
    startSignIn();
}

void QuillbankSetupView::configureTeams() {
    if (OrvelMenuBarApp::launchNotice) return;
    const auto credentials =
        sync_model::CoordinatorCredentials::load(sync_model::CoordinatorCredentials::defaultEnvFileURL(env_.roots));
    if (authStatus.isSignedIn && credentials) {
        // A client already attached is kept, and later calls only load again.
        if (!teamsModel->isConfigured() && env_.makeTeamsClient) teamsModel->attach(env_.makeTeamsClient(*credentials));
        teamsModel->load();
    } else if (teamsModel->isConfigured()) {
        // Reached when signed out or without credentials: the old client is dropped.
        teamsModel->attach(nullptr);
    }
}

void QuillbankSetupView::openDriveFolder() {
    // Without a folder or a desktop service the click does nothing.
    const auto folder = driveMountFolderURL(env_.roots.home());
    if (!folder || !env_.desktop) return;
    // A file address, so the file manager shows the folder.
    const QUrl address = QUrl::fromLocalFile(QString::fromStdString(folder->string()));
    env_.desktop->openURL(address.toString(QUrl::FullyEncoded).toStdString());
}

}  // namespace orvel::orvel_menu_bar
