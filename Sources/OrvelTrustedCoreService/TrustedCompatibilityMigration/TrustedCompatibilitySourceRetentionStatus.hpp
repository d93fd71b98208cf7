#pragma once

#include <array>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCoding.hpp"

namespace orvel::trusted_core_service {

// What is to become of a migration's legacy source; the text is the case name.
enum class TrustedCompatibilitySourceRetentionStatus {
    frozenRollbackEligible,           // frozen, and a rollback is still allowed
    relationshipBoundRetained,        // a relationship is bound; the source stays
    importedRetained,                 // the import completed; the source stays
    rolledBackTargetMustBeDiscarded,  // rolled back; the target's import must go
};

template <>
struct TrustedCompatibilityEnumTexts<TrustedCompatibilitySourceRetentionStatus> {
    static constexpr std::array<std::string_view, 4> texts{"frozenRollbackEligible", "relationshipBoundRetained",
                                                           "importedRetained", "rolledBackTargetMustBeDiscarded"};
};

}  // namespace orvel::trusted_core_service
