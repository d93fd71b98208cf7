#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedEnrollment.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedInitialization.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedLeaseSnapshot.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedMountSnapshot.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedReplayCursor.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_core {

// A complete image of the lifecycle replay state at one moment, the payload
// of a "checkpoint" journal event. Array order is part of the value (the
// builder fixes it); absent optional members are left out of the JSON and
// absent or null decodes as absent. No value is checked here: compaction
// validation and recovery do that.
struct TrustedProtectedCheckpoint {
    std::int64_t checkpointAtMilliseconds = 0;
    std::int64_t replayRetentionMilliseconds = 0;
    std::optional<TrustedProtectedReplayCursor> replayFloor;
    TrustedProtectedInitialization initialization;
    std::optional<TrustedProtectedEnrollment> enrollment;
    std::vector<TrustedProtectedMountSnapshot> mounts;
    std::vector<TrustedProtectedLeaseSnapshot> leases;

    platform::json::Json toJson() const;
    // Throws platform::json::JsonError for a missing required member or a
    // member of the wrong type; members under other keys are ignored.
    static TrustedProtectedCheckpoint fromJson(const platform::json::JsonView& view);

    friend bool operator==(const TrustedProtectedCheckpoint&, const TrustedProtectedCheckpoint&) = default;
};

}  // namespace orvel::trusted_core
