#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCoding.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedMetadataValue.hpp"
#include "Platform/Crypto/Bytes.hpp"

namespace orvel::sync_model {

// One change to the namespace of a view, named by logical identities. Absent
// optionals are left out of the JSON; a null inside `metadata` is the null
// value under its key, while a null `metadata` member is an absent map.
struct TrustedLogicalMutation {
    std::string kind;
    std::optional<std::string> logicalID;
    std::optional<std::string> parentLogicalID;
    std::optional<std::string> destinationParentLogicalID;
    std::optional<std::string> name;
    std::optional<platform::crypto::Bytes> content;
    std::optional<std::map<std::string, TrustedMetadataValue>> metadata;

    bool operator==(const TrustedLogicalMutation&) const = default;

    static constexpr auto codingFields() {
        using trusted_authority_coding::field;
        using R = TrustedLogicalMutation;
        return std::make_tuple(field("kind", &R::kind), field("logicalId", &R::logicalID),
                               field("parentLogicalId", &R::parentLogicalID),
                               field("destinationParentLogicalId", &R::destinationParentLogicalID),
                               field("name", &R::name), field("content", &R::content),
                               field("metadata", &R::metadata));
    }
    static constexpr std::array<std::string_view, 7> codingWriteOrder = {
        "kind", "name", "content", "metadata", "logicalId", "parentLogicalId", "destinationParentLogicalId"};
};

}  // namespace orvel::sync_model
