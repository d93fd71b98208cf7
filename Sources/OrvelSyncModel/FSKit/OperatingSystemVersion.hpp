#pragma once

#include <compare>
#include <cstdint>

namespace orvel::sync_model {

// An operating-system version. Versions compare number by number: major,
// then minor, then patch (15.10.0 is newer than 15.4.0).
struct OperatingSystemVersion {
    std::int64_t major;
    std::int64_t minor;
    std::int64_t patch;

    friend constexpr auto operator<=>(const OperatingSystemVersion&, const OperatingSystemVersion&) = default;
};

}  // namespace orvel::sync_model
