#pragma once

#include <cstdint>
#include <optional>
#include <tuple>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCoding.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityTimestampFidelityDecision.hpp"

namespace orvel::trusted_core_service {

// The mode and times of one source path: the times the source recorded and
// the ones the node receives when imported.
struct TrustedCompatibilitySourceMetadata {
    std::uint32_t mode = 0;
    std::int64_t sourceBirthMilliseconds = 0;
    std::int64_t sourceModifiedMilliseconds = 0;
    std::int64_t createdMilliseconds = 0;
    std::int64_t modifiedMilliseconds = 0;
    TrustedCompatibilityTimestampFidelityDecision timestampFidelityDecision =
        TrustedCompatibilityTimestampFidelityDecision::exact;

    // Fills what is absent: the source birth time from `createdMilliseconds`,
    // the source modification time from `modifiedMilliseconds`, and the
    // decision as `importedCreatedLoweredToSourceModified` when the source
    // modification time is below the source birth time, else `exact`. Given
    // values are kept as they are; nothing is checked.
    static TrustedCompatibilitySourceMetadata make(
        std::uint32_t mode, std::int64_t createdMilliseconds, std::int64_t modifiedMilliseconds,
        std::optional<std::int64_t> sourceBirthMilliseconds = std::nullopt,
        std::optional<std::int64_t> sourceModifiedMilliseconds = std::nullopt,
        std::optional<TrustedCompatibilityTimestampFidelityDecision> timestampFidelityDecision = std::nullopt);

    static constexpr auto compatibilityFields() {
        using M = TrustedCompatibilitySourceMetadata;
        return std::tuple{
            compatibilityField("mode", &M::mode),
            compatibilityField("sourceBirthMilliseconds", &M::sourceBirthMilliseconds),
            compatibilityField("sourceModifiedMilliseconds", &M::sourceModifiedMilliseconds),
            compatibilityField("createdMilliseconds", &M::createdMilliseconds),
            compatibilityField("modifiedMilliseconds", &M::modifiedMilliseconds),
            compatibilityField("timestampFidelityDecision", &M::timestampFidelityDecision),
        };
    }

    friend bool operator==(const TrustedCompatibilitySourceMetadata& a, const TrustedCompatibilitySourceMetadata& b) {
        return compatibilityEqual(a, b);
    }
};

}  // namespace orvel::trusted_core_service
