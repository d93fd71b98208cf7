/*
 * Runs the queue on two kinds of executor. One is stepped by hand, so a test can check how much
 * work is posted between two operations; the other is a real thread pool, where latches and a
 * running counter show whether operations overlap. Operations write their names to a shared
 * journal, which the tests read once the queue's wait or the executor's run has returned, since
 * only then is the list complete. The last test leaves the queue out and checks what the pool does
 * with posted work as it is destroyed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "OrvelSyncModel/Presentation/SerializedAsyncOperationQueue.hpp"

namespace orvel::sync_model::serialized_async_operation_queue_tests {
namespace {

using platform::log::CapturingSink;
using platform::log::Logger;

// What the operations did, in order, and how many ever ran at the same time.
class Journal {
public:
    // Counts the caller in before listing its name, so an overlap is already in the maximum by the
    // time the name can be read.
    void enter(const std::string& name) {
        const int now = ++running_;
        int seen = maxRunning_.load();
        // A failed exchange reloads `seen`, so the loop ends once this thread has stored its value
        // or another has stored one at least as high. With now = 2 and seen = 1, a rival store of
        // 3 makes the exchange fail, seen becomes 3, and the maximum stays 3.
        while (now > seen && !maxRunning_.compare_exchange_weak(seen, now)) {
        }
        std::lock_guard guard(mutex_);
        entries_.push_back(name);
    }
    // Must pair with each enter; an operation that skipped it would make every later one look like
    // an overlap.
    void leave() { --running_; }
    // Returns a copy made under the lock, so a test can compare it while pool threads are still
    // appending.
    std::vector<std::string> entries() const {
        std::lock_guard guard(mutex_);
        return entries_;
    }
    int maxRunning() const { return maxRunning_.load(); }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
    std::atomic<int> running_{0};
    std::atomic<int> maxRunning_{0};
};

// The name is copied into the operation but the journal is held by reference, so the journal has
// to outlive every operation that may still run.
SerializedAsyncOperationQueue::Operation record(Journal& journal, std::string name) {
    return [&journal, name] {
        journal.enter(name);
        journal.leave();
    };
}

TEST(SerializedAsyncOperationQueue, RunsOneAfterAnotherWhileAnEarlierOneBlocks) {
    // Three threads leave two idle while A blocks, so only the queue, not a lack of threads, can
    // hold B and C back.
    ThreadPoolExecutor pool(3);
    SerializedAsyncOperationQueue queue(pool);
    Journal journal;
    std::latch aStarted(1);
    std::latch releaseA(1);
    queue.enqueue([&] {
        journal.enter("A");
        aStarted.count_down();
        releaseA.wait();
        journal.leave();
    });
    // Both return while A is still running.
    queue.enqueue(record(journal, "B"));
    queue.enqueue(record(journal, "C"));
    // Without this wait the journal could be read before a pool thread has entered A.
    aStarted.wait();
    EXPECT_EQ(journal.entries(), std::vector<std::string>{"A"});
    releaseA.count_down();
    // The journal and latches are destroyed before the pool, being declared after it, so no
    // operation may still be using them when the test ends.
    queue.waitUntilCurrentOperationsFinish();
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(journal.maxRunning(), 1);
}

TEST(SerializedAsyncOperationQueue, WaitOnAFreshQueueReturnsAtOnce) {
    ManualExecutor executor;
    SerializedAsyncOperationQueue queue(executor);
    // No thread steps this executor, so a wait that depended on a posted task would hang here.
    queue.waitUntilCurrentOperationsFinish();
    EXPECT_EQ(executor.pendingCount(), 0U);
}

TEST(SerializedAsyncOperationQueue, WaitReturnsOnceTheOperationsBeforeItHaveFinished) {
    ManualExecutor executor;
    SerializedAsyncOperationQueue queue(executor);
    Journal journal;
    queue.enqueue(record(journal, "A"));
    queue.enqueue(record(journal, "B"));
    EXPECT_EQ(executor.pendingCount(), 1U);  // B waits for A, not on the executor

    std::atomic<bool> returned{false};
    std::latch waited(1);
    // The wait blocks, and this thread is the one that steps the executor, so the wait needs a
    // thread of its own.
    std::thread waiter([&] {
        queue.waitUntilCurrentOperationsFinish();
        returned = true;
        waited.count_down();
    });
    ASSERT_TRUE(executor.runNext());  // A
    // Holds however far the waiter has got: B was enqueued before the thread started, so its wait
    // covers B too.
    EXPECT_FALSE(returned.load());    // B has not run yet
    // Finishing A is what posts B, which brings the count back from 0 to 1.
    EXPECT_EQ(executor.pendingCount(), 1U);
    ASSERT_TRUE(executor.runNext());  // B
    waited.wait();
    waiter.join();
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"A", "B"}));

    // Everything has finished: the next operation starts at once.
    queue.enqueue(record(journal, "C"));
    EXPECT_EQ(executor.pendingCount(), 1U);
    EXPECT_EQ(executor.runAll(), 1U);
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"A", "B", "C"}));
}

TEST(SerializedAsyncOperationQueue, ManyThreadsEnqueueingGiveOneTotalOrder) {
    constexpr int kThreads = 6;
    constexpr int kPerThread = 150;
    ThreadPoolExecutor pool(4);
    SerializedAsyncOperationQueue queue(pool);
    Journal journal;
    // The order in which the enqueue calls were made, recorded under a lock
    // that each caller holds across its call.
    std::mutex orderMutex;
    std::vector<std::string> enqueued;
    std::latch go(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Holds each thread until all six have arrived, so that their enqueue calls really
            // compete.
            go.arrive_and_wait();
            for (int i = 0; i < kPerThread; ++i) {
                const std::string name = std::to_string(t) + "." + std::to_string(i);
                if (i % 2 == 0) {
                    // The lock spans both steps. Otherwise two threads could list their names in
                    // one order and enqueue in the other, and the comparison at the end would fail
                    // for a correct queue.
                    std::lock_guard guard(orderMutex);
                    enqueued.push_back(name);
                    queue.enqueue(record(journal, name));
                } else {
                    // Unrecorded calls contend for the queue's lock freely.
                    queue.enqueue(record(journal, name));
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // All enqueue calls have returned once the threads are joined, so this wait covers all 6 * 150
    // = 900 operations.
    queue.waitUntilCurrentOperationsFinish();

    const std::vector<std::string> ran = journal.entries();
    ASSERT_EQ(ran.size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_EQ(journal.maxRunning(), 1);
    // Each thread's operations ran in the order it enqueued them, and the
    // recorded calls in the order they were made.
    std::vector<int> nextOf(kThreads, 0);
    std::vector<std::string> recorded;
    for (const auto& name : ran) {
        // Names have the form thread.index: "3.14" gives t = 3 and i = 14.
        const int t = std::stoi(name.substr(0, name.find('.')));
        const int i = std::stoi(name.substr(name.find('.') + 1));
        // `nextOf[t]` is the index due next from thread t, so a lost, repeated or swapped
        // operation shows up here under its name.
        EXPECT_EQ(i, nextOf[static_cast<std::size_t>(t)]++) << name;
        if (i % 2 == 0) recorded.push_back(name);
    }
    EXPECT_EQ(recorded, enqueued);
}

TEST(SerializedAsyncOperationQueue, AnOperationThatThrowsIsLoggedAndTheNextStillRuns) {
    ManualExecutor executor;
    auto sink = std::make_shared<CapturingSink>();
    SerializedAsyncOperationQueue queue(executor, Logger(sink, "test", "operations"));
    Journal journal;
    queue.enqueue([] { throw std::runtime_error("drive domain unavailable"); });
    // An int has no what() text, so this failure takes the fixed message instead of one built from
    // the exception.
    queue.enqueue([] { throw 7; });
    queue.enqueue(record(journal, "after"));
    std::size_t ran = 0;
    EXPECT_NO_THROW(ran = executor.runAll());
    // An operation that throws still counts as a task that ran.
    EXPECT_EQ(ran, 3U);
    EXPECT_EQ(journal.entries(), std::vector<std::string>{"after"});
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].level, platform::log::Level::error);
    EXPECT_EQ(records[0].message, "operation failed: drive domain unavailable");
    EXPECT_EQ(records[1].message, "operation failed with an exception of unknown type");
    // Failed operations count as finished: nothing is left to step the executor, so this would
    // otherwise block.
    queue.waitUntilCurrentOperationsFinish();
}

TEST(SerializedAsyncOperationQueue, AThrowOnAPoolThreadDoesNotEndTheProcess) {
    ThreadPoolExecutor pool(2);
    auto sink = std::make_shared<CapturingSink>();
    SerializedAsyncOperationQueue queue(pool, Logger(sink, "test", "operations"));
    Journal journal;
    // An exception that leaves a thread's function calls std::terminate, so it has to be caught on
    // the worker before it gets that far.
    queue.enqueue([] { throw std::logic_error("bad state"); });
    queue.enqueue(record(journal, "after"));
    queue.waitUntilCurrentOperationsFinish();
    EXPECT_EQ(journal.entries(), std::vector<std::string>{"after"});
    EXPECT_TRUE(sink->contains("bad state"));
}

TEST(SerializedAsyncOperationQueue, FinishedOperationsAreReleased) {
    ManualExecutor executor;
    SerializedAsyncOperationQueue queue(executor);
    // Weak pointers watch the resources without keeping them alive.
    std::vector<std::weak_ptr<int>> held;
    // When this returns, the operation's capture is the only owner left, so the weak pointer
    // expires exactly when the operation itself is destroyed.
    const auto enqueueHolding = [&](int i) {
        auto resource = std::make_shared<int>(i);
        held.push_back(resource);
        queue.enqueue([resource] {});
    };
    const auto alive = [&] {
        return std::count_if(held.begin(), held.end(), [](const auto& w) { return !w.expired(); });
    };

    // A long run, partly drained as it goes, partly queued up at once.
    for (int i = 0; i < 2000; ++i) {
        enqueueHolding(i);
        if (i % 3 == 0) executor.runAll();
    }
    // The loop last drains at i = 1998, a multiple of 3, so operation 1999 is still pending here.
    executor.runAll();
    // Only the most recent task is kept.
    EXPECT_EQ(alive(), 1);
    EXPECT_FALSE(held.back().expired());
    // The kept task is replaced, not added to: running a newer one releases operation 1999.
    enqueueHolding(-1);
    executor.runAll();
    EXPECT_EQ(alive(), 1);
    EXPECT_FALSE(held.back().expired());
}

TEST(SerializedAsyncOperationQueue, ReleasingTheQueueCancelsNothing) {
    ManualExecutor executor;
    Journal journal;
    {
        SerializedAsyncOperationQueue queue(executor);
        // Only A is posted when the queue goes away, so B and C must be reachable from the posted
        // work and not through the queue object.
        queue.enqueue(record(journal, "A"));
        queue.enqueue(record(journal, "B"));
        queue.enqueue(record(journal, "C"));
    }
    // The count includes tasks posted during the run, as B and C are when their predecessors
    // finish.
    EXPECT_EQ(executor.runAll(), 3U);
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"A", "B", "C"}));
}

TEST(SerializedAsyncOperationQueue, ALongChainThatNeverRanIsReleasedWithoutDeepRecursion) {
    auto resource = std::make_shared<int>(0);
    std::weak_ptr<int> watch = resource;
    {
        ManualExecutor executor;
        SerializedAsyncOperationQueue queue(executor);
        // With 200,000 links, a release in which each task destroyed the next by a nested call
        // would exhaust the stack.
        for (int i = 0; i < 200'000; ++i) queue.enqueue([resource] {});
        // Drops the test's own reference, leaving the queued operations as the only owners.
        resource.reset();
        EXPECT_EQ(executor.pendingCount(), 1U);
    }  // the executor drops the first task; the chain behind it goes with it
    // Each operation held a reference, so this proves that every one was destroyed, not just the
    // first.
    EXPECT_TRUE(watch.expired());
}

TEST(ThreadPoolExecutor, RunsEverythingPostedBeforeItIsDestroyed) {
    // Declared outside the block because pool threads may still increment it while the pool is
    // being destroyed.
    std::atomic<int> ran{0};
    {
        ThreadPoolExecutor pool(2);
        for (int i = 0; i < 50; ++i) {
            pool.post([&] {
                // The increment is atomic, so exactly one task sees 1 and posts one more: 50 + 1 =
                // 51. That nested post may come while the destructor is already waiting, and must
                // still run.
                if (++ran == 1) pool.post([&] { ++ran; });
            });
        }
    }
    EXPECT_EQ(ran.load(), 51);
}

}  // namespace
}  // namespace orvel::sync_model::serialized_async_operation_queue_tests
