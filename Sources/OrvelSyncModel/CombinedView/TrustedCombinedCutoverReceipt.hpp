/*
 * Holds a cutover's decision, hashes and identifiers as plain text and lists each member with its
 * coded key. The member pointers in that list give generic coding code access to the values, so
 * the struct holds no parsing of its own.
 */
#pragma once

#include <string>
#include <tuple>

#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCoding.hpp"

namespace orvel::sync_model {

// The receipt of a cutover from a source view to a target view.
struct TrustedCombinedCutoverReceipt {
    std::string decision;
    std::string sourceOverlayDigest;
    std::string sourceViewHash;
    std::string successorOverlayDigest;
    std::string targetViewHash;
    std::string requestID;
    std::string targetGenerationID;

    bool operator==(const TrustedCombinedCutoverReceipt&) const = default;

    static constexpr auto codingFields() {
        using trusted_authority_coding::field;
        using R = TrustedCombinedCutoverReceipt;
        // Keys are spelled separately from members: requestID is coded as "requestId". Renaming a
        // member leaves the coded form alone, while changing a key string changes it.
        return std::make_tuple(field("decision", &R::decision), field("sourceOverlayDigest", &R::sourceOverlayDigest),
                               field("sourceViewHash", &R::sourceViewHash),
                               field("successorOverlayDigest", &R::successorOverlayDigest),
                               field("targetViewHash", &R::targetViewHash), field("requestId", &R::requestID),
                               field("targetGenerationId", &R::targetGenerationID));
    }
};

}  // namespace orvel::sync_model
