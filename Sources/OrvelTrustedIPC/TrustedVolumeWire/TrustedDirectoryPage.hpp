#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedDirectoryEntry.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_ipc {

// The entries a directory enumeration returns, in order, and the directory
// verifier they were produced under. A plain value: building one checks
// nothing (the bound of one page is trustedVolumeMaximumDirectoryEntries).
struct TrustedDirectoryPage {
    std::vector<TrustedDirectoryEntry> entries;
    std::uint64_t verifier = 0;

    // Keyed form: "entries" as a list in page order, and "verifier".
    nlohmann::json toJson() const;
    // Throws platform::json::JsonError.
    static TrustedDirectoryPage fromJson(const platform::json::JsonView& view);

    // Equal when the entry lists are equal element by element, in order.
    friend bool operator==(const TrustedDirectoryPage&, const TrustedDirectoryPage&) = default;
};

}  // namespace orvel::trusted_ipc
