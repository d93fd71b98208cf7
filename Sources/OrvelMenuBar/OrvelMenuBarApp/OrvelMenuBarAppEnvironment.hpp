#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "OrvelMenuBar/OrvelMenuBarApp/SetupWindowEnvironment.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/StoreRuntime.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainConfig.hpp"
#include "Platform/Bundle/BundleInfo.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/Http/HttpSession.hpp"
#include "Platform/ServiceManagement/ServiceManagement.hpp"
#include "Platform/Settings/SettingsStore.hpp"
#include "Platform/System/SystemRoots.hpp"
#include "Platform/Workspace/Pasteboard.hpp"

class QWidget;

namespace orvel::orvel_menu_bar {

class SyncStore;

// Everything the tray application takes from the machine, injected so a
// test runs its scenes offscreen in a temporary home with fakes. The
// production wiring lives with the executable.
struct OrvelMenuBarAppEnvironment {
    // What the store runs on (main thread, worker-call pool, timers, clock,
    // file manager and browser); the scenes and the delegate use the same.
    StoreRuntime runtime;
    // The user's home (the demonstration projects, the credentials files).
    platform::system::SystemRoots roots{"/", "/"};
    // The running build's information.
    platform::bundle::BundleInfo bundle;
    // The application's own settings file, where a web sign-in is armed and
    // which the sign-in callback consumes.
    std::shared_ptr<platform::settings::SettingsStore> defaults;
    std::shared_ptr<platform::crypto::RandomSource> random;
    // The desktop's clipboard, on the main thread (none: copying the recovery
    // kit does nothing).
    std::shared_ptr<platform::workspace::Pasteboard> pasteboard;
    // The HTTP session of the update check and the teams client.
    std::shared_ptr<platform::http::HttpSession> http;
    // Hands a sign-in address to the browser sign-in.
    std::function<void(const std::string& url)> startBrowserSignIn;
    // The login item's status for the permissions section.
    std::shared_ptr<platform::service_management::ServiceManagement> serviceManagement;
    // The main app group of the running build (none: the build has none).
    std::optional<std::string> appGroupID;
    // Evicts the drive's downloaded content and returns at once (the drive
    // host's DomainRegistrar::evictDriveContent; empty: nothing is evicted).
    std::function<void(const sync_model::DomainConfig&)> evictDriveContent;

    // What the setup window needs beyond the parts above: the update
    // request, the permission probe and fix, the teams client. Empty members
    // leave the matching section idle.
    std::function<std::optional<QuillbankAvailableUpdate>(const std::optional<std::string>& base)>
        fetchAvailableUpdate;
    std::function<sync_model::PermissionFacts()> collectPermissionFacts;
    std::function<void(const sync_model::PermissionRow::Fix&)> applyPermissionFix;
    std::function<std::shared_ptr<sync_model::TeamManaging>(const sync_model::CoordinatorCredentials&)>
        makeTeamsClient;

    // The views of other parts of the application, made on demand.
    struct Panels {
        // The dropdown over the store, as the content of the tray's popup
        // (empty: RepoListView over applicationDropdownEnvironment).
        std::function<QWidget*(std::shared_ptr<SyncStore> store, QWidget* parent)> dropdown;
        // The setup window over the store: a top-level widget the
        // application takes over, deleted when it is closed; called again
        // for each opening after a close (empty: QuillbankSetupView).
        std::function<QWidget*(std::shared_ptr<SyncStore> store, SetupWindowEnvironment environment)> setupView;
        // The teams and drive-key recovery panels of the setup window (an
        // empty teams panel: TeamsPanelView over the window's model; an
        // empty recovery panel: RecoverDriveKeyView).
        SetupPanelFactory setup;
    };
    Panels panels;

    // Whether the desktop shows tray icons (empty: ask Qt).
    std::function<bool()> systemTrayAvailable;
    // Writes one line (no line feed) on standard error (empty: std::cerr).
    std::function<void(const std::string& line)> standardError;
    // Runs the event loop until the application quits and returns its
    // status (empty: QApplication::exec()).
    std::function<int()> exec;
    // Ends that event loop, the application's orderly exit (empty:
    // QCoreApplication::quit()).
    std::function<void()> quit;
    // Ends the process after a fatal stop, once its message is written
    // (empty: std::abort()).
    std::function<void()> abort;
};

}  // namespace orvel::orvel_menu_bar
