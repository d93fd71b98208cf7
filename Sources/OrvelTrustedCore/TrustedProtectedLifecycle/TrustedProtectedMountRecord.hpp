#pragma once

#include <string>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_core {

// One granted mount of the adapter. It holds the values handed back in the
// mount access, so a repeated mount request is answered from the journal.
// Coded as one JSON object keyed by the field names; decoding requires every
// key with its JSON type and checks no content.
struct TrustedProtectedMountRecord {
    std::string requestDigest;
    std::string mountID;
    std::string requestID;
    std::string accountID;
    std::string checkoutID;
    std::string mountInstanceID;
    std::string namespaceID;
    std::string operatingSystemVersion;
    std::string capabilityEvidenceHash;
    std::string peerPrincipalID;
    std::string peerInstanceID;
    std::string peerCodeIdentity;
    std::string approvalID;
    std::string mountIncarnationID;
    std::string rebindCapability;
    std::string activePeerSessionBindingHash;

    platform::json::Json toJson() const;
    // Throws platform::json::JsonError for a missing key or a wrong type.
    static TrustedProtectedMountRecord fromJson(const platform::json::JsonView& view);

    friend bool operator==(const TrustedProtectedMountRecord&, const TrustedProtectedMountRecord&) = default;
};

}  // namespace orvel::trusted_core
