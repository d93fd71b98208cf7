// The window itself: the fixed-size panel titled with the product, the
// application's windows brought forward on showing, and screenshots of
// the window signed out, signed in and under a launch notice.

#include <gtest/gtest.h>

#include "OrvelMenuBarTests/QuillbankSetupView/QuillbankSetupViewTesting.hpp"

namespace quillbank_setup_view_tests {

// The window is the one "quillbank-panel", titled with the product name, in
// a fixed 460 by 710 frame.
TEST_F(SetupWindow, IsTheFixedSizePanelWindowTitledWithTheProduct) {
    auto view = f.makeView();
    EXPECT_EQ(view->objectName().toStdString(), "quillbank-panel");
    EXPECT_EQ(view->windowTitle().toStdString(), sm::Brand::productName());
    EXPECT_EQ(view->minimumSize(), QSize(460, 710));
    EXPECT_EQ(view->maximumSize(), QSize(460, 710));
    EXPECT_FALSE(view->didAutoStartSignIn);
    EXPECT_FALSE(view->isCheckingForUpdate);
    EXPECT_FALSE(view->availableUpdate);
    EXPECT_FALSE(view->refreshTimer) << "the timer starts at the first show";
    f.settle();
    EXPECT_EQ(f.store.scripted->callCount("sync.status"), 0u) << "creation starts nothing";
    EXPECT_TRUE(f.signInURLs.empty());
}

// Every visible window of the application is brought forward on showing.
class CountingSetupView : public QuillbankSetupView {
public:
    using QuillbankSetupView::QuillbankSetupView;
    std::vector<QWidget*> ordered;

protected:
    void orderFront(QWidget& window) override { ordered.push_back(&window); }
};

TEST_F(SetupWindow, ShowingBringsTheApplicationsWindowsForward) {
    // In the order the windows were made; hidden windows and windows that
    // refuse the focus stay where they are.
    QWidget other;
    other.show();
    QWidget refusesFocus;
    refusesFocus.setWindowFlag(Qt::WindowDoesNotAcceptFocus);
    refusesFocus.show();
    QWidget hidden;
    CountingSetupView view(f.store.store, f.environment());
    view.show();
    f.settle();
    std::vector<QWidget*> ours;
    for (QWidget* window : view.ordered) {
        if (window == &view || window == &other || window == &refusesFocus || window == &hidden) {
            if (std::find(ours.begin(), ours.end(), window) == ours.end()) ours.push_back(window);
        }
    }
    EXPECT_EQ(ours, (std::vector<QWidget*>{&other, &view}));
}

// Screenshots of the window signed out, signed in and under a launch notice.
TEST_F(SetupWindow, Screenshots) {
    {
        auto view = f.makeView();
        f.settle();
        const auto path = orvel::test_support::saveWidgetScreenshot(*view, "setup-signed-out");
        EXPECT_GT(std::filesystem::file_size(path), 0u);
    }
    {
        f.signIn();
        OrvelMenuBarApp::trustedServiceState = [] { return std::optional(sm::TrustedServiceHostState::enabled()); };
        auto view = f.makeView();
        view->refreshTrustedServiceState();
        f.settle();
        const auto path = orvel::test_support::saveWidgetScreenshot(*view, "setup-signed-in");
        EXPECT_GT(std::filesystem::file_size(path), 0u);
    }
    {
        OrvelMenuBarApp::launchNotice = "This trusted preview build does not run the live drive. Install the "
                                        "compatibility build to sync.";
        auto view = f.makeView();
        f.settle();
        const auto path = orvel::test_support::saveWidgetScreenshot(*view, "setup-launch-notice");
        EXPECT_GT(std::filesystem::file_size(path), 0u);
    }
}

}  // namespace quillbank_setup_view_tests
