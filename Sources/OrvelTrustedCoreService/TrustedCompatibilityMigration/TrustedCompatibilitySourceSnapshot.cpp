#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilitySourceSnapshot.hpp"

#include <algorithm>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationError.hpp"

namespace orvel::trusted_core_service {

namespace {

using trusted_core::TrustedSupportedNamespaceRecord;
using Decision = TrustedCompatibilityTimestampFidelityDecision;

// One element of the timestamp-fidelity list; exists only while the digest is
// taken.
struct FidelityRecord {
    std::string path;
    std::string logicalID;
    std::int64_t sourceBirthMilliseconds = 0;
    std::int64_t sourceModifiedMilliseconds = 0;
    std::int64_t importedCreatedMilliseconds = 0;
    std::int64_t importedModifiedMilliseconds = 0;
    Decision decision = Decision::exact;

    static constexpr auto compatibilityFields() {
        using F = FidelityRecord;
        return std::tuple{
            compatibilityField("path", &F::path),
            compatibilityField("logicalID", &F::logicalID),
            compatibilityField("sourceBirthMilliseconds", &F::sourceBirthMilliseconds),
            compatibilityField("sourceModifiedMilliseconds", &F::sourceModifiedMilliseconds),
            compatibilityField("importedCreatedMilliseconds", &F::importedCreatedMilliseconds),
            compatibilityField("importedModifiedMilliseconds", &F::importedModifiedMilliseconds),
            compatibilityField("decision", &F::decision),
        };
    }
};

// The metadata of each record, in `records` order, when the map's keys are
// exactly the records' paths as texts, each named once; else `reason`.
std::vector<const TrustedCompatibilitySourceMetadata*> coveredMetadata(
    const std::vector<TrustedSupportedNamespaceRecord>& records, const TrustedCompatibilityPathMetadataMap& map,
    const char* reason) {
    if (map.size() != records.size()) throw TrustedCompatibilityMigrationError::invalidSource(reason);
    std::vector<const TrustedCompatibilitySourceMetadata*> covered;
    covered.reserve(records.size());
    std::vector<const TrustedCompatibilityPathMetadataMap::Entry*> seen;
    seen.reserve(records.size());
    for (const auto& record : records) {
        const auto* entry = map.find(record.path);
        if (entry == nullptr) throw TrustedCompatibilityMigrationError::invalidSource(reason);
        seen.push_back(entry);
        covered.push_back(&entry->metadata);
    }
    // Equal sizes: the key set equals the path set unless two records name
    // the same text, and so the same entry.
    std::sort(seen.begin(), seen.end());
    if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) {
        throw TrustedCompatibilityMigrationError::invalidSource(reason);
    }
    return covered;
}

}  // namespace

std::vector<trusted_core::TrustedSupportedNamespaceMetadataRecord>
TrustedCompatibilitySourceSnapshot::supportedMetadataRecords() const {
    const auto covered = coveredMetadata(records, metadataByPath, "supported metadata coverage");
    std::vector<trusted_core::TrustedSupportedNamespaceMetadataRecord> result;
    result.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& record = records[i];
        const auto& metadata = *covered[i];
        result.push_back({trusted_core::TrustedSupportedNamespaceMetadataRecord::schemaVersion, record.path,
                          record.logicalID, record.kind, metadata.mode, metadata.createdMilliseconds,
                          metadata.modifiedMilliseconds});
    }
    return result;
}

trusted_core::TrustedSupportedNamespaceMetadataSummary TrustedCompatibilitySourceSnapshot::supportedMetadataSummary()
    const {
    const auto metadata = supportedMetadataRecords();
    return trusted_core::TrustedSupportedNamespaceMetadataInventoryHasher::summarize(metadata, records);
}

TrustedCompatibilityTimestampFidelitySummary TrustedCompatibilitySourceSnapshot::timestampFidelitySummary() const {
    static constexpr const char* coverage = "timestamp fidelity coverage";
    static constexpr const char* decisionReason = "timestamp fidelity decision";
    const auto covered = coveredMetadata(records, metadataByPath, coverage);

    std::vector<std::size_t> order(records.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return trusted_core::TrustedSupportedNamespaceInventoryHasher::canonicalPathOrder(records[a], records[b]);
    });

    std::int64_t lowered = 0;
    CompatibilityJson list = CompatibilityJson::array();
    list.get_ref<CompatibilityJson::array_t&>().reserve(order.size());
    for (const std::size_t index : order) {
        const auto& record = records[index];
        const auto& metadata = *covered[index];
        if (metadata.modifiedMilliseconds != metadata.sourceModifiedMilliseconds) {
            throw TrustedCompatibilityMigrationError::invalidSource(decisionReason);
        }
        if (metadata.createdMilliseconds !=
            std::min(metadata.sourceBirthMilliseconds, metadata.sourceModifiedMilliseconds)) {
            throw TrustedCompatibilityMigrationError::invalidSource(decisionReason);
        }
        const Decision expected = metadata.sourceModifiedMilliseconds < metadata.sourceBirthMilliseconds
                                      ? Decision::importedCreatedLoweredToSourceModified
                                      : Decision::exact;
        if (metadata.timestampFidelityDecision != expected) {
            throw TrustedCompatibilityMigrationError::invalidSource(decisionReason);
        }
        if (expected == Decision::importedCreatedLoweredToSourceModified) ++lowered;
        list.push_back(TrustedCompatibilityCoding<FidelityRecord>::encode(
            {record.path, record.logicalID, metadata.sourceBirthMilliseconds, metadata.sourceModifiedMilliseconds,
             metadata.createdMilliseconds, metadata.modifiedMilliseconds, metadata.timestampFidelityDecision}));
    }
    const std::string bytes = TrustedCompatibilityMigrationCanonical::encoder().encode(list);
    return {static_cast<std::int64_t>(order.size()), TrustedCompatibilityMigrationCanonical::digest(bytes), lowered};
}

}  // namespace orvel::trusted_core_service
