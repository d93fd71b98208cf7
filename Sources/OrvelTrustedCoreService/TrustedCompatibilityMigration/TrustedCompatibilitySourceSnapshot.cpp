#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilitySourceSnapshot.hpp"

#include <algorithm>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationError.hpp"
#include "Platform/Crypto/Sha256.hpp"

namespace orvel::trusted_core_service {

namespace {

using trusted_core::TrustedSupportedNamespaceRecord;
using Decision = TrustedCompatibilityTimestampFidelityDecision;

// One element of the timestamp-fidelity list; exists only while the digest is
// taken, and is written, never read.
struct FidelityRecord {
    std::string_view path;  // borrowed from the namespace record
    std::string_view logicalID;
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
    // Equal sizes: the key set equals the path set unless two records name
    // the same text, and so the same entry.
    std::vector<bool> seen(map.size(), false);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& record = records[i];
        // A map read from JSON, or filled in record order, holds each record's
        // entry at the record's own position; look further only when not.
        const auto index = map.hasKeyAt(i, record.path) ? std::optional<std::size_t>(i) : map.indexOf(record.path);
        if (!index || seen[*index]) throw TrustedCompatibilityMigrationError::invalidSource(reason);
        seen[*index] = true;
        covered.push_back(&map.at(*index).metadata);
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
    const auto pathLess = [&](std::size_t a, std::size_t b) {
        return trusted_core::TrustedSupportedNamespaceInventoryHasher::canonicalPathOrder(records[a], records[b]);
    };
    // Records usually arrive in canonical order already.
    if (!std::is_sorted(order.begin(), order.end(), pathLess)) std::sort(order.begin(), order.end(), pathLess);

    std::int64_t lowered = 0;
    for (const std::size_t index : order) {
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
    }

    // Every entry is checked before anything is encoded, so a refusal never
    // depends on the encoder. The list is hashed as it is written, element by
    // element: its canonical array is "[", the elements' canonical objects
    // joined by "," and "]", so neither the encoded list nor a JSON tree of
    // it is ever held whole.
    platform::crypto::Sha256 sha;
    sha.update(std::string_view("["));
    bool first = true;
    std::string element;
    for (const std::size_t index : order) {
        const auto& record = records[index];
        const auto& metadata = *covered[index];
        element.clear();
        TrustedCompatibilityMigrationCanonical::appendFlat(
            FidelityRecord{record.path, record.logicalID, metadata.sourceBirthMilliseconds,
                           metadata.sourceModifiedMilliseconds, metadata.createdMilliseconds,
                           metadata.modifiedMilliseconds, metadata.timestampFidelityDecision},
            element);
        if (!first) sha.update(std::string_view(","));
        first = false;
        sha.update(std::string_view(element));
    }
    sha.update(std::string_view("]"));
    return {static_cast<std::int64_t>(order.size()), sha.finalize().hex(), lowered};
}

}  // namespace orvel::trusted_core_service
