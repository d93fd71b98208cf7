#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// The binding of one logical node of a view to the inode and handle the
// volume presents it under.
struct TrustedUnifiedNodeBinding {
    std::string logicalID;
    std::uint64_t inode = 0;
    std::string handleID;  // equal to `logicalID` in a well-formed binding
    std::uint32_t mode = 0;  // permission bits
    std::int64_t createdMilliseconds = 0;
    std::int64_t modifiedMilliseconds = 0;
    std::string itemVersion;
    std::optional<std::string> contentDigest;  // absent for nodes without content

    static constexpr auto unifiedFields() {
        using B = TrustedUnifiedNodeBinding;
        return std::tuple{
            unifiedField("logicalID", &B::logicalID),
            unifiedField("inode", &B::inode),
            unifiedField("handleID", &B::handleID),
            unifiedField("mode", &B::mode),
            unifiedField("createdMilliseconds", &B::createdMilliseconds),
            unifiedField("modifiedMilliseconds", &B::modifiedMilliseconds),
            unifiedField("itemVersion", &B::itemVersion),
            unifiedField("contentDigest", &B::contentDigest),
        };
    }
    friend bool operator==(const TrustedUnifiedNodeBinding&, const TrustedUnifiedNodeBinding&) = default;
};

}  // namespace orvel::trusted_core_service
