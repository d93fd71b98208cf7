// Starting the store: repeated starts list and subscribe once, and a failed
// listing shows the known projects offline until the next start.

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "TestSupport/StoreFixture.hpp"
#include "OrvelMenuBarTests/SyncStoreLifecycle/SyncStoreLifecycleTesting.hpp"

namespace sync_store_lifecycle_suite {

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

}  // namespace sync_store_lifecycle_suite
