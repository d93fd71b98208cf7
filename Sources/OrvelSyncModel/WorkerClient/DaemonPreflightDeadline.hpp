#pragma once

#include <cstdint>
#include <optional>

namespace orvel::sync_model {

// Splits one start-up deadline into per-attempt request timeouts and retry
// sleeps. All values are seconds of the monotonic uptime clock.
struct DaemonPreflightDeadline {
    static std::optional<double> requestTimeout(double deadlineUptime, double nowUptime, double perRequestCap);
    static std::optional<std::uint64_t> retrySleepNanoseconds(double deadlineUptime, double nowUptime,
                                                              double sleepCap);
};

}  // namespace orvel::sync_model
