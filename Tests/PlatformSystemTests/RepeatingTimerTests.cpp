/*
 * Checks that a repeating timer arms one run at a time on a scheduler, and that cancelling or
 * destroying it stops further runs. Most timing is driven by a manual scheduler, so the tests
 * choose the moment of each run; the last test uses a real thread. A handler that blocks on a
 * chosen run lets a test stop the timer in the middle of that run. A signal captured by the
 * handler then shows when the handler itself has been released.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Platform/System/RepeatingTimer.hpp"
#include "Platform/System/Scheduler.hpp"

using namespace orvel::platform::system;
using namespace std::chrono_literals;

namespace repeating_timer_tests {

// Passes everything on to another scheduler and counts what it is asked.
class CountingScheduler final : public Scheduler {
public:
    explicit CountingScheduler(std::shared_ptr<Scheduler> inner) : inner_(std::move(inner)) {}
    Token schedule(std::chrono::nanoseconds delay, std::function<void()> work) override {
        // Requests are counted, not runs, so an item that is cancelled later still adds one.
        ++scheduled;
        return inner_->schedule(delay, std::move(work));
    }
    bool cancel(Token token) override { return inner_->cancel(token); }

    // Atomic because items run on the inner scheduler's thread, and arming from there can overlap
    // with use by the test's thread.
    std::atomic<int> scheduled{0};

private:
    std::shared_ptr<Scheduler> inner_;
};

// Set when the object holding it is destroyed: the timer has let go of its
// handler.
struct ReleaseSignal {
    std::promise<void> released;
    // Nothing else may set this promise: a second set_value would throw out of the destructor and
    // end the process.
    ~ReleaseSignal() { released.set_value(); }
};

// A handler whose run number `blockOn` stops until the test lets it go.
struct BlockingHandler {
    explicit BlockingHandler(int blockOn) : blockOn(blockOn) {}

    int blockOn;
    std::atomic<int> runs{0};
    std::promise<void> running;
    std::promise<void> letGo;
    // A promise gives out its future only once, so it is taken here. This member must stay below
    // letGo, because members are initialised in the order they are declared.
    std::shared_future<void> letGoFuture = letGo.get_future().share();

    // The function keeps a bare pointer to this object, which must therefore outlive its runs. The
    // signal is held by value, so it is destroyed with the last copy of the function.
    std::function<void()> handler(std::shared_ptr<ReleaseSignal> signal = nullptr) {
        return [this, signal] {
            // Equality, not "at least": a later run must pass straight through, since setting the
            // running promise twice would throw.
            if (++runs == blockOn) {
                running.set_value();
                letGoFuture.wait();
            }
        };
    }
};

}  // namespace repeating_timer_tests

using namespace repeating_timer_tests;

TEST(RepeatingTimer, RunsAtOnceThenEveryIntervalWithOneRunArmedAtATime) {
    auto scheduler = std::make_shared<ManualScheduler>();
    int runs = 0;
    RepeatingTimer timer(scheduler, 500ms, [&] { ++runs; });
    EXPECT_EQ(scheduler->pendingCount(), 1u);
    scheduler->advance(0ms);
    EXPECT_EQ(runs, 1);
    scheduler->advance(499ms);
    EXPECT_EQ(runs, 1);
    scheduler->advance(1ms);
    EXPECT_EQ(runs, 2);
    // The clock goes from 500 ms to 1500 ms, so the runs due at 1000 and 1500 both happen in this
    // one call: 2 becomes 4.
    scheduler->advance(1000ms);
    EXPECT_EQ(runs, 4);
    EXPECT_EQ(scheduler->pendingCount(), 1u);
}

TEST(RepeatingTimer, AFirstDelayPutsTheFirstRunThatFarAhead) {
    auto scheduler = std::make_shared<ManualScheduler>();
    int runs = 0;
    RepeatingTimer timer(scheduler, 30s, 10s, [&] { ++runs; });
    scheduler->advance(0ms);
    // One millisecond short of the 30 s first delay, to show that the 10 s interval does not bring
    // the first run forward.
    scheduler->advance(29'999ms);
    EXPECT_EQ(runs, 0);
    scheduler->advance(1ms);
    EXPECT_EQ(runs, 1);
    scheduler->advance(10s);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(scheduler->pendingCount(), 1u);
}

TEST(RepeatingTimer, DestroyedOrCancelledWhileScheduledNeverRunsAgain) {
    struct Case {
        const char* name;
        bool runFirst;
        bool destroy;  // else cancel
    };
    const Case cases[] = {
        {"cancelled before the first run", false, false},
        {"destroyed before the first run", false, true},
        {"cancelled between runs", true, false},
        {"destroyed between runs", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scheduler = std::make_shared<ManualScheduler>();
        int runs = 0;
        auto timer = std::make_unique<RepeatingTimer>(scheduler, 500ms, [&] { ++runs; });
        if (c.runFirst) scheduler->advance(0ms);
        const int before = runs;
        if (c.destroy) {
            timer.reset();
        } else {
            timer->cancel();
            // A second cancel must be harmless.
            timer->cancel();
            EXPECT_TRUE(timer->isCancelled());
        }
        // Checked before time moves on: the armed item must be taken out of the scheduler, not
        // left to fire and do nothing.
        EXPECT_EQ(scheduler->pendingCount(), 0u);
        scheduler->advance(10s);
        EXPECT_EQ(runs, before);
    }
}

TEST(RepeatingTimer, StoppedDuringARunLetsTheRunFinishAndArmsNoOther) {
    enum class Stop { cancelFromAnotherThread, destroyFromAnotherThread, cancelInsideTheHandler };
    struct Case {
        const char* name;
        Stop stop;
    };
    const Case cases[] = {
        {"cancelled from another thread", Stop::cancelFromAnotherThread},
        {"destroyed from another thread", Stop::destroyFromAnotherThread},
        {"cancelled by its own handler", Stop::cancelInsideTheHandler},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scheduler = std::make_shared<ManualScheduler>();
        // Run 1 must not block, because the test's own thread executes it below and could never
        // let itself go.
        BlockingHandler blocking(2);
        auto signal = std::make_shared<ReleaseSignal>();
        auto released = signal->released.get_future();
        // Declared ahead of the handler, which captures it by reference. It is filled in before
        // the second run, the only one that uses it.
        std::unique_ptr<RepeatingTimer> timer;
        std::function<void()> handler = blocking.handler(std::move(signal));
        if (c.stop == Stop::cancelInsideTheHandler) {
            handler = [&, inner = std::move(handler)] {
                inner();
                if (blocking.runs == 2) timer->cancel();
            };
        }
        timer = std::make_unique<RepeatingTimer>(scheduler, 500ms, std::move(handler));
        scheduler->advance(0ms);
        ASSERT_EQ(blocking.runs, 1);

        // The second run blocks on the advancing thread.
        std::thread advancing([&] { scheduler->advance(500ms); });
        blocking.running.get_future().wait();
        if (c.stop == Stop::cancelFromAnotherThread) timer->cancel();
        if (c.stop == Stop::destroyFromAnotherThread) timer.reset();
        // The stop comes before this line, so cancel and the destructor must return while the
        // handler is still blocked; if they waited for it, the test would hang.
        blocking.letGo.set_value();
        advancing.join();

        EXPECT_EQ(blocking.runs, 2);
        EXPECT_EQ(scheduler->pendingCount(), 0u);
        scheduler->advance(10s);
        EXPECT_EQ(blocking.runs, 2);
        timer.reset();
        // Nothing holds the handler any more.
        EXPECT_EQ(released.wait_for(0s), std::future_status::ready);
    }
}

TEST(RepeatingTimer, OnTheThreadSchedulerADestroyedTimerFinishesItsRunAndArmsNoOther) {
    auto scheduler = std::make_shared<CountingScheduler>(std::make_shared<ThreadScheduler>());
    BlockingHandler blocking(3);
    auto signal = std::make_shared<ReleaseSignal>();
    auto released = signal->released.get_future();
    auto timer = std::make_unique<RepeatingTimer>(scheduler, 1ms, blocking.handler(std::move(signal)));
    blocking.running.get_future().wait();
    // The third run is still blocked here, so destruction overlaps with a run on the scheduler's
    // thread.
    timer.reset();
    blocking.letGo.set_value();
    // The handler is released once the last run has returned.
    released.wait();
    EXPECT_EQ(blocking.runs, 3);
    // The first run and the two after it were armed; none after the third.
    EXPECT_EQ(scheduler->scheduled, 3);
}
