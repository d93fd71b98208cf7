#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvel::sync_model {

// Runs work off the caller's thread. Tasks posted here must not throw.
class BackgroundExecutor {
public:
    virtual ~BackgroundExecutor() = default;
    // Returns at once; the task runs later on a thread of the executor.
    virtual void post(std::function<void()> task) = 0;
};

// A small fixed pool of threads taking tasks in the order posted. Destruction
// runs every task posted so far (including tasks they post), then joins.
class ThreadPoolExecutor final : public BackgroundExecutor {
public:
    explicit ThreadPoolExecutor(std::size_t threadCount);  // at least one thread
    ~ThreadPoolExecutor() override;
    ThreadPoolExecutor(const ThreadPoolExecutor&) = delete;
    ThreadPoolExecutor& operator=(const ThreadPoolExecutor&) = delete;

    void post(std::function<void()> task) override;
    // Whether the calling thread is one of the pool's.
    bool isPoolThread() const;

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Runs nothing by itself: a test runs the posted tasks on its own thread,
// one at a time, when it chooses. Tasks still pending at destruction are
// dropped without running.
class ManualExecutor final : public BackgroundExecutor {
public:
    void post(std::function<void()> task) override;

    // Runs the oldest pending task; false when none is pending.
    bool runNext();
    // Runs tasks until none is pending, including tasks posted meanwhile;
    // returns how many ran.
    std::size_t runAll();
    std::size_t pendingCount() const;
    // Blocks until at least `count` tasks are pending or `realTimeLimit`
    // passes; returns whether the count was reached.
    bool waitForPending(std::size_t count, std::chrono::milliseconds realTimeLimit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable posted_;
    std::deque<std::function<void()>> tasks_;
};

}  // namespace orvel::sync_model
