#pragma once

#include <cstdint>

namespace orvel::platform::system {
class Clock;
}

namespace orvel::trusted_core {

// The lifecycle store's time source: signed 64-bit milliseconds since
// 1970-01-01 00:00 UTC.
class TrustedProtectedClock {
public:
    virtual ~TrustedProtectedClock() = default;
    virtual std::int64_t nowMilliseconds() const = 0;
};

// The wall time of a System-layer clock: the process's system clock, or an
// injected one.
class TrustedProtectedSystemClock final : public TrustedProtectedClock {
public:
    TrustedProtectedSystemClock();
    // `clock` must outlive this value.
    explicit TrustedProtectedSystemClock(const platform::system::Clock& clock) : clock_(&clock) {}

    std::int64_t nowMilliseconds() const override;

private:
    const platform::system::Clock* clock_;
};

}  // namespace orvel::trusted_core
