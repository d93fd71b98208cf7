/*
 * Holds one migration relationship as a plain aggregate, together with the list of names that ties
 * each stored member to its key. A relationship is filled by position from a basis, and the shared
 * coding helpers then reach its members through that list, for example when two values are
 * compared. A new member therefore needs a place in the declaration order, in the brace list that
 * fills the struct and in the field list. The struct has no constructor, since declaring one would
 * end the filling by position.
 */
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"
#include "OrvelTrustedCore/TrustedProjectionRecords.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCoding.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilitySourceInventory.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityVerifiedTargetEnrollment.hpp"

namespace orvel::trusted_core_service {

// What a relationship authority signs: the source (transaction,
// authorisation, account, profile, repository, inventory, frozen capture) and
// the target (authority, account, checkout, namespace, the embedded verified
// enrolment and its digest, genesis claim, view, summaries, genesis inodes).
// Stored as given. A verifier must hold the target fields against the
// embedded enrolment itself: nothing here compares them.
struct TrustedCompatibilityMigrationRelationshipV2 {
    // A static constant takes no part in brace initialisation, so the first value of a brace list
    // goes to `version`.
    static constexpr std::int64_t schemaVersion = 4;

    // The default applies when no value is given. Another number can be stored, and nothing in
    // this struct compares it with `schemaVersion`.
    std::int64_t version = schemaVersion;  // JSON key "schemaVersion"
    std::string sourceTransactionID;
    std::string sourceAuthorizationDigest;
    std::string sourceAccountID;
    std::string sourceProfileID;
    std::string sourceProfileAuthorityDigest;
    std::string sourceRepositoryID;
    TrustedCompatibilitySourceInventory sourceInventory;
    std::string sourceFrozenCaptureDigest;
    std::string targetAuthorityID;
    std::string targetAccountID;
    std::string targetCheckoutID;
    std::string targetNamespaceID;
    // Embedded by value, with its own copies of the target identifiers, view, summaries and
    // genesis fields. The same facts thus stand twice in one relationship, here and in the members
    // around it.
    TrustedCompatibilityVerifiedTargetEnrollment targetEnrollment;
    // Equals `targetEnrollment.enrollmentDigest` when a basis built this value; a value filled in
    // another way can hold a different text.
    std::string targetEnrollmentDigest;
    std::string targetGenesisClaimDigest;
    trusted_core::TrustedProjectionViewCoordinate targetView;
    trusted_core::TrustedSupportedNamespaceInventorySummary targetInventory;
    trusted_core::TrustedSupportedNamespaceMetadataSummary targetMetadata;
    std::uint64_t genesisMaximumInode = 0;
    std::string genesisInodeInventoryDigest;

    // Pairs names with pointers to members, not with values, so the list needs no object and one
    // list serves both sides of a comparison.
    static constexpr auto compatibilityFields() {
        using R = TrustedCompatibilityMigrationRelationshipV2;
        // The first name differs from its member because `schemaVersion` is already taken by the
        // constant above.
        return std::tuple{
            compatibilityField("schemaVersion", &R::version),
            compatibilityField("sourceTransactionID", &R::sourceTransactionID),
            compatibilityField("sourceAuthorizationDigest", &R::sourceAuthorizationDigest),
            compatibilityField("sourceAccountID", &R::sourceAccountID),
            compatibilityField("sourceProfileID", &R::sourceProfileID),
            compatibilityField("sourceProfileAuthorityDigest", &R::sourceProfileAuthorityDigest),
            compatibilityField("sourceRepositoryID", &R::sourceRepositoryID),
            compatibilityField("sourceInventory", &R::sourceInventory),
            compatibilityField("sourceFrozenCaptureDigest", &R::sourceFrozenCaptureDigest),
            compatibilityField("targetAuthorityID", &R::targetAuthorityID),
            compatibilityField("targetAccountID", &R::targetAccountID),
            compatibilityField("targetCheckoutID", &R::targetCheckoutID),
            compatibilityField("targetNamespaceID", &R::targetNamespaceID),
            compatibilityField("targetEnrollment", &R::targetEnrollment),
            compatibilityField("targetEnrollmentDigest", &R::targetEnrollmentDigest),
            compatibilityField("targetGenesisClaimDigest", &R::targetGenesisClaimDigest),
            compatibilityField("targetView", &R::targetView),
            compatibilityField("targetInventory", &R::targetInventory),
            compatibilityField("targetMetadata", &R::targetMetadata),
            compatibilityField("genesisMaximumInode", &R::genesisMaximumInode),
            compatibilityField("genesisInodeInventoryDigest", &R::genesisInodeInventoryDigest),
        };
    }

    friend bool operator==(const TrustedCompatibilityMigrationRelationshipV2& a,
                           const TrustedCompatibilityMigrationRelationshipV2& b) {
        return compatibilityEqual(a, b);
    }
};

}  // namespace orvel::trusted_core_service
