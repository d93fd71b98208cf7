#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "OrvelSyncModel/MainExecutor.hpp"
#include "Platform/System/Scheduler.hpp"

namespace orvel::orvel_menu_bar {

// The handle of a task the store keeps so that a newer task can cancel it
// (timeline momentum, line-diff debounce and load, search debounce).
// Cancelling is cooperative: it only marks the task, which looks at the mark
// when it resumes, and it cuts a pending sleep short. Made through `make`, as
// the sleeps it schedules hold it.
class TaskHandle : public std::enable_shared_from_this<TaskHandle> {
public:
    using Resume = std::function<void(bool cancelled)>;

    static std::shared_ptr<TaskHandle> make();

    TaskHandle(const TaskHandle&) = delete;
    TaskHandle& operator=(const TaskHandle&) = delete;

    // Marks the task cancelled; a sleep under way ends at once. Idempotent;
    // any thread.
    void cancel();
    bool isCancelled() const;

    // Waits `duration` on `timer` without blocking anyone, then posts
    // `resume` to `main`, which calls it with whether the task is cancelled
    // by then. A task already cancelled, or cancelled while it waits, resumes
    // at once (posted, never inline) with true. One sleep at a time per task.
    void sleep(const std::shared_ptr<platform::system::Scheduler>& timer,
               const std::shared_ptr<sync_model::MainExecutor>& main, std::chrono::nanoseconds duration,
               Resume resume);

private:
    struct Key {};

public:
    explicit TaskHandle(Key) {}

private:
    struct PendingSleep {
        std::weak_ptr<platform::system::Scheduler> timer;
        platform::system::Scheduler::Token token = 0;
        std::shared_ptr<sync_model::MainExecutor> main;
        Resume resume;
    };

    void wake(platform::system::Scheduler::Token token);
    // Posts the resumption of a sleep that this caller took out of `pending_`.
    void resumeOnMain(PendingSleep sleep);

    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::optional<PendingSleep> pending_;
    // Distinguishes the scheduled wake of the current sleep from a late one.
    platform::system::Scheduler::Token sleepSerial_ = 0;
};

}  // namespace orvel::orvel_menu_bar
