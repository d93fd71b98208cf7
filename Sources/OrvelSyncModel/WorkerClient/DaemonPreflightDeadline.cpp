#include "OrvelSyncModel/WorkerClient/DaemonPreflightDeadline.hpp"

#include <algorithm>
#include <cmath>

namespace orvel::sync_model {

std::optional<double> DaemonPreflightDeadline::requestTimeout(double deadlineUptime, double nowUptime,
                                                              double perRequestCap) {
    double remaining = deadlineUptime - nowUptime;
    // NaN compares false, so a value that is not a number gives nothing.
    if (!(perRequestCap > 0) || !(remaining > 0)) return std::nullopt;
    return std::min(perRequestCap, remaining);
}

std::optional<std::uint64_t> DaemonPreflightDeadline::retrySleepNanoseconds(double deadlineUptime, double nowUptime,
                                                                            double sleepCap) {
    double remaining = deadlineUptime - nowUptime;
    if (!(sleepCap > 0) || !(remaining > 0)) return std::nullopt;
    double nanos = std::min(sleepCap, remaining) * 1'000'000'000.0;
    // Outside the contract (2^64 ns or more, or an infinite cap) saturates.
    if (!(nanos < 18446744073709551616.0)) return UINT64_MAX;
    return static_cast<std::uint64_t>(nanos);
}

}  // namespace orvel::sync_model
