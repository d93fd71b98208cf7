// The live subscription: cancelled when the store goes, reconnected only
// when needed, stopped and started again, and suspended and resumed by the
// drive-domain hooks on the registered store.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport/StoreFixture.hpp"
#include "OrvelMenuBarTests/SyncStoreLifecycle/SyncStoreLifecycleTesting.hpp"

namespace sync_store_lifecycle_suite {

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

}  // namespace sync_store_lifecycle_suite
