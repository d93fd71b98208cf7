#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "OrvelMenuBar/OrvelMenuBarApp/UpdateCheck.hpp"
#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "OrvelSyncModel/Permissions/PermissionFacts.hpp"
#include "OrvelSyncModel/Permissions/PermissionRow.hpp"
#include "OrvelSyncModel/Teams/CoordinatorCredentials.hpp"
#include "OrvelSyncModel/Teams/TeamManagementViewModel.hpp"
#include "OrvelSyncModel/Teams/TeamManaging.hpp"
#include "Platform/Bundle/BundleInfo.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/Settings/SettingsStore.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Scheduler.hpp"
#include "Platform/System/SystemRoots.hpp"
#include "Platform/Workspace/DesktopWorkspace.hpp"

class QWidget;

namespace orvel::orvel_menu_bar {

class SyncStore;

// The panels of other parts of the application that the setup window shows:
// made by the application, so the window depends only on this factory. An
// empty function shows nothing in the panel's place.
struct SetupPanelFactory {
    // The teams panel over the window's teams model; `reconnect` starts a
    // fresh browser sign-in.
    std::function<QWidget*(std::shared_ptr<sync_model::TeamManagementViewModel> model, std::function<void()> reconnect,
                           QWidget* parent)>
        teamsPanel;
    // The drive-key recovery panel of a drive folder; `onClose` when the
    // user leaves it.
    std::function<QWidget*(std::shared_ptr<SyncStore> store, std::string path, std::function<void()> onClose,
                           QWidget* parent)>
        recoverDriveKey;
};

// Everything the setup window reads or asks of the machine, injected so a
// test runs it offscreen in a temporary home with fakes.
struct SetupWindowEnvironment {
    // The home folder of the credentials files.
    platform::system::SystemRoots roots;
    // The running build's information: the API base, version and channel.
    platform::bundle::BundleInfo bundle;
    // The user-interface thread, where every field of the window changes.
    std::shared_ptr<sync_model::MainExecutor> main;
    // Where the blocking work runs: the update request, the permission probe.
    std::shared_ptr<sync_model::BackgroundExecutor> background;
    // The 2-second refresh timer and the delayed window passes.
    std::shared_ptr<platform::system::Scheduler> timer;
    std::shared_ptr<platform::system::Clock> clock;
    // The application's user defaults, where a web sign-in is armed.
    std::shared_ptr<platform::settings::SettingsStore> defaults;
    std::shared_ptr<platform::crypto::RandomSource> random;
    // Opens the drive folder and the update's download address.
    std::shared_ptr<platform::workspace::DesktopWorkspace> desktop;
    // Hands a sign-in address to the browser sign-in (the shared broker).
    std::function<void(const std::string& url)> startBrowserSignIn;
    // The update check's request (blocking; run on `background`).
    std::function<std::optional<QuillbankAvailableUpdate>(const std::optional<std::string>& base)>
        fetchAvailableUpdate;
    // The permission probe (blocking; run on `background`).
    std::function<sync_model::PermissionFacts()> collectPermissionFacts;
    // Carries out a permission row's fix (main thread).
    std::function<void(const sync_model::PermissionRow::Fix&)> applyPermissionFix;
    // A teams client over the coordinator credentials.
    std::function<std::shared_ptr<sync_model::TeamManaging>(const sync_model::CoordinatorCredentials&)>
        makeTeamsClient;
    SetupPanelFactory panels;
};

}  // namespace orvel::orvel_menu_bar
