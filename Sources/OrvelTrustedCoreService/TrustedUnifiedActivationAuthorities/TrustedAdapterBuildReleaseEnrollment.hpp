#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedAdapterBuildReleaseDomain.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCoding.hpp"

namespace orvel::trusted_core_service {

// The release baseline an adapter-build authority is enrolled with: its
// release domain, the enrolled artifact, floors and signer, and the enrolled
// protected coordinate. Without `releaseAuthorizationSchemaVersion` it is a
// legacy enrollment (second-schema release bindings only); with version 4
// and the five strict fields after it, a strict one (current bindings only).
// The authority checks it when it is constructed and on every state read;
// the record itself accepts any values.
//
// On disk the nine baseline fields and the four fields from
// `releaseAuthorizationSchemaVersion` to `authorityKeyringDigest` are always
// written, each of those four as null when absent; `rootComponent` and
// `enrollmentAdapterCodeIdentity` are left out when absent. A missing key or
// a null reads as absent for all six optional fields, so an enrollment whose
// absent schema fields were left out decodes but is not in its written form.
struct TrustedAdapterBuildReleaseEnrollment {
    TrustedAdapterBuildReleaseDomain domain;
    std::string artifactSHA256;
    std::int64_t protocolFloor = 0;
    std::int64_t protectedStoreSchemaVersion = 0;
    std::uint64_t accountGuardVersion = 0;
    std::uint64_t rollbackFloorSequence = 0;
    std::string signerKeyID;
    std::int64_t signerAuthorityEpoch = 0;
    std::string protectedCoordinateDigest;
    std::optional<std::int64_t> releaseAuthorizationSchemaVersion;
    std::optional<std::string> artifactIdentitySHA256;
    std::optional<std::int64_t> authorityKeyringVersion;
    std::optional<std::string> authorityKeyringDigest;
    std::optional<std::string> rootComponent;
    std::optional<std::string> enrollmentAdapterCodeIdentity;

    static auto unifiedFields() {
        using E = TrustedAdapterBuildReleaseEnrollment;
        return std::tuple{
            unifiedField("domain", &E::domain),
            unifiedField("artifactSHA256", &E::artifactSHA256),
            unifiedField("protocolFloor", &E::protocolFloor),
            unifiedField("protectedStoreSchemaVersion", &E::protectedStoreSchemaVersion),
            unifiedField("accountGuardVersion", &E::accountGuardVersion),
            unifiedField("rollbackFloorSequence", &E::rollbackFloorSequence),
            unifiedField("signerKeyID", &E::signerKeyID),
            unifiedField("signerAuthorityEpoch", &E::signerAuthorityEpoch),
            unifiedField("protectedCoordinateDigest", &E::protectedCoordinateDigest),
            unifiedNullableField("releaseAuthorizationSchemaVersion", &E::releaseAuthorizationSchemaVersion),
            unifiedNullableField("artifactIdentitySHA256", &E::artifactIdentitySHA256),
            unifiedNullableField("authorityKeyringVersion", &E::authorityKeyringVersion),
            unifiedNullableField("authorityKeyringDigest", &E::authorityKeyringDigest),
            unifiedField("rootComponent", &E::rootComponent),
            unifiedField("enrollmentAdapterCodeIdentity", &E::enrollmentAdapterCodeIdentity),
        };
    }

    friend bool operator==(const TrustedAdapterBuildReleaseEnrollment&,
                           const TrustedAdapterBuildReleaseEnrollment&) = default;
};

}  // namespace orvel::trusted_core_service
