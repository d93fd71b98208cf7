#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"
#include "OrvelTrustedCore/TrustedProjectionRecords.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCoding.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationRelationshipV2.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilitySourceProfileV2.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityVerifiedTargetEnrollment.hpp"

namespace orvel::trusted_core_service {

// The inputs a relationship is derived from. The source profile supplies every
// source and target identifier. Both derivations are plain copies: they
// compare nothing and cannot fail.
struct TrustedCompatibilityMigrationRelationshipBasis {
    std::string sourceAuthorizationDigest;
    std::string sourceFrozenCaptureDigest;
    TrustedCompatibilitySourceProfileV2 sourceProfile;
    std::string targetGenesisClaimDigest;
    trusted_core::TrustedProjectionViewCoordinate targetView;
    trusted_core::TrustedSupportedNamespaceInventorySummary targetInventory;
    trusted_core::TrustedSupportedNamespaceMetadataSummary targetMetadata;
    std::uint64_t genesisMaximumInode = 0;
    std::string genesisInodeInventoryDigest;

    // Schema version 1, the profile's target identifiers, `enrollmentDigest`,
    // and the basis's view, summaries and genesis fields.
    TrustedCompatibilityVerifiedTargetEnrollment targetEnrollment(const std::string& enrollmentDigest) const;
    // Schema version 4; source and target identifiers from the profile, the
    // other fields from the basis, `targetEnrollment` embedded unchanged with
    // its `enrollmentDigest` copied beside it. The enrolment is not compared
    // with the profile or the basis: a verifier must do that.
    TrustedCompatibilityMigrationRelationshipV2 relationship(
        const TrustedCompatibilityVerifiedTargetEnrollment& targetEnrollment) const;
    // relationship(targetEnrollment(enrollmentDigest)): the two agree by construction.
    TrustedCompatibilityMigrationRelationshipV2 relationship(const std::string& targetEnrollmentDigest) const;

    static constexpr auto compatibilityFields() {
        using B = TrustedCompatibilityMigrationRelationshipBasis;
        return std::tuple{
            compatibilityField("sourceAuthorizationDigest", &B::sourceAuthorizationDigest),
            compatibilityField("sourceFrozenCaptureDigest", &B::sourceFrozenCaptureDigest),
            compatibilityField("sourceProfile", &B::sourceProfile),
            compatibilityField("targetGenesisClaimDigest", &B::targetGenesisClaimDigest),
            compatibilityField("targetView", &B::targetView),
            compatibilityField("targetInventory", &B::targetInventory),
            compatibilityField("targetMetadata", &B::targetMetadata),
            compatibilityField("genesisMaximumInode", &B::genesisMaximumInode),
            compatibilityField("genesisInodeInventoryDigest", &B::genesisInodeInventoryDigest),
        };
    }

    friend bool operator==(const TrustedCompatibilityMigrationRelationshipBasis& a,
                           const TrustedCompatibilityMigrationRelationshipBasis& b) {
        return compatibilityEqual(a, b);
    }
};

}  // namespace orvel::trusted_core_service
