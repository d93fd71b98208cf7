/*
 * Supplies wall time through a clock pointer that by default addresses one process-wide instance.
 */
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedClock.hpp"

#include "Platform/System/Clock.hpp"

namespace orvel::trusted_core {

namespace {

const platform::system::Clock& processSystemClock() {
    // Static, so the address kept by the default constructor stays valid after this returns.
    static const platform::system::SystemClock clock;
    return clock;
}

}  // namespace

TrustedProtectedSystemClock::TrustedProtectedSystemClock() : clock_(&processSystemClock()) {}

std::int64_t TrustedProtectedSystemClock::nowMilliseconds() const { return clock_->wallMillis(); }

}  // namespace orvel::trusted_core
