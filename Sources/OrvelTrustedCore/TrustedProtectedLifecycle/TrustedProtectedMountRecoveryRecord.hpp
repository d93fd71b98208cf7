#pragma once

#include <string>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_core {

// A detached mount re-attached to a new session by a repeat of the mount
// request that created it; the incarnation is unchanged.
// Coded as one JSON object keyed by the field names; decoding requires every
// key with its JSON type and checks no content.
struct TrustedProtectedMountRecoveryRecord {
    std::string requestDigest;
    std::string requestID;
    std::string mountID;
    std::string mountIncarnationID;
    std::string previousPeerSessionBindingHash;
    std::string activePeerSessionBindingHash;

    platform::json::Json toJson() const;
    // Throws platform::json::JsonError for a missing key or a wrong type.
    static TrustedProtectedMountRecoveryRecord fromJson(const platform::json::JsonView& view);

    friend bool operator==(const TrustedProtectedMountRecoveryRecord&,
                           const TrustedProtectedMountRecoveryRecord&) = default;
};

}  // namespace orvel::trusted_core
