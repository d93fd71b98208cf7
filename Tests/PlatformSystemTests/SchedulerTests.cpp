/*
 * Checks both schedulers: the manual one, whose clock moves only through advance(), and the one
 * that runs items on a thread of its own. The shared rules are that items run in due order, that
 * ties keep scheduling order, and that cancel() succeeds only while an item is still waiting.
 * Manual tests step the clock to exact edges, while threaded tests wait on promises set by the
 * items. The later tests cover calls made from inside an item and the destruction of a scheduler
 * that still has work.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Platform/System/Scheduler.hpp"

using namespace orvel::platform::system;
using namespace std::chrono_literals;

namespace {

// Collects names from work items, whichever thread they run on.
struct Trace {
    // Guards names. snapshot() returns a copy made under the lock, so a test can compare it while
    // items may still be adding.
    std::mutex mutex;
    std::vector<std::string> names;
    void add(std::string name) {
        std::lock_guard lock(mutex);
        names.push_back(std::move(name));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return names;
    }
};

}  // namespace

TEST(ManualScheduler, RunsItemsInDueOrderWithTiesInSchedulingOrder) {
    ManualScheduler scheduler;
    Trace trace;
    scheduler.schedule(30ms, [&] { trace.add("c"); });
    scheduler.schedule(10ms, [&] { trace.add("a1"); });
    scheduler.schedule(20ms, [&] { trace.add("b"); });
    scheduler.schedule(10ms, [&] { trace.add("a2"); });
    scheduler.advance(30ms);
    // Items were armed as c, a1, b, a2. The delays sort them, and a1 precedes a2 only because it
    // was armed first.
    EXPECT_EQ(trace.snapshot(), (std::vector<std::string>{"a1", "a2", "b", "c"}));
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST(ManualScheduler, AdvanceRunsDueItemsOnly) {
    ManualScheduler scheduler;
    Trace trace;
    scheduler.schedule(10ms, [&] { trace.add("early"); });
    scheduler.schedule(25ms, [&] { trace.add("late"); });
    scheduler.advance(9ms);
    EXPECT_TRUE(trace.snapshot().empty());
    scheduler.advance(1ms);  // exactly due
    EXPECT_EQ(trace.snapshot(), std::vector<std::string>{"early"});
    EXPECT_EQ(scheduler.pendingCount(), 1u);
    EXPECT_EQ(scheduler.now(), 10ms);
    // This brings the clock to 24 ms, one short of the late item's due time. That time counts from
    // when it was armed at 0, not from the last advance.
    scheduler.advance(14ms);
    EXPECT_EQ(trace.snapshot(), std::vector<std::string>{"early"});
    scheduler.advance(1ms);
    EXPECT_EQ(trace.snapshot(), (std::vector<std::string>{"early", "late"}));
    EXPECT_EQ(scheduler.now(), 25ms);
}

TEST(ManualScheduler, ItemsScheduledByARunningItemRunWhenDueWithinTheSameAdvance) {
    ManualScheduler scheduler;
    Trace trace;
    std::chrono::nanoseconds seenNow{};
    scheduler.schedule(10ms, [&] {
        trace.add("first");
        // Inside an item the clock shows that item's due time, 10 ms, not the 20 ms the advance is
        // heading for.
        seenNow = scheduler.now();
        // Delays count from the running item's time: this one is due at 10 + 5 = 15 ms, within the
        // advance, while the next is due at 60 ms and stays pending.
        scheduler.schedule(5ms, [&] { trace.add("inner-due"); });
        scheduler.schedule(50ms, [&] { trace.add("inner-later"); });
    });
    scheduler.advance(20ms);
    EXPECT_EQ(seenNow, 10ms);
    EXPECT_EQ(trace.snapshot(), (std::vector<std::string>{"first", "inner-due"}));
    EXPECT_EQ(scheduler.pendingCount(), 1u);
}

TEST(ManualScheduler, CancelBeforeRunDropsTheItemAndAfterRunReportsFalse) {
    ManualScheduler scheduler;
    Trace trace;
    const auto dropped = scheduler.schedule(10ms, [&] { trace.add("dropped"); });
    const auto kept = scheduler.schedule(10ms, [&] { trace.add("kept"); });
    EXPECT_NE(dropped, 0u);
    EXPECT_NE(dropped, kept);
    EXPECT_TRUE(scheduler.cancel(dropped));
    EXPECT_FALSE(scheduler.cancel(dropped));
    scheduler.advance(10ms);
    EXPECT_EQ(trace.snapshot(), std::vector<std::string>{"kept"});
    EXPECT_FALSE(scheduler.cancel(kept));
    // A token that was not handed out here is answered with false, not an error.
    EXPECT_FALSE(scheduler.cancel(12345));
}

TEST(ManualScheduler, AnItemMayCancelAnotherDueAtTheSameTime) {
    ManualScheduler scheduler;
    Trace trace;
    // Captured by reference, because the first item is armed before the second one's token exists.
    // The value is in place by the time advance() runs the item.
    Scheduler::Token second = 0;
    scheduler.schedule(10ms, [&] {
        trace.add("first");
        // The second item is already due, yet cancel must still find it. An advance that first
        // took out all due items and then ran them would fail here.
        EXPECT_TRUE(scheduler.cancel(second));
    });
    second = scheduler.schedule(10ms, [&] { trace.add("second"); });
    scheduler.advance(10ms);
    EXPECT_EQ(trace.snapshot(), std::vector<std::string>{"first"});
}

TEST(ManualScheduler, WaitForPendingSeesItemsArmedByAnotherThread) {
    ManualScheduler scheduler;
    // With nothing armed, the wait gives up after its 1 ms limit and returns false.
    EXPECT_FALSE(scheduler.waitForPending(1, 1ms));
    std::promise<void> go;
    std::thread armer([&] {
        go.get_future().wait();
        scheduler.schedule(1s, [] {});
        scheduler.schedule(2s, [] {});
    });
    go.set_value();
    // The limit is real time and only bounds a failure; the manual clock stays where it is, so
    // both items remain pending.
    EXPECT_TRUE(scheduler.waitForPending(2, 10s));
    armer.join();
    EXPECT_EQ(scheduler.pendingCount(), 2u);
}

TEST(ThreadScheduler, RunsItemsOnItsOwnThreadInDueOrder) {
    ThreadScheduler scheduler;
    Trace trace;
    std::promise<std::thread::id> last;
    // The later item is armed first; due order wins over scheduling order.
    scheduler.schedule(20ms, [&] {
        trace.add("later");
        last.set_value(std::this_thread::get_id());
    });
    scheduler.schedule(0ms, [&] { trace.add("now1"); });
    scheduler.schedule(0ms, [&] { trace.add("now2"); });
    // The latest item sets this value after adding its name, so the trace is complete once get()
    // returns.
    const auto thread = last.get_future().get();
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(trace.snapshot(), (std::vector<std::string>{"now1", "now2", "later"}));
}

TEST(ThreadScheduler, CancelBeforeRunAndAfterRun) {
    ThreadScheduler scheduler;
    std::atomic<int> farRuns{0};
    // An hour keeps the item from falling due during the test, so the first cancel cannot lose a
    // race with it.
    const auto far = scheduler.schedule(1h, [&] { ++farRuns; });
    EXPECT_TRUE(scheduler.cancel(far));
    EXPECT_FALSE(scheduler.cancel(far));

    std::promise<void> ran;
    const auto near = scheduler.schedule(0ms, [&] { ran.set_value(); });
    ran.get_future().wait();
    // It ran (or is finishing): it can no longer be cancelled.
    EXPECT_FALSE(scheduler.cancel(near));
    EXPECT_EQ(farRuns.load(), 0);
}

// The waiting thread is not woken for an item due after what it already
// waits for; it finds such an item when it wakes by itself, also when the
// item it waited for was cancelled meanwhile.
TEST(ThreadScheduler, ItemsDueAfterTheAwaitedOneRunWhenTheThreadWakesByItself) {
    ThreadScheduler scheduler;
    Trace trace;
    std::promise<void> done;
    const auto first = scheduler.schedule(20ms, [&] { trace.add("cancelled"); });
    EXPECT_TRUE(scheduler.cancel(first));
    scheduler.schedule(30ms, [&] { trace.add("second"); });
    scheduler.schedule(40ms, [&] {
        trace.add("third");
        done.set_value();
    });
    done.get_future().wait();
    EXPECT_EQ(trace.snapshot(), (std::vector<std::string>{"second", "third"}));
}

TEST(ThreadScheduler, AnItemMayScheduleAndCancelWithoutDeadlock) {
    ThreadScheduler scheduler;
    std::promise<void> inner;
    // The scheduler is called from its own thread here. If it ran items while holding a plain
    // mutex that these calls also take, this would deadlock.
    scheduler.schedule(0ms, [&] {
        const auto far = scheduler.schedule(1h, [] {});
        EXPECT_TRUE(scheduler.cancel(far));
        scheduler.schedule(0ms, [&] { inner.set_value(); });
    });
    inner.get_future().wait();
}

TEST(ThreadScheduler, PendingItemsAreDroppedAtDestruction) {
    // Shared and captured by value, so both stay valid whatever happens to the scheduler and the
    // item.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto alive = std::make_shared<int>(0);
    {
        ThreadScheduler scheduler;
        scheduler.schedule(1h, [ran, alive] { *ran = true; });
        // One owner is the test and the other is the stored item; scheduling must leave no further
        // copy behind.
        EXPECT_EQ(alive.use_count(), 2);
    }
    EXPECT_FALSE(*ran);
    EXPECT_EQ(alive.use_count(), 1);  // the dropped item's captures are released
}

// Tells a waiting test when the thread it was created on has ended.
struct ThreadEndSignal {
    std::shared_ptr<std::promise<void>> ended;
    // Runs at thread exit when the object is thread_local. The pointer is empty until an item
    // assigns it, hence the test.
    ~ThreadEndSignal() {
        if (ended) ended->set_value();
    }
};

TEST(ThreadScheduler, TheLastOwnerMayLetGoFromInsideAnItem) {
    auto scheduler = std::make_shared<ThreadScheduler>();
    auto ended = std::make_shared<std::promise<void>>();
    auto endedFuture = ended->get_future();
    std::promise<void> released;
    auto releasedFuture = released.get_future().share();
    // The item owns the scheduler that holds it, so the scheduler lives until the item is dropped.
    // The shared future can be copied, which std::function requires of what it stores.
    scheduler->schedule(0ms, [owner = scheduler, ended, releasedFuture] {
        // Constructed when the scheduler's thread first passes here and destroyed when that thread
        // ends, which is what sets the promise.
        thread_local ThreadEndSignal signal;
        signal.ended = ended;
        // Holds the item until the test has given up its own pointer; otherwise the last owner
        // could be the test's thread and the case would not be exercised.
        releasedFuture.wait();
        // Dropping this item drops the last owner: the scheduler is destroyed
        // on its own thread, which must then end without touching it.
    });
    scheduler.reset();
    ended.reset();
    released.set_value();
    endedFuture.wait();  // the scheduler's thread has run to its end
}

TEST(ThreadScheduler, SharedIsOneSchedulerThatRuns) {
    const auto a = ThreadScheduler::shared();
    const auto b = ThreadScheduler::shared();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    std::promise<void> ran;
    a->schedule(0ms, [&] { ran.set_value(); });
    ran.get_future().wait();
}
