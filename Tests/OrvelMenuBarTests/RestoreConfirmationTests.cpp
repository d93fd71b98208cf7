#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/RepoListView/RestoreConfirmation.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace restore_confirmation_tests {

using orvel::orvel_menu_bar::RestoreConfirmation;
using orvel::test_support::AccessibleElement;
using orvel::test_support::StoreFixture;
namespace sm = orvel::sync_model;

sm::RestoreIntent intentFor(sm::RestoreSelection selection, bool willRemove = false,
                            std::optional<std::string> confirmationName = std::nullopt) {
    sm::RestoreIntent intent;
    intent.repoID = "a";
    intent.targetSnapshotID = "snap-3";
    intent.targetLabel = "Before lunch";
    intent.presentCheckpointName = "before-restore @ 2026-12-18T09:00:00Z";
    intent.selection = std::move(selection);
    intent.willRemove = willRemove;
    intent.confirmationName = std::move(confirmationName);
    return intent;
}

const sm::RestoreIntent projectIntent = intentFor(sm::RestoreSelection::project());

// A panel at the dropdown's width with a few children of its own (an enabled
// button that has the focus, a button disabled on purpose, a text) and the
// confirmation over it.
struct Panel {
    Panel() {
        orvel::test_support::offscreenApplication();
        panel = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(panel.get());
        back = new QPushButton(QStringLiteral("Back"), panel.get());
        back->setObjectName(QStringLiteral("back"));
        off = new QPushButton(QStringLiteral("Stage resolution"), panel.get());
        off->setEnabled(false);
        text = new QLabel(QStringLiteral("Some explanation of the panel."), panel.get());
        layout->addWidget(back);
        layout->addWidget(off);
        layout->addWidget(text);
        layout->addStretch(1);
        dialog = new RestoreConfirmation(f.store, panel.get());
        panel->setFixedSize(360, 320);
        panel->show();
        back->setFocus();
        phaseWrites = f.store->restorePhase.subscribe([this](const sm::RestorePhase&) { ++writes; });
        f.settle();
    }

    // Runs the main executor only: a restore the store asks the worker for
    // stays running.
    void runMain() { f.main->runAll(); }
    QWidget* focus() const { return panel->window()->focusWidget(); }

    StoreFixture f;
    std::unique_ptr<QWidget> panel;
    QPointer<QPushButton> back;
    QPointer<QPushButton> off;
    QPointer<QLabel> text;
    RestoreConfirmation* dialog = nullptr;
    int writes = 0;
    sm::ChangeConnection phaseWrites;
};

std::string str(const QString& text) { return text.toStdString(); }

