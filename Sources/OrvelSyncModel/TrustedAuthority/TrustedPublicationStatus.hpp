/*
 * Joins a checkout's current view with its recovery counters in one value and maps both to nested
 * JSON members. The view is optional, so a status can exist for a checkout without one.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "OrvelSyncModel/TrustedAuthority/TrustedAuthorityCoding.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedPublicationRecovery.hpp"
#include "OrvelSyncModel/TrustedAuthority/TrustedViewReceipt.hpp"

namespace orvel::sync_model {

// The authority's publication state for a checkout.
struct TrustedPublicationStatus {
    std::int64_t version;
    std::string checkoutID;
    // Independent of the optional hash inside `recovery`: this struct doesn't compare the two, so
    // one may be present while the other is absent.
    std::optional<TrustedViewReceipt> currentView;
    TrustedPublicationRecovery recovery;

    bool operator==(const TrustedPublicationStatus&) const = default;

    static constexpr auto codingFields() {
        using trusted_authority_coding::AbsentMember;
        using trusted_authority_coding::field;
        using R = TrustedPublicationStatus;
        return std::make_tuple(field("version", &R::version), field("checkoutId", &R::checkoutID),
                               field("currentView", &R::currentView, AbsentMember::null),
                               field("recovery", &R::recovery));
    }
};

}  // namespace orvel::sync_model
