#pragma once

#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildActivatedReleaseProof.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedAuthorityRegistryReceipt.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedRegistryReleaseFence.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// The registry's proof that a release fence was released after its
// protected release was activated: the released fence (released flag set),
// the adapter-build authority's activated-release proof with the digest of
// the capability that was presented, the digest of the release material
// (also the release's request digest), and the registry receipt recorded
// under the fence's release ID. Only the registry builds one.
//
// Keys on disk, every one required: `activatedAuthorityCapabilityDigest`,
// `activatedAuthorityProof`, `fence`, `registryReceipt`,
// `registryReleaseDigest`.
struct TrustedUnifiedRegistryReleasedFenceProof {
    TrustedUnifiedRegistryReleaseFence fence;
    TrustedAdapterBuildActivatedReleaseProof activatedAuthorityProof;
    std::string activatedAuthorityCapabilityDigest;  // the presented capability's canonicalReceiptDigest
    std::string registryReleaseDigest;               // digest of the release material
    TrustedUnifiedAuthorityRegistryReceipt registryReceipt;

    static auto unifiedFields() {
        using P = TrustedUnifiedRegistryReleasedFenceProof;
        return std::tuple{
            unifiedField("fence", &P::fence),
            unifiedField("activatedAuthorityProof", &P::activatedAuthorityProof),
            unifiedField("activatedAuthorityCapabilityDigest", &P::activatedAuthorityCapabilityDigest),
            unifiedField("registryReleaseDigest", &P::registryReleaseDigest),
            unifiedField("registryReceipt", &P::registryReceipt),
        };
    }

    // Lowercase hexadecimal SHA-256 of the proof's canonical JSON. An
    // encoding failure (a text that is not UTF-8) passes on.
    std::string digest() const;

    friend bool operator==(const TrustedUnifiedRegistryReleasedFenceProof&,
                           const TrustedUnifiedRegistryReleasedFenceProof&) = default;
};

// A released-fence proof together with its digest, as `releaseReleaseFence`
// returns it and `validateReleasedFenceCapability` checks it. A holder keeps
// it as returned: any change to the proof no longer matches
// `canonicalProofDigest`. Held in memory only, never coded.
struct TrustedUnifiedRegistryReleasedFenceCapability {
    TrustedUnifiedRegistryReleasedFenceProof proof;
    std::string canonicalProofDigest;

    // The capability of `proof`, its digest computed.
    static TrustedUnifiedRegistryReleasedFenceCapability of(TrustedUnifiedRegistryReleasedFenceProof proof);

    friend bool operator==(const TrustedUnifiedRegistryReleasedFenceCapability&,
                           const TrustedUnifiedRegistryReleasedFenceCapability&) = default;
};

}  // namespace orvel::trusted_core_service
