// The panel by keyboard: Return runs each screen's default button while it
// is enabled, Escape cancels starting fresh, and each new screen takes the
// keyboard, in the dropdown too, so Return keeps reaching the panel.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/EncryptDriveView/EncryptDriveView.hpp"
#include "OrvelMenuBar/RepoListView/ApplicationDropdown.hpp"
#include "OrvelMenuBar/RepoListView/RepoListView.hpp"
#include "OrvelMenuBarTests/EncryptDriveView/EncryptDriveViewTesting.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"

namespace encrypt_drive_view_tests {

// Return presses each screen's default button while it is enabled, from the
// panel or from a field that passes it on; Escape is the start-fresh
// screen's Cancel and nothing elsewhere.
TEST_F(EncryptDriveViewTest, ReturnRunsTheDefaultOnlyWhileEnabledAndEscapeCancelsStartFresh) {
    {
        SCOPED_TRACE("intro: Turn on encryption");
        Panel p;
        p.worker->recovery.scriptPrepare({workerPhrase, std::string(workerKit), "scope-1"});
        p.pressKey(Qt::Key_Escape);
        EXPECT_EQ(p.flow().step().value(), Step::intro());
        EXPECT_TRUE(p.f.store->overlay.value().has_value());
        p.pressKey(Qt::Key_Return);
        EXPECT_EQ(p.worker->recovery.calls(Scripted::prepareMethod).size(), 1u);
        ASSERT_EQ(p.flow().step().value(), Step::recoveryKey());

        SCOPED_TRACE("recovery key: Continue, only once both words are typed");
        p.worker->recovery.scriptProvision({"ok", "scope-1"});
        p.pressKey(Qt::Key_Return);
        p.pressKey(Qt::Key_Enter, p.child("firstWord"));
        EXPECT_TRUE(p.worker->recovery.calls(Scripted::provisionMethod).empty());
        p.typeWords();
        ASSERT_TRUE(p.button("continue")->isEnabled());
        // A modified Return is no default action.
        QTest::keyClick(p.child("secondWord"), Qt::Key_Return, Qt::ShiftModifier);
        p.settle();
        EXPECT_TRUE(p.worker->recovery.calls(Scripted::provisionMethod).empty());
        p.pressKey(Qt::Key_Return, p.child("secondWord"));
        EXPECT_EQ(p.worker->recovery.calls(Scripted::provisionMethod).size(), 1u);
        ASSERT_EQ(p.flow().step().value(), Step::done("scope-1"));

        SCOPED_TRACE("done: Done closes the panel");
        p.pressKey(Qt::Key_Return);
        EXPECT_FALSE(p.f.store->overlay.value().has_value());
    }
    {
        SCOPED_TRACE("provisioning and failed: Return does nothing");
        Panel p;
        p.worker->recovery.scriptPrepareFailure(
            std::make_exception_ptr(sm::DaemonProtocolError::daemonError("no worker today")));
        p.button("turnOn")->click();
        p.f.main->runAll();
        QApplication::processEvents();
        ASSERT_EQ(p.flow().step().value(), Step::provisioning());
        p.pressKey(Qt::Key_Return);  // settles: the preparation fails
        EXPECT_EQ(p.worker->recovery.calls(Scripted::prepareMethod).size(), 1u);
        ASSERT_EQ(p.flow().step().value().kind, Step::Case::failed);
        p.pressKey(Qt::Key_Return);
        EXPECT_EQ(p.worker->recovery.calls(Scripted::prepareMethod).size(), 1u);
        EXPECT_TRUE(p.f.store->overlay.value().has_value());
    }
    for (const bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "start fresh: Escape cancels" : "start fresh: Return clears and encrypts");
        Panel p;
        p.worker->recovery.scriptPrepareFailure(std::make_exception_ptr(sm::DaemonProtocolError::repoNotEmpty()));
        p.button("turnOn")->click();
        p.settle();
        ASSERT_EQ(p.flow().step().value(), Step::repoNotEmpty());
        p.worker->recovery.scriptPrepare({workerPhrase, std::string(workerKit), "scope-2"});
        p.pressKey(escape ? Qt::Key_Escape : Qt::Key_Return);
        EXPECT_EQ(p.f.store->overlay.value().has_value(), !escape);
        EXPECT_EQ(p.f.desktop->trashed().empty(), escape);
        EXPECT_EQ(p.worker->recovery.calls(Scripted::prepareMethod).size(), escape ? 1u : 2u);
    }
}

