#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "OrvelSyncModel/DaemonClient.hpp"
#include "OrvelSyncModel/TrustedRegistration/TrustedServiceHostState.hpp"

namespace orvel::quillbank {

// What the entry hands the application shell before the shell runs. The
// shell reads these members when it starts: its store is built from
// `launchClient` and `launchShowsDemo`, `launchNotice` is shown with a
// warning symbol, and the hooks serve its rows and windows. An empty
// std::function is a hook that is not set. Set on the main thread before the
// shell runs; read by the shell on the same thread.
struct OrvelMenuBarApp {
    OrvelMenuBarApp() = delete;

    using TrustedStateHandler = std::function<void(sync_model::TrustedServiceHostState)>;

    static std::shared_ptr<sync_model::DaemonClient> launchClient;
    static bool launchShowsDemo;
    static std::optional<std::string> launchNotice;
    // Called with the callback URL the web sign-in receives.
    static std::function<void(const std::string& url)> onSignInCallback;
    // Called by the restart action of an unreachable background sync.
    static std::function<void()> onDaemonRestart;
    static std::function<bool()> isUpgradeRestartPending;
    static std::function<sync_model::TrustedServiceHostState()> trustedServiceState;
    // Starts the request and returns; the handler gets the resulting state
    // on the main thread.
    static std::function<void(TrustedStateHandler)> requestTrustedServiceRegistration;
    static std::function<void()> openTrustedServiceApproval;

    // Everything back to nothing set (a fresh process).
    static void reset();
};

}  // namespace orvel::quillbank
