#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"

namespace orvel::orvel_menu_bar {

std::shared_ptr<sync_model::DaemonClient> OrvelMenuBarApp::daemonClient;
bool OrvelMenuBarApp::isDemo = true;
std::function<void(const std::string&)> OrvelMenuBarApp::handleSignInCallback;
std::function<void()> OrvelMenuBarApp::reconcileDrive;
std::function<bool()> OrvelMenuBarApp::upgradeRestartPending;
std::function<std::optional<sync_model::TrustedServiceHostState>()> OrvelMenuBarApp::trustedServiceState;
std::function<void(OrvelMenuBarApp::TrustedStateHandler)> OrvelMenuBarApp::registerTrustedServices;
std::function<void()> OrvelMenuBarApp::openTrustedServiceApproval;
std::optional<std::string> OrvelMenuBarApp::launchNotice;

void OrvelMenuBarApp::reset() {
    daemonClient.reset();
    isDemo = true;
    handleSignInCallback = nullptr;
    reconcileDrive = nullptr;
    upgradeRestartPending = nullptr;
    trustedServiceState = nullptr;
    registerTrustedServices = nullptr;
    openTrustedServiceApproval = nullptr;
    launchNotice.reset();
}

}  // namespace orvel::orvel_menu_bar
