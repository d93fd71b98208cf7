#include "OrvelSyncModel/MainExecutor.hpp"

namespace orvel::sync_model {

SerialThreadExecutor::SerialThreadExecutor() : thread_([this] { run(); }) {}

SerialThreadExecutor::~SerialThreadExecutor() {
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void SerialThreadExecutor::post(std::function<void()> task) {
    {
        std::lock_guard guard(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void SerialThreadExecutor::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock guard(mutex_);
            wake_.wait(guard, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

}  // namespace orvel::sync_model
