#pragma once

#include <string>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_core {

// The single enrolment a lifecycle store serves: what a mount request must name
// and present, and the mount adapter it serves.
// Coded as one JSON object keyed by the field names; decoding requires every
// key with its JSON type and checks no content.
struct TrustedProtectedEnrollment {
    std::string accountID;
    std::string checkoutID;
    std::string namespaceID;
    std::string capabilityEvidenceHash;
    std::string approvalID;
    std::string currentViewHash;
    std::string mountAdapterCodeIdentity;

    platform::json::Json toJson() const;
    // Throws platform::json::JsonError for a missing key or a wrong type.
    static TrustedProtectedEnrollment fromJson(const platform::json::JsonView& view);

    friend bool operator==(const TrustedProtectedEnrollment&, const TrustedProtectedEnrollment&) = default;
};

}  // namespace orvel::trusted_core
