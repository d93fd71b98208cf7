/*
 * Describes an overlay by its base generation, position and digest, with a JSON key for each. Both
 * TrustedViewReceipt and TrustedIntegrityAttestation nest it under "overlay", so a key changed
 * here changes the JSON of both.
 */
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCoding.hpp"

namespace orvel::sync_model {

// A checkpoint of the overlay of changes laid over a generation.
struct TrustedOverlayCheckpoint {
    std::string overlayID;
    std::string baseGenerationID;
    // The integers have no default initializer: a checkpoint declared without braces leaves them
    // indeterminate, while empty braces set them to 0.
    std::int64_t epoch;
    std::int64_t operationCount;
    std::string digest;

    bool operator==(const TrustedOverlayCheckpoint&) const = default;

    static constexpr auto codingFields() {
        using trusted_authority_coding::field;
        using R = TrustedOverlayCheckpoint;
        return std::make_tuple(field("overlayId", &R::overlayID), field("baseGenerationId", &R::baseGenerationID),
                               field("epoch", &R::epoch), field("operationCount", &R::operationCount),
                               field("digest", &R::digest));
    }
};

}  // namespace orvel::sync_model
