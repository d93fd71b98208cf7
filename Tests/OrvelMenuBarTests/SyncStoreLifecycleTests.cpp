#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/DaemonError.hpp"
#include "OrvelSyncModel/DaemonErrorMessage.hpp"
#include "OrvelSyncModel/DaemonProtocolError.hpp"
#include "OrvelSyncModel/DaemonSocketClient.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"
#include "TestSupport/RecordingDaemonClient.hpp"
#include "TestSupport/StoreFixture.hpp"
#include "TestSupport/TestWorker.hpp"

namespace {

using orvel::orvel_menu_bar::StoreRuntime;
using orvel::orvel_menu_bar::SyncStore;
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

struct SnapshotCase {
    const char* name;
    std::optional<SyncStore::Overlay> overlay;
    std::vector<sm::RepoStatus> incoming;
    std::vector<std::string> published;      // repos after the snapshot
    std::vector<std::string> cachedAfter;    // timeline windows still cached
    std::size_t mainTasksAfter;              // the tier refresh, plus a timeline reload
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
        {"nothing changed", std::nullopt, {a, b}, {"a", "b"}, {"a", "b"}, 1},
        {"duplicate identifier keeps its first occurrence", std::nullopt, {b, a, bSecond}, {"b", "a"}, {"a", "b"}, 1},
        {"other project changed, timeline of b open", SyncStore::Overlay::timeTravel("b"), {aChanged, b}, {"a", "b"},
         {"b"}, 1},
        {"open timeline's project changed", SyncStore::Overlay::timeTravel("a"), {aRenamed, b}, {"a", "b"}, {"b"}, 2},
        {"open timeline's project removed", SyncStore::Overlay::timeTravel("a"), {b}, {"b"}, {"b"}, 2},
        {"another panel of the changed project", SyncStore::Overlay::recover("a"), {aChanged, b}, {"a", "b"}, {"b"},
         1},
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

// Against a worker on a real socket, with real threads for the main and the
// background executor: the listing and the status stream reach the store,
// and no blocking worker call runs on the main executor's thread.
TEST(SyncStoreLifecycle, WorkerCallsStayOffTheMainThread) {
    sm::testing::TempDirectory temp;
    sm::testing::TestWorker worker{temp / "w.sock"};
    worker.setReposJSON("[" + sm::testing::repoJSON("r1", "One", "/p/one") + "]");
    worker.start();
    sm::DaemonSocketClient::Options options;
    options.timing = {20ms, 200ms, 20ms};
    auto socketClient = std::make_shared<sm::DaemonSocketClient>(worker.socketPath().string(), 5, nullptr, options);
    auto recording = std::make_shared<orvel::test_support::RecordingDaemonClient>(socketClient);
    auto main = std::make_shared<sm::SerialThreadExecutor>();
    auto background = std::make_shared<sm::ThreadPoolExecutor>(2);
    auto store = SyncStore::make(recording, false,
                                 StoreRuntime{main, background,
                                              std::make_shared<orvel::platform::system::ManualScheduler>(),
                                              std::make_shared<orvel::platform::system::ManualClock>(), nullptr});
    std::promise<std::thread::id> started;
    main->post([&] { store->start([&] { started.set_value(std::this_thread::get_id()); }); });
    auto startedFuture = started.get_future();
    ASSERT_EQ(startedFuture.wait_for(30s), std::future_status::ready);
    const auto mainThread = startedFuture.get();

    // A status line with a second project reaches the published list.
    ASSERT_TRUE(worker.waitForSubscriptions(1, 30'000));
    worker.setReposJSON("[" + sm::testing::repoJSON("r1", "One", "/p/one") + "," +
                        sm::testing::repoJSON("r2", "Two", "/p/two") + "]");
    worker.publish();
    std::size_t published = 0;
    for (int attempt = 0; attempt < 3000 && published != 2; ++attempt) {
        std::promise<std::size_t> count;
        main->post([&] { count.set_value(store->repos->size()); });
        published = count.get_future().get();
        if (published != 2) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(published, 2u);

    const auto calls = recording->calls();
    ASSERT_FALSE(calls.empty());
    for (const auto& call : calls) {
        if (call.method == "sync.subscribe") continue;  // returns at once; its stream runs on the client's thread
        EXPECT_NE(call.thread, mainThread) << call.method << " ran on the main executor's thread";
    }
    std::promise<void> released;
    main->post([&] {
        store.reset();
        released.set_value();
    });
    released.get_future().wait();
}

}  // namespace
