// The panels the setup window gets from the application's factory: the teams
// panel and the drive-key recovery sheet.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/QuillbankSetupView/QuillbankSetupView.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/SetupWindowFixture.hpp"

namespace quillbank_setup_view_panels_tests {

using orvel::orvel_menu_bar::OrvelMenuBarApp;
using orvel::orvel_menu_bar::QuillbankSetupView;
using orvel::orvel_menu_bar::SyncStore;
using orvel::test_support::SetupWindowFixture;

// The fixture member is built before SetUp and destroyed after TearDown, while the views are
// locals of the test bodies. Each view is therefore gone before the static state is reset and
// before the fixture it was made from.
class SetupWindowPanels : public ::testing::Test {
protected:
    void SetUp() override { OrvelMenuBarApp::reset(); }
    void TearDown() override { OrvelMenuBarApp::reset(); }

    QDialog* sheet(QuillbankSetupView& view) {
        // A dialog given to deleteLater() stays a child of the window until its DeferredDelete
        // event is delivered, and findChild would still return it. Delivering those events first
        // makes a null result mean that the sheet is really gone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return view.findChild<QDialog*>(QStringLiteral("recover-drive-key-sheet"));
    }

    SetupWindowFixture f;
};

// The teams panel is made once over the window's own model; its reconnect
// starts a fresh sign-in. Without a factory nothing stands in its place.
TEST_F(SetupWindowPanels, TeamsPanelOverTheWindowsModel) {
    // The factory captures these locals by reference. They are declared before the view, so they
    // outlive the window that may call it.
    int made = 0;
    std::shared_ptr<orvel::sync_model::TeamManagementViewModel> given;
    std::function<void()> reconnect;
    auto env = f.environment();
    env.panels.teamsPanel = [&](auto model, std::function<void()> onReconnect, QWidget* parent) -> QWidget* {
        ++made;
        given = std::move(model);
        reconnect = std::move(onReconnect);
        auto* panel = new QLabel(QStringLiteral("teams"), parent);
        panel->setObjectName(QStringLiteral("teams-panel"));
        return panel;
    };
    auto view = f.makeView(env);
    f.settle();
    EXPECT_EQ(made, 1);
    // The two pointers must be the same object, not equal copies: a client attached to the
    // window's model later is then seen by the panel too.
    EXPECT_EQ(given, view->teamsModel);
    EXPECT_NE(view->findChild<QLabel*>(QStringLiteral("teams-panel")), nullptr);
    // Calling an empty std::function throws, so the test stops here if the window passed no
    // callback.
    ASSERT_TRUE(reconnect);
    reconnect();
    // The window was never shown, so no automatic sign-in has run and the single address comes
    // from the reconnect.
    EXPECT_EQ(f.signInURLs.size(), 1u);

    f.signIn();
    view->readSignInState();
    // Attaching the client must go through the existing model. The factory count stays at one, and
    // `given`, held since the panel was made, becomes configured.
    view->configureTeams();
    f.settle();
    EXPECT_EQ(made, 1) << "the panel stays; its model gets the client";
    EXPECT_TRUE(given->isConfigured());

    auto bare = f.makeView();
    EXPECT_EQ(bare->findChild<QLabel*>(QStringLiteral("teams-panel")), nullptr);
}

// A teams panel far taller than the window (a team's folders, members and
// invitations) scrolls within the window's fixed size: the window keeps its
// size, the action row stays inside it, and scrolling brings the panel's
// last line into view.
TEST_F(SetupWindowPanels, ATallTeamsPanelScrollsInsideTheFixedWindow) {
    auto env = f.environment();
    QLabel* lastLine = nullptr;
    env.panels.teamsPanel = [&](auto, std::function<void()>, QWidget* parent) -> QWidget* {
        auto* panel = new QWidget(parent);
        panel->setObjectName(QStringLiteral("teams-panel"));
        auto* rows = new QVBoxLayout(panel);
        // Sixty rows overflow the window with room to spare: even at 12 pixels a row they need
        // 720, more than the whole 710 pixel height. `lastLine` ends up at "member 59".
        for (int index = 0; index < 60; ++index) {
            lastLine = new QLabel(QStringLiteral("member %1").arg(index), panel);
            rows->addWidget(lastLine);
        }
        return panel;
    };
    auto view = f.makeView(env);
    // The window has to be on show, because isVisible() is checked below and Qt lays out a
    // widget's children only when it is shown.
    view->show();
    f.settle();
    QCoreApplication::processEvents();

    EXPECT_EQ(view->size(), QSize(OrvelMenuBarApp::setupWindowWidth, OrvelMenuBarApp::setupWindowHeight));
    auto* scroll = view->findChild<QScrollArea*>(QStringLiteral("setup-scroll"));
    ASSERT_NE(scroll, nullptr);
    ASSERT_TRUE(scroll->isVisible());
    // A scroll bar's maximum is 0 when the content fits, so a positive value proves there is
    // something to scroll.
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0) << "the panel is taller than its room";
    auto* actions = view->findChild<QWidget*>(QStringLiteral("action-row"));
    ASSERT_NE(actions, nullptr);
    // The row's own geometry is relative to its parent, so it is mapped to the window first.
    // contains() then requires the whole rectangle to lie inside, not just a corner.
    const QRect actionRect(actions->mapTo(view.get(), QPoint(0, 0)), actions->size());
    EXPECT_TRUE(view->rect().contains(actionRect)) << "the action row stays in the window";

