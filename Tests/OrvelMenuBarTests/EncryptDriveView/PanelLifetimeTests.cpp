// The panel's life in the dropdown: the application's dropdown makes it over
// its own clipboard, the prepared recovery outlives the popup hiding, and it
// is given back when the dropdown leaves the panel, or at once when it is
// answered after the panel is gone.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/EncryptDriveView/EncryptDriveView.hpp"
#include "OrvelMenuBar/RepoListView/ApplicationDropdown.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelMenuBarTests/EncryptDriveView/EncryptDriveViewTesting.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/Workspace/FakePasteboard.hpp"
#include "TestSupport/MenuBarAppFixture.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace encrypt_drive_view_tests {

// The prepared recovery survives the popup hiding: only the dropdown leaving
// the panel gives it back, and never while provisioning runs or once done.
TEST_F(EncryptDriveViewTest, LeavingThePanelGivesThePreparedRecoveryBackHidingThePopupDoesNot) {
    struct Case {
        const char* name;
        std::function<void(Panel&)> arrange;
        bool discarded;
    };
    const std::vector<Case> cases = {
        {"recovery key shown", [](Panel& p) { p.prepare(); }, true},
        {"provisioning",
         [](Panel& p) {
             p.prepare();
             p.typeWords();
             p.worker->recovery.scriptProvision({"ok", "scope-1"});
             p.button("continue")->click();
             p.f.main->runAll();
             ASSERT_EQ(p.flow().step().value(), Step::provisioning());
         },
         false},
        {"done",
         [](Panel& p) {
             p.prepare();
             p.typeWords();
             p.worker->recovery.scriptProvision({"ok", "scope-1"});
             p.button("continue")->click();
             p.settle();
             ASSERT_EQ(p.flow().step().value(), Step::done("scope-1"));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        // The dropdown hosts the panel: its encrypt-drive maker, as installed
        // for the application.
        delete p.view.data();
        p.settle();
        orvel::orvel_menu_bar::RepoListViewEnvironment environment;
        orvel::orvel_menu_bar::installEncryptDrive(environment, p.environment(::geteuid()));
        auto dropdown = std::make_unique<orvel::orvel_menu_bar::RepoListView>(p.f.store, environment);
        dropdown->show();
        p.f.store->overlay.set(SyncStore::Overlay::encryptDrive(p.home.folder.string(), std::nullopt));
        p.settle();
        p.view = dynamic_cast<EncryptDriveView*>(dropdown->overlayPanel());
        ASSERT_NE(p.view, nullptr);
        c.arrange(p);
        const std::string shownKey = p.text("recoveryKeyText");

        // Clicking away hides the popup; showing it again finds the same key.
        dropdown->hide();
        p.settle();
        dropdown->show();
        p.settle();
        ASSERT_NE(p.view, nullptr);
        EXPECT_EQ(p.text("recoveryKeyText"), shownKey);
        EXPECT_TRUE(p.worker->recovery.calls(Scripted::discardMethod).empty());

        // The dropdown leaves the panel.
        p.f.store->overlay.set(std::nullopt);
        p.settle();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        p.settle();
        EXPECT_EQ(p.view, nullptr);
        const auto discards = p.worker->recovery.calls(Scripted::discardMethod);
        if (c.discarded) {
            EXPECT_EQ(discards, (std::vector<Scripted::Call>{
                                    {Scripted::discardMethod, p.home.folder.string(), "scope-1", std::nullopt}}));
        } else {
            EXPECT_TRUE(discards.empty());
        }
        // A provisioning in flight ran to its end.
        if (std::string(c.name) == "provisioning") {
            EXPECT_EQ(p.worker->recovery.calls(Scripted::provisionMethod).size(), 1u);
        }
        dropdown.reset();
        p.settle();
    }
}

// A preparation answered after the panel is gone is given back at once.
TEST_F(EncryptDriveViewTest, ARecoveryPreparedAfterThePanelIsGoneIsGivenBack) {
    Panel p;
    p.worker->recovery.scriptPrepare({workerPhrase, std::string(workerKit), "scope-late"});
    p.button("turnOn")->click();
    p.f.main->runAll();
    delete p.view.data();
    p.settle();
    EXPECT_EQ(p.worker->recovery.calls(Scripted::prepareMethod).size(), 1u);
    EXPECT_EQ(p.worker->recovery.calls(Scripted::discardMethod),
              (std::vector<Scripted::Call>{
                  {Scripted::discardMethod, p.home.folder.string(), "scope-late", std::nullopt}}));
}

// The running application's dropdown makes this panel for its overlay, over
// the application's clipboard, desktop and home.
TEST_F(EncryptDriveViewTest, TheApplicationsDropdownMakesThePanelOverItsClipboard) {
    orvel::test_support::MenuBarAppFixture app;
    auto environment = app.environment();
    const auto pasteboard = std::make_shared<orvel::platform::workspace::FakePasteboard>();
    environment.pasteboard = pasteboard;
    environment.random = std::make_shared<orvel::platform::crypto::SeededRandomSource>(7);
    const auto dropdown = orvel::orvel_menu_bar::applicationDropdownEnvironment(environment, {});
    ASSERT_TRUE(dropdown.encryptDrive);

    const auto worker = std::make_shared<EncryptWorker>();
    StoreFixture f(StoreFixture::Calls::manual, worker);
    std::unique_ptr<QWidget> panel(dropdown.encryptDrive(f.store, "/home/tester/Drive", std::string("drive-1"), nullptr));
    auto* view = dynamic_cast<EncryptDriveView*>(panel.get());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->path, "/home/tester/Drive");
    EXPECT_EQ(view->repoID, std::optional<std::string>("drive-1"));
    worker->recovery.scriptPrepare({workerPhrase, std::string(workerKit), "scope-1"});
    view->turnOn();
    f.settle();
    view->copyKit();
    EXPECT_EQ(pasteboard->text(), std::optional<std::string>(workerKit));
    panel.reset();
    f.settle();
}

}  // namespace encrypt_drive_view_tests
