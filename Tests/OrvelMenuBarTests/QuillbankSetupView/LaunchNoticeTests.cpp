// Showing the window and the launch notice: the shared store started and
// an update checked for, and under a launch notice only the trusted state,
// Refresh and Update.

#include <gtest/gtest.h>

#include "OrvelMenuBarTests/QuillbankSetupView/QuillbankSetupViewTesting.hpp"

namespace quillbank_setup_view_tests {

// Showing the window starts the store once it is the shared one, refreshes
// the permissions and checks for an update with the prompt.
TEST_F(SetupWindow, ShowStartsTheSharedStoreThenChecksForAnUpdate) {
    f.store.scripted->script("sync.status", std::vector<sm::RepoStatus>{});
    f.nextUpdate = orvel::orvel_menu_bar::QuillbankAvailableUpdate{"1.3", "9", "https://drive.example.com/q.dmg",
                                                                    std::nullopt, {}};
    f.facts.isSignedIn = true;
    auto view = f.makeView();
    view->show();
    f.settle();
    EXPECT_EQ(orvel::orvel_menu_bar::SyncStore::shared.lock(), f.store.store);
    EXPECT_EQ(f.store.scripted->callCount("sync.status"), 1u);
    EXPECT_TRUE(f.store.store->token);
    EXPECT_EQ(f.updateRequests, 1u);
    EXPECT_EQ(view->availableUpdate, f.nextUpdate);
    EXPECT_EQ(view->updatePrompt, f.nextUpdate);
    ASSERT_TRUE(view->permissionsReport);
    EXPECT_EQ(*view->permissionsReport, sm::PermissionsReport::from(f.facts));
    EXPECT_GE(f.permissionProbes, 2u) << "on appearing and after the store started";
    EXPECT_TRUE(view->refreshTimer);
    view->dismissUpdatePrompt();
    f.settle();
}

// With the launch notice set nothing of the live runtime starts: no store,
// sign-in, permissions or teams; the migration notice and the disabled
// actions are shown; the timer does nothing; Refresh only reads the trusted
// state; the Update button still checks.
TEST_F(SetupWindow, LaunchNoticeKeepsOnlyTrustedStateRefreshAndUpdate) {
    const std::string notice = "This trusted preview build does not run the live drive.";
    OrvelMenuBarApp::launchNotice = notice;
    int stateReads = 0;
    OrvelMenuBarApp::trustedServiceState = [&] {
        ++stateReads;
        return std::optional(sm::TrustedServiceHostState::notRegistered());
    };
    f.signIn();
    auto view = f.makeView();
    view->show();
    f.settle();
    EXPECT_EQ(f.store.scripted->callCount("sync.status"), 0u);
    EXPECT_TRUE(f.signInURLs.empty());
    EXPECT_EQ(f.permissionProbes, 0u);
    EXPECT_TRUE(f.teamsClients.empty());
    EXPECT_EQ(f.updateRequests, 0u);
    EXPECT_TRUE(shown(*view, "compatibility-disabled"));
    EXPECT_FALSE(shown(*view, "sign-in"));
    EXPECT_FALSE(shown(*view, "open-drive"));
    EXPECT_FALSE(shown(*view, "reconnect"));
    EXPECT_FALSE(shown(*view, "permissions-section"));
    EXPECT_EQ(accessibleName(part(*view, "migration-notice")), "Trusted migration required: " + notice);
    EXPECT_EQ(view->driveStatusText(), "Trusted migration required");
    const int afterShow = stateReads;
    EXPECT_GE(afterShow, 2) << "on appearing and in the launch task";

    f.store.advance(std::chrono::seconds(2));
    f.store.advance(std::chrono::seconds(2));
    EXPECT_EQ(stateReads, afterShow) << "the timer does nothing";
    EXPECT_EQ(f.permissionProbes, 0u);

    part<QPushButton>(*view, "refresh")->click();
    f.settle();
    EXPECT_EQ(stateReads, afterShow + 1);
    EXPECT_EQ(f.store.scripted->callCount("sync.status"), 0u) << "no reconnect";
    EXPECT_TRUE(f.teamsClients.empty());

    view->performPermissionFix(sm::PermissionRow::Fix::openLoginItemsSettings());
    f.settle();
    EXPECT_EQ(f.fixes.size(), 1u);
    EXPECT_EQ(f.permissionProbes, 0u) << "a fix refreshes nothing under the notice";

    part<QPushButton>(*view, "update")->click();
    f.settle();
    EXPECT_EQ(f.updateRequests, 1u);
}

}  // namespace quillbank_setup_view_tests
