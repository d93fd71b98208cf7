/*
 * Defines the static hooks and launch values the shell reads, and clears them together: reset()
 * returns each to the empty or false state it has at process start.
 */
#include "Quillbank/OrvelMenuBarApp.hpp"

namespace orvel::quillbank {

std::shared_ptr<sync_model::DaemonClient> OrvelMenuBarApp::launchClient;
bool OrvelMenuBarApp::launchShowsDemo = false;
std::optional<std::string> OrvelMenuBarApp::launchNotice;
std::function<void(const std::string&)> OrvelMenuBarApp::onSignInCallback;
std::function<void()> OrvelMenuBarApp::onDaemonRestart;
std::function<bool()> OrvelMenuBarApp::isUpgradeRestartPending;
std::function<sync_model::TrustedServiceHostState()> OrvelMenuBarApp::trustedServiceState;
std::function<void(OrvelMenuBarApp::TrustedStateHandler)> OrvelMenuBarApp::requestTrustedServiceRegistration;
std::function<void()> OrvelMenuBarApp::openTrustedServiceApproval;

// A member added above needs a line here too, or its value survives a reset. Resetting the client
// drops only this reference; other holders keep the object alive.
void OrvelMenuBarApp::reset() {
    launchClient.reset();
    launchShowsDemo = false;
    launchNotice.reset();
    onSignInCallback = nullptr;
    onDaemonRestart = nullptr;
    isUpgradeRestartPending = nullptr;
    trustedServiceState = nullptr;
    requestTrustedServiceRegistration = nullptr;
    openTrustedServiceApproval = nullptr;
}

}  // namespace orvel::quillbank
