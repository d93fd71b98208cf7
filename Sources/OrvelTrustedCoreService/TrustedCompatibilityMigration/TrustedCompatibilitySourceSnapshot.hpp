#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"
#include "OrvelTrustedCore/TrustedSupportedNamespaceRecord.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCoding.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityPathMetadataMap.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilitySourceInventory.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityTimestampFidelitySummary.hpp"

namespace orvel::trusted_core_service {

// A source's inventory with its namespace records, the metadata of each path
// and the logical identifiers it retired. Built memberwise without checks; the
// three computations below hold its parts against each other.
struct TrustedCompatibilitySourceSnapshot {
    static constexpr std::int64_t schemaVersion = 4;

    std::int64_t version = schemaVersion;  // JSON key "schemaVersion"
    TrustedCompatibilitySourceInventory inventory;
    std::vector<trusted_core::TrustedSupportedNamespaceRecord> records;
    TrustedCompatibilityPathMetadataMap metadataByPath;
    std::vector<std::string> retiredLogicalIDs;

    // One metadata record per namespace record, in `records` order, with
    // schema version 1, the record's path, identity and kind and the
    // metadata's mode, created and modified times. invalidSource("supported
    // metadata coverage") unless the map's keys are exactly the records'
    // paths (as texts), each once.
    std::vector<trusted_core::TrustedSupportedNamespaceMetadataRecord> supportedMetadataRecords() const;

    // The metadata inventory summary of those records beside `records`; the
    // view store's inventory and metadata errors pass through unchanged, so it
    // succeeds only for records in canonical path order.
    trusted_core::TrustedSupportedNamespaceMetadataSummary supportedMetadataSummary() const;

    // The fidelity list of every record, ordered by the UTF-8 bytes of its
    // path whatever the order of `records`, each entry checked against its
    // decision; its count, the digest of its canonical JSON array and the
    // number of lowered entries. invalidSource("timestamp fidelity coverage")
    // or ("timestamp fidelity decision"); the encoder's error passes through.
    TrustedCompatibilityTimestampFidelitySummary timestampFidelitySummary() const;

    static constexpr auto compatibilityFields() {
        using S = TrustedCompatibilitySourceSnapshot;
        return std::tuple{
            compatibilityField("schemaVersion", &S::version),
            compatibilityField("inventory", &S::inventory),
            compatibilityField("records", &S::records),
            compatibilityField("metadataByPath", &S::metadataByPath),
            compatibilityField("retiredLogicalIDs", &S::retiredLogicalIDs),
        };
    }

    friend bool operator==(const TrustedCompatibilitySourceSnapshot& a, const TrustedCompatibilitySourceSnapshot& b) {
        return compatibilityEqual(a, b);
    }
};

}  // namespace orvel::trusted_core_service
