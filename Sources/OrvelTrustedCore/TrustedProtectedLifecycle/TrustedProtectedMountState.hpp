#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedMountRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRebindReplay.hpp"

namespace orvel::trusted_core {

// One mount session of the lifecycle state, live or retired.
struct TrustedProtectedMountState {
    // The "mount" event's record, fixed at creation.
    TrustedProtectedMountRecord record;
    // The peer session bound now; absent while detached.
    std::optional<std::string> activePeerSessionBindingHash;
    // The session of the last detach: the only one a rebind or a recovery
    // may name as previous. Absent while a session is bound.
    std::optional<std::string> eligibleDetachedPeerSessionBindingHash;
    // Every session ever detached from the mount; none may be bound again.
    std::set<std::string> detachedPeerSessionBindingHashes;
    // Time of the last detach; absent while a session is bound.
    std::optional<std::int64_t> detachedAtMilliseconds;
    std::optional<TrustedProtectedRebindReplay> lastRebindReplay;
    // Request identifier to request digest of the mount's earlier rebinds.
    std::map<std::string, std::string> rebindRequestTombstones;
    // Dead, kept for replay protection only; only a checkpoint sets it.
    bool retired = false;

    bool isLive() const noexcept { return !retired; }

    friend bool operator==(const TrustedProtectedMountState&, const TrustedProtectedMountState&) = default;
};

}  // namespace orvel::trusted_core
