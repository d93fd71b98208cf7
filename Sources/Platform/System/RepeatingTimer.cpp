/*
 * Repeats a handler by chaining one-shot items on a Scheduler: arm() queues run(), which calls the
 * handler and arms the next item. The chain lives in a State that the timer owns and the queued
 * items hold only weakly, so they do not keep it alive.
 */
#include "Platform/System/RepeatingTimer.hpp"

#include <mutex>

namespace orvel::platform::system {

struct RepeatingTimer::State : std::enable_shared_from_this<RepeatingTimer::State> {
    std::shared_ptr<Scheduler> scheduler;
    std::chrono::nanoseconds interval;
    std::function<void()> handler;
    mutable std::mutex mutex;
    bool cancelled = false;
    // Token of the queued item, or 0 while the handler runs and after cancel().
    Scheduler::Token pending = 0;

    void arm(std::chrono::nanoseconds delay) {
        std::lock_guard lock(mutex);
        if (cancelled) return;
        // The scheduler never runs the work on this thread or under its own
        // lock, so holding ours while scheduling cannot deadlock with a run.
        std::weak_ptr<State> weak = weak_from_this();
        pending = scheduler->schedule(delay, [weak] {
            if (auto self = weak.lock()) self->run();
        });
    }

    void run() {
        {
            std::lock_guard lock(mutex);
            if (cancelled) return;
            pending = 0;
        }
        // Called without the mutex, so the handler may cancel its own timer; arm() then sees
        // `cancelled` and ends the chain.
        handler();
        // The interval counts from the handler's return: a 2 s handler with a 5 s interval starts
        // every 7 s at the earliest.
        arm(interval);
    }
};

RepeatingTimer::RepeatingTimer(std::shared_ptr<Scheduler> scheduler, std::chrono::nanoseconds interval,
                               std::function<void()> handler)
    : RepeatingTimer(std::move(scheduler), std::chrono::nanoseconds::zero(), interval, std::move(handler)) {}

RepeatingTimer::RepeatingTimer(std::shared_ptr<Scheduler> scheduler, std::chrono::nanoseconds initialDelay,
                               std::chrono::nanoseconds interval, std::function<void()> handler)
    : state_(std::make_shared<State>()) {
    state_->scheduler = std::move(scheduler);
    state_->interval = interval;
    state_->handler = std::move(handler);
    state_->arm(initialDelay);
}

RepeatingTimer::~RepeatingTimer() { cancel(); }

void RepeatingTimer::cancel() {
    Scheduler::Token pending = 0;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        pending = state_->pending;
        state_->pending = 0;
    }
    // An item the scheduler has already taken out cannot be withdrawn; its run() finds `cancelled`
    // set and returns.
    if (pending != 0) state_->scheduler->cancel(pending);
}

bool RepeatingTimer::isCancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

}  // namespace orvel::platform::system
