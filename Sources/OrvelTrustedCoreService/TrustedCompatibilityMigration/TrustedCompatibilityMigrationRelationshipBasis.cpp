/*
 * Derives a target enrolment and a relationship from one basis by copying fields, without any
 * check on the way. The overload that takes a digest first builds the enrolment from this same
 * basis and hands it to the other overload, so a relationship is filled in one place. Both result
 * types are filled by position, which ties the order of the values here to the order in which
 * those types declare their members.
 */
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationRelationshipBasis.hpp"

namespace orvel::trusted_core_service {

TrustedCompatibilityVerifiedTargetEnrollment TrustedCompatibilityMigrationRelationshipBasis::targetEnrollment(
    const std::string& enrollmentDigest) const {
    return {TrustedCompatibilityVerifiedTargetEnrollment::schemaVersion,
            sourceProfile.targetAuthorityID,
            sourceProfile.targetAccountID,
            sourceProfile.targetCheckoutID,
            sourceProfile.targetNamespaceID,
            enrollmentDigest,
            targetView,
            targetInventory,
            targetMetadata,
            genesisMaximumInode,
            genesisInodeInventoryDigest};
}

// Inside this body `targetEnrollment` is the parameter, which hides the method of the same name.
TrustedCompatibilityMigrationRelationshipV2 TrustedCompatibilityMigrationRelationshipBasis::relationship(
    const TrustedCompatibilityVerifiedTargetEnrollment& targetEnrollment) const {
    // Neighbouring values are often strings, so two swapped lines would still compile and put,
    // say, the account identifier in the checkout field.
    return {TrustedCompatibilityMigrationRelationshipV2::schemaVersion,
            sourceProfile.transactionID,
            sourceAuthorizationDigest,
            sourceProfile.sourceAccountID,
            sourceProfile.sourceProfileID,
            sourceProfile.sourceProfileAuthorityDigest,
            sourceProfile.sourceRepositoryID,
            sourceProfile.sourceInventory,
            sourceFrozenCaptureDigest,
            sourceProfile.targetAuthorityID,
            sourceProfile.targetAccountID,
            sourceProfile.targetCheckoutID,
            sourceProfile.targetNamespaceID,
            targetEnrollment,
            targetEnrollment.enrollmentDigest,
            targetGenesisClaimDigest,
            targetView,
            targetInventory,
            targetMetadata,
            genesisMaximumInode,
            genesisInodeInventoryDigest};
}

TrustedCompatibilityMigrationRelationshipV2 TrustedCompatibilityMigrationRelationshipBasis::relationship(
    const std::string& targetEnrollmentDigest) const {
    return relationship(targetEnrollment(targetEnrollmentDigest));
}

}  // namespace orvel::trusted_core_service
