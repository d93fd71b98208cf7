#pragma once

#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// The scope a protected release belongs to: the unified authority that owns
// it, the account and checkout of its coordinate, and the digest naming its
// protected namespace. Release enrollments and release bindings carry it as
// their `domain`. Nothing is checked here.
// Keys on disk: `accountID`, `authorityID`, `checkoutID`, `namespaceDigest`.
struct TrustedAdapterBuildReleaseDomain {
    std::string authorityID;
    std::string accountID;
    std::string checkoutID;
    std::string namespaceDigest;

    static auto unifiedFields() {
        using D = TrustedAdapterBuildReleaseDomain;
        return std::tuple{
            unifiedField("authorityID", &D::authorityID),
            unifiedField("accountID", &D::accountID),
            unifiedField("checkoutID", &D::checkoutID),
            unifiedField("namespaceDigest", &D::namespaceDigest),
        };
    }

    friend bool operator==(const TrustedAdapterBuildReleaseDomain&, const TrustedAdapterBuildReleaseDomain&) = default;
};

}  // namespace orvel::trusted_core_service
