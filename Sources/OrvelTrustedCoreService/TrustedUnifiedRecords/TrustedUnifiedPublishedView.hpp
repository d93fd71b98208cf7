/*
 * A plain value of three texts, encoded through its field list and compared as a whole, so two
 * views with the same `viewHash` but another `generationID` or `routeHash` are unequal, which the
 * validation of recovered state relies on.
 */
#pragma once

#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// The coordinate of one published or protected view of the projection.
struct TrustedUnifiedPublishedView {
    std::string viewHash;
    std::string generationID;
    std::string routeHash;

    static constexpr auto unifiedFields() {
        return std::tuple{
            unifiedField("viewHash", &TrustedUnifiedPublishedView::viewHash),
            unifiedField("generationID", &TrustedUnifiedPublishedView::generationID),
            unifiedField("routeHash", &TrustedUnifiedPublishedView::routeHash),
        };
    }
    friend bool operator==(const TrustedUnifiedPublishedView&, const TrustedUnifiedPublishedView&) = default;
};

}  // namespace orvel::trusted_core_service
