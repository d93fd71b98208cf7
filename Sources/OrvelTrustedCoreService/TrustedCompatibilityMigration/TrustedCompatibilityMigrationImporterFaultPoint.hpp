#pragma once

#include <array>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCoding.hpp"

namespace orvel::trusted_core_service {

// The places in the importer's steps where an installed fault injector can
// stop it as if the process ended there; the text is the case name.
enum class TrustedCompatibilityMigrationImporterFaultPoint {
    afterGenesisClaimDurable,
    afterObjectDurable,
    afterGenerationDurable,
    afterCandidateDurable,
    afterRelationshipDurable,
    afterProjectionFinalized,
    afterTargetVerified,
    afterBindingDurable,
    afterImportedMarkerDurable,
    afterImportedAuthorizationDurable,
    afterAcknowledgementDurable,
};

template <>
struct TrustedCompatibilityEnumTexts<TrustedCompatibilityMigrationImporterFaultPoint> {
    static constexpr std::array<std::string_view, 11> texts{
        "afterGenesisClaimDurable",   "afterObjectDurable",         "afterGenerationDurable",
        "afterCandidateDurable",      "afterRelationshipDurable",   "afterProjectionFinalized",
        "afterTargetVerified",        "afterBindingDurable",        "afterImportedMarkerDurable",
        "afterImportedAuthorizationDurable", "afterAcknowledgementDurable"};
};

}  // namespace orvel::trusted_core_service
