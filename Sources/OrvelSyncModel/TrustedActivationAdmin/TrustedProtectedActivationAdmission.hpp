#pragma once

#include <cstdint>
#include <string>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

// The protected control's admission of one activation operation. Decoding
// checks only the JSON types; the bindings to the plan and to the journal's
// compatibility transition receipt are checked where the journal is.
struct TrustedProtectedActivationAdmission {
    using Json = platform::json::Json;

    std::string admissionOperationID;
    std::string admissionID;
    std::string admissionDigest;
    std::string planDigest;
    std::string authoritySnapshotDigest;
    std::string currentViewHash;
    std::string generationID;
    std::string adminCodeIdentity;
    std::string compatibilityTransitionReceiptDigest;
    bool compatibilityAbsent = false;
    bool authorityDrained = false;
    std::int64_t expiresAtMs = 0;

    static TrustedProtectedActivationAdmission decode(const platform::json::JsonView& object);
    Json encode() const;

    friend bool operator==(const TrustedProtectedActivationAdmission&,
                           const TrustedProtectedActivationAdmission&) = default;
};

}  // namespace orvel::sync_model
