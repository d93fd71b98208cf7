#pragma once

#include <array>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCoding.hpp"

namespace orvel::trusted_core_service {

// How the imported created time of a node was derived from its source times.
enum class TrustedCompatibilityTimestampFidelityDecision {
    // The imported created time is the source birth time.
    exact,
    // The source was modified before its recorded birth; the imported created
    // time is lowered to the source modification time.
    importedCreatedLoweredToSourceModified,
};

template <>
struct TrustedCompatibilityEnumTexts<TrustedCompatibilityTimestampFidelityDecision> {
    static constexpr std::array<std::string_view, 2> texts{"exact", "importedCreatedLoweredToSourceModified"};
};

}  // namespace orvel::trusted_core_service