    ASSERT_NE(lastLine, nullptr);
    scroll->ensureWidgetVisible(lastLine);
    QCoreApplication::processEvents();
    // The label's bottom pixel row is checked, so a line cut off halfway fails. For a label 16
    // pixels high that is y = 15, as 16 would already be below it.
    const QPoint inViewport = lastLine->mapTo(scroll->viewport(), QPoint(0, lastLine->height() - 1));
    EXPECT_TRUE(scroll->viewport()->rect().contains(inViewport)) << "scrolling reaches the last line";
    orvel::test_support::saveWidgetScreenshot(*view, "setup-window-tall-teams-panel");
}

// While `recoverPath` is set the recovery panel is shown in a sheet for
// that folder; its close action or any dismissal ends `recoverPath`.
TEST_F(SetupWindowPanels, RecoverySheetFollowsRecoverPath) {
    // Each factory call adds one record, so the size of `made` counts the sheets built and its
    // last entry belongs to the newest.
    struct Made {
        std::shared_ptr<SyncStore> store;
        std::string path;
        std::function<void()> close;
    };
    std::vector<Made> made;
    auto env = f.environment();
    env.panels.recoverDriveKey = [&](std::shared_ptr<SyncStore> store, std::string path, std::function<void()> close,
                                     QWidget* parent) -> QWidget* {
        made.push_back({std::move(store), std::move(path), std::move(close)});
        return new QLabel(QStringLiteral("recover"), parent);
    };
    auto view = f.makeView(env);
    f.settle();
    EXPECT_EQ(sheet(*view), nullptr);

    enum class Exit { closeAction, dismissed, cleared };
    // The same folder is used in each round, so the window must forget it when a sheet ends. If it
    // compared only with the last path shown, the second round would get no sheet.
    for (const Exit exit : {Exit::closeAction, Exit::dismissed, Exit::cleared}) {
        const std::string path = "/home/user/Library/CloudStorage/Quillbank-Drive/Projects";
        view->recoverPath = path;
        view->fieldsChanged();
        f.settle();
        ASSERT_NE(sheet(*view), nullptr);
        EXPECT_TRUE(sheet(*view)->isVisible());
        // back() on an empty vector is undefined, so the factory call is confirmed first.
        ASSERT_FALSE(made.empty());
        EXPECT_EQ(made.back().store, f.store.store);
        EXPECT_EQ(made.back().path, path);
        switch (exit) {
            case Exit::closeAction:
                made.back().close();
                break;
            case Exit::dismissed:
                // reject() is also what QDialog runs when Escape is pressed.
                sheet(*view)->reject();
                break;
            case Exit::cleared:
                // Here the field is cleared from outside and the sheet must follow. In the other
                // two exits the sheet ends first and the window must clear the field.
                view->recoverPath.reset();
                view->fieldsChanged();
                break;
        }
        f.settle();
        EXPECT_FALSE(view->recoverPath);
        EXPECT_EQ(sheet(*view), nullptr);
    }
    // One sheet for each of the three exits: the redraws that close a sheet must not build
    // another.
    EXPECT_EQ(made.size(), 3u);

    view->recoverPath = "/a";
    view->fieldsChanged();
    f.settle();
    // The path changes while the sheet for "/a" is still open. A check only for whether a path is
    // set would keep the old sheet, so the count must go from 3 to 4 for "/a" and to 5 for "/b".
    view->recoverPath = "/b";
    view->fieldsChanged();
    f.settle();
    ASSERT_EQ(made.size(), 5u);
    EXPECT_EQ(made.back().path, "/b") << "a new folder gets a new sheet";
    // The last sheet is closed through its own action, so the view is not destroyed with a sheet
    // still open.
    made.back().close();
    f.settle();
}

// Without a recovery factory a recover path shows nothing.
TEST_F(SetupWindowPanels, NoRecoveryFactoryShowsNothing) {
    // The fixture's environment is used as it comes, with no recovery factory added, so setting
    // the path and redrawing must get by without one.
    auto view = f.makeView();
    view->recoverPath = "/a";
    view->fieldsChanged();
    f.settle();
    EXPECT_EQ(sheet(*view), nullptr);
}

}  // namespace quillbank_setup_view_panels_tests
