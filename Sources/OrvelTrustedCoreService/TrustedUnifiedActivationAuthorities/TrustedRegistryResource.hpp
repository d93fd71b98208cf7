#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedScopedResourceKind.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// One resource bound to an authority at the epoch of the handle that bound
// it; kept in the state under its resource key. Private to the registry.
// Keys on disk: `authorityID`, `epoch`, `kind`, `resourceID`.
struct TrustedRegistryResource {
    TrustedUnifiedScopedResourceKind kind = TrustedUnifiedScopedResourceKind::mount;
    std::string resourceID;   // identifier within its kind
    std::string authorityID;  // the binding handle's authority
    std::int64_t epoch = 0;   // the binding handle's epoch; at least 1

    static auto unifiedFields() {
        return std::tuple{
            unifiedField("kind", &TrustedRegistryResource::kind),
            unifiedField("resourceID", &TrustedRegistryResource::resourceID),
            unifiedField("authorityID", &TrustedRegistryResource::authorityID),
            unifiedField("epoch", &TrustedRegistryResource::epoch),
        };
    }

    // The key the state keeps this resource under (see TrustedAuthorityRegistryKeys).
    std::string key() const;

    // The binding's request digest: lowercase hexadecimal SHA-256 of the
    // canonical bytes. An encoding failure (a text that is not UTF-8) passes on.
    std::string digest() const;

    friend bool operator==(const TrustedRegistryResource&, const TrustedRegistryResource&) = default;
};

}  // namespace orvel::trusted_core_service
