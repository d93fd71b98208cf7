#pragma once

#include <string>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_core {

// The end of a lease.
// Coded as one JSON object keyed by the field names; decoding requires every
// key with its JSON type and checks no content.
struct TrustedProtectedReleaseRecord {
    std::string requestDigest;
    std::string requestID;
    std::string mountID;
    std::string leaseID;

    platform::json::Json toJson() const;
    // Throws platform::json::JsonError for a missing key or a wrong type.
    static TrustedProtectedReleaseRecord fromJson(const platform::json::JsonView& view);

    friend bool operator==(const TrustedProtectedReleaseRecord&, const TrustedProtectedReleaseRecord&) = default;
};

}  // namespace orvel::trusted_core
