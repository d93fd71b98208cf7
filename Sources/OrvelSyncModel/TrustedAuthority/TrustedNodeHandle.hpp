/*
 * Describes one node of a view together with the lease, view and generation it belongs to, and
 * maps it to JSON. TrustedViewBinding nests one as its root handle, and TrustedReadResult returns
 * one beside the bytes read.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCoding.hpp"

namespace orvel::sync_model {

// One file or directory of a leased view, as a handle the authority issued.
struct TrustedNodeHandle {
    std::string handleID;
    std::string leaseID;
    std::string viewHash;
    std::string generationID;
    std::string nodeID;
    // Optional, so code that walks towards the root must test it before use.
    std::optional<std::string> parentNodeID;
    std::string name;
    std::string kind;
    std::int64_t size;
    std::optional<std::string> contentDigest;
    std::string itemVersion;

    bool operator==(const TrustedNodeHandle&) const = default;

    static constexpr auto codingFields() {
        using trusted_authority_coding::AbsentMember;
        using trusted_authority_coding::field;
        using R = TrustedNodeHandle;
        // The two optionals pass AbsentMember::null, a choice the optionals of
        // TrustedLogicalMutation don't make; those are left out of the JSON when absent.
        return std::make_tuple(field("handleId", &R::handleID), field("leaseId", &R::leaseID),
                               field("viewHash", &R::viewHash), field("generationId", &R::generationID),
                               field("nodeId", &R::nodeID), field("parentNodeId", &R::parentNodeID, AbsentMember::null),
                               field("name", &R::name), field("kind", &R::kind), field("size", &R::size),
                               field("contentDigest", &R::contentDigest, AbsentMember::null),
                               field("itemVersion", &R::itemVersion));
    }
};

}  // namespace orvel::sync_model
