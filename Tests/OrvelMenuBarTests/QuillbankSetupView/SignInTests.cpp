// Sign-in: the browser sign-in started once per window while signed out,
// only when it can be armed and addressed, and the action row following
// the sign-in state.

#include <gtest/gtest.h>

#include "OrvelMenuBarTests/QuillbankSetupView/QuillbankSetupViewTesting.hpp"

namespace quillbank_setup_view_tests {

// Signed out: the first show starts the browser sign-in with a fresh armed
// nonce as its state; showing the same window again does not start another.
TEST_F(SetupWindow, SignedOutFirstShowStartsTheSignInOncePerWindow) {
    auto view = f.makeView();
    view->show();
    f.settle();
    ASSERT_EQ(f.signInURLs.size(), 1u);
    EXPECT_TRUE(view->didAutoStartSignIn);
    const auto nonce = f.defaults->string(sm::DesktopEnrollPending::nonceKey);
    ASSERT_TRUE(nonce);
    EXPECT_EQ(f.signInURLs[0],
              std::string(SetupWindowFixture::apiBase) + "/api/drive/desktop-auth?state=" + *nonce + "&native=1");

    view->hide();
    view->show();
    f.settle();
    EXPECT_EQ(f.signInURLs.size(), 1u);

    auto another = f.makeView();
    another->show();
    f.settle();
    EXPECT_EQ(f.signInURLs.size(), 2u) << "a new window starts its own once";
}

// The automatic sign-in starts only for a signed-out window without a
// launch notice, and only once.
TEST_F(SetupWindow, AutoSignInOnlyWhenSignedOutOncePerWindow) {
    struct Case {
        const char* name;
        bool signedIn;
        bool notice;
        bool alreadyStarted;
        bool starts;
    };
    const Case cases[] = {
        {"signed out", false, false, false, true},
        {"signed in", true, false, false, false},
        {"launch notice", false, true, false, false},
        {"already started", false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvelMenuBarApp::reset();
        SetupWindowFixture g;
        if (c.signedIn) g.signIn();
        if (c.notice) OrvelMenuBarApp::launchNotice = "Trusted preview build";
        auto view = g.makeView();
        view->didAutoStartSignIn = c.alreadyStarted;
        view->autoStartSignInIfNeeded();
        EXPECT_EQ(g.signInURLs.size(), c.starts ? 1u : 0u);
        EXPECT_EQ(view->didAutoStartSignIn, c.starts || c.alreadyStarted);
    }
    OrvelMenuBarApp::reset();
}

// A sign-in that cannot be armed, or whose address cannot be built, starts
// nothing; a launch notice also leaves the defaults untouched.
TEST_F(SetupWindow, SignInStartsNothingWhenItCannotArmOrBuildTheAddress) {
    struct Case {
        const char* name;
        bool unwritableDefaults;
        bool noApiBase;
        bool launchNotice;
        bool armed;
    };
    const Case cases[] = {
        {"defaults cannot be written", true, false, false, false},
        {"no API base", false, true, false, true},
        {"launch notice", false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetupWindowFixture g;
        OrvelMenuBarApp::reset();
        if (c.launchNotice) OrvelMenuBarApp::launchNotice = "Trusted preview build";
        auto env = g.environment();
        if (c.unwritableDefaults) env.defaults = std::make_shared<orvel::test_support::UnwritableSettingsStore>();
        if (c.noApiBase) env.bundle = orvel::platform::bundle::BundleInfo();
        auto view = g.makeView(env);
        EXPECT_NO_THROW(view->startSignIn());
        g.settle();
        EXPECT_TRUE(g.signInURLs.empty());
        EXPECT_EQ(g.defaults->string(sm::DesktopEnrollPending::nonceKey).has_value(), c.armed);
        OrvelMenuBarApp::reset();
    }
}

// Return presses the default "Sign In" while signed out; once signed in the
// row offers Open Drive and Reconnect, and Return starts nothing.
TEST_F(SetupWindow, ActionRowFollowsTheSignInState) {
    auto view = f.makeView();
    EXPECT_TRUE(shown(*view, "sign-in"));
    EXPECT_FALSE(shown(*view, "open-drive"));
    EXPECT_FALSE(shown(*view, "reconnect"));
    EXPECT_FALSE(shown(*view, "compatibility-disabled"));
    EXPECT_TRUE(part<QPushButton>(*view, "sign-in")->isDefault());
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(view.get(), &enter);
    EXPECT_EQ(f.signInURLs.size(), 1u);

    f.signIn();
    view->readSignInState();
    f.settle();
    EXPECT_FALSE(shown(*view, "sign-in"));
    EXPECT_TRUE(shown(*view, "open-drive"));
    EXPECT_TRUE(shown(*view, "reconnect"));
    QKeyEvent again(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(view.get(), &again);
    EXPECT_EQ(f.signInURLs.size(), 1u);
    part<QPushButton>(*view, "reconnect")->click();
    EXPECT_EQ(f.signInURLs.size(), 2u) << "Reconnect is a fresh sign-in";
}

}  // namespace quillbank_setup_view_tests
