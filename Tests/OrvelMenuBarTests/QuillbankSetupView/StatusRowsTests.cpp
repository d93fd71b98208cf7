// The header and status rows: the coordinator named while signed in, the
// drive row's conditions, and the notice line.

#include <gtest/gtest.h>

#include "OrvelMenuBarTests/QuillbankSetupView/QuillbankSetupViewTesting.hpp"

namespace quillbank_setup_view_tests {

// Joins the texts of all labels below the row with no separator, so comparing with a single
// caption also proves that the other labels are empty.
std::string labelText(QuillbankSetupView& view, const char* rowName) {
    std::string joined;
    for (QLabel* label : part(view, rowName)->findChildren<QLabel*>()) joined += label->text().toStdString();
    return joined;
}

// The header names the host while signed in, "coordinator" without one.
TEST_F(SetupWindow, HeaderNamesTheCoordinatorWhileSignedIn) {
    struct Case {
        sm::DesktopCredentialStatus status;
        const char* subtitle;
    };
    const Case cases[] = {
        {{true, "coordinator.example.com"}, "Connected to coordinator.example.com"},
        {{true, std::nullopt}, "Connected to coordinator"},
        {{false, std::nullopt}, "Sign in to connect this Mac"},
    };
    auto view = f.makeView();
    // One window serves all the cases, so each must replace the text of the one before. The status
    // is assigned directly to the field; fieldsChanged and settle then bring the label up to date.
    for (const auto& c : cases) {
        view->authStatus = c.status;
        view->fieldsChanged();
        f.settle();
        EXPECT_EQ(part<QLabel>(*view, "header-subtitle")->text().toStdString(), c.subtitle);
    }
    // The address carries port 8443, but the subtitle must show the host alone. The subtitle is
    // asked for directly, so no settle is needed.
    f.signIn("https://coordinator.example.com:8443");
    view->readSignInState();
    EXPECT_EQ(view->headerSubtitle(), "Connected to coordinator.example.com");
}

// The drive row: the first condition that applies, in order; the symbol has
// no launch-notice case.
TEST_F(SetupWindow, DriveRowTable) {
    struct Case {
        bool unreachable;
        // Three states: nullopt leaves the hook unset, while false installs a hook that answers
        // false. Neither may count as a pending restart.
        std::optional<bool> restartHook;
        bool notice;
        bool signedIn;
        bool lastError;
        const char* text;
        const char* symbol;
    };
    // Text order: unreachable with a restart pending, launch notice, signed out, error, then
    // available. The symbol skips the notice step, so the second case pairs the migration text
    // with the error symbol. The third case has a restart pending but a reachable worker, so it is
    // not paused. The last two differ only in unreachable and give the same result: without a
    // pending restart that flag changes nothing.
    const Case cases[] = {
        {true, true, true, false, true, "Paused until you restart", "info.circle"},
        {true, false, true, true, true, "Trusted migration required", "folder.badge.exclamationmark"},
        {false, true, true, false, false, "Trusted migration required", "folder.badge.questionmark"},
        {false, std::nullopt, true, true, false, "Trusted migration required", "folder.badge.gearshape"},
        {false, true, false, false, false, "Appears after sign-in", "folder.badge.questionmark"},
        {true, std::nullopt, false, false, true, "Appears after sign-in", "folder.badge.questionmark"},
        {false, std::nullopt, false, true, false, "Available in Finder", "folder.badge.gearshape"},
        {false, std::nullopt, false, true, true, "Checking daemon", "folder.badge.exclamationmark"},
        {true, std::nullopt, false, true, true, "Checking daemon", "folder.badge.exclamationmark"},
    };
    auto view = f.makeView();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Clears the previous case's hook and notice; otherwise the notice of the fourth case
        // would still decide the text of the fifth.
        OrvelMenuBarApp::reset();
        if (c.restartHook) OrvelMenuBarApp::upgradeRestartPending = [v = *c.restartHook] { return v; };
        if (c.notice) OrvelMenuBarApp::launchNotice = "Trusted preview build";
        f.store.store->daemonUnreachable.set(c.unreachable);
        f.store.store->lastError.set(c.lastError ? std::optional<std::string>("Worker not running") : std::nullopt);
        view->authStatus = {c.signedIn, c.signedIn ? std::optional<std::string>("h.example.com") : std::nullopt};
        // These two calls compute from the current fields, so they are checked before settle; the
        // accessible name and the drawn symbol are read from the row after it.
        EXPECT_EQ(view->driveStatusText(), c.text);
        EXPECT_EQ(view->driveStatusSymbol(), c.symbol);
        f.settle();
        EXPECT_EQ(accessibleName(part(*view, "status-drive")), std::string("Drive: ") + c.text);
        EXPECT_EQ(symbolOf(*view, "status-drive"), c.symbol);
    }
}

// Worker unreachable with a restart pending: the notice line shows the
// restart caption, not the error; otherwise a signed-in error shows itself.
TEST_F(SetupWindow, NoticeLinePrefersThePendingRestartOverTheError) {
    f.signIn();
    auto view = f.makeView();
    // No restart hook is set yet, so an unreachable worker alone must leave the error text in
    // place.
    f.store.store->daemonUnreachable.set(true);
    f.store.store->lastError.set("Worker not running");
    f.settle();
    EXPECT_EQ(labelText(*view, "notice-line"), "Worker not running");
    EXPECT_EQ(accessibleName(part(*view, "notice-line")), "Worker not running");

    // Setting a static hook changes no store field, so the test calls fieldsChanged itself to have
    // the line redrawn.
    OrvelMenuBarApp::upgradeRestartPending = [] { return true; };
    view->fieldsChanged();
    f.settle();
    // The expected caption and spoken label come from the shared presentation, so rewording them
    // there does not break this test.
    const auto& restart = sm::DaemonConnectionNotice::restartToFinishUpdatePresentation();
    EXPECT_TRUE(shown(*view, "notice-line"));
    EXPECT_EQ(labelText(*view, "notice-line"), restart.caption);
    EXPECT_EQ(accessibleName(part(*view, "notice-line")), restart.accessibilityLabel);
    EXPECT_EQ(view->driveStatusText(), "Paused until you restart");

    // The worker stays unreachable here. With neither a pending restart nor an error left, that
    // alone must not keep the line visible.
    OrvelMenuBarApp::upgradeRestartPending = nullptr;
    f.store.store->lastError.set(std::nullopt);
    f.settle();
    EXPECT_FALSE(shown(*view, "notice-line"));
}

}  // namespace quillbank_setup_view_tests
