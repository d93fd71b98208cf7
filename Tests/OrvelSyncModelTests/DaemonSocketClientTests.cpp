/*
 * Runs a socket client against a TestWorker listening in a temporary directory, covering plain
 * requests, the access gate and the status subscription. The fixture starts the worker with one
 * repo, builds clients on request and captures their log messages. In the subscription tests a
 * line published by the worker is decoded by the client and handed to a callback on the executor's
 * thread, where Deliveries records it under a mutex. Since that happens away from the test's own
 * thread, a test waits for the subscription to be open before it publishes, and for deliveries or
 * log messages before it asserts.
 */
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "OrvelSyncModel/DaemonError.hpp"
#include "OrvelSyncModel/DaemonProtocolError.hpp"
#include "OrvelSyncModel/DaemonSocketClient.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"
#include "OrvelSyncModelTests/Support/TestWorker.hpp"

namespace orvel::sync_model {
namespace {

using namespace std::chrono_literals;
using testing::TempDirectory;
using testing::TestWorker;

// Collects the lists delivered to onChange, and on which thread.
class Deliveries {
public:
    // The callback keeps `this` and a reference to the executor, so both have to outlive the
    // subscription that holds it.
    StatusCallback callback(const SerialThreadExecutor& executor) {
        return [this, &executor](std::vector<RepoStatus> repos) {
            std::lock_guard guard(mutex_);
            // The flag is combined with its old value, so one delivery on a wrong thread leaves it
            // false for good, however many correct ones follow.
            onMainThread_ = onMainThread_ && executor.isExecutorThread();
            lists_.push_back(std::move(repos));
            changed_.notify_all();
        };
    }
    bool waitFor(std::size_t count) {
        std::unique_lock guard(mutex_);
        // A count that is already reached returns at once, and more lists than asked for also
        // pass. False means that the minute ran out.
        return changed_.wait_for(guard, 60s, [&] { return lists_.size() >= count; });
    }
    // Returns a copy taken under the lock, so a test can index it while further deliveries arrive.
    std::vector<std::vector<RepoStatus>> lists() {
        std::lock_guard guard(mutex_);
        return lists_;
    }
    bool allOnMainThread() {
        std::lock_guard guard(mutex_);
        return onMainThread_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<RepoStatus>> lists_;
    // Starts true, so with no deliveries the answer is true as well. It proves something only
    // after waitFor has succeeded.
    bool onMainThread_ = true;
};

class DaemonSocketClientTest : public ::testing::Test {
protected:
    DaemonSocketClientTest() {
        worker.setReposJSON("[" + testing::repoJSON("r1", "One", "/p/one") + "]");
        worker.start();
    }
    DaemonSocketClient::Options options() {
        DaemonSocketClient::Options o;
        o.mainExecutor = executor;
        o.logger = platform::log::Logger(sink, "com.vorne.orvel.app", "daemon");
        // Pauses of milliseconds let the restart and reopening tests see several reconnection
        // attempts without a long wait.
        o.timing = {20ms, 200ms, 20ms};
        return o;
    }
    // The gate is null unless a test passes one. The tests that close access keep their own
    // pointer to it, so they can close and reopen it behind the client.
    DaemonSocketClient client(std::shared_ptr<DaemonRuntimeAccessGate> gate = nullptr) {
        return DaemonSocketClient(worker.socketPath().string(), 5, std::move(gate), options());
    }
    bool waitForLog(const std::string& fragment, int count = 1) {
        // Up to a minute: a loaded machine may be slow, and a pass ends at once.
        for (int i = 0; i < 6000; ++i) {
            // Counts messages, not occurrences: the comparison adds one for each message that
            // holds the fragment. The total starts afresh on each round, because the sink still
            // has the earlier messages.
            int seen = 0;
            for (const auto& message : sink->messages()) seen += message.find(fragment) != std::string::npos;
            if (seen >= count) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Declared before the worker, whose socket path is built from it. Members are destroyed in
    // reverse order, so the worker is gone before the directory is.
    TempDirectory temp;
    TestWorker worker{temp / "w.sock"};
    std::shared_ptr<SerialThreadExecutor> executor = std::make_shared<SerialThreadExecutor>();
    std::shared_ptr<platform::log::CapturingSink> sink = std::make_shared<platform::log::CapturingSink>();
};

// A client that offers only the three operations without a default.
class MinimalClient final : public DaemonClient {
public:
    std::vector<RepoStatus> currentRepos() override { return {}; }
    RepoSyncState pull(const std::string&) override { return RepoSyncState::live(); }
    std::shared_ptr<SubscriptionToken> subscribe(StatusCallback) override {
        return std::make_shared<SubscriptionToken>(nullptr);
    }
};

TEST(DaemonClientDefaultsTest, UnofferedOperationsAreUnsupported) {
    MinimalClient client;
    const std::function<void()> calls[] = {
        [&] { client.milestones("r", std::nullopt, std::nullopt); },
        [&] { client.lineDiff("r", "s"); },
        [&] { client.restore("r", "c", std::nullopt, std::nullopt); },
        [&] { client.listRepos(); },
        [&] { client.discardRecovery("/p", "s"); },
        [&] { client.enumerateContent("root", std::nullopt); },
        [&] { client.activityHistory(3); },
    };
    // A call that returns normally reaches ADD_FAILURE, and an exception of another type leaves
    // the loop and fails the test.
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE();
        } catch (const DaemonError& error) {
            EXPECT_EQ(error, DaemonError::unsupported());
        }
    }
}

TEST_F(DaemonSocketClientTest, OperationsTravelAsOneLineEach) {
    auto c = client();
    EXPECT_EQ(c.runtimeInfo(), (DaemonRuntimeInfo{"quillbank-file-provider-v10", 15}));
    auto repos = c.currentRepos();
    ASSERT_EQ(repos.size(), 1u);
    EXPECT_EQ(repos[0].repoID, "r1");
    EXPECT_EQ(repos[0].localPath, "/p/one");

    worker.setReply("timeline.milestones", R"({"ok":true,"result":{"items":[],"total":0}})");
    worker.setReply("restore.to", R"({"ok":true,"result":{"restored":"m1"}})");
    // The result here has no particular shape, since discarding needs just the ok flag. The
    // refusal with ok false further down makes the same call throw.
    worker.setReply("recovery.discard", R"({"ok":true,"result":"anything"})");
    EXPECT_NO_THROW(c.milestones("r1", std::nullopt, std::nullopt));
    EXPECT_EQ(c.restore("r1", "m1", std::nullopt, std::vector<std::string>{}).restored, "m1");
    EXPECT_NO_THROW(c.discardRecovery("/p", "s"));
    // Five calls give five lines in call order: runtimeInfo is 0, currentRepos 1, milestones 2,
    // restore 3 and discardRecovery 4. Absent optionals and the empty list leave no key in the
    // line.
    auto lines = worker.receivedLines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], R"({"method":"timeline.milestones","repo":"r1"})");
    EXPECT_EQ(lines[3], R"({"commit":"m1","method":"restore.to","repo":"r1"})");

