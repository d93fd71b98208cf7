/*
 * Runs a socket client against a test worker that listens on a socket in a temporary directory.
 * The fixture starts the worker with one project, r1, and hands out clients with short timings and
 * a capturing log. Requests are checked by the lines the worker received, subscriptions by what
 * reaches a collecting callback on the executor thread. The test thread and that thread meet
 * through a mutex and a condition variable. Subscription tests first wait until the stream is up,
 * then publish, then wait for the delivery, because each step completes on another thread.
 */
#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonSocketClient.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"
#include "TestSupport/TestWorker.hpp"

namespace orvel::sync_model::daemon_socket_client_tests {
namespace {

using namespace std::chrono_literals;
using testing::TempDirectory;
using testing::TestWorker;

// Collects the lists delivered to onChange, and on which thread.
class Deliveries {
public:
    // The returned function holds this object and the executor by reference, so both have to
    // outlive the last delivery.
    StatusCallback callback(const SerialThreadExecutor& executor) {
        return [this, &executor](std::vector<RepoStatus> repos) {
            std::lock_guard guard(mutex_);
            // Latches to false: one delivery on a wrong thread is remembered, whatever follows it.
            onMainThread_ = onMainThread_ && executor.isExecutorThread();
            lists_.push_back(std::move(repos));
            changed_.notify_all();
        };
    }
    // Waits for at least count lists, not exactly count, and returns false after a minute so that
    // a lost delivery fails the test instead of hanging it.
    bool waitFor(std::size_t count) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, 60s, [&] { return lists_.size() >= count; });
    }
    // Hands out a copy made under the lock, so a test can index into it while further lists
    // arrive.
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
    // Starts true, so the answer means something only after a delivery; tests wait for one first.
    bool onMainThread_ = true;
};

