/*
 * Holds a negotiation reply as a plain aggregate and ties each member to its JSON key through
 * codingFields(), the table meant for the shared coding templates.
 */
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCapability.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCoding.hpp"

namespace orvel::sync_model {

// The authority's answer to a capability negotiation. `capabilities` keeps
// the list as received, order and repeats included.
struct TrustedAuthorityNegotiation {
    std::int64_t version;
    std::int64_t selectedVersion;
    std::string mode;
    std::string authorityBuild;
    std::vector<TrustedAuthorityCapability> capabilities;

    // Compares the members in declaration order and the vector element by element, so the same
    // capabilities in another order make two replies unequal.
    bool operator==(const TrustedAuthorityNegotiation&) const = default;

    static constexpr auto codingFields() {
        using trusted_authority_coding::field;
        using R = TrustedAuthorityNegotiation;
        return std::make_tuple(field("version", &R::version), field("selectedVersion", &R::selectedVersion),
                               field("mode", &R::mode), field("authorityBuild", &R::authorityBuild),
                               field("capabilities", &R::capabilities));
    }
};

}  // namespace orvel::sync_model
