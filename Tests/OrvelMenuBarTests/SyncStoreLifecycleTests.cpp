#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/TaskHandle.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonSocketClient.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"
#include "TestSupport/RecordingDaemonClient.hpp"
#include "TestSupport/StoreFixture.hpp"
#include "TestSupport/TestWorker.hpp"
#include "TestSupport/TimelineFixtures.hpp"

namespace {

using orvel::orvel_menu_bar::StoreRuntime;
using orvel::orvel_menu_bar::SyncStore;
using orvel::orvel_menu_bar::TaskHandle;
using orvel::test_support::StoreFixture;
namespace sm = orvel::sync_model;
using namespace std::chrono_literals;

sm::RepoStatus lifecycleRepo(std::string id, sm::RepoSyncState state = sm::RepoSyncState::live()) {
    sm::RepoStatus repo;
    repo.repoID = id;
    repo.name = "Project " + id;
    repo.localPath = "/home/u/" + id;
    repo.state = std::move(state);
    return repo;
}

// Three projects that differ in everything an offline copy keeps or drops.
std::vector<sm::RepoStatus> threeKnownProjects() {
    auto syncing = lifecycleRepo("a", sm::RepoSyncState::syncing());
    syncing.activity = sm::SyncActivity{sm::SyncDirection::up, sm::SyncActivity::Phase::pushing, 4, 1, {}, {}};
    syncing.pathRestore = true;
    auto behind = lifecycleRepo("b", sm::RepoSyncState::behind(2, "laptop"));
    behind.lineDiff = true;
    auto conflict = lifecycleRepo("c", sm::RepoSyncState::conflict(1));
    conflict.pathRestore = true;
    conflict.lineDiff = true;
    return {syncing, behind, conflict};
}

std::vector<std::string> repoIDs(const std::vector<sm::RepoStatus>& repos) {
    std::vector<std::string> ids;
    for (const auto& repo : repos) ids.push_back(repo.repoID);
    return ids;
}

// Starts the fixture's store live over `repos` (replies scripted ahead).
void startLive(StoreFixture& f, const std::vector<sm::RepoStatus>& repos) {
    f.scripted->script("sync.status", repos);
    f.store->start();
    f.settle();
    ASSERT_NE(f.store->token, nullptr);
}

// A second start while the listing is still held by the worker, and a third
// once live, add nothing: one listing, one subscription, every completion
// called.
TEST(SyncStoreLifecycle, RepeatedStartsListAndSubscribeOnce) {
    StoreFixture f(StoreFixture::Calls::threads);
    int completions = 0;
    f.store->start([&] { ++completions; });
    EXPECT_TRUE(f.store->isStarting);
    f.store->start([&] { ++completions; });
    EXPECT_EQ(completions, 1) << "a start while starting completes at once";
    ASSERT_TRUE(f.scripted->waitForCalls(1, "sync.status"));

    ASSERT_TRUE(f.scripted->releaseNext("sync.status", std::vector{lifecycleRepo("a"), lifecycleRepo("b")}));
    ASSERT_TRUE(f.runMain());
    EXPECT_EQ(completions, 2);
    EXPECT_FALSE(f.store->isStarting);
    ASSERT_NE(f.store->token, nullptr);
    EXPECT_EQ(repoIDs(*f.store->repos), (std::vector<std::string>{"a", "b"}));

    f.store->start([&] { ++completions; });
    EXPECT_EQ(completions, 3);
    f.main->runAll();
    EXPECT_EQ(f.scripted->callCount("sync.status"), 1u);
    EXPECT_EQ(f.scripted->callCount("sync.subscribe"), 1u);
    EXPECT_EQ(f.scripted->subscriptionCount(), 1u);
}

struct ListingFailureCase {
    const char* name;
    bool knownProjects;
    std::exception_ptr error;
};

// A failed listing shows the described error alone, marks the worker
// unreachable and republishes the known projects offline without activity,
// keeping identity, name, folder and both feature flags; the aggregate
// follows. Nothing is subscribed or retried, and the next start lists again.
TEST(SyncStoreLifecycle, AFailedListingShowsTheKnownProjectsOffline) {
    const ListingFailureCase cases[] = {
        {"unreachable, three known projects", true, std::make_exception_ptr(sm::DaemonError::daemonUnreachable())},
        {"worker error, three known projects", true,
         std::make_exception_ptr(sm::DaemonProtocolError::daemonError("index locked"))},
        {"unreachable, nothing known yet", false, std::make_exception_ptr(sm::DaemonError::daemonUnreachable())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        const auto known = c.knownProjects ? threeKnownProjects() : std::vector<sm::RepoStatus>{};
        if (c.knownProjects) {
            startLive(f, known);
            f.store->stopLiveUpdates();
        }
        f.scripted->scriptFailure("sync.status", c.error);
        int completions = 0;
        f.store->start([&] { ++completions; });
        f.settle();

        EXPECT_EQ(completions, 1);
        EXPECT_EQ(*f.store->lastError, sm::DaemonErrorMessage::describe(c.error));
        EXPECT_TRUE(*f.store->daemonUnreachable);
        EXPECT_EQ(f.store->token, nullptr);
        EXPECT_FALSE(f.store->isStarting);
        std::vector<sm::RepoStatus> offline = known;
        for (auto& repo : offline) {
            repo.state = sm::RepoSyncState::offline();
            repo.activity.reset();
        }
        EXPECT_EQ(*f.store->repos, offline);
        EXPECT_EQ(*f.store->aggregate, sm::MenuBarReducer::aggregate(offline));
        EXPECT_EQ(f.store->aggregate->total, c.knownProjects ? 3 : 0);
        EXPECT_EQ(f.scripted->callCount("sync.subscribe"), c.knownProjects ? 1u : 0u);

        // Recovery comes only from the next start.
        EXPECT_EQ(f.settle(), 0u);
        f.scripted->script("sync.status", std::vector{lifecycleRepo("a")});
        f.store->start();
        f.settle();
        EXPECT_EQ(*f.store->lastError, std::nullopt);
        EXPECT_FALSE(*f.store->daemonUnreachable);
        EXPECT_NE(f.store->token, nullptr);
        EXPECT_EQ(repoIDs(*f.store->repos), std::vector<std::string>{"a"});
    }
}

sm::SubscriptionEvent connectionEvent(sm::SubscriptionEvent::Kind kind) {
    sm::SubscriptionEvent event;
    event.kind = kind;
    if (kind == sm::SubscriptionEvent::Kind::connectionFailed) {
        event.error = std::make_exception_ptr(sm::DaemonError::daemonUnreachable());
    }
    return event;
}

// The known projects as a failed listing shows them: offline, no activity.
std::vector<sm::RepoStatus> offlineCopies(std::vector<sm::RepoStatus> repos) {
    for (auto& repo : repos) {
        repo.state = sm::RepoSyncState::offline();
        repo.activity.reset();
    }
    return repos;
}

// A worker that goes away while the store is live: the subscription's stream
// ends and its reconnection fails. The store shows that as a failed listing
// does (the error, the worker unreachable, the projects offline), once
// however often the subscription retries; the first connection that succeeds
// lists the projects again, which brings back what the worker has now.
TEST(SyncStoreLifecycle, AWorkerLostWhileLiveShowsUntilTheSubscriptionConnectsAgain) {
    using Kind = sm::SubscriptionEvent::Kind;
    StoreFixture f;
    startLive(f, threeKnownProjects());
    ASSERT_EQ(f.scripted->liveSubscriptionCount(), 1u);

    // A connection made while nothing was interrupted lists nothing.
    f.scripted->tellConnection(connectionEvent(Kind::connected));
    f.settle();
    EXPECT_EQ(f.scripted->callCount("sync.status"), 1u);

    f.scripted->tellConnection(connectionEvent(Kind::streamEnded));
    f.settle();
    EXPECT_FALSE(*f.store->daemonUnreachable) << "an ended stream alone proves nothing";
    const auto token = f.store->token;
    f.scripted->tellConnection(connectionEvent(Kind::connectionFailed));
    f.settle();
    EXPECT_TRUE(*f.store->daemonUnreachable);
    EXPECT_EQ(*f.store->lastError, sm::DaemonErrorMessage::describe(sm::DaemonError::daemonUnreachable()));
    EXPECT_EQ(*f.store->repos, offlineCopies(threeKnownProjects()));
    EXPECT_EQ(f.store->token, token) << "the subscription goes on retrying";
    {
        orvel::test_support::WriteCounter writes(f.store->repos);
        f.scripted->tellConnection(connectionEvent(Kind::connectionFailed));
        f.settle();
        EXPECT_EQ(writes.count(), 0u) << "a further failed retry republishes nothing";
    }
    // The dropdown's start while the subscription retries does nothing.
    f.store->start();
    f.settle();
    EXPECT_EQ(f.scripted->callCount("sync.status"), 1u);

    // Back: the first connection lists again; the next one does not.
    f.scripted->script("sync.status", std::vector{lifecycleRepo("a"), lifecycleRepo("d")});
    f.scripted->tellConnection(connectionEvent(Kind::connected));
    f.settle();
    EXPECT_EQ(f.scripted->callCount("sync.status"), 2u);
    EXPECT_FALSE(*f.store->daemonUnreachable);
    EXPECT_EQ(*f.store->lastError, std::nullopt);
    EXPECT_EQ(repoIDs(*f.store->repos), (std::vector<std::string>{"a", "d"}));
    EXPECT_EQ(f.store->repos->front().state, sm::RepoSyncState::live());
    f.scripted->tellConnection(connectionEvent(Kind::connected));
    f.settle();
    EXPECT_EQ(f.scripted->callCount("sync.status"), 2u);

    // A stream that ends and reconnects at once (a worker restarted quickly)
    // lists again too: changes made meanwhile came on no stream.
    f.scripted->script("sync.status", std::vector{lifecycleRepo("a", sm::RepoSyncState::conflict(2))});
    f.scripted->tellConnection(connectionEvent(Kind::streamEnded));
    f.scripted->tellConnection(connectionEvent(Kind::connected));
    f.settle();
    EXPECT_EQ(f.scripted->callCount("sync.status"), 3u);
    EXPECT_EQ(f.store->repos->front().state, sm::RepoSyncState::conflict(2));
}

// A socket that still takes connections for a worker that is gone (the
// bridge's): the stream connects, yet the listing after it fails. That shows
// the worker unreachable too, and the next connection lists again.
TEST(SyncStoreLifecycle, AReconnectionWhoseListingFailsShowsTheWorkerUnreachable) {
    using Kind = sm::SubscriptionEvent::Kind;
    StoreFixture f;
    startLive(f, std::vector{lifecycleRepo("a")});
    f.scripted->scriptError("sync.status", sm::DaemonError::daemonUnreachable());
    f.scripted->tellConnection(connectionEvent(Kind::streamEnded));
    f.scripted->tellConnection(connectionEvent(Kind::connected));
    f.settle();
    EXPECT_TRUE(*f.store->daemonUnreachable);
    EXPECT_EQ(*f.store->repos, offlineCopies({lifecycleRepo("a")}));

    f.scripted->script("sync.status", std::vector{lifecycleRepo("a")});
    f.scripted->tellConnection(connectionEvent(Kind::streamEnded));
    f.scripted->tellConnection(connectionEvent(Kind::connected));
    f.settle();
    EXPECT_EQ(f.scripted->callCount("sync.status"), 3u);
    EXPECT_FALSE(*f.store->daemonUnreachable);
    EXPECT_EQ(*f.store->repos, std::vector{lifecycleRepo("a")});
}

// What a subscription tells after it was cancelled (a reconnect, the
// suspend hook) or replaced is not the worker's state any more.
TEST(SyncStoreLifecycle, ConnectionEventsOfAnEndedSubscriptionChangeNothing) {
    using Kind = sm::SubscriptionEvent::Kind;
    StoreFixture f;
    startLive(f, std::vector{lifecycleRepo("a")});
    const std::int64_t first = f.store->liveSubscription();
    f.scripted->script("sync.status", std::vector{lifecycleRepo("a")});
    f.store->reconnect();
    f.settle();
    ASSERT_NE(f.store->liveSubscription(), first);
    f.store->receiveSubscriptionEvent(first, connectionEvent(Kind::connectionFailed));
    EXPECT_FALSE(*f.store->daemonUnreachable);

    f.store->stopLiveUpdates();
    f.store->receiveSubscriptionEvent(f.store->liveSubscription(), connectionEvent(Kind::connectionFailed));
    EXPECT_FALSE(*f.store->daemonUnreachable);
    EXPECT_EQ(f.settle(), 0u);
}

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

// Destroying the store cancels its subscription (the client would otherwise
// reconnect it every second for ever), and a snapshot already on its way to
// the main executor finds no store and does nothing.
TEST(SyncStoreLifecycle, DestroyingTheStoreCancelsItsSubscription) {
    StoreFixture f;
    startLive(f, {lifecycleRepo("a")});
    ASSERT_EQ(f.scripted->liveSubscriptionCount(), 1u);
    const auto token = f.store->token;
    f.scripted->push({lifecycleRepo("b")});
    ASSERT_EQ(f.main->pendingCount(), 1u);

    std::weak_ptr<SyncStore> gone = f.store;
    f.store.reset();
    EXPECT_TRUE(gone.expired());
    EXPECT_TRUE(token->isCancelled());
    EXPECT_EQ(f.scripted->liveSubscriptionCount(), 0u);
    EXPECT_EQ(f.settle(), 1u);
}

struct ReconnectCase {
    const char* name;
    bool live;
    bool errorShown;
    bool reconnects;
};

// reconnectIfNeeded leaves a live status without an error alone; otherwise
// it cancels the live status (if any) and starts it again.
TEST(SyncStoreLifecycle, ReconnectIfNeededOnlyWhenNotLiveOrShowingAnError) {
    const ReconnectCase cases[] = {
        {"live, no error", true, false, false},
        {"live, error shown", true, true, true},
        {"not live", false, false, true},
        {"not live, error shown", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        if (c.live) startLive(f, {lifecycleRepo("a")});
        if (c.errorShown) f.store->lastError.set("Daemon unreachable.");
        const auto before = f.store->token;
        const auto listings = f.scripted->callCount("sync.status");

        f.scripted->script("sync.status", std::vector{lifecycleRepo("a")});
        int completions = 0;
        f.store->reconnectIfNeeded([&] { ++completions; });
        f.settle();

        EXPECT_EQ(completions, 1);
        EXPECT_EQ(f.scripted->callCount("sync.status"), listings + (c.reconnects ? 1 : 0));
        if (before) {
            EXPECT_EQ(before->isCancelled(), c.reconnects);
        }
        ASSERT_NE(f.store->token, nullptr);
        EXPECT_EQ(f.store->token == before, !c.reconnects);
        EXPECT_EQ(f.scripted->liveSubscriptionCount(), 1u);
    }
}

// stopLiveUpdates and reconnect both cancel the live token; only reconnect
// starts again.
TEST(SyncStoreLifecycle, StopCancelsAndReconnectStartsAgain) {
    StoreFixture f;
    startLive(f, {lifecycleRepo("a")});
    const auto first = f.store->token;
    f.store->stopLiveUpdates();
    EXPECT_TRUE(first->isCancelled());
    EXPECT_EQ(f.store->token, nullptr);
    f.store->stopLiveUpdates();  // not live: nothing to do
    EXPECT_EQ(f.settle(), 0u);

    startLive(f, {lifecycleRepo("a")});
    const auto second = f.store->token;
    f.scripted->script("sync.status", std::vector{lifecycleRepo("b")});
    f.store->reconnect();
    EXPECT_TRUE(second->isCancelled());
    f.settle();
    EXPECT_NE(f.store->token, nullptr);
    EXPECT_EQ(repoIDs(*f.store->repos), std::vector<std::string>{"b"});
    EXPECT_EQ(f.scripted->callCount("sync.status"), 3u);
    EXPECT_EQ(f.scripted->liveSubscriptionCount(), 1u);
}

struct HookCase {
    const char* name;
    bool registered;
    bool live;
    bool suspend;             // else resume
    std::size_t listingsAfter;  // listings made by the hook
    bool liveAfter;
};

// The drive-domain hooks act on the registered store only: suspend cancels
// a live subscription and touches no published field; resume starts the
// store (doing nothing when it is live or none is registered).
TEST(SyncStoreLifecycle, SuspendAndResumeHooksActOnTheRegisteredStore) {
    const HookCase cases[] = {
        {"resume, nothing registered", false, false, false, 0, false},
        {"suspend, nothing registered", false, true, true, 0, true},
        {"suspend, registered but not live", true, false, true, 0, false},
        {"suspend, registered and live", true, true, true, 0, false},
        {"resume, registered and idle", true, false, false, 1, true},
        {"resume, registered and live", true, true, false, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        if (c.live) startLive(f, {lifecycleRepo("a")});
        SyncStore::shared.reset();
        if (c.registered) SyncStore::shared = f.store;
        const auto listings = f.scripted->callCount("sync.status");
        int announcements = 0;
        const auto connection = f.store->objectWillChange.subscribe([&] { ++announcements; });
        f.scripted->script("sync.status", std::vector{lifecycleRepo("a")});

        int completions = 0;
        if (c.suspend) {
            SyncStore::suspendSharedSubscription();
            EXPECT_EQ(announcements, 0) << "suspending publishes nothing";
        } else {
            SyncStore::resumeSharedSubscription(*f.main, [&] { ++completions; });
            EXPECT_EQ(completions, 0) << "resuming runs on the main executor";
        }
        f.settle();

        if (!c.suspend) {
            EXPECT_EQ(completions, 1);
        }
        EXPECT_EQ(f.scripted->callCount("sync.status") - listings, c.listingsAfter);
        EXPECT_EQ(f.store->token != nullptr, c.liveAfter);
        EXPECT_EQ(f.scripted->liveSubscriptionCount(), c.liveAfter ? 1u : 0u);
        SyncStore::shared.reset();
    }
}

// A main thread that counts what is posted to it, so that a test can wait
// for a hand-back it cannot otherwise see.
class CountingMainThread final : public sm::MainExecutor {
public:
    void post(std::function<void()> task) override {
        thread_.post(std::move(task));
        std::lock_guard lock(mutex_);
        ++posted_;
        changed_.notify_all();
    }
    std::size_t posted() const {
        std::lock_guard lock(mutex_);
        return posted_;
    }
    // Waits (real time, bounded) until `count` tasks were posted in all.
    bool waitForPosts(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return posted_ >= count; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::size_t posted_ = 0;
    sm::SerialThreadExecutor thread_;  // last, so joined first, while the counter still exists
};

// A store over the real socket client and a test worker listing one
// project, with real threads for the main and the background executor. The
// client is wrapped so that every worker call is recorded with its thread.
// The store is not started.
struct SocketWorkerStore {
    SocketWorkerStore() {
        worker.setReposJSON("[" + sm::testing::repoJSON("r1", "One", "/p/one") + "]");
        worker.start();
        sm::DaemonSocketClient::Options options;
        options.timing = {20ms, 200ms, 20ms};
        recording = std::make_shared<orvel::test_support::RecordingDaemonClient>(
            std::make_shared<sm::DaemonSocketClient>(worker.socketPath().string(), 5, nullptr, options));
        store = SyncStore::make(recording, false,
                                StoreRuntime{main, background,
                                             std::make_shared<orvel::platform::system::ManualScheduler>(),
                                             std::make_shared<orvel::platform::system::ManualClock>(), nullptr});
        mainThread = readOnMain<std::thread::id>([](const SyncStore&) { return std::this_thread::get_id(); });
    }
    ~SocketWorkerStore() { releaseStore(); }
    SocketWorkerStore(const SocketWorkerStore&) = delete;
    SocketWorkerStore& operator=(const SocketWorkerStore&) = delete;

    // Runs `operation` on the main executor; false when it did not call its
    // completion in time.
    bool runOnMain(std::function<void(SyncStore&, SyncStore::Completion)> operation) {
        auto finished = std::make_shared<std::promise<void>>();
        auto future = finished->get_future();
        main->post([store = store, operation = std::move(operation), finished] {
            operation(*store, [finished] { finished->set_value(); });
        });
        return future.wait_for(30s) == std::future_status::ready;
    }
    template <class T>
    T readOnMain(std::function<T(const SyncStore&)> read) {
        std::promise<T> value;
        main->post([&] { value.set_value(read(*store)); });
        return value.get_future().get();
    }
    // Reads on the main executor until `condition` holds; false when it
    // never did.
    bool waitOnMain(const std::function<bool(const SyncStore&)>& condition) {
        for (int attempt = 0; attempt < 3000; ++attempt) {
            if (readOnMain<bool>(condition)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Waits until every task posted to the main executor so far has run.
    void drainMain() {
        std::promise<void> reached;
        main->post([&] { reached.set_value(); });
        reached.get_future().wait();
    }
    // Drops the test's reference to the store on the main executor.
    void releaseStore() {
        std::promise<void> released;
        main->post([&] {
            store.reset();
            released.set_value();
        });
        released.get_future().wait();
    }
    std::size_t callsOf(const std::string& method) const {
        std::size_t count = 0;
        for (const auto& call : recording->calls()) count += call.method == method ? 1 : 0;
        return count;
    }

    sm::testing::TempDirectory temp;
    sm::testing::TestWorker worker{temp / "w.sock"};
    std::shared_ptr<orvel::test_support::RecordingDaemonClient> recording;
    std::shared_ptr<CountingMainThread> main = std::make_shared<CountingMainThread>();
    std::shared_ptr<sm::ThreadPoolExecutor> background = std::make_shared<sm::ThreadPoolExecutor>(2);
    std::shared_ptr<SyncStore> store;
    std::thread::id mainThread;
};

// No blocking worker call from the `from`th on ran on the main executor's
// thread.
void expectNoWorkerCallOnTheMainThread(const SocketWorkerStore& f, std::size_t from = 0) {
    const auto calls = f.recording->calls();
    ASSERT_LT(from, calls.size());
    for (std::size_t index = from; index < calls.size(); ++index) {
        const auto& call = calls[index];
        if (call.method == "sync.subscribe") continue;  // returns at once; its stream runs on the client's thread
        EXPECT_NE(call.thread, f.mainThread) << call.method << " ran on the main executor's thread";
    }
}

// Against a worker on a real socket: the listing and the status stream reach
// the store, and no blocking worker call runs on the main executor's thread.
TEST(SyncStoreLifecycle, WorkerCallsStayOffTheMainThread) {
    SocketWorkerStore f;
    std::promise<std::thread::id> started;
    ASSERT_TRUE(f.runOnMain([&](SyncStore& store, SyncStore::Completion done) {
        store.start([&, done = std::move(done)] {
            started.set_value(std::this_thread::get_id());
            done();
        });
    }));
    EXPECT_EQ(started.get_future().get(), f.mainThread);

    // A status line with a second project reaches the published list.
    ASSERT_TRUE(f.worker.waitForSubscriptions(1, 30'000));
    f.worker.setReposJSON("[" + sm::testing::repoJSON("r1", "One", "/p/one") + "," +
                          sm::testing::repoJSON("r2", "Two", "/p/two") + "]");
    f.worker.publish();
    EXPECT_TRUE(f.waitOnMain([](const SyncStore& store) { return store.repos->size() == 2; }));
    expectNoWorkerCallOnTheMainThread(f);
}

struct OffMainOperation {
    const char* name;
    const char* method;       // the worker method it calls
    std::size_t calls;        // how many times
    std::function<void(SyncStore&, SyncStore::Completion)> operation;
    std::function<bool(const SyncStore&)> done;  // what the worker's replies made of the store
};

// Every operation that asks the worker, over the real client: each call
// reaches the worker, its reply comes back to the store, and none runs on the
// main executor's thread.
TEST(SyncStoreLifecycle, EveryOperationCallsTheWorkerOffTheMainThread) {
    SocketWorkerStore f;
    f.worker.setReposJSON("[" + sm::testing::repoJSON("r1", "One", "/p/one") + "," +
                          sm::testing::repoJSON("r2", "Two", "/p/two") + "]");
    f.worker.setReply("sync.pull", R"({"ok":true,"result":{"tag":"live"}})");
    f.worker.setReply("repo.add", R"({"ok":true,"result":)" + sm::testing::repoJSON("r3", "Three", "/p/three") + "}");
    f.worker.setReply("repo.remove", R"({"ok":true,"result":{"removed":true,"repoID":"r2"}})");
    f.worker.setReply("restore.to", R"({"ok":true,"result":{"restored":"m1"}})");
    ASSERT_TRUE(f.runOnMain([](SyncStore& store, SyncStore::Completion done) { store.start(std::move(done)); }));

    const sm::RestoreIntent intent{
        .repoID = "r1",
        .targetSnapshotID = "m1",
        .targetLabel = "Tuesday 10:00",
        .presentCheckpointName = "before-restore",
        .selection = sm::RestoreSelection::project(),
        .willRemove = false,
        .confirmationName = std::nullopt,
    };
    const auto noError = [](const SyncStore& store) { return !store.lastError->has_value(); };
    const auto restored = [](const SyncStore& store) {
        return std::holds_alternative<sm::RestorePhase::Succeeded>(store.restorePhase->value);
    };
    const auto listed = [](std::vector<std::string> ids) {
        return [ids = std::move(ids)](const SyncStore& store) { return repoIDs(*store.repos) == ids; };
    };
    const OffMainOperation cases[] = {
        {"sync now", "sync.pull", 1, [](SyncStore& s, SyncStore::Completion done) { s.syncNow("r1", done); }, noError},
        {"sync all", "sync.pull", 2, [](SyncStore& s, SyncStore::Completion done) { s.syncAll(done); }, noError},
        {"add a project", "repo.add", 1,
         [](SyncStore& s, SyncStore::Completion done) { s.addRepo("/p/three", std::nullopt, done); },
         listed({"r1", "r2", "r3"})},
        {"stop watching", "repo.remove", 1,
         [](SyncStore& s, SyncStore::Completion done) { s.stopWatching("r2", done); }, listed({"r1", "r3"})},
        {"restore begun", "restore.to", 1,
         [&](SyncStore& s, SyncStore::Completion done) {
             s.beginRestore(intent, std::nullopt);
             done();
         },
         restored},
        {"restore proposed and confirmed", "restore.to", 1,
         [&](SyncStore& s, SyncStore::Completion done) {
             s.proposeRestore(intent, "Tuesday 10:00");
             s.confirmRestore();
             done();
         },
         restored},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = f.callsOf(c.method);
        const auto firstCall = f.recording->calls().size();
        ASSERT_TRUE(f.runOnMain(c.operation));
        // A restore has no completion: it is over when the phase says so.
        EXPECT_TRUE(f.waitOnMain([&](const SyncStore& store) { return !store.isRestoring() && c.done(store); }));
        EXPECT_EQ(f.callsOf(c.method) - before, c.calls);
        EXPECT_FALSE(f.readOnMain<bool>([](const SyncStore& store) { return store.lastError->has_value(); }));
        expectNoWorkerCallOnTheMainThread(f, firstCall);
    }
}

// Destroying a live store ends its status stream at the worker: the client
// would otherwise keep reconnecting it.
TEST(SyncStoreLifecycle, DestroyingTheStoreEndsTheWorkersStatusStream) {
    SocketWorkerStore f;
    ASSERT_TRUE(f.runOnMain([](SyncStore& store, SyncStore::Completion done) { store.start(std::move(done)); }));
    ASSERT_TRUE(f.worker.waitForSubscriptions(1, 30'000));
    f.releaseStore();
    EXPECT_TRUE(f.worker.waitForSubscriptions(0, 30'000));
}

// A store destroyed while the worker still holds its listing never
// subscribes: the listing's reply finds no store.
TEST(SyncStoreLifecycle, AStoreDestroyedWhileListingNeverSubscribes) {
    SocketWorkerStore f;
    std::promise<void> listingAsked;
    std::promise<void> answerListing;
    std::shared_future<void> answer = answerListing.get_future().share();
    std::atomic<int> subscribeRequests{0};
    f.worker.setHandler([&](sm::testing::WorkerConnection& connection) {
        const auto line = connection.readLine();
        if (!line) return;
        if (line->find("\"sync.subscribe\"") != std::string::npos) {
            ++subscribeRequests;
            while (connection.readLine()) {
            }
            return;
        }
        if (line->find("\"sync.status\"") != std::string::npos) {
            listingAsked.set_value();
            answer.wait();
        }
        connection.writeLine(f.worker.contractReply(*line));
    });
    f.main->post([weak = std::weak_ptr<SyncStore>(f.store)] {
        if (const auto store = weak.lock()) store->start();
    });
    ASSERT_EQ(listingAsked.get_future().wait_for(30s), std::future_status::ready);

    f.releaseStore();
    const auto postedBefore = f.main->posted();
    answerListing.set_value();
    // The listing's reply is handed back to the main executor, where it runs
    // before the drain.
    ASSERT_TRUE(f.main->waitForPosts(postedBefore + 1));
    f.drainMain();

    EXPECT_EQ(f.callsOf("sync.status"), 1u);
    EXPECT_EQ(f.callsOf("sync.subscribe"), 0u);
    EXPECT_EQ(subscribeRequests.load(), 0);
}

}  // namespace
