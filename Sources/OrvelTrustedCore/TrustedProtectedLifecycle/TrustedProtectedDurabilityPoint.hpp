#pragma once

#include <array>
#include <concepts>
#include <functional>
#include <optional>
#include <string_view>

namespace orvel::trusted_core {

// The named points between the lifecycle store's durable steps, where a
// durability hook may inject a failure. The raw value of each case is exactly
// its name; `allDurabilityPoints` lists them in declaration order.
enum class TrustedProtectedDurabilityPoint {
    afterBootstrapLockParentSyncBeforeIntent,
    afterBootstrapStateTruncate,
    afterBootstrapStateWrite,
    afterBootstrapStateFileSync,
    afterBootstrapStateRename,
    afterBootstrapStateRenamedFileSync,
    afterBootstrapStateParentSync,
    afterRootCreatedBeforeStoreOpen,
    afterJournalDirectoryCreatedBeforeStoreOpen,
    afterRecordFileSync,
    afterRecordRename,
    afterJournalDirectorySync,
    afterHeadFileSync,
    afterHeadRename,
    afterRootDirectorySync,
    duringCheckpointPrune,
    afterCheckpointPruneDirectorySync,
};

extern const std::array<TrustedProtectedDurabilityPoint, 17> allDurabilityPoints;

// The points' `allCases`, spelled as the other enumerations with a fixed case
// list spell it (`allCases<E>()`): the same 17 points in the same order.
template <typename E>
    requires std::same_as<E, TrustedProtectedDurabilityPoint>
inline const std::array<TrustedProtectedDurabilityPoint, 17>& allCases() noexcept {
    return allDurabilityPoints;
}

std::string_view rawValue(TrustedProtectedDurabilityPoint point) noexcept;
// Exactly the 17 raw values; any other text, letter case included, is no point.
std::optional<TrustedProtectedDurabilityPoint> durabilityPoint(std::string_view rawValue) noexcept;

// Called by the store at each point with the label of the operation in
// progress; a thrown error fails that step. Must be callable from any thread.
using TrustedProtectedDurabilityHook =
    std::function<void(std::string_view operation, TrustedProtectedDurabilityPoint point)>;

}  // namespace orvel::trusted_core
