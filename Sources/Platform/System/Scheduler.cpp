#include "Platform/System/Scheduler.hpp"

#include <algorithm>

namespace orvel::platform::system {

namespace {

// Removes the item with `token` from `items`; true when it was there.
template <typename Map>
bool eraseToken(Map& items, Scheduler::Token token) {
    const auto it =
        std::find_if(items.begin(), items.end(), [token](const auto& entry) { return entry.second.first == token; });
    if (it == items.end()) return false;
    items.erase(it);
    return true;
}

// Set on a scheduler's own thread when a work item let go of the last owner
// of that scheduler: the scheduler is gone, so its thread must not touch it
// again once the item has ended.
thread_local bool schedulerEndedByItsItem = false;

}  // namespace

// ThreadScheduler

ThreadScheduler::ThreadScheduler() : thread_([this] { run(); }) {}

ThreadScheduler::~ThreadScheduler() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        items_.clear();
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        // The last owner may let go from inside a work item.
        if (thread_.get_id() == std::this_thread::get_id()) {
            schedulerEndedByItsItem = true;
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

Scheduler::Token ThreadScheduler::schedule(std::chrono::nanoseconds delay, std::function<void()> work) {
    const auto due = std::chrono::steady_clock::now() + std::max(delay, std::chrono::nanoseconds{0});
    Token token = 0;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        token = nextToken_++;
        items_.emplace(due, std::make_pair(token, std::move(work)));
        // The thread is woken only when it would otherwise sleep past this
        // item. Items cancelled before their time leave its wait as it was,
        // so a deadline armed and cancelled per request costs no wake-up.
        wake = due < waitingUntil_;
    }
    if (wake) changed_.notify_one();
    return token;
}

bool ThreadScheduler::cancel(Token token) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    const auto it =
        std::find_if(items_.begin(), items_.end(), [token](const auto& entry) { return entry.second.first == token; });
    if (it == items_.end()) return false;
    dropped = std::move(it->second.second);
    items_.erase(it);
    return true;
}

void ThreadScheduler::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (items_.empty()) {
            waitingUntil_ = std::chrono::steady_clock::time_point::max();
            changed_.wait(lock);
            waitingUntil_ = std::chrono::steady_clock::time_point::min();
            continue;
        }
        const auto due = items_.begin()->first;
        if (std::chrono::steady_clock::now() < due) {
            waitingUntil_ = due;
            changed_.wait_until(lock, due);
            waitingUntil_ = std::chrono::steady_clock::time_point::min();
            continue;
        }
        auto work = std::move(items_.begin()->second.second);
        items_.erase(items_.begin());
        lock.unlock();
        if (work) work();
        work = nullptr;
        // Destroyed from inside this item (or by dropping it): nothing of it is left to lock.
        if (schedulerEndedByItsItem) return;
        lock.lock();
    }
}

std::shared_ptr<Scheduler> ThreadScheduler::shared() {
    static const std::shared_ptr<Scheduler> scheduler = std::make_shared<ThreadScheduler>();
    return scheduler;
}

// ManualScheduler

Scheduler::Token ManualScheduler::schedule(std::chrono::nanoseconds delay, std::function<void()> work) {
    Token token = 0;
    {
        std::lock_guard lock(mutex_);
        token = nextToken_++;
        items_.emplace(now_ + std::max(delay, std::chrono::nanoseconds{0}), std::make_pair(token, std::move(work)));
    }
    changed_.notify_all();
    return token;
}

bool ManualScheduler::cancel(Token token) {
    bool erased = false;
    {
        std::lock_guard lock(mutex_);
        erased = eraseToken(items_, token);
    }
    if (erased) changed_.notify_all();
    return erased;
}

void ManualScheduler::advance(std::chrono::nanoseconds duration) {
    std::unique_lock lock(mutex_);
    const auto target = now_ + std::max(duration, std::chrono::nanoseconds{0});
    // Items that come due, including those scheduled by items run here, run
    // in due order with the time set to their due time.
    while (!items_.empty() && items_.begin()->first <= target) {
        now_ = std::max(now_, items_.begin()->first);
        auto work = std::move(items_.begin()->second.second);
        items_.erase(items_.begin());
        lock.unlock();
        changed_.notify_all();
        if (work) work();
        work = nullptr;
        lock.lock();
    }
    now_ = target;
}

std::chrono::nanoseconds ManualScheduler::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::size_t ManualScheduler::pendingCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

bool ManualScheduler::waitForPending(std::size_t count, std::chrono::milliseconds realTimeLimit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, realTimeLimit, [&] { return items_.size() >= count; });
}

}  // namespace orvel::platform::system
