#include "TestSupport/TestWorkerFlush.hpp"

#include <cerrno>
#include <system_error>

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

TestWorkerFlush::TestWorkerFlush(std::size_t helpers) {
    for (std::size_t i = 0; i < helpers; ++i) helpers_.emplace_back([this] { helper(); });
}

TestWorkerFlush::~TestWorkerFlush() {
    {
        std::lock_guard lock(mutex_);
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
    {
        std::lock_guard lock(mutex_);
        failed_ = nullptr;
        failedErrno_ = 0;
        pending_ = steps.size();
        // Without helpers every step runs here.
        const std::size_t handedOut = helpers_.empty() ? 0 : steps.size() - 1;
        for (std::size_t i = 0; i < handedOut; ++i) queued_.push_back(&steps[i]);
        for (std::size_t i = handedOut; i + 1 < steps.size(); ++i) {
            const int error = flushed(steps[i]);
            if (error != 0 && failed_ == nullptr) {
                failed_ = &steps[i];
                failedErrno_ = error;
            }
            --pending_;
        }
    }
    work_.notify_all();
    const FlushStep& own = steps.back();
    const int error = flushed(own);
    std::unique_lock lock(mutex_);
    if (error != 0 && failed_ == nullptr) {
        failed_ = &own;
        failedErrno_ = error;
    }
    --pending_;
    done_.wait(lock, [&] { return pending_ == 0; });
    if (failed_ != nullptr) {
        throw std::system_error(failedErrno_, std::generic_category(), "cannot flush " + failed_->what);
    }
}

}  // namespace orvel::sync_model::testing
