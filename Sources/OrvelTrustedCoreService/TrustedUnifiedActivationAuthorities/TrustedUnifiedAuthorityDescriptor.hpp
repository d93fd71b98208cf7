#pragma once

#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// One registrable unified authority and where its store lives: the store
// directory is "authorities", then `rootComponent`, then "core" below the
// registry root. A plain value: nothing is checked when it is built or
// decoded; registration checks the identifiers and the path component.
// Keys on disk: `accountID`, `authorityID`, `checkoutID`,
// `enrollmentAdapterCodeIdentity`, `rootComponent`; every key is required.
struct TrustedUnifiedAuthorityDescriptor {
    std::string authorityID;  // the key the registry keeps the descriptor under
    std::string accountID;    // account of the coordinate the authority serves
    std::string checkoutID;   // checkout of the coordinate the authority serves
    std::string rootComponent;  // one path component naming the store directory
    std::string enrollmentAdapterCodeIdentity;  // the mount adapter enrolled with it

    static auto unifiedFields() {
        using D = TrustedUnifiedAuthorityDescriptor;
        return std::tuple{
            unifiedField("authorityID", &D::authorityID),
            unifiedField("accountID", &D::accountID),
            unifiedField("checkoutID", &D::checkoutID),
            unifiedField("rootComponent", &D::rootComponent),
            unifiedField("enrollmentAdapterCodeIdentity", &D::enrollmentAdapterCodeIdentity),
        };
    }

    // The registration digest: the lowercase hexadecimal SHA-256 of the
    // canonical bytes. An encoding failure (a text that is not UTF-8) passes on.
    std::string digest() const;

    friend bool operator==(const TrustedUnifiedAuthorityDescriptor&, const TrustedUnifiedAuthorityDescriptor&) = default;
};

}  // namespace orvel::trusted_core_service
