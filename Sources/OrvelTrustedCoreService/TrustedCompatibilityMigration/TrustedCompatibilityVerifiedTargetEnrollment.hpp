/*
 * Carries the verified target of a migration as plain data. One table ties each JSON key to its
 * member by pointer, and equality is left to the shared migration coding, so the struct holds no
 * logic of its own.
 */
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"
#include "OrvelTrustedCore/TrustedProjectionRecords.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCoding.hpp"

namespace orvel::trusted_core_service {

// The verified target of a migration: authority, account, checkout and
// namespace, the digest of the authority's verified enrolment, and what its
// genesis import produced. Carries results only; it checks nothing and has no
// digest of its own.
struct TrustedCompatibilityVerifiedTargetEnrollment {
    // The value a new object starts with in `version`. Being static, it is no part of an object
    // and can't be the field that is written, which is why that field has another name.
    static constexpr std::int64_t schemaVersion = 1;

    // An ordinary member that can be set to another value than the constant, so code that relies
    // on the version has to look at this field.
    std::int64_t version = schemaVersion;  // JSON key "schemaVersion"
    std::string authorityID;
    std::string accountID;
    std::string checkoutID;
    std::string namespaceID;
    std::string enrollmentDigest;
    trusted_core::TrustedProjectionViewCoordinate targetView;
    trusted_core::TrustedSupportedNamespaceInventorySummary namespaceInventory;
    trusted_core::TrustedSupportedNamespaceMetadataSummary metadataInventory;
    // Unsigned, so an inode number above the signed 64-bit range still fits; 0 until it is set.
    std::uint64_t genesisMaximumInode = 0;
    std::string genesisInodeInventoryDigest;

    // A new member needs an entry here as well. The key is a text apart from the member's name, so
    // renaming a member leaves the JSON key as it was.
    static constexpr auto compatibilityFields() {
        using T = TrustedCompatibilityVerifiedTargetEnrollment;
        return std::tuple{
            compatibilityField("schemaVersion", &T::version),
            compatibilityField("authorityID", &T::authorityID),
            compatibilityField("accountID", &T::accountID),
            compatibilityField("checkoutID", &T::checkoutID),
            compatibilityField("namespaceID", &T::namespaceID),
            compatibilityField("enrollmentDigest", &T::enrollmentDigest),
            compatibilityField("targetView", &T::targetView),
            compatibilityField("namespaceInventory", &T::namespaceInventory),
            compatibilityField("metadataInventory", &T::metadataInventory),
            compatibilityField("genesisMaximumInode", &T::genesisMaximumInode),
            compatibilityField("genesisInodeInventoryDigest", &T::genesisInodeInventoryDigest),
        };
    }

    // Not defaulted: what counts as equal is decided by compatibilityEqual, and a change there
    // reaches this type too.
    friend bool operator==(const TrustedCompatibilityVerifiedTargetEnrollment& a,
                           const TrustedCompatibilityVerifiedTargetEnrollment& b) {
        return compatibilityEqual(a, b);
    }
};

}  // namespace orvel::trusted_core_service
