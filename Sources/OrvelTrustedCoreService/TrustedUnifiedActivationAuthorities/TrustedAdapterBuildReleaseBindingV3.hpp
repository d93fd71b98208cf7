#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildReleaseDomain.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// The current, strict release binding of a signed build authorization (its
// signed schema is version 4, whatever the type's name says): the
// second-schema statement plus the unified authority's root component, the
// enrolling adapter's code identity, the artifact identity digests before
// and after and the authority keyring it was signed under. Every key is
// required on disk; nothing is checked here (a strict enrollment admits only
// this schema).
struct TrustedAdapterBuildReleaseBindingV3 {
    // The binding's schema version (the type constant; the member of the same
    // meaning is the version a binding states) and the domain text of the
    // signing payload of an authorization that carries it.
    static constexpr std::int64_t currentSchemaVersion = 4;
    static constexpr std::string_view signingDomain = "quillbank-signed-adapter-build-release-transition-v4";

    std::int64_t schemaVersion = currentSchemaVersion;
    TrustedAdapterBuildReleaseDomain domain;
    std::string rootComponent;
    std::string enrollmentAdapterCodeIdentity;
    std::string currentArtifactSHA256;
    std::string targetArtifactSHA256;
    std::string currentArtifactIdentitySHA256;
    std::string targetArtifactIdentitySHA256;
    std::int64_t currentProtocolFloor = 0;
    std::int64_t targetProtocolFloor = 0;
    std::int64_t currentProtectedStoreSchemaVersion = 0;
    std::int64_t targetProtectedStoreSchemaVersion = 0;
    std::uint64_t accountGuardVersion = 0;
    std::uint64_t rollbackFloorSequence = 0;
    std::string signerKeyID;
    std::int64_t signerAuthorityEpoch = 0;
    std::int64_t authorityKeyringVersion = 0;
    std::string authorityKeyringDigest;
    std::string forwardAuthorizationDigest;
    std::string reverseAuthorizationDigest;
    std::string transitionReceiptDigest;
    std::string priorProtectedCoordinateDigest;
    std::string targetProtectedCoordinateDigest;

    static auto unifiedFields() {
        using B = TrustedAdapterBuildReleaseBindingV3;
        return std::tuple{
            unifiedField("schemaVersion", &B::schemaVersion),
            unifiedField("domain", &B::domain),
            unifiedField("rootComponent", &B::rootComponent),
            unifiedField("enrollmentAdapterCodeIdentity", &B::enrollmentAdapterCodeIdentity),
            unifiedField("currentArtifactSHA256", &B::currentArtifactSHA256),
            unifiedField("targetArtifactSHA256", &B::targetArtifactSHA256),
            unifiedField("currentArtifactIdentitySHA256", &B::currentArtifactIdentitySHA256),
            unifiedField("targetArtifactIdentitySHA256", &B::targetArtifactIdentitySHA256),
            unifiedField("currentProtocolFloor", &B::currentProtocolFloor),
            unifiedField("targetProtocolFloor", &B::targetProtocolFloor),
            unifiedField("currentProtectedStoreSchemaVersion", &B::currentProtectedStoreSchemaVersion),
            unifiedField("targetProtectedStoreSchemaVersion", &B::targetProtectedStoreSchemaVersion),
            unifiedField("accountGuardVersion", &B::accountGuardVersion),
            unifiedField("rollbackFloorSequence", &B::rollbackFloorSequence),
            unifiedField("signerKeyID", &B::signerKeyID),
            unifiedField("signerAuthorityEpoch", &B::signerAuthorityEpoch),
            unifiedField("authorityKeyringVersion", &B::authorityKeyringVersion),
            unifiedField("authorityKeyringDigest", &B::authorityKeyringDigest),
            unifiedField("forwardAuthorizationDigest", &B::forwardAuthorizationDigest),
            unifiedField("reverseAuthorizationDigest", &B::reverseAuthorizationDigest),
            unifiedField("transitionReceiptDigest", &B::transitionReceiptDigest),
            unifiedField("priorProtectedCoordinateDigest", &B::priorProtectedCoordinateDigest),
            unifiedField("targetProtectedCoordinateDigest", &B::targetProtectedCoordinateDigest),
        };
    }

    friend bool operator==(const TrustedAdapterBuildReleaseBindingV3&,
                           const TrustedAdapterBuildReleaseBindingV3&) = default;
};

}  // namespace orvel::trusted_core_service
