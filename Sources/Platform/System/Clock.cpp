#include "Platform/System/Clock.hpp"

#include <thread>

namespace orvel::platform::system {

std::int64_t SystemClock::wallMillis() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t SystemClock::monotonicMillis() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SystemClock::sleepFor(std::chrono::milliseconds duration) {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

ManualClock::ManualClock(std::int64_t wallMillis, std::int64_t monotonicMillis)
    : wall_(wallMillis), monotonic_(monotonicMillis) {}

std::int64_t ManualClock::wallMillis() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

std::int64_t ManualClock::monotonicMillis() const {
    std::lock_guard lock(mutex_);
    return monotonic_;
}

void ManualClock::sleepFor(std::chrono::milliseconds duration) { advance(duration); }

void ManualClock::advance(std::chrono::milliseconds duration) {
    if (duration.count() <= 0) return;
    std::lock_guard lock(mutex_);
    wall_ += duration.count();
    monotonic_ += duration.count();
}

void ManualClock::setWallMillis(std::int64_t value) {
    std::lock_guard lock(mutex_);
    wall_ = value;
}

}  // namespace orvel::platform::system
