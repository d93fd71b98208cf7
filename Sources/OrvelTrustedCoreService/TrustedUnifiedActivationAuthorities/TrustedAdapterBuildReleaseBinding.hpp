#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildReleaseDomain.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// The second-schema statement inside a signed build authorization that ties
// the transition to a protected release: its domain, the artifacts, floors
// and store schema before and after, the guard version, rollback floor and
// signer it carries, the forward and reverse authorization and transition
// receipt digests, and the protected coordinate before and after. The
// signature covers it, since the signing payload embeds it. Every key is
// required on disk; nothing is checked here (a legacy enrollment admits only
// this schema).
struct TrustedAdapterBuildReleaseBinding {
    TrustedAdapterBuildReleaseDomain domain;
    std::string currentArtifactSHA256;
    std::string targetArtifactSHA256;
    std::int64_t currentProtocolFloor = 0;
    std::int64_t targetProtocolFloor = 0;
    std::int64_t currentProtectedStoreSchemaVersion = 0;
    std::int64_t targetProtectedStoreSchemaVersion = 0;
    std::uint64_t accountGuardVersion = 0;
    std::uint64_t rollbackFloorSequence = 0;
    std::string signerKeyID;
    std::int64_t signerAuthorityEpoch = 0;
    std::string forwardAuthorizationDigest;
    std::string reverseAuthorizationDigest;
    std::string transitionReceiptDigest;
    std::string priorProtectedCoordinateDigest;
    std::string targetProtectedCoordinateDigest;

    static auto unifiedFields() {
        using B = TrustedAdapterBuildReleaseBinding;
        return std::tuple{
            unifiedField("domain", &B::domain),
            unifiedField("currentArtifactSHA256", &B::currentArtifactSHA256),
            unifiedField("targetArtifactSHA256", &B::targetArtifactSHA256),
            unifiedField("currentProtocolFloor", &B::currentProtocolFloor),
            unifiedField("targetProtocolFloor", &B::targetProtocolFloor),
            unifiedField("currentProtectedStoreSchemaVersion", &B::currentProtectedStoreSchemaVersion),
            unifiedField("targetProtectedStoreSchemaVersion", &B::targetProtectedStoreSchemaVersion),
            unifiedField("accountGuardVersion", &B::accountGuardVersion),
            unifiedField("rollbackFloorSequence", &B::rollbackFloorSequence),
            unifiedField("signerKeyID", &B::signerKeyID),
            unifiedField("signerAuthorityEpoch", &B::signerAuthorityEpoch),
            unifiedField("forwardAuthorizationDigest", &B::forwardAuthorizationDigest),
            unifiedField("reverseAuthorizationDigest", &B::reverseAuthorizationDigest),
            unifiedField("transitionReceiptDigest", &B::transitionReceiptDigest),
            unifiedField("priorProtectedCoordinateDigest", &B::priorProtectedCoordinateDigest),
            unifiedField("targetProtectedCoordinateDigest", &B::targetProtectedCoordinateDigest),
        };
    }

    friend bool operator==(const TrustedAdapterBuildReleaseBinding&, const TrustedAdapterBuildReleaseBinding&) = default;
};

}  // namespace orvel::trusted_core_service
