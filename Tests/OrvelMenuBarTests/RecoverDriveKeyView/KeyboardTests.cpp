// The view by keyboard: Return runs Recover only while it is enabled, and
// each new screen takes the keyboard so keys keep working.

#include <gtest/gtest.h>

#include "OrvelMenuBarTests/RecoverDriveKeyView/RecoverDriveKeyViewTesting.hpp"

namespace recover_drive_key_view_tests {

// Return runs the shown screen's default action, only while it is enabled,
// from the field or from another button: Recover on the form (not while the
// material is blank), Done on the done screen; the checking and failed
// screens have none.
TEST(RecoverDriveKeyView, ReturnRunsRecoverOnlyWhileEnabled) {
    struct Case {
        const char* name;
        std::string material;
        const char* focus;  // the part the key goes to
        std::vector<std::string> sent;
    };
    const std::vector<Case> cases = {
        {"nothing typed", "", "material", {}},
        {"spaces and line breaks", " \n \t\n", "material", {}},
        {"material, from the field", "  alpha beta gamma\n", "material", {"alpha beta gamma"}},
        {"material, from the scan button", kitText, "scan", {kitText}},
        {"material, from Back", kitText, "back", {kitText}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Screen s;
        s.f.scripted->scriptError("recover.scope", sm::DaemonProtocolError::daemonError("recovery_key_rejected"));
        s.enter(c.material);
        EXPECT_EQ(s.view->recoverButton()->isEnabled(), !c.sent.empty());
        QWidget* target = s.part(c.focus);
        target->setFocus();
        QTest::keyClick(target, Qt::Key_Return);
        s.f.settle();
        EXPECT_EQ(s.recoveredMaterials(), c.sent);
        // A modified Return is no default action.
        QTest::keyClick(target, Qt::Key_Return, Qt::ControlModifier);
        s.f.settle();
        EXPECT_EQ(s.recoveredMaterials(), c.sent);
    }

    // On the failed screen Return does nothing ("Try again" is no default).
    Screen failed;
    failed.f.scripted->scriptError("recover.scope", sm::DaemonError::daemonUnreachable());
    failed.enter(kitText);
    QTest::keyClick(failed.view->materialField(), Qt::Key_Enter, Qt::KeypadModifier);
    failed.f.settle();
    ASSERT_EQ(failed.view->flow->step().value().kind, sm::RecoverDriveStep::Case::failed);
    QTest::keyClick(failed.view->tryAgainButton(), Qt::Key_Return);
    failed.f.settle();
    EXPECT_EQ(failed.view->flow->step().value().kind, sm::RecoverDriveStep::Case::failed);
    EXPECT_EQ(failed.recoveredMaterials().size(), 1u);

    // While checking, neither.
    Screen checking;
    checking.enter(kitText);
    checking.startRecovery();
    QTest::keyClick(checking.view->backButton(), Qt::Key_Return);
    checking.f.main->runAll();
    EXPECT_EQ(checking.f.scripted->callCount("recover.scope"), 0u);
    checking.f.settle();
    EXPECT_EQ(checking.recoveredMaterials().size(), 1u);
    EXPECT_EQ(*checking.closes, 0);

    // On the done screen Return is Done: the refresh, then the close.
    Screen done;
    done.f.scripted->script("recover.scope", sm::RecoveryEnrollResult{"recovered", "scope-7", "provider"});
    done.f.scripted->script("repo.list", std::vector<sm::RepoStatus>{});
    done.f.scripted->script("repo.list", std::vector<sm::RepoStatus>{});
    done.enter(kitText);
    QTest::keyClick(done.view->materialField(), Qt::Key_Return);
    done.f.settle();
    ASSERT_EQ(done.view->flow->step().value().kind, sm::RecoverDriveStep::Case::done);
    QTest::keyClick(done.view->backButton(), Qt::Key_Return);
    done.f.settle();
    EXPECT_EQ(done.listings(), 2u);
    EXPECT_EQ(*done.closes, 1);
}

// By keyboard alone: each new screen takes the keyboard where the old one had
// it, so Return and Space go on working: type, Return (fails), Space on "Try
// again", type, Return (opens), Return on Done.
TEST(RecoverDriveKeyView, EachNewScreenTakesTheKeyboardSoKeysKeepWorking) {
    Screen s;
    s.f.scripted->scriptError("recover.scope", sm::DaemonProtocolError::daemonError("recovery_key_rejected"));
    s.f.scripted->script("recover.scope", sm::RecoveryEnrollResult{"recovered", "scope-7", "provider"});
    s.view->activateWindow();
    QApplication::setActiveWindow(s.view);
    s.view->materialField()->setFocus();
    const auto key = [&](Qt::Key pressed) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        QTest::keyClick(focused, pressed);
        s.f.settle();
    };
    QTest::keyClicks(QApplication::focusWidget(), "first words");
    s.f.settle();
    key(Qt::Key_Return);
    EXPECT_EQ(QApplication::focusWidget(), s.view->tryAgainButton());
    key(Qt::Key_Space);
    EXPECT_EQ(QApplication::focusWidget(), s.view->materialField());
    QTest::keyClicks(QApplication::focusWidget(), "second words");
    s.f.settle();
    key(Qt::Key_Return);
    EXPECT_EQ(s.recoveredMaterials(), (std::vector<std::string>{"first words", "second words"}));
    EXPECT_EQ(QApplication::focusWidget(), s.view->doneButton());
    key(Qt::Key_Return);
    EXPECT_EQ(*s.closes, 1);
}

}  // namespace recover_drive_key_view_tests
