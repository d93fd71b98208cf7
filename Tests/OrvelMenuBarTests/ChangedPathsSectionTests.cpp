/*
 * Tests which files, folders and whole projects the timeline scrubber offers to restore, and what
 * follows when one is chosen. The first test passes plain values to ChangedPathsPresentation and
 * compares its cards and folders; most others open a TimelineScrubberView through Restorable, over
 * a store whose worker is scripted. A choice goes from a button or view method into the store's
 * restorePhase as Confirming, the dialog shows it, and the worker gets restore.to once it is
 * confirmed. The tests run settle() or the main executor between a step and the check of what it
 * led to.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include <string>
#include <vector>

#include "OrvelMenuBar/RepoListView/RestoreConfirmation.hpp"
#include "OrvelMenuBar/TimelineScrubberView/ChangedPathsSection.hpp"
#include "OrvelMenuBar/TimelineScrubberView/RestoreBar.hpp"
#include "OrvelMenuBar/TimelineScrubberView/TimelineScrubberView.hpp"
#include "OrvelSyncModel/Presentation/RestoreFlow.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/TimelineScrubberFixture.hpp"

namespace changed_paths_section_tests {

namespace sm = orvel::sync_model;
using orvel::orvel_menu_bar::ChangedPathsPresentation;
using orvel::orvel_menu_bar::RestoreConfirmation;
using orvel::orvel_menu_bar::TimelineScrubberView;
using orvel::test_support::TimelineScrubberFixture;
using orvel::test_support::scrubberMilestone;
using orvel::test_support::scrubberMilestones;
using orvel::test_support::scrubberProject;
using Change = sm::MilestonePathChange;
using Status = sm::MilestoneChangeStatus;
using Kind = ChangedPathsPresentation::Kind;

using Changes = std::optional<std::vector<Change>>;

// The total is passed apart from the list because the two may differ: 50 listed paths out of 812
// is a truncated preview.
sm::TimelineMilestonePreview paths(std::vector<std::string> listed, std::int64_t total, bool truncated = false) {
    return sm::TimelineMilestonePreview::changedPaths(std::move(listed), total, truncated);
}

// Which cards offer their file, which folders are listed, and the count line.
struct Offers {
    // Holds just the cards whose offersRestore is set, so a card shown without a button leaves no
    // trace here. The number of cards is checked separately.
    std::vector<std::string> filesOffered;
    std::vector<std::string> folders;
    std::optional<std::string> truncation;
    // EXPECT_EQ on two Offers needs this comparison; order counts in both lists.
    bool operator==(const Offers&) const = default;
};

// Lets a failed comparison print the offers in readable form. A missing count line prints as "-".
std::ostream& operator<<(std::ostream& out, const Offers& offers) {
    out << "files [";
    for (const auto& file : offers.filesOffered) out << file << " ";
    out << "] folders [";
    for (const auto& folder : offers.folders) out << folder << " ";
    return out << "] " << offers.truncation.value_or("-");
}

// Reduces a presentation to what can be restored, keeping the order of its cards and folders, so
// that each case below states its expectation in one value.
Offers offersOf(const ChangedPathsPresentation& shown) {
    Offers offers;
    for (const auto& card : shown.cards) {
        if (card.offersRestore) offers.filesOffered.push_back(card.path);
    }
    for (const auto& folder : shown.folders) offers.folders.push_back(folder.path);
    offers.truncation = shown.truncation;
    return offers;
}

TEST(ChangedPathsSection, FilesAndFoldersAreOfferedOnlyWhereTheMilestonesChangesAndTheWorkerAllow) {
    // Neither this name nor a path beneath it may be offered, even when the milestone's changes
    // list both. The case also expects no folder entry for the parent of "/inner".
    const std::string reserved = ".quillbank-identities-v1.json";
    struct Case {
        const char* name;
        sm::TimelineMilestonePreview preview;
        bool pathRestore;
        // An absent value means the changes were not measured and an empty vector means none were
        // found. Both leave the files without an offer, but the folder list differs: it stays
        // empty when nothing was measured.
        Changes changes;
        Kind kind;
        Offers offers;
    };
    // Leaves out a/b/two.txt on purpose. A file is offered only if the changes name it, so of the
    // three listed paths one.txt and top.md get an offer, while the folder a/b is listed once for
    // both of its files.
    const Changes abChanges = std::vector<Change>{{"a/b/one.txt", Status::modified}, {"top.md", Status::deleted}};
    const std::vector<Case> cases = {
        {"no measured paths", sm::TimelineMilestonePreview::unsupported(), true, abChanges, Kind::unavailable, {}},
        {"no changed paths", paths({}, 0), true, abChanges, Kind::noPaths, {}},
        {"two files in a/b and one at the top level", paths({"a/b/one.txt", "a/b/two.txt", "top.md"}, 3), true,
         abChanges, Kind::paths, {{"a/b/one.txt", "top.md"}, {"a/b"}, std::nullopt}},
        {"the worker restores no single paths", paths({"a/b/one.txt", "a/b/two.txt", "top.md"}, 3), false, abChanges,
         Kind::paths, {}},
        {"changes not measured", paths({"a/b/one.txt", "top.md"}, 2), true, std::nullopt, Kind::paths, {}},
        {"a path missing from the changes", paths({"a/b/one.txt", "c/d.txt"}, 2), true, abChanges, Kind::paths,
         {{"a/b/one.txt"}, {"a/b", "c"}, std::nullopt}},
        {"reserved paths",
         paths({reserved, reserved + "/inner", "ok.txt"}, 3),
         true,
         std::vector<Change>{{reserved, Status::modified}, {reserved + "/inner", Status::added}, {"ok.txt", Status::added}},
         Kind::paths,
         {{"ok.txt"}, {}, std::nullopt}},
        {"truncated, 50 of 812", paths(std::vector<std::string>(50, "x.txt"), 812, true), true, std::vector<Change>{},
         Kind::paths, {{}, {}, std::string("Showing 50 of 812 changed paths.")}},
        {"not truncated, whatever the total", paths({"x.txt"}, 812, false), true, std::vector<Change>{}, Kind::paths,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto shown = ChangedPathsPresentation::of(c.preview, c.pathRestore, c.changes, false);
        EXPECT_EQ(shown.kind, c.kind);
        EXPECT_EQ(offersOf(shown), c.offers);
        // Each listed path keeps its card whether or not it can be restored. The truncated case
        // repeats "x.txt" 50 times and still expects 50 cards, so equal paths are not merged.
        if (c.kind == Kind::paths) {
            EXPECT_EQ(shown.cards.size(), c.preview.paths().size());
        }
    }
    // Passes no measured changes, which shows that the spoken count depends on the preview alone.
    // The spoken form adds a sentence to the text that is shown.
    const auto truncated = ChangedPathsPresentation::of(paths(std::vector<std::string>(50, "x.txt"), 812, true), true,
                                                        std::nullopt, false);
    EXPECT_EQ(truncated.truncationSpoken, "Showing 50 of 812 changed paths. The preview is truncated.");
    // The final argument says that a restore is running. The offers and their spoken names stay,
    // and only the restoring flag reports it. The names use the last path component: "a/b/one.txt"
    // is spoken as "one.txt" and "a/b" as "b".
    const auto named = ChangedPathsPresentation::of(paths({"a/b/one.txt"}, 1), true, abChanges, true);
    EXPECT_EQ(named.cards[0].restoreSpoken, "Restore this file one.txt");
    EXPECT_EQ(named.folders[0].restoreSpoken, "Restore this folder b");
    EXPECT_TRUE(named.restoring);
}

// A project with a milestone two hours old that changed a/b/one.txt,
// deleted top.md and listed a/b/two.txt, and the present.
struct Restorable {
    // Passing false gives a project whose worker cannot restore single paths. The project has to
    // be in the store before its timeline is shown and opened, and the last argument of showWindow
    // starts the view on index 0, which is m0, not on the present.
    explicit Restorable(bool pathRestore = true) {
        t.f.store->repos.set({scrubberProject("atlas", "Atlas", pathRestore)});
        t.showWindow("atlas",
                     {scrubberMilestone("m0", 120, std::vector<std::string>{"a/b/one.txt", "a/b/two.txt", "top.md"},
                                        std::vector<Change>{{"a/b/one.txt", Status::modified},
                                                            {"top.md", Status::deleted}}),
                      scrubberMilestone("m1", 5)},
                     2, std::nullopt, 0);
        t.open("atlas");
    }
    TimelineScrubberView& view() { return *t.view; }
    RestoreConfirmation& dialog() { return *view().confirmation(); }

    TimelineScrubberFixture t;
};

// Chooses each kind of restore in a fresh Restorable, then checks both the proposal in the store
// and the words in the dialog, since the dialog's text is derived from the proposal.
TEST(ChangedPathsSection, EachRestoreAsksInItsOwnWords) {
    // The clock stands at 22:13:20 UTC, as the checkpoint name below shows. m0 is 120 minutes
    // older, so 20:13, written as 8:13 PM with a narrow no-break space (U+202F) before PM. An
    // ordinary space would not compare equal.
    const std::string time = "8:13\u202fPM";
    struct Case {
        const char* name;
        std::function<void(Restorable&)> propose;
        std::string title;
        std::string message;
        std::string confirm;
        sm::RestoreSelection selection;
        // True only for top.md, which m0 deleted: going back to that point means removing the
        // file, so the title and button say "Remove".
        bool willRemove;
    };
    const std::vector<Case> cases = {
        {"a file the milestone deleted", [](Restorable& r) { r.view().restoreFile("top.md"); }, "Remove top.md?",
         "It didn't exist at " + time + ". Your current work is saved first, so you can undo.", "Remove",
         sm::RestoreSelection::file("top.md"), true},
        {"a file the milestone changed", [](Restorable& r) { r.view().restoreFile("a/b/one.txt"); },
         "Restore one.txt to how it was at " + time + "?",
         "Everything else stays as it is now. Your current work is saved first, so you can undo.", "Restore",
         sm::RestoreSelection::file("a/b/one.txt"), false},
        {"a folder", [](Restorable& r) { r.view().restoreFolder("a/b"); }, "Restore b to how it was at " + time + "?",
         "Everything else stays as it is now. Your current work is saved first, so you can undo.", "Restore",
         sm::RestoreSelection::folder("a/b"), false},
        {"the whole project", [](Restorable& r) { r.view().restoreBar()->restoreButton()->click(); },
         "Restore files to " + time + "?",
         "Your files will be set to how they were at " + time +
             ". Your current work is saved first as a checkpoint, so you can undo this.",
         "Restore", sm::RestoreSelection::project(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restorable r;
        c.propose(r);
        r.t.settle();
        const auto* confirming = std::get_if<sm::RestorePhase::Confirming>(&r.t.f.store->restorePhase->value);
        // Must stop the test here, because the checks below read through the pointer, which is
        // null in any other phase.
        ASSERT_NE(confirming, nullptr);
        EXPECT_EQ(confirming->timeLabel, time);
        EXPECT_EQ(confirming->intent.repoID, "atlas");
        EXPECT_EQ(confirming->intent.targetSnapshotID, "m0");
        EXPECT_EQ(confirming->intent.targetLabel, "Milestone m0");
        EXPECT_EQ(confirming->intent.presentCheckpointName, "before-restore @ 2023-11-14T22:13:20Z");
        EXPECT_EQ(confirming->intent.selection, c.selection);
        EXPECT_EQ(confirming->intent.willRemove, c.willRemove);
        EXPECT_FALSE(confirming->intent.confirmationName.has_value());
        ASSERT_TRUE(r.dialog().isPresented());
        EXPECT_EQ(r.dialog().titleLabel()->text().toStdString(), c.title);
        EXPECT_EQ(r.dialog().messageLabel()->text().toStdString(), c.message);
        EXPECT_EQ(r.dialog().confirmButton()->text().toStdString(), c.confirm);
        EXPECT_EQ(r.dialog().cancelButton()->text().toStdString(), "Cancel");
        // The picture is named "remove" for a removal, "project" when the selection has no name,
        // and otherwise after the selected file or folder, so the four cases do not overwrite each
        // other.
        orvel::test_support::saveWidgetScreenshot(r.t.host->widget, std::string("scrubber-confirm-") +
                                                                        (c.willRemove ? "remove" : c.selection.name().empty() ? "project" : c.selection.name()));
    }
}

// Sends one key press and tells whether the widget took it. A QKeyEvent starts out accepted, so
// the flag is cleared first; otherwise a key that nobody handled could be reported as taken.
bool pressOn(QWidget& widget, int key) {
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
    event.ignore();
    QApplication::sendEvent(&widget, &event);
    return event.isAccepted();
}

TEST(ChangedPathsSection, ReturnConfirmsAndEscapeLeavesTheProposalIdle) {
    {
        Restorable r;
        r.view().restoreFile("top.md");
        r.t.settle();
        // The reply is scripted before the key is pressed, so that it is ready when settle() lets
        // the worker call go through.
        r.t.f.scripted->script("restore.to", sm::RestoreResult{"m0", std::string("cp1"), std::string("before"),
                                                               std::nullopt, std::vector<std::string>{}, std::nullopt});
        EXPECT_TRUE(pressOn(r.dialog(), Qt::Key_Return));
        r.t.settle();
        const auto calls = r.t.f.scripted->calls("restore.to");
        // One press must make one call. The size is asserted because calls[0] is read next.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].arguments.at("repoID"), "atlas");
        EXPECT_EQ(calls[0].arguments.at("commit"), "m0");
        // A single file goes to the worker as a one-element list of paths, together with the
        // snapshot's ID as the commit.
        EXPECT_EQ(calls[0].arguments.at("paths"), nlohmann::json::array({"top.md"}));
    }
    {
        Restorable r;
        r.view().restoreFolder("a/b");
        r.t.settle();
        EXPECT_TRUE(pressOn(r.dialog(), Qt::Key_Escape));
        EXPECT_FALSE(r.dialog().isPresented());
        // The dialog goes at once; the proposal one turn of the main
        // executor later, for good.
        EXPECT_TRUE(std::holds_alternative<sm::RestorePhase::Confirming>(r.t.f.store->restorePhase->value));
        r.t.f.main->runAll();
        EXPECT_EQ(*r.t.f.store->restorePhase, sm::RestorePhase::idle());
        // A second, fuller run shows that nothing still queued brings the proposal back or reaches
        // the worker.
        r.t.settle();
        EXPECT_EQ(*r.t.f.store->restorePhase, sm::RestorePhase::idle());
        EXPECT_TRUE(r.t.f.scripted->calls("restore.to").empty());
    }
}

TEST(ChangedPathsSection, WhileARestoreRunsEveryRestoreButtonIsDisabledAndClicksChangeNothing) {
    Restorable r;
    sm::RestoreIntent running;
    running.repoID = "atlas";
    running.targetSnapshotID = "m0";
    // The phase is put into the store directly, with no worker call behind it, so it stays Running
    // for the whole test.
    const sm::RestorePhase phase{sm::RestorePhase::Running{running, "then"}};
    r.t.f.store->restorePhase.set(phase);
    r.t.settle();
    std::vector<QPushButton*> restoreButtons;
    for (QPushButton* button : r.view().findChildren<QPushButton*>()) {
        const std::string name = button->objectName().toStdString();
        // Visibility is asked relative to the view, which leaves out buttons the view keeps hidden
        // and does not depend on the window itself being on screen.
        if (button->isVisibleTo(&r.view()) && (name == "restore-file" || name == "restore-folder" ||
                                               name == "restore-everything")) {
            restoreButtons.push_back(button);
        }
    }
    // The four are one.txt, top.md, the folder a/b and the whole project. a/b/two.txt has a card
    // but no button, as the milestone's changes do not name it.
    ASSERT_EQ(restoreButtons.size(), 4u) << "two files, one folder and the whole project";
    for (QPushButton* button : restoreButtons) EXPECT_FALSE(button->isEnabled()) << button->objectName().toStdString();
    EXPECT_TRUE(r.view().restoreBar()->progressRow()->isVisibleTo(&r.view()));
    // Calling the methods directly goes round the disabled buttons, so these lines check that the
    // methods themselves refuse while a restore runs.
    r.view().restoreFile("top.md");
    r.view().restoreFolder("a/b");
    r.view().restoreEverything();
    r.t.settle();
    EXPECT_EQ(*r.t.f.store->restorePhase, phase);
    orvel::test_support::saveWidgetScreenshot(r.t.host->widget, "scrubber-restoring");
}

TEST(ChangedPathsSection, NothingIsOfferedAtThePresentAndOnlyTheWholeProjectWithoutPathRestores) {
    {
        Restorable r;
        // One step forward from m0 reaches m1, the present, where there is nothing earlier to go
        // back to.
        r.t.f.store->stepTimeline(1);
        r.t.settle();
        EXPECT_FALSE(r.view().restoreBar()->restoreButton()->isVisibleTo(&r.view()));
        EXPECT_EQ(r.view().restoreBar()->hintLabel()->text().toStdString(),
                  "You're at the present. Scrub back to inspect an earlier point.");
        r.view().restoreEverything();
        r.t.settle();
        EXPECT_EQ(*r.t.f.store->restorePhase, sm::RestorePhase::idle());
    }
    {
        Restorable r(false);
        EXPECT_TRUE(r.view().restoreBar()->restoreButton()->isVisibleTo(&r.view()));
        // The buttons may exist as hidden children, so the test asks whether they are visible
        // rather than whether they were made.
        for (QPushButton* button : r.view().findChildren<QPushButton*>()) {
            const std::string name = button->objectName().toStdString();
            if (name == "restore-file" || name == "restore-folder") {
                EXPECT_FALSE(button->isVisibleTo(&r.view()));
            }
        }
        // With path restores unsupported, asking by method has to be refused as well, leaving the
        // phase idle. The whole-project button above remains.
        r.view().restoreFile("top.md");
        r.view().restoreFolder("a/b");
        r.t.settle();
        EXPECT_EQ(*r.t.f.store->restorePhase, sm::RestorePhase::idle());
    }
    {
        // Still loading: every loaded milestone, the last one too, can be
        // restored; the loading hint shows only without a title.
        TimelineScrubberFixture t;
        t.f.store->repos.set({scrubberProject("atlas", "Atlas")});
        // Three milestones are loaded of a total of 90, with another page to come, and index 2
        // selects the last one loaded. That one is not the present while more are outstanding, so
        // its restore button shows.
        t.showWindow("atlas", scrubberMilestones(3), 90, std::string("page-2"), 2);
        auto& view = t.open("atlas");
        EXPECT_TRUE(view.restoreBar()->restoreButton()->isVisibleTo(&view));
        const auto hint = orvel::orvel_menu_bar::RestoreBarPresentation::of(false, std::nullopt, std::nullopt, false, false);
        EXPECT_EQ(hint.hint, "Scrub back to inspect an earlier point. (Loading more history\u2026)");
    }
}

TEST(ChangedPathsSection, SectionShowsEachPreviewStateWithItsElements) {
    using orvel::test_support::AccessibleElement;
    Restorable r;
    auto& section = *r.view().changedPaths();
    std::vector<AccessibleElement> named;
    // Keeps the reading order and drops unnamed elements and those about the content diff, which
    // this test does not cover.
    for (const auto& element : orvel::test_support::accessibleElements(section)) {
        if (!element.name.empty() && element.name != "Content diff" &&
            element.name.find("Content diff unavailable") == std::string::npos) {
            named.push_back(element);
        }
    }
    const std::vector<AccessibleElement> expected = {
        {QAccessible::StaticText, "Changed files"},
        {QAccessible::StaticText, "a/b/one.txt"},
        {QAccessible::Button, "Restore this file one.txt"},
        {QAccessible::StaticText, "a/b/two.txt"},
        {QAccessible::StaticText, "top.md"},
        {QAccessible::Button, "Restore this file top.md"},
        {QAccessible::StaticText, "a/b"},
        {QAccessible::Button, "Restore this folder b"},
    };
    EXPECT_EQ(named, expected);
    for (QWidget* card : section.cards()) EXPECT_EQ(card->width(), orvel::orvel_menu_bar::ChangedPathsSection::cardWidth);
    orvel::test_support::saveWidgetScreenshot(section, "scrubber-changed-paths");
}

}  // namespace changed_paths_section_tests
