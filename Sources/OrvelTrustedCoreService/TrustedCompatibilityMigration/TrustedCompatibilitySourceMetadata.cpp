/*
 * Builds a metadata value from the imported times, deriving whatever source details the caller
 * leaves out.
 */
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilitySourceMetadata.hpp"

namespace orvel::trusted_core_service {

TrustedCompatibilitySourceMetadata TrustedCompatibilitySourceMetadata::make(
    std::uint32_t mode, std::int64_t createdMilliseconds, std::int64_t modifiedMilliseconds,
    std::optional<std::int64_t> sourceBirthMilliseconds, std::optional<std::int64_t> sourceModifiedMilliseconds,
    std::optional<TrustedCompatibilityTimestampFidelityDecision> timestampFidelityDecision) {
    const std::int64_t birth = sourceBirthMilliseconds.value_or(createdMilliseconds);
    const std::int64_t modified = sourceModifiedMilliseconds.value_or(modifiedMilliseconds);
    // Compares the times after filling, so a given birth of 500 with an absent source time and
    // modified 300 yields the lowered decision, while equal times yield exact.
    const auto decision = timestampFidelityDecision.value_or(
        modified < birth ? TrustedCompatibilityTimestampFidelityDecision::importedCreatedLoweredToSourceModified
                         : TrustedCompatibilityTimestampFidelityDecision::exact);
    // The created time is not lowered here: for that example the caller must already pass 300, or
    // timestampFidelitySummary() refuses the entry.
    return {mode, birth, modified, createdMilliseconds, modifiedMilliseconds, decision};
}

}  // namespace orvel::trusted_core_service
