/*
 * Runs one cancellable wait at a time: sleep stores the resumption in pending_ and schedules a
 * wake, and whichever of wake and cancel takes it out under the mutex first posts it to the main
 * executor. The serial ties a scheduled wake to the sleep that asked for it. Posting happens after
 * the lock is released, and the flag handed to the resumption is read when the posted call runs,
 * so a cancel that comes after the wake still counts.
 */
#include "OrvelMenuBar/OrvelMenuBarApp/TaskHandle.hpp"

#include <utility>

namespace orvel::orvel_menu_bar {

std::shared_ptr<TaskHandle> TaskHandle::make() { return std::make_shared<TaskHandle>(Key{}); }

void TaskHandle::cancel() {
    std::optional<PendingSleep> sleep;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        sleep.swap(pending_);
    }
    if (!sleep) return;
    // Whoever takes the pending sleep out resumes it: here the cancel, so a
    // wake already under way finds nothing and does nothing.
    if (const auto timer = sleep->timer.lock()) timer->cancel(sleep->token);
    resumeOnMain(std::move(*sleep));
}

bool TaskHandle::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void TaskHandle::sleep(const std::shared_ptr<platform::system::Scheduler>& timer,
                       const std::shared_ptr<sync_model::MainExecutor>& main, std::chrono::nanoseconds duration,
                       Resume resume) {
    PendingSleep sleep{timer, 0, main, std::move(resume)};
    platform::system::Scheduler::Token serial = 0;
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_) {
            serial = ++sleepSerial_;
            pending_ = std::move(sleep);
        }
    }
    // Stored sleeps count from 1, so 0 here means the task was already cancelled and sleep has not
    // been moved from.
    if (serial == 0) {
        resumeOnMain(std::move(sleep));
        return;
    }
    // Scheduled outside the lock: a manual timer may run due work inline.
    const auto token = timer->schedule(duration, [self = shared_from_this(), serial] { self->wake(serial); });
    std::lock_guard lock(mutex_);
    // By now the wake may have run inline or a cancel may have taken the sleep, and then no entry
    // is left to hold the token.
    if (pending_ && sleepSerial_ == serial) pending_->token = token;
}

void TaskHandle::wake(platform::system::Scheduler::Token serial) {
    std::optional<PendingSleep> sleep;
    {
        std::lock_guard lock(mutex_);
        if (!pending_ || sleepSerial_ != serial) return;
        sleep.swap(pending_);
    }
    resumeOnMain(std::move(*sleep));
}

void TaskHandle::resumeOnMain(PendingSleep sleep) {
    auto main = std::move(sleep.main);
    main->post([self = shared_from_this(), resume = std::move(sleep.resume)] { resume(self->isCancelled()); });
}

}  // namespace orvel::orvel_menu_bar
