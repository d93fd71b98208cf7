#pragma once

#include <cstdint>
#include <string>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_core {

// Written once when the store is created: its random identifier (64
// lower-case hex digits), creation time and the creating daemon's build.
// Coded as one JSON object keyed by the field names; decoding requires every
// key with its JSON type and checks no content.
struct TrustedProtectedInitialization {
    std::string storeID;
    std::int64_t createdAtMilliseconds = 0;
    std::string createdByBuild;

    platform::json::Json toJson() const;
    // Throws platform::json::JsonError for a missing key or a wrong type.
    static TrustedProtectedInitialization fromJson(const platform::json::JsonView& view);

    friend bool operator==(const TrustedProtectedInitialization&, const TrustedProtectedInitialization&) = default;
};

}  // namespace orvel::trusted_core
