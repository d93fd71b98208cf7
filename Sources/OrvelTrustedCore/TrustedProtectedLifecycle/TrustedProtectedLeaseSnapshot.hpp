#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedAcquireRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedReleaseRecord.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedRenewRecord.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_core {

// One lease of a checkpoint: the record that created it, its expiry after
// renewals, the renew records still remembered (an array in the builder's
// order) and its release. A lease is live while neither `released` nor
// `retired` is set. An absent release replay is left out of the JSON; absent
// or null decodes as absent. No value is checked here.
struct TrustedProtectedLeaseSnapshot {
    TrustedProtectedAcquireRecord acquire;
    std::int64_t expiresAtMilliseconds = 0;
    bool released = false;
    std::vector<TrustedProtectedRenewRecord> renewReplays;
    std::optional<TrustedProtectedReleaseRecord> releaseReplay;
    bool retired = false;

    platform::json::Json toJson() const;
    // Throws platform::json::JsonError for a missing required member or a
    // member of the wrong type; members under other keys are ignored.
    static TrustedProtectedLeaseSnapshot fromJson(const platform::json::JsonView& view);

    friend bool operator==(const TrustedProtectedLeaseSnapshot&, const TrustedProtectedLeaseSnapshot&) = default;
};

}  // namespace orvel::trusted_core
