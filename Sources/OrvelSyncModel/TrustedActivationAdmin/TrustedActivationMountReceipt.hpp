#pragma once

#include <string>
#include <string_view>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

// The binding of the mounted volume and its protected lease to plan,
// admission and device. Decoding checks only the JSON types.
struct TrustedActivationMountReceipt {
    using Json = platform::json::Json;

    static constexpr std::string_view expectedMountPoint = "/Volumes/Quillbank";
    static constexpr std::string_view expectedFSType = "quillbank-t";

    std::string planDigest;
    std::string admissionID;
    std::string admissionDigest;
    std::string deviceIdentityDigest;
    std::string cartridgeBindingDigest;
    std::string authoritySnapshotDigest;
    std::string adminCodeIdentity;
    std::string mountIdentityDigest;
    std::string protectedLeaseReceiptDigest;
    std::string protectedLeaseID;
    std::string bsdWholeDisk;
    std::string mountPoint;
    std::string fsType;
    std::string currentViewHash;
    std::string generationID;

    static TrustedActivationMountReceipt decode(const platform::json::JsonView& object);
    Json encode() const;

    friend bool operator==(const TrustedActivationMountReceipt&, const TrustedActivationMountReceipt&) = default;
};

}  // namespace orvel::sync_model
