/*
 * Queues closures under a mutex and runs them in two ways: on pool threads that sleep until work
 * arrives, or on whichever thread asks a manual queue for its next task. In both, a task is moved
 * out of the deque under the lock and called after the lock is released, so it may post further
 * tasks without deadlock.
 */
#include "OrvelSyncModel/BackgroundExecutor.hpp"

#include <algorithm>

namespace orvel::sync_model {

ThreadPoolExecutor::ThreadPoolExecutor(std::size_t threadCount) {
    // A request for 0 threads gives 1; with none, posted tasks would stay queued forever.
    const std::size_t count = std::max<std::size_t>(threadCount, 1);
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
}

ThreadPoolExecutor::~ThreadPoolExecutor() {
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The pool must not be destroyed from one of its own tasks, since that thread would then be
    // joining itself.
    for (auto& thread : threads_) thread.join();
}

void ThreadPoolExecutor::post(std::function<void()> task) {
    {
        std::lock_guard guard(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

bool ThreadPoolExecutor::isPoolThread() const {
    const auto self = std::this_thread::get_id();
    for (const auto& thread : threads_) {
        if (thread.get_id() == self) return true;
    }
    return false;
}

void ThreadPoolExecutor::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock guard(mutex_);
            wake_.wait(guard, [this] { return stopping_ || !tasks_.empty(); });
            // An empty queue here means stopping_ is set, so tasks left at shutdown are drained
            // before the thread ends.
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

void ManualExecutor::post(std::function<void()> task) {
    {
        std::lock_guard guard(mutex_);
        tasks_.push_back(std::move(task));
    }
    // Wakes all waiters, as each waitForPending call may need a different count.
    posted_.notify_all();
}

bool ManualExecutor::runNext() {
    std::function<void()> task;
    {
        std::lock_guard guard(mutex_);
        if (tasks_.empty()) return false;
        task = std::move(tasks_.front());
        tasks_.pop_front();
    }
    task();
    return true;
}

std::size_t ManualExecutor::runAll() {
    std::size_t ran = 0;
    while (runNext()) ++ran;
    return ran;
}

std::size_t ManualExecutor::pendingCount() const {
    std::lock_guard guard(mutex_);
    return tasks_.size();
}

bool ManualExecutor::waitForPending(std::size_t count, std::chrono::milliseconds realTimeLimit) const {
    std::unique_lock guard(mutex_);
    return posted_.wait_for(guard, realTimeLimit, [&] { return tasks_.size() >= count; });
}

}  // namespace orvel::sync_model
