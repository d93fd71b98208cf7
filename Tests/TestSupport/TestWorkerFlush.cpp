/*
 * Runs a batch of fsync or fdatasync calls on a fixed set of threads together with the calling
 * thread. run() puts pointers to the caller's steps in queued_ and counts the whole batch in
 * pending_; whoever ends a step lowers that count, and a helper that brings it to zero wakes the
 * caller. mutex_ guards the queue, the count and the recorded failure, and is released around each
 * flush so that the flushes can overlap.
 */
#include "TestSupport/TestWorkerFlush.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <unistd.h>

namespace orvel::sync_model::testing {

namespace {

int flushed(const FlushStep& step) {
    for (;;) {
        const int result = step.dataOnly ? ::fdatasync(step.fd) : ::fsync(step.fd);
        if (result == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

}  // namespace

TestWorkerFlush::TestWorkerFlush(std::size_t helpers, Recorder recorder) : recorder_(std::move(recorder)) {
    for (std::size_t i = 0; i < helpers; ++i) helpers_.emplace_back([this] { helper(); });
}

TestWorkerFlush::~TestWorkerFlush() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex: a helper between testing its condition and going to sleep would
        // otherwise miss the wake-up, and the join would hang.
        stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
}

void TestWorkerFlush::helper() {
    for (;;) {
        const FlushStep* step = nullptr;
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
            if (stopping_) return;
            step = queued_.back();
            queued_.pop_back();
        }
        const int error = flushed(*step);
        std::lock_guard lock(mutex_);
        // The first failure to be noted wins, in order of finishing, which need not be the order
        // of the steps.
        if (error != 0 && failed_ == nullptr) {
            failed_ = step;
            failedErrno_ = error;
        }
        if (--pending_ == 0) done_.notify_all();
    }
}

void TestWorkerFlush::run(const std::vector<FlushStep>& steps) {
    if (steps.empty()) return;
    std::lock_guard turn(turn_);
    if (recorder_) {
        for (const FlushStep& step : steps) recorder_(step);
    }
    std::unique_lock lock(mutex_);
    failed_ = nullptr;
    failedErrno_ = 0;
    pending_ = steps.size();
    const auto note = [&](const FlushStep& step, int error) {
        if (error != 0 && failed_ == nullptr) {
            failed_ = &step;
            failedErrno_ = error;
        }
        --pending_;
    };
    // All but the last are offered to the helpers (only as many woken as
    // there are steps for them); the rest runs here.
    const std::size_t offered = helpers_.empty() ? 0 : steps.size() - 1;
    // With three steps and two helpers, steps 0 and 1 are queued and step 2 runs below.
    for (std::size_t i = 0; i < offered; ++i) queued_.push_back(&steps[i]);
    if (offered >= helpers_.size()) {
        work_.notify_all();
    } else {
        for (std::size_t i = 0; i < offered; ++i) work_.notify_one();
    }
    lock.unlock();
    for (std::size_t i = offered; i < steps.size(); ++i) {
        const int error = flushed(steps[i]);
        lock.lock();
        note(steps[i], error);
        lock.unlock();
    }
    lock.lock();
    // A step no helper has taken yet runs here too, rather than waiting for
    // a helper to be scheduled.
    while (!queued_.empty()) {
        const FlushStep* step = queued_.back();
        queued_.pop_back();
        lock.unlock();
        const int error = flushed(*step);
        lock.lock();
        note(*step, error);
    }
    // An empty queue is not the end: a helper may still be flushing a step it took, and that step
    // points into the caller's vector.
    done_.wait(lock, [&] { return pending_ == 0; });
    if (failed_ != nullptr) {
        throw std::system_error(failedErrno_, std::generic_category(), "cannot flush " + failed_->what);
    }
}

}  // namespace orvel::sync_model::testing
