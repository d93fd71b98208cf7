#include "OrvelTrustedCoreService/TrustedSerialQueue.hpp"

#include <memory>

namespace orvel::trusted_core_service {

TrustedSerialQueue::TrustedSerialQueue(std::string label) : label_(std::move(label)) {
    thread_ = std::thread([this] { run(); });
    threadID_ = thread_.get_id();
}

TrustedSerialQueue::~TrustedSerialQueue() { stop(); }

bool TrustedSerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        items_.push_back(std::move(work));
    }
    changed_.notify_all();
    return true;
}

bool TrustedSerialQueue::sync(const std::function<void()>& work) {
    if (isCurrent()) {
        work();
        return true;
    }
    struct Completion {
        std::mutex mutex;
        std::condition_variable done;
        bool ran = false;
        bool finished = false;
    };
    auto completion = std::make_shared<Completion>();
    // The item is dropped unrun when the queue stops; its destruction then
    // tells the waiting caller.
    struct Signal {
        std::shared_ptr<Completion> completion;
        ~Signal() {
            {
                std::lock_guard lock(completion->mutex);
                completion->finished = true;
            }
            completion->done.notify_all();
        }
    };
    std::shared_ptr<Signal> signal(new Signal{completion});
    const bool queued = async([&work, completion, signal]() mutable {
        work();
        {
            std::lock_guard lock(completion->mutex);
            completion->ran = true;
        }
        signal.reset();
    });
    signal.reset();
    if (!queued) return false;
    std::unique_lock lock(completion->mutex);
    completion->done.wait(lock, [&] { return completion->finished; });
    return completion->ran;
}

void TrustedSerialQueue::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(items_);
    }
    changed_.notify_all();
    dropped.clear();
    if (!thread_.joinable()) return;
    if (isCurrent()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

std::uint64_t TrustedSerialQueue::completedCount() const {
    std::lock_guard lock(mutex_);
    return completed_;
}

void TrustedSerialQueue::run() {
    while (true) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !items_.empty(); });
            if (items_.empty()) return;
            work = std::move(items_.front());
            items_.pop_front();
        }
        try {
            work();
        } catch (...) {
            // A failing item ends itself, not the queue.
        }
        work = nullptr;
        std::lock_guard lock(mutex_);
        ++completed_;
    }
}

}  // namespace orvel::trusted_core_service
