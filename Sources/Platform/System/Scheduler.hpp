#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace orvel::platform::system {

// Runs work items later. Deadlines of blocking waits are armed here, so a test
// moves time by hand instead of sleeping.
class Scheduler {
public:
    using Token = std::uint64_t;

    virtual ~Scheduler() = default;
    // Runs `work` once, no earlier than `delay` from now, on a thread of the
    // scheduler's choosing (never the caller's, never while a lock of the
    // scheduler is held). Tokens are never 0 and never reused.
    virtual Token schedule(std::chrono::nanoseconds delay, std::function<void()> work) = 0;
    // True when the item had not started and now never will; false when it
    // already ran, is running or is unknown.
    virtual bool cancel(Token token) = 0;
};

// Real time: one thread waiting on the steady clock. Items still pending at
// destruction are dropped without running.
class ThreadScheduler final : public Scheduler {
public:
    ThreadScheduler();
    ~ThreadScheduler() override;
    ThreadScheduler(const ThreadScheduler&) = delete;
    ThreadScheduler& operator=(const ThreadScheduler&) = delete;

    Token schedule(std::chrono::nanoseconds delay, std::function<void()> work) override;
    bool cancel(Token token) override;

    // The process-wide scheduler that deadline waits use unless given another.
    static std::shared_ptr<Scheduler> shared();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<std::chrono::steady_clock::time_point, std::pair<Token, std::function<void()>>> items_;
    // When the waiting thread wakes by itself (max: not before it is told;
    // min: it is not waiting and looks at the items before it waits again).
    // A new item due no earlier needs no wake-up.
    std::chrono::steady_clock::time_point waitingUntil_ = std::chrono::steady_clock::time_point::min();
    Token nextToken_ = 1;
    bool stopping_ = false;
    std::thread thread_;
};

// Time that moves only when the test says so. Due items run on the thread
// that calls `advance`, in due order (ties in scheduling order).
class ManualScheduler final : public Scheduler {
public:
    Token schedule(std::chrono::nanoseconds delay, std::function<void()> work) override;
    bool cancel(Token token) override;

    void advance(std::chrono::nanoseconds duration);
    std::chrono::nanoseconds now() const;
    std::size_t pendingCount() const;
    // Blocks until at least `count` items are pending or `realTimeLimit`
    // passes; lets a test wait until a deadline has been armed. Returns
    // whether the count was reached.
    bool waitForPending(std::size_t count, std::chrono::milliseconds realTimeLimit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::multimap<std::chrono::nanoseconds, std::pair<Token, std::function<void()>>> items_;
    std::chrono::nanoseconds now_{0};
    Token nextToken_ = 1;
};

}  // namespace orvel::platform::system
