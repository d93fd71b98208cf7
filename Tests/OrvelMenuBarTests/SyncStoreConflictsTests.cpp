/*
 * Exercises the store without widgets: the placeholder conflict, resolving it, revealing a
 * project's folder, and the onboarding sheet. A case usually gets a fresh fixture, lists its
 * projects, makes a call, and compares the published fields with what the fixture's desktop and
 * worker recorded. Resolving is posted and needs settle() before its result is visible, while the
 * other calls are checked as soon as they return. The sheet test also installs a hook that is
 * shared by the whole process and has to be cleared again.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "TestSupport/StoreFixture.hpp"

namespace conflicts_suite {

using orvel::orvel_menu_bar::OrvelMenuBarApp;
using orvel::orvel_menu_bar::SyncStore;
using orvel::test_support::StoreFixture;
namespace sm = orvel::sync_model;

// The name follows from the identifier, so "site" becomes "Project site". An empty path stands for
// the default "/home/ada/site", which means that a project without a path cannot be made with this
// helper.
sm::RepoStatus project(const std::string& id, sm::RepoSyncState state = sm::RepoSyncState::live(),
                       std::string localPath = {}) {
    if (localPath.empty()) localPath = "/home/ada/" + id;
    return sm::RepoStatus{id, "Project " + id, std::move(localPath), std::move(state), std::nullopt, false, false};
}

// --- Placeholder conflict ---

TEST(SyncStoreConflicts, PlaceholderConflictAtAFixedClock) {
    StoreFixture f;
    SyncStore& s = *f.store;
    s.repos.set({project("site", sm::RepoSyncState::conflict(2))});
    // The store turns milliseconds into seconds and keeps the fraction: 1,765,000,000,250 ms
    // becomes 1,765,000,000.25 s. A quarter is exact in binary, so the timestamps below can be
    // compared for equality.
    f.clock->setWallMillis(1'765'000'000'250);
    const auto conflict = s.pendingConflict("site");
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->itemID(), "site:conflict");
    EXPECT_EQ(conflict->filename(), "Project site");
    // The local side carries the clock's time as it stands; the version name "local-head" and the
    // texts are fixed.
    EXPECT_EQ(conflict->mine(), (sm::ConflictSide{sm::ConflictSide::Origin::mine,
                                                  sm::ConflictProvenance{"This Mac", std::nullopt, "local-head",
                                                                         sm::UnixTime{1'765'000'000.25}},
                                                  "Your local edit"}));
    // The other side is dated one minute before the same clock reading, at 1,764,999,940.25 s.
    EXPECT_EQ(conflict->theirs(), (sm::ConflictSide{sm::ConflictSide::Origin::theirs,
                                                    sm::ConflictProvenance{"another device", std::nullopt, "peer-head",
                                                                           sm::UnixTime{1'765'000'000.25 - 60}},
                                                    "Incoming peer change"}));
    EXPECT_EQ(conflict->mine().provenance.timestamp.secondsSince1970 -
                  conflict->theirs().provenance.timestamp.secondsSince1970,
              60.0);
    EXPECT_TRUE(conflict->priorVersions().empty());
    EXPECT_EQ(conflict->options(),
              (std::vector{sm::ConflictResolutionOption::keepMine(), sm::ConflictResolutionOption::takeTheirs()}));

    // Each call reads the clock again.
    f.clock->setWallMillis(1'765'000'100'000);
    // 100,000 ms more than a whole 1,765,000,000 s gives 1,765,000,100 s, so the earlier conflict
    // was not kept and handed out again.
    EXPECT_EQ(s.pendingConflict("site")->mine().provenance.timestamp, sm::UnixTime{1'765'000'100});
}

TEST(SyncStoreConflicts, OnlyAListedProjectInConflictHasOne) {
    struct Case {
        const char* name;
        std::string asked;
        sm::RepoSyncState state;
        bool expected;
    };
    // The state decides and the count does not, so even a conflict with count 0 has one. The last
    // two cases list project "a" in conflict but ask for "b" and "A": the identifier must match
    // exactly, including its case.
    const std::vector<Case> cases = {
        {"conflict, count 0", "a", sm::RepoSyncState::conflict(0), true},
        {"conflict, count 1", "a", sm::RepoSyncState::conflict(1), true},
        {"conflict, count 40", "a", sm::RepoSyncState::conflict(40), true},
        {"live", "a", sm::RepoSyncState::live(), false},
        {"syncing", "a", sm::RepoSyncState::syncing(), false},
        {"behind", "a", sm::RepoSyncState::behind(3, "studio"), false},
        {"local only", "a", sm::RepoSyncState::localOnly(), false},
        {"offline", "a", sm::RepoSyncState::offline(), false},
        {"not listed", "b", sm::RepoSyncState::conflict(1), false},
        {"identifier in another case", "A", sm::RepoSyncState::conflict(1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        f.store->repos.set({project("a", c.state)});
        const auto conflict = f.store->pendingConflict(c.asked);
        EXPECT_EQ(conflict.has_value(), c.expected);
        if (conflict) {
            EXPECT_EQ(conflict->itemID(), c.asked + ":conflict");
        }
    }
}

// --- Resolving ---

TEST(SyncStoreConflicts, KeepingASideClosesThePanelAndRestoringProposesOnly) {
    using Action = sm::ConflictResolutionAction;
    struct Case {
        const char* name;
        Action action;
        // Takes the place of the label carried by a restore action whenever it is present, even
        // when empty. Without it the action's own "Tuesday 14:02" is used. Keeping a side ignores
        // it.
        std::optional<std::string> timeLabel;
        bool keepsASide;
        std::string expectedLabel;
    };
    // Shared by the three restore cases, so they differ only in the time label passed beside it.
    const Action restore = Action::restore("a:conflict", "snap-7", "Tuesday 14:02", "before-restore @ now");
    const std::vector<Case> cases = {
        {"keep mine", Action::keepMine("a:conflict", "local-head", "cp"), std::nullopt, true, ""},
        {"take theirs", Action::takeTheirs("a:conflict", "peer-head", "cp"), "ignored", true, ""},
        {"restore with a time label", restore, "2 hours ago", false, "2 hours ago"},
        {"restore with an empty time label", restore, "", false, ""},
        {"restore without a time label", restore, std::nullopt, false, "Tuesday 14:02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        SyncStore& s = *f.store;
        s.repos.set({project("a", sm::RepoSyncState::conflict(1))});
        s.overlay.set(SyncStore::Overlay::resolveConflicts("a"));
        // Put there beforehand, so that finding no error afterwards proves it was cleared.
        s.lastError.set("earlier failure");
        const auto earlier = Action::keepMine("old", "v", "cp");
        // An older choice, which lets the restore cases tell "left alone" apart from "cleared" or
        // "overwritten".
        s.lastConflictResolution.set(earlier);
        // A running task that belongs to the panel. It is cancelled when the panel closes and must
        // go on when the panel stays open.
        const auto momentum = orvel::orvel_menu_bar::TaskHandle::make();
        s.timelineMomentumTask = momentum;

        bool done = false;
        s.resolveConflict("a", c.action, c.timeLabel, [&] { done = true; });
        // The caller goes on before the choice is applied.
        EXPECT_EQ(*s.overlay, SyncStore::Overlay::resolveConflicts("a"));
        f.settle();
        // The callback runs for each kind of action, also for a restore that is only proposed.
        EXPECT_TRUE(done);
        EXPECT_EQ(*s.lastError, std::nullopt);
        // No choice calls the worker, not even keeping a side: it is only recorded in the store.
        EXPECT_TRUE(f.scripted->calls().empty());
        if (c.keepsASide) {
            EXPECT_EQ(*s.lastConflictResolution, c.action);
            EXPECT_EQ(*s.overlay, std::nullopt);
            EXPECT_TRUE(momentum->isCancelled());
            EXPECT_EQ(*s.restorePhase, sm::RestorePhase::idle());
        } else {
            // Built by hand from the parts of the restore action, to compare with what the store
            // derives from it.
            sm::RestoreIntent intent;
            intent.repoID = "a";
            intent.targetSnapshotID = "snap-7";
            // Stays the action's label in every restore case. With "2 hours ago" passed in, only
            // the separate label of the confirming phase changes.
            intent.targetLabel = "Tuesday 14:02";
            intent.presentCheckpointName = "before-restore @ now";
            // The restore stops at the confirming phase, and the older choice and the open panel
            // are left as they were.
            EXPECT_EQ(*s.restorePhase, sm::RestorePhase::confirming(intent, c.expectedLabel));
            EXPECT_EQ(*s.lastConflictResolution, earlier);
            EXPECT_EQ(*s.overlay, SyncStore::Overlay::resolveConflicts("a"));
            EXPECT_FALSE(momentum->isCancelled());
        }
    }
}

// --- Reveal ---

// The folder comes from the worker: only an absolute path without "." or
// ".." components reaches the file manager.
TEST(SyncStoreConflicts, RevealHandsOnOnlyAnAbsolutePathWithoutDotComponents) {
    struct Case {
        const char* name;
        std::string localPath;
        bool revealed;
    };
    // Dots matter only when they make up a whole component, so "..site" and "a.." pass while
    // "/home/ada/.." does not. The last path is given with its length of 12, because a plain
    // literal would end at the NUL and look like the valid "/home/ada".
    const std::vector<Case> cases = {
        {"absolute", "/home/ada/site", true},
        {"trailing slash", "/home/ada/site/", true},
        {"doubled slash", "/home//ada", true},
        {"dots inside a name", "/home/ada/..site/v1.2/a..", true},
        {"relative", "home/ada/site", false},
        {"dot relative", "./site", false},
        {"parent component", "/home/ada/../../etc", false},
        {"trailing parent", "/home/ada/..", false},
        {"current component", "/home/./ada", false},
        {"trailing current", "/home/ada/.", false},
        {"bare dot", ".", false},
        {"embedded NUL", std::string("/home/ada\0/x", 12), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        SyncStore& s = *f.store;
        s.repos.set({project("a", sm::RepoSyncState::live(), c.localPath)});
        s.revealInFinder("a");
        // An identifier that is not listed must add nothing to the record, so at most one entry is
        // expected below.
        s.revealInFinder("missing");
        using Items = std::vector<std::filesystem::path>;
        // The outer list has one entry for each hand-over to the desktop, the inner one the
        // folders in it. A refused path leaves no entry at all, not an empty one.
        EXPECT_EQ(f.desktop->revealed(), c.revealed ? std::vector<Items>{{c.localPath}} : std::vector<Items>{});
    }
}

// A store made without a desktop has nowhere to hand the folder: revealing
// must simply return. The same store made with the desktop reveals it, so the
// call did reach the point where the desktop is needed.
TEST(SyncStoreConflicts, RevealWithoutADesktopDoesNothing) {
    for (const bool withDesktop : {true, false}) {
        SCOPED_TRACE(withDesktop ? "with a desktop" : "without a desktop");
        StoreFixture f;
        // A second store built from the fixture's parts, so that the desktop can be left out. The
        // fixture's own store is not used here.
        const auto store = SyncStore::make(
            f.client, false,
            orvel::orvel_menu_bar::StoreRuntime{f.main, f.background, f.timer, f.clock,
                                                withDesktop ? f.desktop : nullptr});
        store->repos.set({project("a")});
        store->revealInFinder("a");
        using Items = std::vector<std::filesystem::path>;
        // Both runs read the same kind of record, so the run with a desktop shows that an entry
        // would appear if the call got that far.
        EXPECT_EQ(f.desktop->revealed(), withDesktop ? std::vector<Items>{{"/home/ada/a"}} : std::vector<Items>{});
    }
}

// --- Onboarding ---

// Applies a snapshot the way the status stream does (through the snapshot
// application, which updates the onboarding).
void apply(StoreFixture& f, const std::vector<sm::RepoStatus>& list) { f.store->applyRepoSnapshot(list); }

// A single project in another state than live is enough, as in the syncing case, where the other
// project is live.
TEST(SyncStoreConflicts, AnyStateButLiveMarksTheEditStep) {
    struct Case {
        const char* name;
        std::vector<sm::RepoStatus> list;
        bool observed;
    };
    const std::vector<Case> cases = {
        {"live only", {project("a"), project("b")}, false},
        {"syncing", {project("a"), project("b", sm::RepoSyncState::syncing())}, true},
        {"behind", {project("a", sm::RepoSyncState::behind(1, "studio"))}, true},
        {"local only", {project("a", sm::RepoSyncState::localOnly())}, true},
        {"offline", {project("a", sm::RepoSyncState::offline())}, true},
        {"conflict", {project("a", sm::RepoSyncState::conflict(1))}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        apply(f, c.list);
        EXPECT_EQ(f.store->observedEditEver, c.observed);
        // The checklist must be the one derived from these facts: for the syncing case two
        // projects and an observed edit, with the remaining two facts still false.
        EXPECT_EQ(*f.store->onboarding, sm::OnboardingChecklist::from(sm::OnboardingFacts{
                                            static_cast<std::int64_t>(c.list.size()), c.observed, false, false}));
        // Never set back.
        apply(f, {project("a")});
        // The second snapshot has only a live project, so a flag worked out afresh from the list
        // would now be false.
        EXPECT_EQ(f.store->observedEditEver, c.observed);
    }
}

// The sheet's own openings and closings over a run of snapshots; `user`
// steps stand for the user opening or dismissing the sheet.
TEST(SyncStoreConflicts, OnboardingSheetOpensAndClosesByItself) {
    // One event and the sheet's state right after it. The list and `unreachable` matter only for
    // snapshot steps; an empty list there is a real snapshot without projects.
    struct Step {
        enum Kind { snapshot, userOpens, userCloses, runObserved } kind;
        std::vector<sm::RepoStatus> list = {};
        bool unreachable = false;
        bool shownAfter = false;
    };
    struct Case {
        const char* name;
        std::optional<bool> restartPending;  // nothing: no hook installed
        std::vector<Step> steps;
    };
    const auto editing = project("a", sm::RepoSyncState::syncing());
    // An empty snapshot opens the sheet once, and it need not be the first snapshot. After the
    // user closes it, another empty one does not bring it back. A withdrawal during a restart does
    // not use up that one opening, so the sheet returns when the worker is reachable again. A
    // sheet the user opened is not withdrawn, but it does close when the checklist is complete.
    const std::vector<Case> cases = {
        {"first empty snapshot opens once",
         false,
         {{Step::snapshot, {}, false, true},
          {Step::userCloses, {}, false, false},
          {Step::snapshot, {}, false, false},
          {Step::snapshot, {project("a")}, false, false}}},
        {"a list at first does not open it",
         false,
         {{Step::snapshot, {project("a")}, false, false}, {Step::snapshot, {}, false, true}}},
        {"user-opened sheet closes once the checklist is complete",
         false,
         {{Step::snapshot, {project("a")}, false, false},
          {Step::userOpens, {}, false, true},
          {Step::snapshot, {editing}, false, true},
          {Step::runObserved, {}, false, false}}},
        {"automatic sheet withdrawn while an upgrade restart is pending, then again",
         true,
         {{Step::snapshot, {}, false, true},
          {Step::snapshot, {}, true, false},
          {Step::snapshot, {}, true, false},
          {Step::snapshot, {}, false, true}}},
        {"user-opened sheet stays while an upgrade restart is pending",
         true,
         {{Step::snapshot, {project("a")}, false, false},
          {Step::userOpens, {}, false, true},
          {Step::snapshot, {project("a")}, true, true}}},
        {"no pending restart, no suppression",
         false,
         {{Step::snapshot, {}, false, true}, {Step::snapshot, {}, true, true}}},
        {"no hook installed counts as no pending restart",
         std::nullopt,
         {{Step::snapshot, {}, false, true}, {Step::snapshot, {}, true, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        SyncStore& s = *f.store;
        // Cleared first, so the case without a hook really has none, whatever ran before.
        OrvelMenuBarApp::upgradeRestartPending = nullptr;
        // The hook refers to the current case, so it must not outlive this turn of the loop. The
        // reset at the end of the turn sees to that.
        if (c.restartPending) OrvelMenuBarApp::upgradeRestartPending = [&] { return *c.restartPending; };
        int step = 0;
        for (const auto& st : c.steps) {
            SCOPED_TRACE("step " + std::to_string(++step));
            switch (st.kind) {
                case Step::snapshot:
                    // Set before the snapshot, so that the onboarding update made while applying
                    // it already sees the new value.
                    s.daemonUnreachable.set(st.unreachable);
                    apply(f, st.list);
                    break;
                case Step::userOpens:
                    s.showOnboarding.set(true);
                    break;
                case Step::userCloses:
                    s.showOnboarding.set(false);
                    break;
                case Step::runObserved:
                    s.observedRunEver = true;
                    // Setting the flag does not update the checklist by itself, so the update is
                    // asked for here. It completes the list and closes the sheet.
                    s.updateOnboarding();
                    break;
            }
            // Checked after each step and without settle(), because the sheet changes within the
            // call.
            EXPECT_EQ(*s.showOnboarding, st.shownAfter);
        }
        OrvelMenuBarApp::upgradeRestartPending = nullptr;
    }
}

// A published field announces a write even when the value is equal to the old one, so counting the
// announcements counts the writes and not just the changes.
TEST(SyncStoreConflicts, TheSheetFlagIsWrittenOnlyWhenItChanges) {
    StoreFixture f;
    SyncStore& s = *f.store;
    int sheetWrites = 0;
    int checklistWrites = 0;
    // The connections are kept in variables because a handler stops when its connection is
    // dropped.
    const auto a = s.showOnboarding.subscribe([&](bool) { ++sheetWrites; });
    const auto b = s.onboarding.subscribe([&](const sm::OnboardingChecklist&) { ++checklistWrites; });
    apply(f, {});
    apply(f, {});
    apply(f, {});
    EXPECT_TRUE(*s.showOnboarding);
    // The first empty snapshot turns the flag on; the next two find it on and leave it alone.
    EXPECT_EQ(sheetWrites, 1);
    EXPECT_EQ(checklistWrites, 3);  // the checklist is published every time
}

}  // namespace conflicts_suite
