// Against a worker on a real socket, with real threads for the main and the
// background executor: no blocking worker call runs on the main executor's
// thread, the store's going ends the worker's status stream, and a store
// destroyed while listing never subscribes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "OrvelSyncModel/WorkerClient/DaemonSocketClient.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"
#include "TestSupport/RecordingDaemonClient.hpp"
#include "TestSupport/TestWorker.hpp"
#include "TestSupport/TimelineFixtures.hpp"
#include "OrvelMenuBarTests/SyncStoreLifecycle/SyncStoreLifecycleTesting.hpp"

namespace sync_store_lifecycle_suite {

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

}  // namespace sync_store_lifecycle_suite
