#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCoding.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedMetadataValue.hpp"

namespace orvel::sync_model {

// One file or directory of a combined view. An absent content digest is
// written as null (the key is always there); every other member, the root's
// parent included, is required.
struct TrustedCombinedNode {
    std::optional<std::string> contentDigest;
    std::string itemVersion;
    std::string kind;
    std::string logicalID;
    std::map<std::string, TrustedMetadataValue> metadata;
    std::string name;
    std::string parentLogicalID;
    std::int64_t size;

    bool operator==(const TrustedCombinedNode&) const = default;

    static constexpr auto codingFields() {
        using trusted_authority_coding::AbsentMember;
        using trusted_authority_coding::field;
        using R = TrustedCombinedNode;
        return std::make_tuple(field("contentDigest", &R::contentDigest, AbsentMember::null),
                               field("itemVersion", &R::itemVersion), field("kind", &R::kind),
                               field("logicalId", &R::logicalID), field("metadata", &R::metadata),
                               field("name", &R::name), field("parentLogicalId", &R::parentLogicalID),
                               field("size", &R::size));
    }
};

}  // namespace orvel::sync_model
