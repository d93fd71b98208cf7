#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_core {

// The end of a peer session for every mount whose active session it was;
// `mountIDs` in ascending text order.
// Coded as one JSON object keyed by the field names; decoding requires every
// key with its JSON type and checks no content.
struct TrustedProtectedDetachRecord {
    std::vector<std::string> mountIDs;
    std::string detachedPeerSessionBindingHash;
    std::int64_t detachedAtMilliseconds = 0;

    platform::json::Json toJson() const;
    // Throws platform::json::JsonError for a missing key or a wrong type.
    static TrustedProtectedDetachRecord fromJson(const platform::json::JsonView& view);

    friend bool operator==(const TrustedProtectedDetachRecord&, const TrustedProtectedDetachRecord&) = default;
};

}  // namespace orvel::trusted_core
