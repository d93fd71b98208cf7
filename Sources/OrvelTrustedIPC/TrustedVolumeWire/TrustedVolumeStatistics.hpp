#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_ipc {

// The volume's space and file counts.
struct TrustedVolumeStatistics {
    std::uint64_t totalBytes = 0;
    std::uint64_t availableBytes = 0;
    std::uint64_t usedBytes = 0;
    std::uint64_t totalFiles = 0;
    std::uint64_t freeFiles = 0;

    // Keyed form: one number member per field, all required.
    nlohmann::json toJson() const;
    // Throws platform::json::JsonError.
    static TrustedVolumeStatistics fromJson(const platform::json::JsonView& view);

    friend bool operator==(const TrustedVolumeStatistics&, const TrustedVolumeStatistics&) = default;
};

}  // namespace orvel::trusted_ipc
