/*
 * Holds the summary values of a source tree as plain members and ties each one to a JSON key in a
 * single field list. The struct travels by value inside the source profile and the source
 * snapshot. Whoever builds it supplies all the numbers and digests, and equality is left to the
 * shared field coding.
 */
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCoding.hpp"

namespace orvel::trusted_core_service {

// The counts, byte totals and digests that describe a legacy source tree.
// Built memberwise; it neither computes nor checks any of its values.
struct TrustedCompatibilitySourceInventory {
    // The default for new values only; version is an ordinary member and may hold another number,
    // which nothing here rejects.
    static constexpr std::int64_t schemaVersion = 7;
    // The private-cleanup digest of a source without private-cleanup nodes:
    // SHA-256 of "quillbank-private-cleanup-v1", one zero byte, "empty".
    static const std::string& emptyPrivateCleanupDigest();

    std::int64_t version = schemaVersion;  // JSON key "schemaVersion"
    std::int64_t count = 0;
    std::string digest;
    std::int64_t supportedMetadataCount = 0;
    std::string supportedMetadataDigest;
    // The snapshot's timestampFidelitySummary() derives values of these three kinds from its
    // records: a count, a digest and the number of lowered entries. A record born at 500 and
    // modified at 300 counts as lowered, one with both times at 500 does not.
    std::int64_t timestampFidelityCount = 0;
    std::string timestampFidelityDigest;
    std::int64_t timestampCreatedLoweredCount = 0;
    // Member order matters to positional initialization: this total and the next have the same
    // type, so swapping them still compiles.
    std::uint64_t logicalByteCount = 0;
    std::uint64_t allocatedByteCount = 0;
    std::int64_t sparseFileCount = 0;
    std::uint64_t retainedPathByteCount = 0;
    std::uint64_t retainedMetadataByteCount = 0;
    std::int64_t privateCleanupNodeCount = 0;
    std::uint64_t privateCleanupAllocatedByteCount = 0;
    // Not filled in from emptyPrivateCleanupDigest() when the node count is zero; the builder
    // assigns it.
    std::string privateCleanupDigest;
    std::int64_t excludedMetadataCount = 0;
    std::string excludedMetadataDigest;
    std::string sourceParentIdentityDigest;
    std::string sourceRootIdentityDigest;

    // Uses member pointers, so the list exists without an instance. A new member needs an entry
    // here as well, or code that works from the list does not see it.
    static constexpr auto compatibilityFields() {
        using I = TrustedCompatibilitySourceInventory;
        // A tuple, because the entries point to members of different types: signed counts,
        // unsigned byte totals and strings.
        return std::tuple{
            compatibilityField("schemaVersion", &I::version),
            compatibilityField("count", &I::count),
            compatibilityField("digest", &I::digest),
            compatibilityField("supportedMetadataCount", &I::supportedMetadataCount),
            compatibilityField("supportedMetadataDigest", &I::supportedMetadataDigest),
            compatibilityField("timestampFidelityCount", &I::timestampFidelityCount),
            compatibilityField("timestampFidelityDigest", &I::timestampFidelityDigest),
            compatibilityField("timestampCreatedLoweredCount", &I::timestampCreatedLoweredCount),
            compatibilityField("logicalByteCount", &I::logicalByteCount),
            compatibilityField("allocatedByteCount", &I::allocatedByteCount),
            compatibilityField("sparseFileCount", &I::sparseFileCount),
            compatibilityField("retainedPathByteCount", &I::retainedPathByteCount),
            compatibilityField("retainedMetadataByteCount", &I::retainedMetadataByteCount),
            compatibilityField("privateCleanupNodeCount", &I::privateCleanupNodeCount),
            compatibilityField("privateCleanupAllocatedByteCount", &I::privateCleanupAllocatedByteCount),
            compatibilityField("privateCleanupDigest", &I::privateCleanupDigest),
            compatibilityField("excludedMetadataCount", &I::excludedMetadataCount),
            compatibilityField("excludedMetadataDigest", &I::excludedMetadataDigest),
            compatibilityField("sourceParentIdentityDigest", &I::sourceParentIdentityDigest),
            compatibilityField("sourceRootIdentityDigest", &I::sourceRootIdentityDigest),
        };
    }

    friend bool operator==(const TrustedCompatibilitySourceInventory& a, const TrustedCompatibilitySourceInventory& b) {
        return compatibilityEqual(a, b);
    }
};

}  // namespace orvel::trusted_core_service
