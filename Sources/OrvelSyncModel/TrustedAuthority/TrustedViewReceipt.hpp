#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCoding.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedOverlayCheckpoint.hpp"

namespace orvel::sync_model {

// Names one view: a generation with an overlay checkpoint. (The client's
// record; the trusted core's view store keeps a different one.)
struct TrustedViewReceipt {
    std::int64_t version;
    std::string checkoutID;
    std::string generationID;
    TrustedOverlayCheckpoint overlay;
    std::optional<std::string> parentViewHash;
    std::string viewHash;

    bool operator==(const TrustedViewReceipt&) const = default;

    static constexpr auto codingFields() {
        using trusted_authority_coding::AbsentMember;
        using trusted_authority_coding::field;
        using R = TrustedViewReceipt;
        return std::make_tuple(field("version", &R::version), field("checkoutId", &R::checkoutID),
                               field("generationId", &R::generationID), field("overlay", &R::overlay),
                               field("parentViewHash", &R::parentViewHash, AbsentMember::null),
                               field("viewHash", &R::viewHash));
    }
};

}  // namespace orvel::sync_model
