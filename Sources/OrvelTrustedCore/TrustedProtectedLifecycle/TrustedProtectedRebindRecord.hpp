#pragma once

#include <string>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_core {

// A mount moved from one session to another by presenting its rebind
// capability; `receiptHash` is the hash of the receipt returned.
// Coded as one JSON object keyed by the field names; decoding requires every
// key with its JSON type and checks no content.
struct TrustedProtectedRebindRecord {
    std::string requestDigest;
    std::string requestID;
    std::string mountID;
    std::string mountIncarnationID;
    std::string previousPeerSessionBindingHash;
    std::string activePeerSessionBindingHash;
    std::string receiptHash;

    platform::json::Json toJson() const;
    // Throws platform::json::JsonError for a missing key or a wrong type.
    static TrustedProtectedRebindRecord fromJson(const platform::json::JsonView& view);

    friend bool operator==(const TrustedProtectedRebindRecord&, const TrustedProtectedRebindRecord&) = default;
};

}  // namespace orvel::trusted_core
