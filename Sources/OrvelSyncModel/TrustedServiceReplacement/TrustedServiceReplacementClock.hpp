#pragma once

#include "Platform/System/Clock.hpp"

namespace orvel::sync_model {

// The replacement coordinator's clock: monotonic seconds and sleeps.
class TrustedServiceReplacementClock {
public:
    virtual ~TrustedServiceReplacementClock() = default;
    // Seconds on a clock that never goes back.
    virtual double monotonicNow() = 0;
    // Blocks the calling thread for `seconds` (finite, not negative, below
    // 2^64 nanoseconds); never fails.
    virtual void sleep(double seconds) = 0;
};

// The system's replacement clock over the injected platform clock: its
// monotonic time, and its sleep for the interval in whole nanoseconds
// (truncated), rounded up to the clock's milliseconds so that a positive
// interval always sleeps. An interval that is not finite, not positive, or
// 2^64 nanoseconds or more does not sleep.
class TrustedSystemServiceReplacementClock final : public TrustedServiceReplacementClock {
public:
    explicit TrustedSystemServiceReplacementClock(platform::system::Clock& clock) : clock_(clock) {}

    double monotonicNow() override;
    void sleep(double seconds) override;

private:
    platform::system::Clock& clock_;
};

}  // namespace orvel::sync_model
