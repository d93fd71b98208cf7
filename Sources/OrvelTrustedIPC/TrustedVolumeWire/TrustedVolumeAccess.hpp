#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_ipc {

// The coordinates every volume call acts under. A plain value: building one
// checks nothing; the payload validation and the authority coordinates apply
// the rules on its texts.
struct TrustedVolumeAccess {
    std::string sessionID;
    std::string mountID;
    std::string leaseID;
    std::string viewHash;
    std::string generationID;

    // Keyed form: one member per field, named as the field; all required.
    nlohmann::json toJson() const;
    // Throws platform::json::JsonError for a missing member or a wrong type.
    static TrustedVolumeAccess fromJson(const platform::json::JsonView& view);

    friend bool operator==(const TrustedVolumeAccess&, const TrustedVolumeAccess&) = default;
};

}  // namespace orvel::trusted_ipc
