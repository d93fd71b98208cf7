#include "OrvelTrustedCoreService/TrustedSerialQueue.hpp"

#include <memory>

namespace orvel::trusted_core_service {

TrustedSerialQueue::TrustedSerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_] { run(state); });
    threadID_ = thread_.get_id();
}

TrustedSerialQueue::~TrustedSerialQueue() { stop(); }

bool TrustedSerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return false;
        state_->items.push_back(std::move(work));
    }
    state_->changed.notify_all();
    return true;
}

bool TrustedSerialQueue::sync(const std::function<void()>& work) {
    if (isCurrent()) {
        // Run at once, and a failure ends this item only, as it does on the queue.
        try {
            work();
        } catch (...) {
            return false;
        }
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
    // The signal goes with the queued item itself, once the queue has
    // counted it: a caller told of its end finds it in completedCount().
    const bool queued = async([&work, completion, signal]() {
        work();
        std::lock_guard lock(completion->mutex);
        completion->ran = true;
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
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        dropped.swap(state_->items);
    }
    state_->changed.notify_all();
    dropped.clear();
    if (!thread_.joinable()) return;
    if (isCurrent()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

std::uint64_t TrustedSerialQueue::completedCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->completed;
}

void TrustedSerialQueue::run(const std::shared_ptr<State>& state) {
    while (true) {
        std::function<void()> work;
        {
            std::unique_lock lock(state->mutex);
            state->changed.wait(lock, [&] { return state->stopping || !state->items.empty(); });
            if (state->items.empty()) return;
            work = std::move(state->items.front());
            state->items.pop_front();
        }
        try {
            work();
        } catch (...) {
            // A failing item ends itself, not the queue.
        }
        {
            std::lock_guard lock(state->mutex);
            ++state->completed;
        }
        work = nullptr;
    }
}

}  // namespace orvel::trusted_core_service
