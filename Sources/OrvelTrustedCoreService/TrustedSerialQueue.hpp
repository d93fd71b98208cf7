#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orvel::trusted_core_service {

// A serial queue: one executor thread that runs the work handed to it, one
// item at a time, in the order it was handed over. Stopping it drops what has
// not started and joins the thread (unless stopped from the thread itself,
// which then ends after its current item); destroying it stops it.
class TrustedSerialQueue final {
public:
    explicit TrustedSerialQueue(std::string label);
    ~TrustedSerialQueue();
    TrustedSerialQueue(const TrustedSerialQueue&) = delete;
    TrustedSerialQueue& operator=(const TrustedSerialQueue&) = delete;

    const std::string& label() const noexcept { return label_; }

    // Queues `work`; false when the queue is stopped (the work is dropped).
    bool async(std::function<void()> work);
    // Runs `work` on the queue and waits for it; false when it did not run to
    // its end (the queue stopped before it ran, or it threw). From the
    // queue's own thread the work runs at once.
    bool sync(const std::function<void()>& work);
    void stop();

    bool isCurrent() const noexcept { return std::this_thread::get_id() == threadID_; }
    // Items run so far.
    std::uint64_t completedCount() const;

private:
    // Shared by the queue and its thread, so a thread left to finish by
    // itself (its queue destroyed from one of its own items) never touches
    // the destroyed queue.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::function<void()>> items;
        bool stopping = false;
        std::uint64_t completed = 0;
    };
    static void run(const std::shared_ptr<State>& state);

    const std::string label_;
    const std::shared_ptr<State> state_;
    std::thread thread_;
    std::thread::id threadID_;
};

}  // namespace orvel::trusted_core_service
