// Restoring a deleted file: only restorable hits offer "Restore", which
// proposes the file named among the listed hits; a restore is refused while
// another runs or for a project not listed; and the confirmation cancels to
// idle or confirms into a running restore.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/RepoListView/OverlayHeader.hpp"
#include "OrvelMenuBar/RepoListView/RestoreConfirmation.hpp"
#include "OrvelSyncModel/Presentation/RestoreFlow.hpp"
#include "OrvelSyncModel/Presentation/RestoreIntent.hpp"
#include "OrvelSyncModel/Presentation/TimelineReducer.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "OrvelMenuBarTests/RecoverView/RecoverViewTesting.hpp"

namespace recover_view_tests {

// Which hits offer "Restore" and which show the notice instead; a click on
// a row that offers none proposes nothing.
TEST(RecoverView, OnlyRestorableHitsOfferRestoreTheOthersShowTheNotice) {
    struct Case {
        const char* name;
        std::optional<sm::RepoStatus> repo;  // none: the store does not know the project
        sm::GhostHit hit;
        bool restorable;
    };
    const std::vector<Case> cases = {
        {"deleted", listed("Atlas"), ghost("a.txt"), true},
        {"renamed away", listed("Atlas"), ghost("a.txt", "rename-away"), true},
        {"no last live commit", listed("Atlas"), ghost("a.txt", "delete", std::nullopt), false},
        {"empty last live commit", listed("Atlas"), ghost("a.txt", "delete", std::string()), false},
        {"single-file restore off", listed("Atlas", false), ghost("a.txt"), false},
        {"project not known", std::nullopt, ghost("a.txt"), false},
        {"other reason", listed("Atlas"), ghost("a.txt", "modify"), false},
        {"reserved path", listed("Atlas"), ghost(".quillbank-identities-v1.json"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        if (c.repo) {
            p.f.store->repos.set({*c.repo});
        } else {
            p.f.store->repos.set({});
        }
        p.showHits({c.hit});
        EXPECT_EQ(p.view->findChild<orvel::orvel_menu_bar::OverlayHeader*>()->title(),
                  c.repo ? "Deleted-file history \u2014 Atlas" : "Deleted-file history \u2014 a");
        EXPECT_EQ(RecoverView::isRestorable(p.f.store->repo("a"), c.hit), c.restorable);
        const auto rows = p.rows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(Panel::restoreButton(rows[0])->isVisible(), c.restorable);
        auto* notice = rows[0]->findChild<QLabel*>(QStringLiteral("singleFileNotice"));
        EXPECT_EQ(notice->isVisible(), !c.restorable);
        EXPECT_EQ(qtText(notice->text()), std::string(sm::RestoreCopy::singleFileUnavailable));
        p.view->restore(c.hit);
        EXPECT_EQ(p.f.store->restorePhase->confirmingIntent().has_value(), c.restorable);
        if (std::string(c.name) == "no last live commit") {
            orvel::test_support::saveWidgetScreenshot(*p.view, "recover-not-restorable");
        }
    }
}

// "Restore" proposes the deleted file to the store: named by its file name,
// or by its whole path when another listed path ends in the same name.
TEST(RecoverView, RestoreProposesTheDeletedFileNamedAmongTheListedHits) {
    const std::vector<sm::GhostHit> hits = {
        ghost("docs/a/readme.md", "delete", std::string("live-a"), "k1"),
        ghost("docs/b/readme.md/", "rename-away", std::string("live-b"), "k2"),
        ghost("src/main.c", "delete", std::string("live-c"), "k3"),
    };
    struct Case {
        std::size_t row;
        std::string name;
    };
    const std::vector<Case> cases = {
        {0, "docs/a/readme.md"},
        {1, "docs/b/readme.md"},
        {2, "main.c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        p.f.clock->setWallMillis(1'750'000'000'000);
        p.showHits(hits);
        const auto rows = p.rows();
        ASSERT_EQ(rows.size(), 3u);
        QPushButton* button = Panel::restoreButton(rows[c.row]);
        EXPECT_EQ(qtText(button->text()), "Restore");
        EXPECT_EQ(qtText(button->accessibleName()), "Restore " + c.name + " as it was before it was deleted");
        QTest::mouseClick(button, Qt::LeftButton);

        sm::RestoreIntent intent;
        intent.repoID = "a";
        intent.targetSnapshotID = *hits[c.row].lastLiveCommit;
        intent.targetLabel = c.name;
        intent.presentCheckpointName = sm::TimelineReducer::defaultCheckpointName(sm::UnixTime{1'750'000'000});
        intent.selection = sm::RestoreSelection::deletedFile(hits[c.row].path);
        intent.willRemove = false;
        intent.confirmationName = c.name;
        EXPECT_EQ(*p.f.store->restorePhase, sm::RestorePhase::confirming(intent, "before it was deleted"));
        // Proposing asks the worker nothing; the panel's confirmation asks
        // the user.
        p.f.settle();
        EXPECT_EQ(p.f.scripted->callCount("restore.to"), 0u);
        const auto* dialog = p.view->confirmation();
        ASSERT_TRUE(dialog->isPresented());
        EXPECT_EQ(qtText(dialog->titleLabel()->text()), "Restore " + c.name + " as it was before it was deleted?");
        EXPECT_EQ(qtText(dialog->messageLabel()->text()),
                  "Everything else stays as it is now. Your current work is saved first, so you can undo.");
        EXPECT_EQ(qtText(dialog->confirmButton()->text()), "Restore");
        EXPECT_EQ(qtText(dialog->cancelButton()->text()), "Cancel");
        if (c.row == 0) {
            orvel::test_support::saveWidgetScreenshot(*p.view, "recover-confirm-restore");
        }
    }
}

// While a restore runs, every "Restore" is disabled and a restore asked for
// anyway (or for a project the store no longer lists) changes nothing.
TEST(RecoverView, RestoreIsRefusedWhileARestoreRunsOrForAnUnlistedProject) {
    const std::vector<sm::GhostHit> hits = {ghost("a.txt", "delete", std::string("l1"), "k1"),
                                            ghost("b.txt", "rename-away", std::string("l2"), "k2")};
    sm::RestoreIntent running;
    running.repoID = "a";
    running.targetSnapshotID = "s";
    running.targetLabel = "earlier";
    running.presentCheckpointName = "cp";
    struct Case {
        const char* name;
        sm::RestorePhase phase;
        bool listedProject;
        bool buttonsEnabled;
    };
    const std::vector<Case> cases = {
        {"recover-restore-running", sm::RestorePhase::running(running, "10:00"), true, false},
        {"unlisted project", sm::RestorePhase::idle(), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        p.showHits(hits);
        p.f.store->restorePhase.set(c.phase);
        if (!c.listedProject) p.f.store->repos.set({});
        p.f.settle();
        for (QWidget* row : p.rows()) {
            EXPECT_EQ(Panel::restoreButton(row)->isEnabled(), c.buttonsEnabled);
        }
        for (const auto& hit : hits) p.view->restore(hit);
        EXPECT_EQ(*p.f.store->restorePhase, c.phase);
        if (!c.buttonsEnabled) orvel::test_support::saveWidgetScreenshot(*p.view, c.name);
    }
    // The buttons come back once the restore has ended.
    Panel p;
    p.showHits(hits);
    p.f.store->restorePhase.set(sm::RestorePhase::running(running, "10:00"));
    p.f.settle();
    p.f.store->restorePhase.set(sm::RestorePhase::failed("It failed."));
    p.f.settle();
    for (QWidget* row : p.rows()) {
        EXPECT_TRUE(Panel::restoreButton(row)->isEnabled());
    }
}

// The confirmation's ways out: "Cancel" and Escape put the phase back to
// idle and give the panel back; Return confirms, and from then on every
// "Restore" and the confirming button are disabled while the restore runs.
TEST(RecoverView, ConfirmationCancelsToIdleOrConfirmsIntoARunningRestore) {
    struct Case {
        const char* name;
        std::function<void(Panel&)> answer;
        bool running;
    };
    const std::vector<Case> cases = {
        {"Cancel", [](Panel& p) { QTest::mouseClick(p.view->confirmation()->cancelButton(), Qt::LeftButton); },
         false},
        {"Escape", [](Panel& p) { QTest::keyClick(p.view->confirmation()->confirmButton(), Qt::Key_Escape); }, false},
        {"Return", [](Panel& p) { QTest::keyClick(p.view->confirmation()->confirmButton(), Qt::Key_Return); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Panel p;
        p.showHits({ghost("a.txt", "delete", std::string("l1"), "k1"),
                    ghost("b.txt", "delete", std::string("l2"), "k2")});
        QTest::mouseClick(Panel::restoreButton(p.rows()[1]), Qt::LeftButton);
        p.f.settle();
        ASSERT_TRUE(p.view->confirmation()->isPresented());
        // The panel behind the confirmation takes no input meanwhile.
        EXPECT_FALSE(p.field()->isEnabled());
        EXPECT_FALSE(Panel::restoreButton(p.rows()[0])->isEnabled());
        c.answer(p);
        // The main executor only: a restore the store asks the worker for
        // stays running.
        p.f.main->runAll();
        EXPECT_FALSE(p.view->confirmation()->isPresented());
        EXPECT_EQ(p.f.store->restorePhase->isRunning(), c.running);
        if (!c.running) {
            EXPECT_EQ(*p.f.store->restorePhase, sm::RestorePhase::idle());
        }
        EXPECT_TRUE(p.field()->isEnabled());
        for (QWidget* row : p.rows()) {
            EXPECT_EQ(Panel::restoreButton(row)->isEnabled(), !c.running);
        }
        EXPECT_EQ(p.view->confirmation()->confirmButton()->isEnabled(), !c.running);
        // No search starts from the Return that confirmed.
        EXPECT_EQ(p.f.scripted->callCount("ghost.find"), 0u);
    }
}

}  // namespace recover_view_tests
