#pragma once

#include <string>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_core {

// A rebind request a mount no longer keeps as its latest rebind, remembered
// by identifier and request digest.
// Coded as one JSON object keyed by the field names; decoding requires every
// key with its JSON type and checks no content.
struct TrustedProtectedRequestDigestTombstone {
    std::string requestID;
    std::string requestDigest;

    platform::json::Json toJson() const;
    // Throws platform::json::JsonError for a missing key or a wrong type.
    static TrustedProtectedRequestDigestTombstone fromJson(const platform::json::JsonView& view);

    friend bool operator==(const TrustedProtectedRequestDigestTombstone&,
                           const TrustedProtectedRequestDigestTombstone&) = default;
};

}  // namespace orvel::trusted_core