// In the dropdown, by keyboard alone: the panel takes the keyboard from the
// control that opened it, and each new screen takes it where the last one
// had it, so Return keeps reaching the panel (and Space never lands on the
// header's "Back"): Return turns encryption on, the words are typed where
// the keyboard is, Return continues, Return on Done closes.
TEST_F(EncryptDriveViewTest, InTheDropdownEachScreenTakesTheKeyboardSoReturnKeepsWorking) {
    Panel p;
    delete p.view.data();
    p.settle();
    orvel::orvel_menu_bar::RepoListViewEnvironment environment;
    orvel::orvel_menu_bar::installEncryptDrive(environment, p.environment(::geteuid()));
    auto dropdown = std::make_unique<orvel::orvel_menu_bar::RepoListView>(p.f.store, environment);
    dropdown->show();
    dropdown->activateWindow();
    QApplication::setActiveWindow(dropdown.get());
    p.f.store->overlay.set(SyncStore::Overlay::encryptDrive(p.home.folder.string(), std::nullopt));
    p.settle();
    p.view = dynamic_cast<EncryptDriveView*>(dropdown->overlayPanel());
    ASSERT_NE(p.view, nullptr);
    const auto focused = [] { return QApplication::focusWidget(); };
    const auto key = [&](Qt::Key pressed) {
        ASSERT_NE(focused(), nullptr);
        QTest::keyClick(focused(), pressed);
        p.settle();
    };
    EXPECT_EQ(focused(), p.button("turnOn"));

    p.worker->recovery.scriptPrepare({workerPhrase, std::string(workerKit), "scope-1"});
    key(Qt::Key_Return);
    ASSERT_EQ(p.flow().step().value(), Step::recoveryKey());
    EXPECT_EQ(focused(), p.child("firstWord"));
    const auto& confirmation = p.flow().confirmation().value();
    QTest::keyClicks(focused(), QString::fromStdString(
                                    confirmation.words[static_cast<std::size_t>(confirmation.firstIndex - 1)]));
    QTest::keyClicks(p.child("secondWord"), QString::fromStdString(confirmation.words[static_cast<std::size_t>(
                                                confirmation.secondIndex - 1)]));
    p.settle();
    p.worker->recovery.scriptProvision({"ok", "scope-1"});
    key(Qt::Key_Return);
    ASSERT_EQ(p.flow().step().value(), Step::done("scope-1"));
    EXPECT_EQ(focused(), p.button("doneButton"));
    key(Qt::Key_Return);
    EXPECT_FALSE(p.f.store->overlay.value().has_value());
    dropdown.reset();
    p.settle();
}

// The start-fresh and failed screens take the keyboard too: Escape from
// where it lands cancels start fresh, and a failure's "Back" is reached by
// Space without the header's "Back" closing the panel.
TEST_F(EncryptDriveViewTest, StartFreshAndFailedScreensTakeTheKeyboard) {
    struct Case {
        const char* name;
        std::exception_ptr refusal;
        const char* lands;  // where the keyboard goes
        Qt::Key pressed;
        bool closes;
        std::size_t prepares;  // after the key
    };
    const std::vector<Case> cases = {
        {"start fresh, Escape", std::make_exception_ptr(sm::DaemonProtocolError::repoNotEmpty()), "clearAndEncrypt",
         Qt::Key_Escape, true, 1},
        {"failed, Space", std::make_exception_ptr(sm::DaemonProtocolError::daemonError("no worker today")),
         "failedBack", Qt::Key_Space, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        p.view->activateWindow();
        QApplication::setActiveWindow(p.view);
        p.settle();
        ASSERT_EQ(QApplication::focusWidget(), p.button("turnOn"));
        p.worker->recovery.scriptPrepareFailure(c.refusal);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        p.settle();
        ASSERT_EQ(QApplication::focusWidget(), p.child(c.lands));
        p.worker->recovery.scriptPrepare({workerPhrase, std::string(workerKit), "scope-2"});
        QTest::keyClick(QApplication::focusWidget(), c.pressed);
        p.settle();
        EXPECT_EQ(p.f.store->overlay.value().has_value(), !c.closes);
        EXPECT_EQ(p.worker->recovery.calls(Scripted::prepareMethod).size(), c.prepares);
        EXPECT_TRUE(p.f.desktop->trashed().empty());
    }
}

}  // namespace encrypt_drive_view_tests
