#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeAccess.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeOpenMode.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_ipc {

// The handle that opening a file yields. A plain value: building one checks
// nothing.
struct TrustedVolumeOpenHandle {
    std::string openID;
    TrustedVolumeAccess access;
    std::uint64_t inode = 0;
    std::string handleID;
    TrustedVolumeOpenMode mode = TrustedVolumeOpenMode::read;

    // Keyed form: one member per field, "access" nested, the mode as its
    // text; all members required.
    nlohmann::json toJson() const;
    // Throws platform::json::JsonError.
    static TrustedVolumeOpenHandle fromJson(const platform::json::JsonView& view);

    friend bool operator==(const TrustedVolumeOpenHandle&, const TrustedVolumeOpenHandle&) = default;
};

}  // namespace orvel::trusted_ipc
