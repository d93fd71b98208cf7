#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeAccess.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeNode.hpp"
#include "Platform/Crypto/Uuid.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_ipc {

// What opening a cartridge yields: the access coordinates, the volume's
// identity and its root directory. A plain value: building one checks nothing.
struct TrustedVolumeSession {
    TrustedVolumeAccess access;
    platform::crypto::Uuid volumeUUID = platform::crypto::Uuid::fromBytes({});
    std::string namespaceDigest;
    TrustedVolumeNode root;
    bool readOnly = false;

    // Keyed form: "access" and "root" as nested objects, "volumeUUID" in the
    // keyed UUID form, all members required.
    nlohmann::json toJson() const;
    // Throws platform::json::JsonError.
    static TrustedVolumeSession fromJson(const platform::json::JsonView& view);

    friend bool operator==(const TrustedVolumeSession&, const TrustedVolumeSession&) = default;
};

}  // namespace orvel::trusted_ipc
