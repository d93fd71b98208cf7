/*
 * Carries two recovery counters and an optional view hash, with their JSON keys.
 * TrustedPublicationStatus nests it under "recovery".
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCoding.hpp"

namespace orvel::sync_model {

// Counters of publication recovery.
struct TrustedPublicationRecovery {
    std::int64_t finalized;
    std::int64_t aborted;
    // Absent is distinct from an empty string: the defaulted equality treats the two as different,
    // and the coding table gives the absent case its own AbsentMember::null setting.
    std::optional<std::string> currentViewHash;

    bool operator==(const TrustedPublicationRecovery&) const = default;

    static constexpr auto codingFields() {
        using trusted_authority_coding::AbsentMember;
        using trusted_authority_coding::field;
        using R = TrustedPublicationRecovery;
        return std::make_tuple(field("finalized", &R::finalized), field("aborted", &R::aborted),
                               field("currentViewHash", &R::currentViewHash, AbsentMember::null));
    }
};

}  // namespace orvel::sync_model