    worker.setReply("recovery.discard", R"({"ok":false,"error":"scope_locked"})");
    EXPECT_THROW(c.discardRecovery("/p", "s"), DaemonProtocolError);
}

TEST_F(DaemonSocketClientTest, ClosedAccessRefusesWithoutTouchingTheWorker) {
    auto gate = DaemonRuntimeAccessGate::make();
    auto c = client(gate);
    // Closed before the first request, so the accepted count of 0 shows that the refusal comes
    // before any connection. The same client works again once the gate is open.
    gate->closeAndDrain();
    try {
        c.currentRepos();
        ADD_FAILURE();
    } catch (const DaemonError& error) {
        EXPECT_EQ(error, DaemonError::daemonUnreachable());
    }
    EXPECT_EQ(worker.accepted(), 0);
    gate->open();
    EXPECT_EQ(c.currentRepos().size(), 1u);
}

TEST_F(DaemonSocketClientTest, SubscriptionDeliversOnTheMainThreadAndSkipsUndecodableLines) {
    auto c = client();
    Deliveries deliveries;
    auto subscription = c.startSubscription(deliveries.callback(*executor));
    ASSERT_TRUE(worker.waitForSubscriptions(1, 60000));
    worker.publish();
    // Well-formed JSON with an unknown state tag. It has to be skipped and counted just like the
    // line after it, which is no JSON at all.
    worker.publish(R"({"ok":true,"result":[{"repoID":"r1","state":{"tag":"teleporting"}}]})");
    worker.publish("not json at all");
    // The list changes between the two good publications, so r2 in the second delivery proves that
    // a line sent after the bad ones got through.
    worker.setReposJSON("[" + testing::repoJSON("r2", "Two", "/p/two", "syncing") + "]");
    worker.publish();
    ASSERT_TRUE(deliveries.waitFor(2));
    auto lists = deliveries.lists();
    EXPECT_EQ(lists[0][0].repoID, "r1");
    EXPECT_EQ(lists[1][0].repoID, "r2");  // the stream outlived the two bad lines
    EXPECT_EQ(lists[1][0].state, RepoSyncState::syncing());
    EXPECT_TRUE(deliveries.allOnMainThread());
    EXPECT_EQ(subscription->skippedLines(), 2);
    EXPECT_TRUE(waitForLog("orvel: subscribe decode FAILED: ", 2));
    EXPECT_EQ(worker.openSubscriptions(), 1);

    subscription->cancel();
    // The end is awaited before the accepted count is taken. The 100 ms pause after that leaves
    // time for a reconnection to show up, given the short pauses in options().
    ASSERT_TRUE(subscription->waitUntilEnded(60s));
    EXPECT_TRUE(waitForLog("orvel: subscribe stream ended (cancelled=true)"));
    EXPECT_TRUE(worker.waitForSubscriptions(0, 60000));
    int accepted = worker.accepted();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(worker.accepted(), accepted);  // no reconnection after cancel
}

TEST_F(DaemonSocketClientTest, SubscriptionSurvivesAWorkerRestart) {
    auto c = client();
    Deliveries deliveries;
    auto token = c.subscribe(deliveries.callback(*executor));
    ASSERT_TRUE(worker.waitForSubscriptions(1, 60000));
    worker.stop();
    EXPECT_TRUE(waitForLog("orvel: subscribe stream ended (cancelled=false)"));
    // Two failures are awaited before the worker returns, so the client has gone on retrying after
    // a failed attempt and not merely after the lost stream.
    EXPECT_TRUE(waitForLog("orvel: subscribe connect failed \u2014 retrying", 2));
    worker.start();
    ASSERT_TRUE(worker.waitForSubscriptions(1, 60000));
    worker.publish();
    ASSERT_TRUE(deliveries.waitFor(1));
    token->cancel();
    // Cancelling a second time must be harmless.
    token->cancel();
    EXPECT_TRUE(worker.waitForSubscriptions(0, 60000));
}

TEST_F(DaemonSocketClientTest, ClosingAccessEndsTheStreamAndReopeningReconnects) {
    auto gate = DaemonRuntimeAccessGate::make();
    auto c = client(gate);
    Deliveries deliveries;
    auto subscription = c.startSubscription(deliveries.callback(*executor));
    ASSERT_TRUE(worker.waitForSubscriptions(1, 60000));
    gate->closeAndDrain();  // returns although the worker keeps the stream open
    EXPECT_EQ(gate->activeReaders(), 0);
    EXPECT_TRUE(worker.waitForSubscriptions(0, 60000));
    // A closed gate looks to the subscription like a failed connection, so it keeps retrying and
    // finds its way back after open().
    EXPECT_TRUE(waitForLog("orvel: subscribe connect failed \u2014 retrying"));
    gate->open();
    ASSERT_TRUE(worker.waitForSubscriptions(1, 60000));
    worker.publish();
    ASSERT_TRUE(deliveries.waitFor(1));
    subscription->cancel();
    EXPECT_TRUE(subscription->waitUntilEnded(60s));
}

TEST(SubscriptionTimingTest, BackoffDoublesUpToTheCap) {
    SubscriptionTiming timing;
    std::vector<long> pauses;
    auto b = timing.initialBackoff;
    for (int i = 0; i < 8; ++i) {
        pauses.push_back(static_cast<long>(b.count() / 1000));
        b = timing.nextBackoff(b);
    }
    // Doubling 16 would give 32, which the cap lowers to 30, and from there the pause stays the
    // same.
    EXPECT_EQ(pauses, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
}

}  // namespace
}  // namespace orvel::sync_model
