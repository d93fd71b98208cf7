// Status snapshots from the subscription: a snapshot drops the timelines
// and the line-diff work it makes stale, reloads the open timeline, and
// announces its writes before they are stored.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/TaskHandle.hpp"
#include "TestSupport/StoreFixture.hpp"
#include "OrvelMenuBarTests/SyncStoreLifecycle/SyncStoreLifecycleTesting.hpp"

namespace sync_store_lifecycle_suite {

struct SnapshotCase {
    const char* name;
    std::optional<SyncStore::Overlay> overlay;
    std::vector<sm::RepoStatus> incoming;
    std::vector<std::string> published;      // repos after the snapshot
    std::vector<std::string> cachedAfter;    // timeline windows still cached
    std::size_t mainTasksAfter;              // the tier refresh, plus a timeline reload
    std::optional<std::string> reloaded;     // the project whose timeline is fetched again
};

sm::MilestoneWindow lifecycleWindow(const std::string& repoID) {
    return sm::MilestoneWindow(repoID, "Project " + repoID, {}, 0, std::nullopt);
}

// A status snapshot from the subscription clears the error, drops the cached
// timelines it makes stale, publishes one entry per project (first
// occurrence, in order) and reloads the open timeline when its project went
// stale.
TEST(SyncStoreLifecycle, ASnapshotDropsStaleTimelinesAndReloadsTheOpenOne) {
    const auto a = lifecycleRepo("a");
    const auto b = lifecycleRepo("b");
    auto aChanged = lifecycleRepo("a", sm::RepoSyncState::behind(1, "desk"));
    auto aRenamed = a;
    aRenamed.name = "Renamed";
    auto bSecond = lifecycleRepo("b", sm::RepoSyncState::offline());
    const SnapshotCase cases[] = {
        {"nothing changed", std::nullopt, {a, b}, {"a", "b"}, {"a", "b"}, 1, std::nullopt},
        {"duplicate identifier keeps its first occurrence", std::nullopt, {b, a, bSecond}, {"b", "a"}, {"a", "b"}, 1,
         std::nullopt},
        {"other project changed, timeline of b open", SyncStore::Overlay::timeTravel("b"), {aChanged, b}, {"a", "b"},
         {"b"}, 1, std::nullopt},
        {"open timeline's project changed", SyncStore::Overlay::timeTravel("a"), {aRenamed, b}, {"a", "b"}, {"b"}, 2,
         "a"},
        {"open timeline's project removed", SyncStore::Overlay::timeTravel("a"), {b}, {"b"}, {"b"}, 2, "a"},
        {"another panel of the changed project", SyncStore::Overlay::recover("a"), {aChanged, b}, {"a", "b"}, {"b"},
         1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        startLive(f, {a, b});
        f.store->timelineCache.store(lifecycleWindow("a"));
        f.store->timelineCache.store(lifecycleWindow("b"));
        f.store->overlay.set(c.overlay);
        f.store->lastError.set("Couldn’t add project: x");
        f.store->daemonUnreachable.set(true);
        f.scripted->script("timeline.milestones", sm::MilestonePage{});

        f.scripted->push(c.incoming);
        EXPECT_EQ(*f.store->repos, (std::vector{a, b})) << "applied on the main executor only";
        ASSERT_EQ(f.main->pendingCount(), 1u);
        f.main->runNext();

        EXPECT_EQ(*f.store->lastError, std::nullopt);
        EXPECT_FALSE(*f.store->daemonUnreachable);
        EXPECT_EQ(repoIDs(*f.store->repos), c.published);
        EXPECT_EQ(*f.store->repos, sm::RepoListReducer::reconcile(c.incoming));
        EXPECT_EQ(*f.store->aggregate, sm::MenuBarReducer::aggregate(*f.store->repos));
        std::vector<std::string> cached;
        for (const auto& id : {"a", "b"}) {
            if (f.store->timelineCache.window(id)) cached.push_back(id);
        }
        EXPECT_EQ(cached, c.cachedAfter);
        EXPECT_EQ(f.main->pendingCount(), c.mainTasksAfter);
        f.settle();
        const auto loads = f.scripted->calls("timeline.milestones");
        ASSERT_EQ(f.scripted->callCount("timeline.milestones"), c.reloaded ? 1u : 0u);
        if (c.reloaded) {
            EXPECT_EQ(loads[0].arguments["repoID"], *c.reloaded);
        }
    }
}

struct StaleLineDiffCase {
    const char* name;
    std::vector<sm::RepoStatus> incoming;
    std::string waiting;  // the project of the pending debounce wait
    std::string loading;  // the project of the pending load
    bool waitDropped;
    bool loadDropped;
};

// A snapshot drops the line-diff work of every project it makes stale: the
// pending debounce wait or load of such a project is cancelled and its
// project cleared; another project's keeps running.
TEST(SyncStoreLifecycle, ASnapshotDropsTheLineDiffWorkOfStaleProjects) {
    const auto a = lifecycleRepo("a");
    const auto b = lifecycleRepo("b");
    const auto aChanged = lifecycleRepo("a", sm::RepoSyncState::behind(1, "desk"));
    const StaleLineDiffCase cases[] = {
        {"nothing changed", {a, b}, "a", "b", false, false},
        {"a changed: its wait goes, the load of b stays", {aChanged, b}, "a", "b", true, false},
        {"a changed: its load goes, the wait of b stays", {aChanged, b}, "b", "a", false, true},
        {"a removed: its wait and load go", {b}, "a", "a", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        startLive(f, {a, b});
        const auto wait = TaskHandle::make();
        const auto load = TaskHandle::make();
        f.store->lineDiffDebounceTask = wait;
        f.store->lineDiffDebounceRepoID = c.waiting;
        f.store->lineDiffLoadTask = load;
        f.store->lineDiffLoadRepoID = c.loading;

        f.scripted->push(c.incoming);
        ASSERT_TRUE(f.main->runNext());

        EXPECT_EQ(wait->isCancelled(), c.waitDropped);
        EXPECT_EQ(f.store->lineDiffDebounceTask == wait, !c.waitDropped);
        EXPECT_EQ(f.store->lineDiffDebounceRepoID, c.waitDropped ? std::nullopt : std::optional(c.waiting));
        EXPECT_EQ(load->isCancelled(), c.loadDropped);
        EXPECT_EQ(f.store->lineDiffLoadTask == load, !c.loadDropped);
        EXPECT_EQ(f.store->lineDiffLoadRepoID, c.loadDropped ? std::nullopt : std::optional(c.loading));
        f.settle();
    }
}

// Every field write of a snapshot is announced before it is stored.
TEST(SyncStoreLifecycle, ASnapshotAnnouncesItsWritesBeforeTheyAreStored) {
    StoreFixture f;
    startLive(f, {});
    std::vector<std::size_t> reposSeenByObservers;
    const auto connection = f.store->objectWillChange.subscribe(
        [&] { reposSeenByObservers.push_back(f.store->repos->size()); });
    f.scripted->push({lifecycleRepo("a")});
    f.main->runNext();
    // lastError, daemonUnreachable, repos, aggregate, the onboarding
    // checklist: all announced, the first three while the old (empty) list
    // was still in place.
    ASSERT_EQ(reposSeenByObservers.size(), 5u);
    EXPECT_EQ(reposSeenByObservers[2], 0u);
    EXPECT_EQ(reposSeenByObservers[3], 1u);
    EXPECT_EQ(reposSeenByObservers[4], 1u);
}

}  // namespace sync_store_lifecycle_suite
