#pragma once

namespace orvel::sync_model {

// A point in time as seconds since 1970-01-01 00:00 UTC in double precision,
// the form every worker time takes once read: milliseconds on the wire,
// divided by 1000. Any finite double is a valid value, so no conversion can
// overflow.
struct UnixTime {
    double secondsSince1970 = 0;

    static constexpr UnixTime fromMilliseconds(double ms) noexcept { return UnixTime{ms / 1000.0}; }
    friend constexpr bool operator==(UnixTime, UnixTime) = default;
};

}  // namespace orvel::sync_model
