/*
 * Carries the texts of a rebind request and maps them to their JSON keys. The previous binding
 * hash has a namesake in TrustedMountRebindReceipt, which adds the new one.
 */
#pragma once

#include <string>
#include <tuple>

#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCoding.hpp"

namespace orvel::sync_model {

// Asks the authority to move a bound mount to the caller's current peer
// session.
struct TrustedMountRebindRequest {
    // The five members are all strings, so a positional initializer with two of them swapped still
    // compiles; designated initializers make such a slip visible.
    std::string requestID;
    std::string mountID;
    std::string mountIncarnationID;
    std::string rebindCapability;
    std::string previousPeerSessionBindingHash;

    bool operator==(const TrustedMountRebindRequest&) const = default;

    static constexpr auto codingFields() {
        using trusted_authority_coding::field;
        using R = TrustedMountRebindRequest;
        return std::make_tuple(field("requestId", &R::requestID), field("mountId", &R::mountID),
                               field("mountIncarnationId", &R::mountIncarnationID),
                               field("rebindCapability", &R::rebindCapability),
                               field("previousPeerSessionBindingHash", &R::previousPeerSessionBindingHash));
    }
};

}  // namespace orvel::sync_model
