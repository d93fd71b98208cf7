// The view in the running application: in the dropdown and in the setup
// window's sheet, where Return stays Recover and Back closes the sheet.

#include <gtest/gtest.h>

#include "OrvelMenuBarTests/RecoverDriveKeyView/RecoverDriveKeyViewTesting.hpp"

namespace recover_drive_key_view_tests {

// The running application shows this view in both places: as the
// dropdown's key-recovery panel (Back closes it there) and in the setup
// window's sheet; the drive-recovery control of the list shows nothing.
TEST(RecoverDriveKeyView, TheApplicationShowsItInTheDropdownAndTheSetupWindow) {
    orvel::orvel_menu_bar::OrvelMenuBarApp::reset();
    orvel::test_support::MenuBarAppFixture parts;
    StoreFixture f;
    f.scripted->holdUnscriptedCalls(false);
    auto environment = orvel::orvel_menu_bar::applicationDropdownEnvironment(parts.environment(), {});
    ASSERT_TRUE(environment.recoverDriveKey);
    ASSERT_TRUE(environment.recoverDrive);
    ASSERT_TRUE(environment.onboarding.recoverDrive);
    QWidget holder;
    for (const auto& make : {environment.recoverDrive, environment.onboarding.recoverDrive}) {
        QWidget* control = make(f.store, &holder);
        EXPECT_NE(dynamic_cast<orvel::orvel_menu_bar::RecoverDriveControl*>(control), nullptr);
        ASSERT_NE(control, nullptr);
        EXPECT_TRUE(control->isHidden()) << "a RecoverDriveControl, which shows nothing";
    }

    // A project listed: no onboarding sheet covers the dropdown.
    f.scripted->script("sync.status", std::vector<sm::RepoStatus>{project("a")});
    f.store->repos.set({project("a")});
    orvel::orvel_menu_bar::RepoListView dropdown(f.store, environment);
    dropdown.setFixedWidth(360);
    dropdown.show();
    f.store->overlay.set(SyncStore::Overlay::recoverDriveKey(drivePath));
    f.settle();
    auto* panel = dynamic_cast<RecoverDriveKeyView*>(dropdown.overlayPanel());
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->path, drivePath);
    orvel::test_support::saveWidgetScreenshot(dropdown, "recover-drive-key-dropdown");
    panel->backButton()->click();
    f.settle();
    EXPECT_FALSE(f.store->overlay->has_value());

    {
        orvel::orvel_menu_bar::OrvelMenuBarApp app(parts.environment());
        const auto setup = app.setupWindowEnvironment();
        ASSERT_TRUE(setup.panels.recoverDriveKey);
        int closed = 0;
        QWidget sheet;
        QWidget* made = setup.panels.recoverDriveKey(f.store, "/b", [&] { ++closed; }, &sheet);
        auto* view = dynamic_cast<RecoverDriveKeyView*>(made);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->path, "/b");
        EXPECT_EQ(view->parent(), &sheet);
        view->backButton()->click();
        EXPECT_EQ(closed, 1);
    }
    // A factory given by the application is kept.
    auto given = parts.environment();
    int made = 0;
    given.panels.setup.recoverDriveKey = [&](auto, auto, auto, QWidget*) -> QWidget* {
        ++made;
        return nullptr;
    };
    orvel::orvel_menu_bar::OrvelMenuBarApp app(std::move(given));
    app.setupWindowEnvironment().panels.recoverDriveKey(f.store, "/c", {}, nullptr);
    EXPECT_EQ(made, 1);
    orvel::orvel_menu_bar::OrvelMenuBarApp::reset();
}

// In the setup window's sheet (a dialog) Return stays the screen's default
// action: it neither closes the sheet nor presses another button; Back ends
// the window's recover path.
TEST(RecoverDriveKeyView, InTheSetupWindowsSheetReturnIsRecoverAndBackClosesTheSheet) {
    orvel::orvel_menu_bar::OrvelMenuBarApp::reset();
    orvel::test_support::SetupWindowFixture setup;
    auto env = setup.environment();
    orvel::orvel_menu_bar::installRecoverDriveKey(env.panels);
    auto window = setup.makeView(env);
    setup.settle();
    window->recoverPath = drivePath;
    window->fieldsChanged();
    setup.settle();
    const auto sheet = [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return window->findChild<QDialog*>(QStringLiteral("recover-drive-key-sheet"));
    };
    ASSERT_NE(sheet(), nullptr);
    auto* view = sheet()->findChild<RecoverDriveKeyView*>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->path, drivePath);
    EXPECT_EQ(view->store, setup.store.store);

    // Blank: Return from the scan button does nothing at all.
    QTest::keyClick(view->scanButton(), Qt::Key_Return);
    setup.settle();
    EXPECT_TRUE(setup.store.desktop->imageRequests().empty());
    EXPECT_TRUE(sheet()->isVisible());

    setup.store.scripted->scriptError("recover.scope",
                                      sm::DaemonProtocolError::daemonError("recovery_key_rejected"));
    view->materialField()->setText(QString::fromLatin1(kitText));
    setup.settle();
    QTest::keyClick(view->scanButton(), Qt::Key_Return);
    setup.settle();
    EXPECT_EQ(setup.store.scripted->callCount("recover.scope"), 1u);
    EXPECT_TRUE(setup.store.desktop->imageRequests().empty());
    EXPECT_EQ(sheet(), view->parentWidget());
    EXPECT_TRUE(view->tryAgainButton()->isVisible());
    // The panel pads itself; the sheet adds nothing around it.
    EXPECT_EQ(view->geometry(), sheet()->rect());
    orvel::test_support::saveWidgetScreenshot(*sheet(), "recover-drive-key-setup-sheet");

    view->backButton()->click();
    setup.settle();
    EXPECT_FALSE(window->recoverPath);
    EXPECT_EQ(sheet(), nullptr);
    orvel::orvel_menu_bar::OrvelMenuBarApp::reset();
}

}  // namespace recover_drive_key_view_tests
