/*
 * Adapts the platform's millisecond clock to seconds held in a double, dividing when it reads the
 * time and rounding up when it sleeps.
 */
#include "OrvelSyncModel/TrustedServiceReplacement/TrustedServiceReplacementClock.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>

namespace orvel::sync_model {

double TrustedSystemServiceReplacementClock::monotonicNow() {
    return static_cast<double>(clock_.monotonicMillis()) / 1000.0;
}

void TrustedSystemServiceReplacementClock::sleep(double seconds) {
    constexpr double nanosecondLimit = 18446744073709551616.0;  // 2^64
    if (!std::isfinite(seconds) || seconds <= 0) return;
    const double nanoseconds = std::trunc(seconds * 1e9);
    // The limits are tested on the double, because converting a value outside the integer's range
    // is undefined.
    if (nanoseconds >= nanosecondLimit || nanoseconds < 1) return;
    const auto whole = static_cast<std::uint64_t>(nanoseconds);
    // For 0.0015 seconds, 1,500,000 nanoseconds give 1 whole millisecond and a remainder, so the
    // sleep is 2 milliseconds.
    const std::uint64_t millis = whole / 1'000'000 + (whole % 1'000'000 != 0 ? 1 : 0);
    clock_.sleepFor(std::chrono::milliseconds(static_cast<std::int64_t>(millis)));
}

}  // namespace orvel::sync_model
