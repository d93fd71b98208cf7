#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedAcquireRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedReleaseRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRenewRecord.hpp"

namespace orvel::trusted_core {

// One view lease of the lifecycle state: live, released or retired.
struct TrustedProtectedLeaseState {
    // The "acquire" event's record, fixed at creation.
    TrustedProtectedAcquireRecord acquire;
    // The acquire record's expiry, then each renew's.
    std::int64_t expiresAtMilliseconds = 0;
    bool released = false;
    // Renew request identifier to its record, for every renew remembered.
    std::map<std::string, TrustedProtectedRenewRecord> renewReplays;
    std::optional<TrustedProtectedReleaseRecord> releaseReplay;
    // Dead, kept for replay protection only; only a checkpoint sets it.
    bool retired = false;

    bool isLive() const noexcept { return !released && !retired; }

    friend bool operator==(const TrustedProtectedLeaseState&, const TrustedProtectedLeaseState&) = default;
};

}  // namespace orvel::trusted_core
