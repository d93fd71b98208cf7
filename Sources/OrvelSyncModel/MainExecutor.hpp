#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "OrvelSyncModel/BackgroundExecutor.hpp"

namespace orvel::sync_model {

// The user-interface thread: work posted here runs there, one task at a time,
// in the order posted.
class MainExecutor {
public:
    virtual ~MainExecutor() = default;
    virtual void post(std::function<void()> task) = 0;
};

// A dedicated thread standing in for the user-interface thread (tools, tests
// and programs without a user interface): a pool of one.
class SerialThreadExecutor final : public MainExecutor {
public:
    SerialThreadExecutor();
    ~SerialThreadExecutor() override;  // runs what was posted, then joins
    SerialThreadExecutor(const SerialThreadExecutor&) = delete;
    SerialThreadExecutor& operator=(const SerialThreadExecutor&) = delete;

    void post(std::function<void()> task) override;
    bool isExecutorThread() const { return thread_.isPoolThread(); }

private:
    ThreadPoolExecutor thread_{1};
};

// Stands in for the user-interface thread in tests: nothing runs until the
// test runs the posted tasks on its own thread, which then plays the main
// thread. Tasks still pending at destruction are dropped without running.
class ManualMainExecutor final : public MainExecutor {
public:
    void post(std::function<void()> task) override { tasks_.post(std::move(task)); }

    // Runs the oldest pending task; false when none is pending.
    bool runNext() { return tasks_.runNext(); }
    // Runs tasks until none is pending, including tasks posted meanwhile;
    // returns how many ran.
    std::size_t runAll() { return tasks_.runAll(); }
    std::size_t pendingCount() const { return tasks_.pendingCount(); }
    // Blocks until at least `count` tasks are pending or `realTimeLimit`
    // passes; returns whether the count was reached.
    bool waitForPending(std::size_t count, std::chrono::milliseconds realTimeLimit) const {
        return tasks_.waitForPending(count, realTimeLimit);
    }

private:
    ManualExecutor tasks_;
};

}  // namespace orvel::sync_model
