#pragma once

#include <cstdint>
#include <string>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_core {

// A view lease granted on a mount; it expires at the acquire time plus
// `leaseMilliseconds`.
// Coded as one JSON object keyed by the field names; decoding requires every
// key with its JSON type and checks no content.
struct TrustedProtectedAcquireRecord {
    std::string requestDigest;
    std::string requestID;
    std::string mountID;
    std::string leaseID;
    std::string expectedViewHash;
    std::string holderMountIncarnationID;
    std::int64_t leaseMilliseconds = 0;
    std::int64_t expiresAtMilliseconds = 0;

    platform::json::Json toJson() const;
    // Throws platform::json::JsonError for a missing key or a wrong type.
    static TrustedProtectedAcquireRecord fromJson(const platform::json::JsonView& view);

    friend bool operator==(const TrustedProtectedAcquireRecord&, const TrustedProtectedAcquireRecord&) = default;
};

}  // namespace orvel::trusted_core
