/*
 * Pairs a mutation with a request identity and the hash of the view it is submitted against, and
 * gives the three their JSON keys and write order.
 */
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <tuple>

#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCoding.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedLogicalMutation.hpp"

namespace orvel::sync_model {

// A mutation submitted against an expected view.
struct TrustedLogicalMutationRequest {
    std::string requestID;
    std::string expectedViewHash;
    TrustedLogicalMutation mutation;

    bool operator==(const TrustedLogicalMutationRequest&) const = default;

    // The mutation stays whole under its own key instead of being flattened, so its keys can't
    // clash with the ones here.
    static constexpr auto codingFields() {
        using trusted_authority_coding::field;
        using R = TrustedLogicalMutationRequest;
        return std::make_tuple(field("requestId", &R::requestID), field("expectedViewHash", &R::expectedViewHash),
                               field("mutation", &R::mutation));
    }
    static constexpr std::array<std::string_view, 3> codingWriteOrder = {"expectedViewHash", "mutation", "requestId"};
};

}  // namespace orvel::sync_model
