/*
 * Drives the deleted-file search of an open timeline through its widgets, the store and a scripted
 * worker. The query, the project searched and the records found live in the store, so a test
 * either publishes them there with found() or runs a search. The widgets follow that state,
 * whoever changed it, as long as the project is the one whose timeline is open. Restore and
 * inspect go the other way, from a listed record to the store's restore phase or timeline window.
 * Searches start as tasks, so settle() has to run before their outcome is read.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/CappedScrollArea.hpp"
#include "OrvelMenuBar/RepoListView/RecoverView.hpp"
#include "OrvelMenuBar/RepoListView/RestoreConfirmation.hpp"
#include "OrvelMenuBar/TimelineScrubberView/DeletedFileSearch.hpp"
#include "OrvelMenuBar/TimelineScrubberView/ScrubberParts.hpp"
#include "OrvelMenuBar/TimelineScrubberView/TimelineScrubberView.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/Presentation/RestoreFlow.hpp"
#include "TestSupport/AccessibleTree.hpp"
#include "TestSupport/QtTestApplication.hpp"
#include "TestSupport/TimelineScrubberFixture.hpp"

namespace deleted_file_search_tests {

namespace sm = orvel::sync_model;
using orvel::orvel_menu_bar::DeletedFileSearch;
using orvel::orvel_menu_bar::DeletedFileSearchPresentation;
using orvel::test_support::AccessibleElement;
using orvel::test_support::TimelineScrubberFixture;
using orvel::test_support::scrubberMilestone;
using orvel::test_support::scrubberProject;
using orvel::test_support::visibleParts;

// The fixture's clock counts milliseconds and UnixTime takes seconds. Ages in this suite are
// subtracted from this fixed moment, which keeps texts such as "5m ago" stable.
constexpr double clockSeconds = orvel::test_support::scrubberClockMillis / 1000.0;
// Taken from the program's own constant, so a new wording there does not break the rows that
// append it.
const std::string unavailable = std::string(sm::RestoreCopy::singleFileUnavailable);

// The defaults describe a record that can be restored: reason "delete" with a last live commit. A
// test overrides just the part it is about. The hash is built from the path, so records of
// different paths differ even when they share a commit.
sm::GhostHit hit(std::string path, std::string reason = "delete",
                 std::optional<std::string> lastLive = std::string("live1"), std::string commit = "kill1",
                 double minutesAgo = 5) {
    // The path is copied, not moved, because the hash built after it still reads it. The age
    // becomes a time by subtraction: 90 minutes gives the clock less 5400 seconds, which a row
    // shows as "1h ago".
    return sm::GhostHit{path, "hash-" + path, std::move(commit), std::move(reason),
                        sm::UnixTime{clockSeconds - minutesAgo * 60}, std::move(lastLive)};
}

// Atlas with three milestones (50, 30 and 10 minutes old) and its timeline
// open.
struct Searching {
    // With `listed` false the store is given no projects, yet the timeline of "atlas" still opens.
    // `pathRestore` goes to Atlas alone and says whether single-path restores are available there.
    explicit Searching(bool pathRestore = true, bool listed = true) {
        if (listed) {
            t.f.store->repos.set({scrubberProject("atlas", "Atlas", pathRestore), scrubberProject("borealis", "Borealis")});
        }
        // No selection is passed. The window then starts on the newest milestone, index 2, which a
        // later test relies on.
        t.showWindow("atlas", {scrubberMilestone("m0", 50), scrubberMilestone("m1", 30), scrubberMilestone("m2", 10)});
        t.open("atlas");
    }
    // Relies on the constructor having opened the timeline, as the pointer is not checked.
    DeletedFileSearch& search() { return *t.view->deletedFileSearch(); }
    // Publishes the records of a search made for `repoID`.
    void found(std::vector<sm::GhostHit> hits, std::string query = "read", std::string repoID = "atlas") {
        // All three values are set before the one settle, so a check sees the finished search and
        // not a new project beside old records. The worker is not asked.
        t.f.store->ghostRepoID.set(std::move(repoID));
        t.f.store->ghostQuery.set(std::move(query));
        t.f.store->ghostHits.set(std::move(hits));
        t.settle();
    }
    // What is drawn below the search row. At least four parts must be visible, since the first
    // four are skipped unchecked.
    std::vector<std::string> parts() {
        auto all = visibleParts(search());
        // The heading and the search row are the same in every state.
        return std::vector<std::string>(all.begin() + 4, all.end());
    }
    // What assistive technology reads below the search row. Elements without a name, such as a
    // row's symbol, are dropped before counting, so three are skipped here against four in
    // parts().
    std::vector<AccessibleElement> elements() {
        std::vector<AccessibleElement> named;
        for (const auto& element : orvel::test_support::accessibleElements(search())) {
            if (!element.name.empty()) named.push_back(element);
        }
        return std::vector<AccessibleElement>(named.begin() + 3, named.end());
    }

    TimelineScrubberFixture t;
};

// Tells three states apart: an empty query gives the help text, a query without records gives a
// message quoting it, and records give rows. Two blanks count as a query and are quoted unchanged.
TEST(DeletedFileSearch, ResultsFollowTheStoresLastSearchForThisProject) {
    using A = AccessibleElement;
    const auto S = QAccessible::StaticText;
    const auto B = QAccessible::Button;
    struct Case {
        // Serves as the trace and as the screenshot's name, so it has to be unique among the
        // cases.
        const char* name;
        std::string query;
        std::vector<sm::GhostHit> hits;
        std::vector<std::string> parts;
        std::vector<AccessibleElement> elements;
    };
    // Spelled out here, while other tests compare with the program's constant, so a change of the
    // wording is noticed in one place.
    const std::string help =
        "Search a filename or fragment. Restore is offered when the record names the version from before the file "
        "was deleted.";
    // The last case covers the four kinds of row. "delete" and "rename-away" with a last live
    // commit offer Restore. A missing commit, or the reason "gc-sweep" even with a commit,
    // replaces the button with the unavailable sentence. Inspect is present in all four, and
    // "rename-away" is the one reason shown in other words.
    const std::vector<Case> cases = {
        {"scrubber-search-help", "", {}, {"label \"" + help + "\" caption2 secondary"}, {A{S, help}}},
        {"scrubber-search-no-records", "zebra", {},
         {"label \"No historical deletion records for \u201czebra\u201d.\" caption secondary"},
         {A{S, "No historical deletion records for \u201czebra\u201d."}}},
        {"scrubber-search-blanks", "  ", {},
         {"label \"No historical deletion records for \u201c  \u201d.\" caption secondary"},
         {A{S, "No historical deletion records for \u201c  \u201d."}}},
        {"scrubber-search-rows",
         "read",
         {hit("docs/readme.md"), hit("src/reader.c", "rename-away", std::string("live2"), "kill2", 90),
          hit("notes/read.txt", "delete", std::nullopt, "kill3"), hit("old/read.log", "gc-sweep")},
         {"symbol arrow.uturn.backward.circle success", "label \"docs/readme.md\" monoCaption",
          "label \"deleted 5m ago \u00b7 delete\" caption2 secondary", "borderless button \"Restore\"",
          "borderless button \"Inspect point\u2026\"", "symbol arrow.uturn.backward.circle success",
          "label \"src/reader.c\" monoCaption", "label \"deleted 1h ago \u00b7 Moved or renamed\" caption2 secondary",
          "borderless button \"Restore\"", "borderless button \"Inspect point\u2026\"",
          "symbol arrow.uturn.backward.circle success", "label \"notes/read.txt\" monoCaption",
          "label \"deleted 5m ago \u00b7 delete. " + unavailable + "\" caption2 secondary",
          "borderless button \"Inspect point\u2026\"", "symbol arrow.uturn.backward.circle success",
          "label \"old/read.log\" monoCaption",
          "label \"deleted 5m ago \u00b7 gc-sweep. " + unavailable + "\" caption2 secondary",
          "borderless button \"Inspect point\u2026\""},
         {A{S, "docs/readme.md"}, A{S, "deleted 5m ago \u00b7 delete"},
          A{B, "Restore readme.md as it was before it was deleted"},
          A{B, "Inspect the timeline just before docs/readme.md was deleted."}, A{S, "src/reader.c"},
          A{S, "deleted 1h ago \u00b7 Moved or renamed"}, A{B, "Restore reader.c as it was before it was deleted"},
          A{B, "Inspect the timeline just before src/reader.c was deleted."}, A{S, "notes/read.txt"},
          A{S, "deleted 5m ago \u00b7 delete. " + unavailable},
          A{B, "Inspect the timeline just before notes/read.txt was deleted."}, A{S, "old/read.log"},
          A{S, "deleted 5m ago \u00b7 gc-sweep. " + unavailable},
          A{B, "Inspect the timeline just before old/read.log was deleted."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Searching s;
        s.found(c.hits, c.query);
        EXPECT_EQ(s.parts(), c.parts);
        EXPECT_EQ(s.elements(), c.elements);
        // The field keeps its own text: empty, whoever searched.
        EXPECT_TRUE(s.search().field()->text().isEmpty());
        orvel::test_support::saveWidgetScreenshot(s.t.host->widget, c.name);
    }
    Searching s;
    s.found({hit("docs/readme.md")});
    auto* inspect = s.search().rows().front()->findChild<QPushButton*>(QStringLiteral("inspect-point"));
    // The tooltip puts the path in quotation marks and has no full stop, unlike the button's
    // accessible name in the cases above.
    EXPECT_EQ(inspect->toolTip().toStdString(), "Inspect the timeline just before \u201cdocs/readme.md\u201d was deleted");
}

// Both ways of starting a search must behave alike. Text is neither trimmed nor changed in case:
// "Read Me " reaches the worker with its trailing blank.
TEST(DeletedFileSearch, FindAndReturnSearchTheFieldAsTypedAndAnEmptyFieldAsksNothing) {
    struct Case {
        const char* name;
        QString typed;
        bool byReturn;
        std::size_t workerCalls;
    };
    const std::vector<Case> cases = {
        {"Find with an empty field", QString(), false, 0},
        {"Return with an empty field", QString(), true, 0},
        {"blanks are sent as typed", QStringLiteral("   "), false, 1},
        {"Return in the field", QStringLiteral("Read Me "), true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Searching s;
        // Leaves an earlier query and a row in place, so the empty-field cases prove that the old
        // search is cleared and not just that nothing new was asked.
        s.found({hit("docs/readme.md")}, "earlier");
        // The reply is scripted for the empty-field cases too, so the recorded calls alone decide
        // them.
        s.t.f.scripted->script("ghost.find", std::vector<sm::GhostHit>{});
        s.search().field()->setText(c.typed);
        if (c.byReturn) {
            s.search().field()->setFocus();
            // The key press is delivered straight to the field, and sendEvent returns once it has
            // been handled.
            QKeyEvent event(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QApplication::sendEvent(s.search().field(), &event);
        } else {
            s.search().findButton()->click();
        }
        // The search starts as a task: it reads the field as it is then.
        s.t.settle();
        const auto calls = s.t.f.scripted->calls("ghost.find");
        // Asserted, because calls[0] is read next. A failure ends the whole test, including the
        // cases still to come.
        ASSERT_EQ(calls.size(), c.workerCalls);
        if (!calls.empty()) {
            EXPECT_EQ(calls[0].arguments.at("repoID"), "atlas");
            EXPECT_EQ(calls[0].arguments.at("query"), c.typed.toStdString());
        }
        // Holds without a worker call as well: an empty field replaces "earlier" with an empty
        // query, and that brings the help text back.
        EXPECT_EQ(*s.t.f.store->ghostQuery, c.typed.toStdString());
        if (c.typed.isEmpty()) {
            EXPECT_TRUE(s.search().messageLabel()->isVisibleTo(&s.search()));
            EXPECT_EQ(s.search().messageLabel()->text().toStdString(), std::string(DeletedFileSearchPresentation::helpText));
        }
    }
}

TEST(DeletedFileSearch, ARecoveryViewSearchShowsHereAndAFailedOneShowsNoRecordsWithTheError) {
    Searching s;
    // The dropdown's recovery panel searches through the same store.
    s.t.f.scripted->script("ghost.find", std::vector<sm::GhostHit>{hit("docs/readme.md")});
    // The query is handed over as a function, so its text can be read when the task runs.
    orvel::orvel_menu_bar::runGhostSearch(s.t.f.store, "atlas", [] { return std::string("readme"); });
    s.t.settle();
    ASSERT_EQ(s.search().rows().size(), 1u);
    EXPECT_TRUE(s.search().field()->text().isEmpty());

    // A newer search keeps the earlier rows up until its reply.
    s.t.f.store->ghostQuery.set(std::string("read"));
    s.t.settle();
    EXPECT_EQ(s.search().rows().size(), 1u);

    // A failed search drops the earlier row and shows the same message as one that found nothing.
    // The failure itself is told apart by the store's last error.
    s.t.f.scripted->scriptError("ghost.find", sm::DaemonError::daemonUnreachable());
    s.search().field()->setText(QStringLiteral("gone"));
    s.search().find();
    s.t.settle();
    EXPECT_TRUE(s.search().rows().empty());
    EXPECT_EQ(s.search().messageLabel()->text().toStdString(), "No historical deletion records for \u201cgone\u201d.");
    EXPECT_TRUE(s.t.f.store->lastError->has_value());
}

// A proposal needs a reason of "delete" or "rename-away", a last live commit that is not empty, a
// path that is not reserved, and a listed project with single-path restores. The refusing cases
// each break one of these.
TEST(DeletedFileSearch, RestoreProposesTheFileAsItWasBeforeItWasDeletedAndOnlyWhereOffered) {
    struct Case {
        const char* name;
        bool pathRestore;
        bool listed;
        // The first record is the one restored. Further ones are there to influence how it is
        // named.
        std::vector<sm::GhostHit> hits;
        std::optional<std::string> confirmationName;  // none: nothing proposed
    };
    const std::vector<Case> cases = {
        {"a deleted file", true, true, {hit("docs/readme.md")}, std::string("readme.md")},
        {"moved away", true, true, {hit("docs/readme.md", "rename-away")}, std::string("readme.md")},
        {"two files of one name give whole paths", true, true,
         {hit("docs/readme.md"), hit("src/readme.md", "delete", std::string("live2"), "kill2")},
         std::string("docs/readme.md")},
        {"no last live commit", true, true, {hit("docs/readme.md", "delete", std::nullopt)}, std::nullopt},
        {"an empty last live commit", true, true, {hit("docs/readme.md", "delete", std::string())}, std::nullopt},
        {"another reason", true, true, {hit("docs/readme.md", "gc-sweep")}, std::nullopt},
        {"a reserved path", true, true, {hit(".quillbank-identities-v1.json")}, std::nullopt},
        {"no single-path restores", false, true, {hit("docs/readme.md")}, std::nullopt},
        {"a project the store does not list", true, false, {hit("docs/readme.md")}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Searching s(c.pathRestore, c.listed);
        s.found(c.hits);
        const sm::GhostHit& first = c.hits.front();
        // A row keeps this button when restoring is not offered and merely hides it, so the lookup
        // succeeds in the refusing cases too.
        auto* button = s.search().rows().front()->findChild<QPushButton*>(QStringLiteral("restore-deleted"));
        EXPECT_EQ(button->isVisibleTo(&s.search()), c.confirmationName.has_value());
        // Called directly and not through a click, so a hidden button is not enough: restore() has
        // to refuse by itself.
        s.search().restore(first.id(), first.path);
        s.t.settle();
        // Null when the phase is anything but Confirming, which is the expected result where
        // nothing may be proposed.
        const auto* confirming = std::get_if<sm::RestorePhase::Confirming>(&s.t.f.store->restorePhase->value);
        if (!c.confirmationName) {
            EXPECT_EQ(confirming, nullptr);
            continue;
        }
        ASSERT_NE(confirming, nullptr);
        EXPECT_EQ(confirming->timeLabel, "before it was deleted");
        const sm::RestoreIntent& intent = confirming->intent;
        EXPECT_EQ(intent.repoID, "atlas");
        // The target is the commit in which the file last existed, "live1" in the first case, and
        // not "kill1", which deleted it.
        EXPECT_EQ(intent.targetSnapshotID, *first.lastLiveCommit);
        EXPECT_EQ(intent.targetLabel, *c.confirmationName);
        EXPECT_EQ(intent.confirmationName, c.confirmationName);
        EXPECT_EQ(intent.selection, sm::RestoreSelection::deletedFile(first.path));
        EXPECT_FALSE(intent.willRemove);
        EXPECT_EQ(intent.presentCheckpointName, "before-restore @ 2023-11-14T22:13:20Z");
        // The button was looked up before restore(), so its row has to survive the change of
        // phase. It carries the same name as the proposal.
        EXPECT_EQ(button->accessibleName().toStdString(),
                  "Restore " + *c.confirmationName + " as it was before it was deleted");
        auto& dialog = *s.t.view->confirmation();
        EXPECT_EQ(dialog.titleLabel()->text().toStdString(),
                  "Restore " + *c.confirmationName + " as it was before it was deleted?");
        EXPECT_EQ(dialog.messageLabel()->text().toStdString(),
                  "Everything else stays as it is now. Your current work is saved first, so you can undo.");
    }
}

TEST(DeletedFileSearch, WhileARestoreRunsEveryRestoreIsDisabledAndAClickDoesNothing) {
    Searching s;
    s.found({hit("docs/readme.md"), hit("src/main.c")});
    // Naming the project is enough for this test; the rest of the intent keeps its defaults.
    sm::RestoreIntent intent;
    intent.repoID = "atlas";
    const sm::RestorePhase running{sm::RestorePhase::Running{intent, "then"}};
    s.t.f.store->restorePhase.set(running);
    s.t.settle();
    for (QWidget* row : s.search().rows()) {
        auto* button = row->findChild<QPushButton*>(QStringLiteral("restore-deleted"));
        // Disabled but still visible, unlike a record that cannot be restored, whose button is
        // hidden.
        EXPECT_TRUE(button->isVisibleTo(&s.search()));
        EXPECT_FALSE(button->isEnabled());
    }
    // A record built from the same values has the same id as the listed one, so the lookup would
    // succeed and the running restore is what stops the call.
    s.search().restore(hit("docs/readme.md").id(), "docs/readme.md");
    s.t.settle();
    // Compares the whole phase, so the running restore is neither replaced by a proposal nor
    // ended.
    EXPECT_EQ(*s.t.f.store->restorePhase, running);
}

TEST(DeletedFileSearch, InspectScrubsToTheLastMilestoneBeforeTheDeletion) {
    struct Case {
        const char* name;
        double deletedMinutesAgo;
        std::int64_t selected;
    };
    // The milestones are 50, 30 and 10 minutes old. A deletion 40 minutes ago lies after the first
    // and before the second, so index 0 is chosen; 20 minutes gives 1 and 1 minute gives 2. At 90
    // minutes none is earlier, and the first one stands in.
    const std::vector<Case> cases = {
        {"between the first two", 40, 0},
        {"after the last one", 1, 2},
        {"between the last two", 20, 1},
        {"before every loaded one: index 0", 90, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Searching s;
        s.t.f.store->stepTimeline(1);
        const sm::GhostHit found = hit("docs/readme.md", "delete", std::string("live1"), "kill1", c.deletedMinutesAgo);
        s.found({found});
        s.search().inspect(found.id(), found.path);
        s.t.settle();
        EXPECT_EQ((*s.t.f.store->timelineWindow)->selectedIndex(), c.selected);
    }
    // A record not listed here scrubs nothing.
    Searching s;
    s.found({hit("docs/readme.md")});
    // A copy, so the comparison below would notice a change to the store's own window.
    const auto before = *s.t.f.store->timelineWindow;
    s.search().inspect("hash-x@kill1@x", "x");
    s.t.settle();
    EXPECT_EQ(*s.t.f.store->timelineWindow, before);
}

TEST(DeletedFileSearch, RecordsFoundForAnotherProjectAreNoSearchHere) {
    Searching s;
    // Borealis was searched last, from its own panel.
    s.found({hit("docs/readme.md")}, "read", "borealis");
    EXPECT_TRUE(s.search().rows().empty());
    EXPECT_EQ(s.search().messageLabel()->text().toStdString(), std::string(DeletedFileSearchPresentation::helpText));
    // Neither restoring nor inspecting one of them does anything here.
    const sm::GhostHit theirs = hit("docs/readme.md");
    s.search().restore(theirs.id(), theirs.path);
    s.search().inspect(theirs.id(), theirs.path);
    s.t.settle();
    EXPECT_EQ(*s.t.f.store->restorePhase, sm::RestorePhase::idle());
    EXPECT_EQ((*s.t.f.store->timelineWindow)->selectedIndex(), 2);
    // A search from here makes them Atlas's again.
    s.t.f.scripted->script("ghost.find", std::vector<sm::GhostHit>{hit("docs/readme.md")});
    s.search().field()->setText(QStringLiteral("read"));
    s.search().find();
    s.t.settle();
    EXPECT_EQ(s.search().rows().size(), 1u);
}

// The result area grows with its rows up to the limit and scrolls beyond it. Publishing one record
// afterwards must shrink it again, without collapsing it to nothing.
TEST(DeletedFileSearch, ManyRecordsScrollWithin150Points) {
    Searching s;
    std::vector<sm::GhostHit> hits;
    for (int i = 0; i < 30; ++i) hits.push_back(hit("folder/file-" + std::to_string(i) + ".txt"));
    s.found(hits);
    EXPECT_EQ(s.search().results()->height(), DeletedFileSearch::maximumResultsHeight);
    s.found({hit("docs/readme.md")});
    EXPECT_LT(s.search().results()->height(), DeletedFileSearch::maximumResultsHeight);
    EXPECT_GT(s.search().results()->height(), 0);
}

}  // namespace deleted_file_search_tests
