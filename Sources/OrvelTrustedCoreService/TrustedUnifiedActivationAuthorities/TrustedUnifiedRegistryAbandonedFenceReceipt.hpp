#pragma once

#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildTransitionReceipt.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedRegistryReleaseFence.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// The registry's receipt that a release fence was abandoned before
// activation: the abandoned fence (abandoned flag set), the adapter-build
// authority's `aborted` receipt of the cancelled release, and the digest of
// the abandonment material, which is also the abandonment's request digest
// stored under the fence's abandon ID. Only the registry builds one.
//
// Keys on disk, every one required: `abortedAuthorityReceipt`, `fence`,
// `registryAbandonDigest`.
struct TrustedUnifiedRegistryAbandonedFenceReceipt {
    TrustedUnifiedRegistryReleaseFence fence;
    TrustedAdapterBuildTransitionReceipt abortedAuthorityReceipt;
    std::string registryAbandonDigest;

    static auto unifiedFields() {
        using R = TrustedUnifiedRegistryAbandonedFenceReceipt;
        return std::tuple{
            unifiedField("fence", &R::fence),
            unifiedField("abortedAuthorityReceipt", &R::abortedAuthorityReceipt),
            unifiedField("registryAbandonDigest", &R::registryAbandonDigest),
        };
    }

    friend bool operator==(const TrustedUnifiedRegistryAbandonedFenceReceipt&,
                           const TrustedUnifiedRegistryAbandonedFenceReceipt&) = default;
};

}  // namespace orvel::trusted_core_service
