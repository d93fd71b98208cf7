#pragma once

#include <array>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCoding.hpp"

namespace orvel::trusted_core_service {

// How a source is frozen before it is captured. Only a text here: no freeze
// runs in these records.
enum class TrustedCompatibilityFreezeKind {
    offlineNextBoot,        // "offline-next-boot-v1"
    immutableAPFSSnapshot,  // "immutable-apfs-snapshot-v1"
};

template <>
struct TrustedCompatibilityEnumTexts<TrustedCompatibilityFreezeKind> {
    static constexpr std::array<std::string_view, 2> texts{"offline-next-boot-v1", "immutable-apfs-snapshot-v1"};
};

}  // namespace orvel::trusted_core_service
