/*
 * Defines the record of one frozen capture as plain data plus a table that ties each JSON key to
 * its member. The table lets shared compatibility code handle the record without naming its
 * fields, and equality is delegated to that shared code as well. The struct enforces nothing
 * itself, so values that disagree with one another can be held.
 */
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCoding.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityOfflineFreezeReceipt.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilitySourceInventory.hpp"

namespace orvel::trusted_core_service {

// One capture of a frozen source: the freeze it relies on, the source
// inventory and the measures of the frozen tree, closed by a capture digest.
// Decoding checks shape only: the capture digest is not recomputed and the
// frozen measures are not held against the inventory.
struct TrustedCompatibilityFrozenCaptureReceipt {
    static constexpr std::int64_t schemaVersion = 3;

    // Named version because the static constant already takes the name schemaVersion. It starts at
    // 3 but is an ordinary member, so it can hold another number.
    std::int64_t version = schemaVersion;  // JSON key "schemaVersion"
    std::string sourceAuthorizationDigest;
    TrustedCompatibilityOfflineFreezeReceipt offlineFreezeReceipt;
    TrustedCompatibilitySourceInventory sourceInventory;
    std::string frozenParentIdentityDigest;
    std::string frozenRootIdentityDigest;
    std::int64_t frozenExcludedMetadataCount = 0;
    std::string frozenExcludedMetadataDigest;
    // Byte totals are unsigned 64-bit while the item counts around them are signed; the table
    // below takes each type from its member pointer.
    std::uint64_t frozenLogicalByteCount = 0;
    std::uint64_t frozenAllocatedByteCount = 0;
    std::int64_t frozenSparseFileCount = 0;
    std::int64_t frozenSupportedMetadataCount = 0;
    std::string frozenSupportedMetadataDigest;
    std::string captureDigest;

    // A new member needs an entry here as well, or code that walks the table will not see it. The
    // key strings are the external names: renaming a member is harmless to them, while changing a
    // string changes the JSON.
    static constexpr auto compatibilityFields() {
        using R = TrustedCompatibilityFrozenCaptureReceipt;
        return std::tuple{
            compatibilityField("schemaVersion", &R::version),
            compatibilityField("sourceAuthorizationDigest", &R::sourceAuthorizationDigest),
            compatibilityField("offlineFreezeReceipt", &R::offlineFreezeReceipt),
            compatibilityField("sourceInventory", &R::sourceInventory),
            compatibilityField("frozenParentIdentityDigest", &R::frozenParentIdentityDigest),
            compatibilityField("frozenRootIdentityDigest", &R::frozenRootIdentityDigest),
            compatibilityField("frozenExcludedMetadataCount", &R::frozenExcludedMetadataCount),
            compatibilityField("frozenExcludedMetadataDigest", &R::frozenExcludedMetadataDigest),
            compatibilityField("frozenLogicalByteCount", &R::frozenLogicalByteCount),
            compatibilityField("frozenAllocatedByteCount", &R::frozenAllocatedByteCount),
            compatibilityField("frozenSparseFileCount", &R::frozenSparseFileCount),
            compatibilityField("frozenSupportedMetadataCount", &R::frozenSupportedMetadataCount),
            compatibilityField("frozenSupportedMetadataDigest", &R::frozenSupportedMetadataDigest),
            compatibilityField("captureDigest", &R::captureDigest),
        };
    }

    // Also used by the equality of TrustedCompatibilityFrozenSource, so a change in what counts as
    // equal here carries over to it.
    friend bool operator==(const TrustedCompatibilityFrozenCaptureReceipt& a,
                           const TrustedCompatibilityFrozenCaptureReceipt& b) {
        return compatibilityEqual(a, b);
    }
};

}  // namespace orvel::trusted_core_service
