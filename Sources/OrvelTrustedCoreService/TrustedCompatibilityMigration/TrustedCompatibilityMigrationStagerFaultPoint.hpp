#pragma once

#include <array>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCoding.hpp"

namespace orvel::trusted_core_service {

// The places in the stager's steps where an installed fault injector can stop
// it as if the process ended there; the text is the case name.
enum class TrustedCompatibilityMigrationStagerFaultPoint {
    afterPreparedDurable,
    afterCloneBeforePrivateBound,
    afterSourceClone,
    duringPrivateSubtreeRemoval,
    afterSourceClonedMarkerDurable,
    afterInventoryDurable,
    afterSealedDurable,
    afterRollbackValidation,
    afterRolledBackMarkerDurable,
};

template <>
struct TrustedCompatibilityEnumTexts<TrustedCompatibilityMigrationStagerFaultPoint> {
    static constexpr std::array<std::string_view, 9> texts{
        "afterPreparedDurable",           "afterCloneBeforePrivateBound", "afterSourceClone",
        "duringPrivateSubtreeRemoval",    "afterSourceClonedMarkerDurable", "afterInventoryDurable",
        "afterSealedDurable",             "afterRollbackValidation",        "afterRolledBackMarkerDurable"};
};

}  // namespace orvel::trusted_core_service
