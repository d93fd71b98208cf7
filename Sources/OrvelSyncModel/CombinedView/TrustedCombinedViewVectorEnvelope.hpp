#pragma once

#include <string>
#include <tuple>

#include "OrvelSyncModel/CombinedView/TrustedCombinedViewVectorPayload.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCoding.hpp"

namespace orvel::sync_model {

// One combined-view vector document: the payload and the text that its
// producer names as the SHA-256 of the payload's canonical encoding. That
// text is carried as it is: nothing computes or checks it, so two envelopes
// with equal payloads and different digest texts are unequal. Coded through
// TrustedAuthorityJSONCoder.
struct TrustedCombinedViewVectorEnvelope {
    std::string canonicalPayloadSha256;
    TrustedCombinedViewVectorPayload payload;

    bool operator==(const TrustedCombinedViewVectorEnvelope&) const = default;

    static constexpr auto codingFields() {
        using trusted_authority_coding::field;
        using R = TrustedCombinedViewVectorEnvelope;
        return std::make_tuple(field("canonicalPayloadSha256", &R::canonicalPayloadSha256),
                               field("payload", &R::payload));
    }
};

}  // namespace orvel::sync_model
