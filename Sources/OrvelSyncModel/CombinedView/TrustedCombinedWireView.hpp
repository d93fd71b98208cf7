/*
 * Ties an overlay checkpoint to the hashes and generation identifier of a view, with the key each
 * is coded under.
 */
#pragma once

#include <string>
#include <tuple>

#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCoding.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedOverlayCheckpoint.hpp"

namespace orvel::sync_model {

// The identity of a combined view. Its parent view hash is required.
struct TrustedCombinedWireView {
    // Held by value, so copying the view copies the checkpoint, and equality compares its contents
    // through the checkpoint's own operator==.
    TrustedOverlayCheckpoint overlay;
    std::string parentViewHash;
    std::string viewHash;
    std::string generationID;

    bool operator==(const TrustedCombinedWireView&) const = default;

    static constexpr auto codingFields() {
        using trusted_authority_coding::field;
        using R = TrustedCombinedWireView;
        return std::make_tuple(field("overlay", &R::overlay), field("parentViewHash", &R::parentViewHash),
                               field("viewHash", &R::viewHash), field("generationId", &R::generationID));
    }
};

}  // namespace orvel::sync_model
