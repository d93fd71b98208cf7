#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeNode.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_ipc {

// One entry of a directory page: the node and the cookie that continues the
// enumeration after it.
struct TrustedDirectoryEntry {
    TrustedVolumeNode node;
    std::uint64_t nextCookie = 0;

    // Keyed form: "node" (nested) and "nextCookie", both required.
    nlohmann::json toJson() const;
    // Throws platform::json::JsonError.
    static TrustedDirectoryEntry fromJson(const platform::json::JsonView& view);

    friend bool operator==(const TrustedDirectoryEntry&, const TrustedDirectoryEntry&) = default;
};

}  // namespace orvel::trusted_ipc
