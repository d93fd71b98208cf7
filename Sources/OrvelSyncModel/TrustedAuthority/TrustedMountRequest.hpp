/*
 * Describes a mount to be bound as a flat set of texts with their JSON keys. TrustedMountBinding
 * nests this struct whole, so a member or key changed here also changes the JSON of the binding.
 */
#pragma once

#include <string>
#include <tuple>

#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCoding.hpp"

namespace orvel::sync_model {

// What a mount adapter asks the authority to bind.
struct TrustedMountRequest {
    std::string requestID;
    std::string accountID;
    std::string checkoutID;
    std::string mountInstanceID;
    std::string namespaceID;
    // Held as free text like the other members: this struct accepts any string, the empty one
    // included, and checks none of them.
    std::string platform;
    std::string adapter;
    std::string osVersion;
    std::string capabilityEvidenceHash;

    bool operator==(const TrustedMountRequest&) const = default;

    static constexpr auto codingFields() {
        using trusted_authority_coding::field;
        using R = TrustedMountRequest;
        return std::make_tuple(field("requestId", &R::requestID), field("accountId", &R::accountID),
                               field("checkoutId", &R::checkoutID), field("mountInstanceId", &R::mountInstanceID),
                               field("namespaceId", &R::namespaceID), field("platform", &R::platform),
                               field("adapter", &R::adapter), field("osVersion", &R::osVersion),
                               field("capabilityEvidenceHash", &R::capabilityEvidenceHash));
    }
};

}  // namespace orvel::sync_model
