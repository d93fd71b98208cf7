#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedMountRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRebindRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRequestDigestTombstone.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_core {

// One mount of a checkpoint: the facts of its state entry, with the entry's
// sets and maps held as arrays in the order the checkpoint builder chose.
// Optional members are left out of the JSON when absent, never written as
// null; an absent or null optional member decodes as absent. No value is
// checked here.
struct TrustedProtectedMountSnapshot {
    TrustedProtectedMountRecord record;
    // The session holding the mount now; absent while detached.
    std::optional<std::string> activePeerSessionBindingHash;
    // The session of the last detach, the only one a rebind or recovery may
    // name as previous; absent while a session is bound.
    std::optional<std::string> eligibleDetachedPeerSessionBindingHash;
    std::vector<std::string> detachedPeerSessionBindingHashes;
    std::optional<std::int64_t> detachedAtMilliseconds;
    std::optional<TrustedProtectedRebindRecord> lastRebindRecord;
    std::vector<TrustedProtectedRequestDigestTombstone> rebindRequestTombstones;
    bool retired = false;

    platform::json::Json toJson() const;
    // Throws platform::json::JsonError for a missing required member or a
    // member of the wrong type; members under other keys are ignored.
    static TrustedProtectedMountSnapshot fromJson(const platform::json::JsonView& view);

    friend bool operator==(const TrustedProtectedMountSnapshot&, const TrustedProtectedMountSnapshot&) = default;
};

}  // namespace orvel::trusted_core