TEST(RestoreConfirmation, FollowsTheStorePhase) {
    struct Case {
        const char* name;
        sm::RestorePhase phase;
        bool presented;
        std::string title;
        std::string message;
        std::string button;
        bool enabled;
    };
    const std::string emptyTitle = "Restore files to ?";
    const std::string emptyMessage =
        "Your files will be set to how they were at . Your current work is saved first as a checkpoint, so you "
        "can undo this.";
    const std::vector<Case> cases = {
        {"confirm-project", sm::RestorePhase::confirming(projectIntent, "3:05 PM"), true, "Restore files to 3:05 PM?",
         "Your files will be set to how they were at 3:05 PM. Your current work is saved first as a checkpoint, so "
         "you can undo this.",
         "Restore", true},
        {"confirm-removal", sm::RestorePhase::confirming(intentFor(sm::RestoreSelection::file("docs/old.md"), true), "10:00"),
         true, "Remove old.md?", "It didn't exist at 10:00. Your current work is saved first, so you can undo.",
         "Remove", true},
        {"confirm-file", sm::RestorePhase::confirming(intentFor(sm::RestoreSelection::file("docs/old.md")), "10:00"), true,
         "Restore old.md to how it was at 10:00?",
         "Everything else stays as it is now. Your current work is saved first, so you can undo.", "Restore", true},
        {"confirm-deleted-file",
         sm::RestorePhase::confirming(intentFor(sm::RestoreSelection::deletedFile("src/a & b.txt"), false, "src/a & b.txt"),
                                      "before it was deleted"),
         true, "Restore src/a & b.txt as it was before it was deleted?",
         "Everything else stays as it is now. Your current work is saved first, so you can undo.", "Restore", true},
        {"running", sm::RestorePhase::running(intentFor(sm::RestoreSelection::file("docs/old.md"), true), "10:00"), false,
         emptyTitle, emptyMessage, "Restore", false},
        {"idle", sm::RestorePhase::idle(), false, emptyTitle, emptyMessage, "Restore", true},
        {"failed", sm::RestorePhase::failed("The restore failed."), false, emptyTitle, emptyMessage, "Restore", true},
        {"not-synced", sm::RestorePhase::notSynced("Not synced."), false, emptyTitle, emptyMessage, "Restore", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RestoreConfirmation::title(c.phase), c.title);
        EXPECT_EQ(RestoreConfirmation::message(c.phase), c.message);
        EXPECT_EQ(RestoreConfirmation::confirmingButtonText(c.phase), c.button);

        Panel p;
        p.f.store->restorePhase.set(c.phase);
        p.runMain();
        EXPECT_EQ(p.dialog->isPresented(), c.presented);
        EXPECT_EQ(p.dialog->isVisible(), c.presented);
        // The texts are drawn as written (no markup, no shortcut marks).
        EXPECT_EQ(str(p.dialog->titleLabel()->text()), c.title);
        EXPECT_EQ(p.dialog->titleLabel()->textFormat(), Qt::PlainText);
        EXPECT_TRUE(p.dialog->titleLabel()->wordWrap());
        EXPECT_EQ(str(p.dialog->messageLabel()->text()), c.message);
        EXPECT_EQ(str(p.dialog->confirmButton()->text()), c.button);
        EXPECT_EQ(p.dialog->confirmButton()->isEnabled(), c.enabled);
        EXPECT_EQ(str(p.dialog->cancelButton()->text()), "Cancel");
        // Presenting asks the store for nothing: a posted cancel would have
        // ended the proposal by now.
        EXPECT_EQ(p.f.store->restorePhase.value(), c.phase);
        EXPECT_EQ(p.writes, 1);
        if (c.presented) {
            EXPECT_EQ(p.focus(), p.dialog->confirmButton());
            EXPECT_EQ(p.dialog->geometry(), p.panel->rect());
            orvel::test_support::saveWidgetScreenshot(*p.panel, std::string("restore-confirmation-") + c.name);
        }
    }
}

// Return or Enter anywhere in the card confirms; the cancel that the
// dismissal posts finds the restore running and leaves it so.
TEST(RestoreConfirmation, ReturnConfirmsAndTheDeferredCancelLeavesTheRestoreRunning) {
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        for (const char* target : {"confirm", "cancel", "card"}) {
            SCOPED_TRACE(std::string(target) + (key == Qt::Key_Return ? " Return" : " Enter"));
            Panel p;
            p.f.store->proposeRestore(projectIntent, "3:05 PM");
            p.runMain();
            ASSERT_TRUE(p.dialog->isPresented());
            QWidget* receiver = std::string(target) == "confirm"  ? static_cast<QWidget*>(p.dialog->confirmButton())
                                : std::string(target) == "cancel" ? static_cast<QWidget*>(p.dialog->cancelButton())
                                                                  : p.dialog->card();
            const int before = p.writes;
            QTest::keyClick(receiver, key);
            EXPECT_EQ(p.f.store->restorePhase.value(), sm::RestorePhase::running(projectIntent, "3:05 PM"));
            EXPECT_FALSE(p.dialog->isPresented());
            EXPECT_FALSE(p.dialog->isVisible());
            p.runMain();
            EXPECT_EQ(p.f.store->restorePhase.value(), sm::RestorePhase::running(projectIntent, "3:05 PM"));
            // The confirmation and one deferred cancel.
            EXPECT_EQ(p.writes - before, 2);
            EXPECT_EQ(p.focus(), p.back.data());
            EXPECT_FALSE(p.dialog->confirmButton()->isEnabled());
        }
    }
}

