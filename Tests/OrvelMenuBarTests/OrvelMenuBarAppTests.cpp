/*
 * Checks the statics through which the entry point hands its client, flag, hooks and notice to the
 * application. The same helper runs before anything is set and after reset(), so both moments are
 * held to one definition of the empty state.
 */
#include <gtest/gtest.h>

#include <memory>

#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelSyncModel/WorkerClient/FakeDaemonClient.hpp"

namespace {

using orvel::orvel_menu_bar::OrvelMenuBarApp;
using orvel::sync_model::TrustedServiceHostState;

// A hook converts to false while it holds no callable. A new static needs a line here and a value
// in the test below.
void expectNothingHandedOver() {
    EXPECT_EQ(OrvelMenuBarApp::daemonClient, nullptr);
    EXPECT_TRUE(OrvelMenuBarApp::isDemo);
    EXPECT_FALSE(OrvelMenuBarApp::handleSignInCallback);
    EXPECT_FALSE(OrvelMenuBarApp::reconcileDrive);
    EXPECT_FALSE(OrvelMenuBarApp::upgradeRestartPending);
    EXPECT_FALSE(OrvelMenuBarApp::trustedServiceState);
    EXPECT_FALSE(OrvelMenuBarApp::registerTrustedServices);
    EXPECT_FALSE(OrvelMenuBarApp::openTrustedServiceApproval);
    EXPECT_EQ(OrvelMenuBarApp::launchNotice, std::nullopt);
}

// Before the entry hands anything over (and after a reset) no client or hook
// is set and the demonstration flag is up.
TEST(OrvelMenuBarAppLaunch, StartsWithNothingHandedOverAndTheDemonstrationFlagUp) {
    expectNothingHandedOver();

    // Every static gets a value unlike its reset value, so one that reset() skipped would fail the
    // second check.
    OrvelMenuBarApp::daemonClient = std::make_shared<orvel::sync_model::FakeDaemonClient>();
    OrvelMenuBarApp::isDemo = false;
    OrvelMenuBarApp::handleSignInCallback = [](const std::string&) {};
    OrvelMenuBarApp::reconcileDrive = [] {};
    OrvelMenuBarApp::upgradeRestartPending = [] { return true; };
    OrvelMenuBarApp::trustedServiceState = [] { return TrustedServiceHostState::enabled(); };
    OrvelMenuBarApp::registerTrustedServices = [](OrvelMenuBarApp::TrustedStateHandler handler) {
        handler(TrustedServiceHostState::enabled());
    };
    OrvelMenuBarApp::openTrustedServiceApproval = [] {};
    OrvelMenuBarApp::launchNotice = "Preview build";
    // Calling the hook proves the assignments took effect before they are cleared.
    EXPECT_EQ(OrvelMenuBarApp::trustedServiceState(), TrustedServiceHostState::enabled());

    OrvelMenuBarApp::reset();
    expectNothingHandedOver();
}

}  // namespace
