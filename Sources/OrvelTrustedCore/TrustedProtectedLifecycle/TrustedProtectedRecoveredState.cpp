/*
 * Counts live entries by scanning the whole map at each call, so the results follow the entries'
 * own marks and no separate counter has to be kept in step.
 */
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRecoveredState.hpp"

#include <algorithm>

namespace orvel::trusted_core {

std::size_t TrustedProtectedRecoveredState::liveMountCount() const noexcept {
    return static_cast<std::size_t>(
        std::count_if(mounts.begin(), mounts.end(), [](const auto& entry) { return entry.second.isLive(); }));
}

std::size_t TrustedProtectedRecoveredState::liveLeaseCount() const noexcept {
    return static_cast<std::size_t>(
        std::count_if(leases.begin(), leases.end(), [](const auto& entry) { return entry.second.isLive(); }));
}

}  // namespace orvel::trusted_core
