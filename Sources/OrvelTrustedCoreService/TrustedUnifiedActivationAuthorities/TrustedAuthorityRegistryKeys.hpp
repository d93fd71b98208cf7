#pragma once

#include <string>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedScopedResourceKind.hpp"

namespace orvel::trusted_core_service {

// The member names of the registry state's per-coordinate and resource maps.
struct TrustedAuthorityRegistryKeys {
    TrustedAuthorityRegistryKeys() = delete;

    // The coordinate key of (accountID, checkoutID): the number of
    // user-perceived characters (extended grapheme clusters) of accountID in
    // decimal, ":", accountID, the same count of checkoutID, ":", checkoutID.
    // "acct" and "co1" give "4:acct3:co1"; "é" gives the count 1 whether it
    // is written precomposed or as "e" and a combining acute. Two different
    // pairs never give the same key, also when an identifier holds ":".
    // A text that is not valid UTF-8 has no characters to count: it fails
    // with TrustedUnifiedActivationError::invalidRequest("accountID") or
    // ("checkoutID"). Nothing else fails.
    static std::string coordinate(std::string_view accountID, std::string_view checkoutID);

    // The resource key of (kind, resourceID): the kind's raw value, ":",
    // resourceID ("mount:m1"). Never fails.
    static std::string resourceKey(TrustedUnifiedScopedResourceKind kind, std::string_view resourceID);
};

}  // namespace orvel::trusted_core_service
