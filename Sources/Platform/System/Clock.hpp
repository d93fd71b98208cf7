#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orvel::platform::system {

// Times are signed 64-bit milliseconds: wall time since 1970, monotonic time
// since an arbitrary origin. Blocking waits take their deadlines from the
// monotonic clock.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::int64_t wallMillis() const = 0;
    virtual std::int64_t monotonicMillis() const = 0;
    virtual void sleepFor(std::chrono::milliseconds duration) = 0;
};

class SystemClock final : public Clock {
public:
    std::int64_t wallMillis() const override;
    std::int64_t monotonicMillis() const override;
    void sleepFor(std::chrono::milliseconds duration) override;
};

// A clock that moves only when told. `sleepFor` advances both clocks by the
// duration at once, so code that sleeps runs instantly under test.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t wallMillis = 1'700'000'000'000, std::int64_t monotonicMillis = 0);

    std::int64_t wallMillis() const override;
    std::int64_t monotonicMillis() const override;
    void sleepFor(std::chrono::milliseconds duration) override;

    void advance(std::chrono::milliseconds duration);
    void setWallMillis(std::int64_t value);

private:
    mutable std::mutex mutex_;
    std::int64_t wall_;
    std::int64_t monotonic_;
};

}  // namespace orvel::platform::system
