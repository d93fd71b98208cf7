/*
 * Reads wall time from the supplied platform clock, or from a system clock when given null,
 * turning negative readings into 0.
 */
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentClock.hpp"

namespace orvel::trusted_ipc {

TrustedSyncSystemClock::TrustedSyncSystemClock(std::shared_ptr<const platform::system::Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<platform::system::SystemClock>()) {}

std::int64_t TrustedSyncSystemClock::nowMilliseconds() const {
    const std::int64_t now = clock_->wallMillis();
    return now < 1 ? 0 : now;
}

}  // namespace orvel::trusted_ipc
