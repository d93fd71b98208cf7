// The subscription's connection: a worker lost while live shows until the
// subscription connects again, a reconnection whose listing fails shows the
// worker unreachable, and the events of an ended subscription change
// nothing.

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"
#include "TestSupport/StoreFixture.hpp"
#include "TestSupport/TimelineFixtures.hpp"
#include "OrvelMenuBarTests/SyncStoreLifecycle/SyncStoreLifecycleTesting.hpp"

namespace sync_store_lifecycle_suite {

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

}  // namespace sync_store_lifecycle_suite
