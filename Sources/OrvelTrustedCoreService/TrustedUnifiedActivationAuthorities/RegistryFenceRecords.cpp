// Operation IDs, resource keys and digests of the registry's release fence
// records.

#include <utility>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAuthorityRegistryKeys.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedRegistryAbandonedFenceReceipt.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedRegistryReleaseFence.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedUnifiedRegistryReleasedFenceProof.hpp"

namespace orvel::trusted_core_service {

namespace {

// Adds no separator, so the prefix has to bring its own. The result depends on nothing but its
// inputs: asking again for the same release operation gives the same ID.
std::string releaseFenceOperationID(std::string_view prefix, std::string_view releaseOperationID) {
    std::string id(prefix);
    id += releaseOperationID;
    return id;
}

}  // namespace

// The acquire, release and abandon IDs of one release operation differ only in their prefix, so
// each step can be found again from the release operation ID alone.
std::string TrustedUnifiedRegistryReleaseFence::acquireID(std::string_view releaseOperationID) {
    return releaseFenceOperationID(acquirePrefix, releaseOperationID);
}

std::string TrustedUnifiedRegistryReleaseFence::releaseID(std::string_view releaseOperationID) {
    return releaseFenceOperationID(releasePrefix, releaseOperationID);
}

std::string TrustedUnifiedRegistryReleaseFence::abandonID(std::string_view releaseOperationID) {
    return releaseFenceOperationID(abandonPrefix, releaseOperationID);
}

// Works on a copy with both end marks cleared, so a fence that has ended can be compared with, or
// rebuilt as, its held form. The original stays unchanged.
TrustedUnifiedRegistryReleaseFence TrustedUnifiedRegistryReleaseFence::held() const {
    TrustedUnifiedRegistryReleaseFence fence = *this;
    fence.releasedAfterActivation = false;
    fence.abandonedBeforeActivation = false;
    return fence;
}

std::string TrustedUnifiedRegistryReleaseFence::resourceKey() const {
    return TrustedAuthorityRegistryKeys::resourceKey(TrustedUnifiedScopedResourceKind::releaseFence, resourceID);
}

// Computed from the canonical form at each call, so it follows any change to the proof.
std::string TrustedUnifiedRegistryReleasedFenceProof::digest() const {
    return TrustedActivationCanonical::digest(TrustedActivationCanonical::data(*this));
}

TrustedUnifiedRegistryReleasedFenceCapability TrustedUnifiedRegistryReleasedFenceCapability::of(
    TrustedUnifiedRegistryReleasedFenceProof proof) {
    // The digest must be taken before the proof is moved. Braced initialisers are evaluated from
    // left to right, so calling digest() inside the braces would read a moved-from proof.
    std::string digest = proof.digest();
    return {std::move(proof), std::move(digest)};
}

}  // namespace orvel::trusted_core_service