// Gives each test its own worker, executor and log. A test may stop and start the worker again, as
// the socket path stays the same.
class DaemonSocketClientTest : public ::testing::Test {
protected:
    DaemonSocketClientTest() {
        // Set before the start, so that the first request already finds r1.
        worker.setReposJSON("[" + testing::repoJSON("r1", "One", "/p/one") + "]");
        worker.start();
    }
    DaemonSocketClient::Options options() {
        DaemonSocketClient::Options o;
        o.mainExecutor = executor;
        o.logger = platform::log::Logger(sink, "com.vorne.orvel.app", "daemon");
        // Short times keep the retries that the tests wait for quick.
        o.timing = {20ms, 200ms, 20ms};
        return o;
    }
    // Without an argument the client gets a null gate. Clients made by one test share the executor
    // and the sink, so waitForLog sees the messages of them all.
    DaemonSocketClient client(std::shared_ptr<DaemonRuntimeAccessGate> gate = nullptr) {
        return DaemonSocketClient(worker.socketPath().string(), 5, std::move(gate), options());
    }
    bool waitForLog(const std::string& fragment, int count = 1) {
        // Up to a minute: a loaded machine may be slow, and a pass ends at once.
        for (int i = 0; i < 6000; ++i) {
            // Counted afresh in each pass, since the whole message list is walked again; a message
            // counts once however often it contains the fragment.
            int seen = 0;
            for (const auto& message : sink->messages()) seen += message.find(fragment) != std::string::npos;
            if (seen >= count) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Declared before the worker, whose socket path is built from it, and therefore destroyed
    // after the worker.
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
    // Each call leaves its optional arguments empty where it can: the refusal has to come from the
    // base class, not from the arguments.
    const std::function<void()> calls[] = {
        [&] { client.milestones("r", std::nullopt, std::nullopt); },
        [&] { client.lineDiff("r", "s"); },
        [&] { client.restore("r", "c", std::nullopt, std::nullopt); },
        [&] { client.listRepos(); },
        [&] { client.discardRecovery("/p", "s"); },
        [&] { client.enumerateContent("root", std::nullopt); },
        [&] { client.activityHistory(3); },
    };
    // Each call has its own try block, and ADD_FAILURE does not stop the test, so one operation
    // that fails to throw does not hide the others.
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

    // Replies are set per method name, so each call below meets its own answer.
    worker.setReply("timeline.milestones", R"({"ok":true,"result":{"items":[],"total":0}})");
    worker.setReply("restore.to", R"({"ok":true,"result":{"restored":"m1"}})");
    // A plain string as the result shows that discardRecovery needs only the ok flag and does not
    // mind the result's shape.
    worker.setReply("recovery.discard", R"({"ok":true,"result":"anything"})");
    EXPECT_NO_THROW(c.milestones("r1", std::nullopt, std::nullopt));
    EXPECT_EQ(c.restore("r1", "m1", std::nullopt, std::vector<std::string>{}).restored, "m1");
    EXPECT_NO_THROW(c.discardRecovery("/p", "s"));
    auto lines = worker.receivedLines();
    // One line per call: runtimeInfo, currentRepos, milestones, restore and discardRecovery, which
    // puts milestones at index 2 and restore at index 3.
    ASSERT_EQ(lines.size(), 5u);
    // The text is compared whole, so key order counts. Arguments that are nullopt are left out
    // rather than sent as null, and in the restore line so is the empty path list.
    EXPECT_EQ(lines[2], R"({"method":"timeline.milestones","repo":"r1"})");
    EXPECT_EQ(lines[3], R"({"commit":"m1","method":"restore.to","repo":"r1"})");

    // The same call now gets ok false, which has to surface as an exception although the result is
    // otherwise ignored.
    worker.setReply("recovery.discard", R"({"ok":false,"error":"scope_locked"})");
    EXPECT_THROW(c.discardRecovery("/p", "s"), DaemonProtocolError);
}

TEST_F(DaemonSocketClientTest, ClosedAccessRefusesWithoutTouchingTheWorker) {
    auto gate = DaemonRuntimeAccessGate::make();
    auto c = client(gate);
    // Closed before the first call, so no connection can exist yet.
    gate->closeAndDrain();
    try {
        c.currentRepos();
        ADD_FAILURE();
    } catch (const DaemonError& error) {
        EXPECT_EQ(error, DaemonError::daemonUnreachable());
    }
    // Still zero, so the refusal came before any connection was made and not from a failed
    // exchange.
    EXPECT_EQ(worker.accepted(), 0);
    gate->open();
    EXPECT_EQ(c.currentRepos().size(), 1u);
}

TEST_F(DaemonSocketClientTest, SubscriptionDeliversOnTheMainThreadAndSkipsUndecodableLines) {
    auto c = client();
    Deliveries deliveries;
    auto subscription = c.startSubscription(deliveries.callback(*executor));
    // A line published before the stream exists would have no subscriber to reach.
    ASSERT_TRUE(worker.waitForSubscriptions(1, 60000));
    worker.publish();
    // Two ways to be undecodable: valid JSON with an unknown state tag, and text that is no JSON.
    worker.publish(R"({"ok":true,"result":[{"repoID":"r1","state":{"tag":"teleporting"}}]})");
    worker.publish("not json at all");
    worker.setReposJSON("[" + testing::repoJSON("r2", "Two", "/p/two", "syncing") + "]");
    worker.publish();
    // Four lines were published but only the first and last decode. They arrive in order, so once
    // the second list is here both bad lines have been dealt with and the count of skipped lines
    // is final.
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
    ASSERT_TRUE(subscription->waitUntilEnded(60s));
    EXPECT_TRUE(waitForLog("orvel: subscribe stream ended (cancelled=true)"));
    EXPECT_TRUE(worker.waitForSubscriptions(0, 60000));
    // Taken after the stream has closed. The pause that follows is five times the 20ms in
    // options(), which gives a client that still retried time to show up as another accepted
    // connection.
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
    // Two failures, to show that the client goes on retrying after the first one.
    EXPECT_TRUE(waitForLog("orvel: subscribe connect failed \u2014 retrying", 2));
    worker.start();
    ASSERT_TRUE(worker.waitForSubscriptions(1, 60000));
    worker.publish();
    // Nothing was published before the restart, so this list must have come over the second
    // connection.
    ASSERT_TRUE(deliveries.waitFor(1));
    token->cancel();
    // A repeated cancel has to be harmless.
    token->cancel();
    EXPECT_TRUE(worker.waitForSubscriptions(0, 60000));
}

// The connection events tell the store what the status lines cannot: a
// stream connected, the stream ending while the worker is gone, each failed
// retry (with its error), and the connection once it is back; all on the
// main executor, none after a cancel.
TEST_F(DaemonSocketClientTest, ConnectionEventsFollowTheWorkerGoingAndComingBack) {
    using Kind = SubscriptionEvent::Kind;
    // The callback below captures these locals by reference; they are declared before the
    // subscription and so outlive the token.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Kind> kinds;
    bool errorsGiven = true;
    bool onMainThread = true;
    auto c = client();
    auto subscription = c.startSubscription([](std::vector<RepoStatus>) {}, [&](SubscriptionEvent event) {
        std::lock_guard guard(mutex);
        onMainThread = onMainThread && executor->isExecutorThread();
        // Checked for failures only; the other kinds may come without an error.
        if (event.kind == Kind::connectionFailed) errorsGiven = errorsGiven && event.error != nullptr;
        kinds.push_back(event.kind);
        changed.notify_all();
    });
    // The condition runs with the mutex held, so it can read kinds directly while events keep
    // arriving.
    const auto waitUntil = [&](auto condition) {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, 60s, [&] { return condition(kinds); });
    };
    const auto count = [](const std::vector<Kind>& seen, Kind kind) {
        return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), kind));
    };
    ASSERT_TRUE(waitUntil([&](const auto& seen) { return count(seen, Kind::connected) == 1; }));
    worker.stop();
    // At least two, as the number of retries made before the worker is back depends on timing.
    ASSERT_TRUE(waitUntil([&](const auto& seen) { return count(seen, Kind::connectionFailed) >= 2; }));
    worker.start();
    ASSERT_TRUE(waitUntil([&](const auto& seen) { return count(seen, Kind::connected) == 2; }));
    subscription->cancel();
    ASSERT_TRUE(subscription->waitUntilEnded(60s));
    // Leaves time for a stray event after the cancel, which would then be the last entry below.
    std::this_thread::sleep_for(100ms);

    std::lock_guard guard(mutex);
    // The shortest run is connected, streamEnded, two times connectionFailed, connected: five
    // events.
    ASSERT_GE(kinds.size(), 5u);
    EXPECT_EQ(kinds[0], Kind::connected);
    EXPECT_EQ(kinds[1], Kind::streamEnded);
    EXPECT_EQ(kinds.back(), Kind::connected) << "nothing after the cancel";
    // Covers what lies between the first two events and the last; with five events that is i = 2
    // and 3.
    for (std::size_t i = 2; i + 1 < kinds.size(); ++i) EXPECT_EQ(kinds[i], Kind::connectionFailed) << i;
    EXPECT_TRUE(errorsGiven);
    EXPECT_TRUE(onMainThread);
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
    // A closed gate looks to the subscription like a worker that is gone: it logs the failure and
    // keeps trying, which is why open() alone brings the stream back.
    EXPECT_TRUE(waitForLog("orvel: subscribe connect failed \u2014 retrying"));
    gate->open();
    ASSERT_TRUE(worker.waitForSubscriptions(1, 60000));
    worker.publish();
    ASSERT_TRUE(deliveries.waitFor(1));
    subscription->cancel();
    EXPECT_TRUE(subscription->waitUntilEnded(60s));
}