// "Cancel" ends the proposal at once, and the deferred cancel of the
// dismissal then changes nothing; Escape only dismisses: the card goes at
// once, the proposal (not shown again meanwhile) one turn later.
TEST(RestoreConfirmation, CancelEndsTheProposalAtOnceAndEscapeOneTurnLater) {
    struct Case {
        const char* name;
        std::function<void(RestoreConfirmation&)> dismiss;
        bool atOnce;
    };
    const std::vector<Case> cases = {
        {"Cancel clicked", [](RestoreConfirmation& d) { QTest::mouseClick(d.cancelButton(), Qt::LeftButton); }, true},
        {"Escape on the confirming button",
         [](RestoreConfirmation& d) { QTest::keyClick(d.confirmButton(), Qt::Key_Escape); }, false},
        {"Escape on the card", [](RestoreConfirmation& d) { QTest::keyClick(d.card(), Qt::Key_Escape); }, false},
        {"Escape on the title", [](RestoreConfirmation& d) { QTest::keyClick(d.titleLabel(), Qt::Key_Escape); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        p.f.store->proposeRestore(projectIntent, "3:05 PM");
        p.runMain();
        ASSERT_TRUE(p.dialog->isPresented());
        const int before = p.writes;
        c.dismiss(*p.dialog);
        EXPECT_FALSE(p.dialog->isPresented());
        EXPECT_EQ(p.focus(), p.back.data());
        EXPECT_EQ(std::holds_alternative<sm::RestorePhase::Confirming>(p.f.store->restorePhase->value), !c.atOnce);
        // A redraw before the deferred cancel does not bring the card back.
        p.dialog->render();
        EXPECT_FALSE(p.dialog->isPresented());
        ASSERT_TRUE(p.f.main->runNext());
        EXPECT_EQ(p.f.store->restorePhase.value(), sm::RestorePhase::idle());
        p.runMain();
        EXPECT_EQ(p.f.store->restorePhase.value(), sm::RestorePhase::idle());
        EXPECT_EQ(p.writes - before, c.atOnce ? 2 : 1);
        EXPECT_FALSE(p.dialog->isVisible());
        // Nothing reached the worker.
        EXPECT_TRUE(p.f.scripted->calls().empty());
        // The same proposal made again is a new one: it is presented.
        p.f.store->proposeRestore(projectIntent, "3:05 PM");
        p.runMain();
        EXPECT_TRUE(p.dialog->isPresented());
    }
}

TEST(RestoreConfirmation, IsModalForThePanelWhilePresented) {
    Panel p;
    int backClicks = 0;
    QObject::connect(p.back, &QPushButton::clicked, [&] { ++backClicks; });
    p.f.store->proposeRestore(projectIntent, "3:05 PM");
    p.runMain();
    ASSERT_TRUE(p.dialog->isPresented());
    EXPECT_FALSE(p.back->isEnabled());
    EXPECT_FALSE(p.off->isEnabled());
    EXPECT_FALSE(p.text->isEnabled());
    QTest::mouseClick(p.back, Qt::LeftButton);
    EXPECT_EQ(backClicks, 0);

    // A child the panel shows meanwhile is blocked too and stays under it.
    auto* late = new QPushButton(QStringLiteral("Later"), p.panel.get());
    late->show();
    EXPECT_FALSE(late->isEnabled());
    EXPECT_EQ(p.panel->children().last(), p.dialog);

    // Tab stays between the card's two buttons.
    EXPECT_EQ(p.focus(), p.dialog->confirmButton());
    QTest::keyClick(p.dialog->confirmButton(), Qt::Key_Tab);
    EXPECT_EQ(p.focus(), p.dialog->cancelButton());
    QTest::keyClick(p.dialog->cancelButton(), Qt::Key_Tab);
    EXPECT_EQ(p.focus(), p.dialog->confirmButton());
    QTest::keyClick(p.dialog->confirmButton(), Qt::Key_Backtab);
    EXPECT_EQ(p.focus(), p.dialog->cancelButton());

    // It follows the panel's size.
    p.panel->setFixedSize(360, 480);
    EXPECT_EQ(p.dialog->geometry(), p.panel->rect());

    QTest::keyClick(p.dialog->card(), Qt::Key_Escape);
    EXPECT_TRUE(p.back->isEnabled());
    EXPECT_FALSE(p.off->isEnabled());  // disabled on purpose before
    EXPECT_TRUE(p.text->isEnabled());
    EXPECT_TRUE(late->isEnabled());
    QTest::mouseClick(p.back, Qt::LeftButton);
    EXPECT_EQ(backClicks, 1);
}

TEST(RestoreConfirmation, DismissedByTheStoreWithoutPostingACancel) {
    // The store ends the proposal itself (another view cancelled it): the
    // card goes, the panel comes back, and nothing is posted.
    Panel p;
    p.f.store->proposeRestore(projectIntent, "3:05 PM");
    p.runMain();
    ASSERT_TRUE(p.dialog->isPresented());
    p.f.store->cancelRestore();
    p.runMain();
    EXPECT_FALSE(p.dialog->isPresented());
    EXPECT_TRUE(p.back->isEnabled());
    EXPECT_FALSE(p.off->isEnabled());
    EXPECT_EQ(p.focus(), p.back.data());
    // The proposal and the store's cancel, nothing after them.
    EXPECT_EQ(p.writes, 2);
}

TEST(RestoreConfirmation, APanelClosedOverItsDialogTakesTheProposalWithIt) {
    // The dropdown closes (or opens another panel) while the dialog is up:
    // the proposal ends on the next turn instead of waiting for whichever
    // panel presents it next.
    Panel p;
    p.f.store->proposeRestore(projectIntent, "3:05 PM");
    p.runMain();
    ASSERT_TRUE(p.dialog->isPresented());
    p.panel.reset();
    p.runMain();
    EXPECT_EQ(p.f.store->restorePhase.value(), sm::RestorePhase::idle());
    EXPECT_EQ(p.writes, 2);

    // A dialog that was not presented posts nothing when it goes.
    Panel quiet;
    quiet.panel.reset();
    quiet.runMain();
    EXPECT_EQ(quiet.writes, 0);
}

// A panel taller than the dropdown's scroll area: wherever it was scrolled
// to, the card comes into view when presented, and its title first when the
// card itself is taller than the view.
TEST(RestoreConfirmation, ScrollsTheCardIntoViewOfATallPanel) {
    struct Case {
        const char* name;
        int viewHeight;
        bool scrolledToEnd;
        bool wholeCard;
    };
    const std::vector<Case> cases = {
        {"scrolled to the end", 300, true, true},
        {"scrolled to the top", 300, false, true},
        {"a view lower than the card", 60, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvel::test_support::offscreenApplication();
        StoreFixture f;
        QScrollArea area;
        area.setWidgetResizable(true);
        area.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto* panel = new QWidget;
        auto* layout = new QVBoxLayout(panel);
        for (int row = 0; row < 60; ++row) layout->addWidget(new QPushButton(QStringLiteral("Restore"), panel));
        auto* dialog = new RestoreConfirmation(f.store, panel);
        area.setWidget(panel);
        area.setFixedSize(336, c.viewHeight);
        area.show();
        QApplication::processEvents();
        ASSERT_GT(panel->height(), 3 * c.viewHeight);
        QScrollBar* bar = area.verticalScrollBar();
        bar->setValue(c.scrolledToEnd ? bar->maximum() : 0);

        f.store->proposeRestore(projectIntent, "3:05 PM");
        f.main->runAll();
        QApplication::processEvents();
        ASSERT_TRUE(dialog->isPresented());
        const QRect view = area.viewport()->rect();
        const auto shown = [&area](const QWidget* widget) {
            return QRect(widget->mapTo(area.viewport(), QPoint(0, 0)), widget->size());
        };
        if (c.wholeCard) {
            EXPECT_TRUE(view.contains(shown(dialog->card())));
        } else {
            EXPECT_TRUE(view.contains(shown(dialog->titleLabel())));
        }
        orvel::test_support::saveWidgetScreenshot(area, std::string("restore-confirmation-tall-panel-") +
                                                            (c.wholeCard ? (c.scrolledToEnd ? "end" : "top") : "low"));
    }
}

TEST(RestoreConfirmation, CardIsADialogNamedByItsTitle) {
    Panel p;
    p.f.store->proposeRestore(intentFor(sm::RestoreSelection::file("docs/old.md"), true), "10:00");
    p.runMain();
    const std::vector<AccessibleElement> expected = {
        {QAccessible::Dialog, "Remove old.md?"},
        {QAccessible::StaticText, "Remove old.md?"},
        {QAccessible::StaticText, "It didn't exist at 10:00. Your current work is saved first, so you can undo."},
        {QAccessible::Button, "Remove"},
        {QAccessible::Button, "Cancel"},
    };
    EXPECT_EQ(orvel::test_support::accessibleElements(*p.dialog), expected);
}

}  // namespace restore_confirmation_tests
