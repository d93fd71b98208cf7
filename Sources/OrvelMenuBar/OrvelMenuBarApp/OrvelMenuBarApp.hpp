#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "OrvelSyncModel/DaemonClient.hpp"
#include "OrvelSyncModel/TrustedRegistration/TrustedServiceHostState.hpp"

namespace orvel::orvel_menu_bar {

// The launch configuration of the tray application: what the application
// entry hands over before the user interface runs, and the only way the user
// interface reaches back into the entry's logic. The entry writes these on
// the main thread before the interface runs; the interface reads them there
// when it needs them. An empty std::function is a hook that is not set: its
// control does nothing, and an unset restart question answers false.
struct OrvelMenuBarApp {
    OrvelMenuBarApp() = delete;

    // Receives the services' state on the main thread.
    using TrustedStateHandler = std::function<void(sync_model::TrustedServiceHostState)>;

    // The worker client the store is built over; none: the demonstration worker.
    static std::shared_ptr<sync_model::DaemonClient> daemonClient;
    // Whether that client is the demonstration worker.
    static bool isDemo;
    // Finishes a browser sign-in from its callback URL.
    static std::function<void(const std::string& url)> handleSignInCallback;
    // Repairs the drive domain (the background-sync-down row's fix).
    static std::function<void()> reconcileDrive;
    // Whether an upgrade restart of the drive is pending.
    static std::function<bool()> upgradeRestartPending;
    static std::function<std::optional<sync_model::TrustedServiceHostState>()> trustedServiceState;
    // Starts the registration and returns; the handler gets the resulting
    // state on the main thread.
    static std::function<void(TrustedStateHandler)> registerTrustedServices;
    static std::function<void()> openTrustedServiceApproval;
    // The notice of a release channel in which the live runtime does not run.
    static std::optional<std::string> launchNotice;

    // Every value back to its value at start (as in a fresh process).
    static void reset();
};

}  // namespace orvel::orvel_menu_bar