// Sends this process's standard error to a file for its lifetime, so that
// what was written so far can be read while the test runs.
class StderrToFile {
public:
    explicit StderrToFile(std::filesystem::path file) : file_(std::move(file)) {
        // Text still buffered belongs to the old target and has to go out before the switch.
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Switches only if the old target was saved, as there would be no way back otherwise. The
        // descriptor can be closed afterwards because standard error now refers to the open file
        // itself.
        if (saved_ >= 0 && fd >= 0) ::dup2(fd, STDERR_FILENO);
        if (fd >= 0) ::close(fd);
    }
    // Also covers a test that a failed ASSERT leaves early.
    ~StderrToFile() { restore(); }
    // A copy would restore and close the same saved descriptor a second time.
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;

    // May be called more than once: saved_ becomes -1 after the first time, so the destructor then
    // does nothing.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    // Opens the file anew each time and so sees all that was written up to now; a file that cannot
    // be opened gives an empty string.
    std::string text() const {
        std::ifstream in(file_, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    bool waitFor(const std::string& fragment) const {
        for (int i = 0; i < 6000; ++i) {
            if (text().find(fragment) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    std::filesystem::path file_;
    int saved_ = -1;
};

TEST_F(DaemonSocketClientTest, DiagnosticsAreBareLinesOnStandardError) {
    // Stopped first, so that the first connection attempt fails and the retry line is written.
    worker.stop();
    StderrToFile stderrFile(temp / "stderr.txt");
    DaemonSocketClient::Options o;  // no logger given: the standard diagnostics
    o.mainExecutor = executor;
    o.timing = {20ms, 200ms, 20ms};
    DaemonSocketClient c(worker.socketPath().string(), 5, nullptr, o);
    Deliveries deliveries;
    auto subscription = c.startSubscription(deliveries.callback(*executor));
    // The newline is part of the fragment, so the wait ends only when the line is complete.
    ASSERT_TRUE(stderrFile.waitFor("orvel: subscribe connect failed \u2014 retrying\n"));
    worker.start();
    ASSERT_TRUE(worker.waitForSubscriptions(1, 60000));
    worker.publish();
    ASSERT_TRUE(deliveries.waitFor(1));
    worker.publish("not json\rat all");
    ASSERT_TRUE(stderrFile.waitFor("orvel: subscribe decode FAILED: "));
    subscription->cancel();
    ASSERT_TRUE(subscription->waitUntilEnded(60s));
    // Flushes the last output into the file and keeps later output away from it before the text is
    // read.
    stderrFile.restore();

    std::vector<std::string> lines;
    std::istringstream in(stderrFile.text());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    // Bare means that nothing, such as a time or a level, precedes the text. Other output to
    // standard error in that span would fail here too.
    for (const auto& line : lines) EXPECT_TRUE(line.starts_with("orvel: subscribe")) << line;
    const auto has = [&](const std::string& expected) {
        return std::find(lines.begin(), lines.end(), expected) != lines.end();
    };
    EXPECT_TRUE(has("orvel: subscribe connect failed \u2014 retrying"));
    EXPECT_TRUE(has("orvel: subscribe stream connected"));
    EXPECT_TRUE(has("orvel: subscribe onChange firing (repos=1)"));
    // The bad line is "not json", a carriage return and "at all": 8 + 1 + 6 = 15 bytes, without
    // the line end.
    EXPECT_TRUE(has("orvel: subscribe line received (15 bytes)"));
    EXPECT_TRUE(has("orvel: subscribe stream ended (cancelled=true)"));
    // The bad line's carriage return is escaped, so the line stays one line.
    const auto failed = std::find_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.find("decode FAILED") != std::string::npos; });
    ASSERT_NE(failed, lines.end());
    // The doubled backslash stands for two characters in the log, a backslash and an r, not for a
    // carriage return.
    EXPECT_NE(failed->find("not json\\rat all"), std::string::npos) << *failed;
}

TEST(SubscriptionTimingTest, BackoffDoublesUpToTheCap) {
    SubscriptionTiming timing;
    std::vector<long> pauses;
    auto b = timing.initialBackoff;
    for (int i = 0; i < 8; ++i) {
        // The pause is noted before the step, so the first entry is the initial backoff. After 16,
        // doubling would give 32, which the cap cuts to 30.
        pauses.push_back(static_cast<long>(b.count() / 1000));
        b = timing.nextBackoff(b);
    }
    EXPECT_EQ(pauses, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
}

}  // namespace
}  // namespace orvel::sync_model::daemon_socket_client_tests
