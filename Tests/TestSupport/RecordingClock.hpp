#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Platform/System/Clock.hpp"

namespace orvel::test_support {

// A manual clock that also records every sleep: code that pauses runs
// instantly, and a test can check how long and how often it paused.
class RecordingClock final : public platform::system::Clock {
public:
    explicit RecordingClock(std::int64_t wallMillis = 1'700'000'000'000, std::int64_t monotonicMillis = 0)
        : clock_(wallMillis, monotonicMillis) {}

    std::int64_t wallMillis() const override { return clock_.wallMillis(); }
    std::int64_t monotonicMillis() const override { return clock_.monotonicMillis(); }
    void sleepFor(std::chrono::milliseconds duration) override {
        {
            std::lock_guard lock(mutex_);
            sleeps_.push_back(duration);
        }
        clock_.sleepFor(duration);
    }

    // Moves both clocks without a sleep being recorded.
    void advance(std::chrono::milliseconds duration) { clock_.advance(duration); }
    // Steps the wall clock alone, as a time change of the system would.
    void setWallMillis(std::int64_t value) { clock_.setWallMillis(value); }

    std::vector<std::chrono::milliseconds> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    std::size_t sleepCount(std::chrono::milliseconds duration) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto sleep : sleeps_) n += sleep == duration ? 1 : 0;
        return n;
    }

private:
    platform::system::ManualClock clock_;
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace orvel::test_support
