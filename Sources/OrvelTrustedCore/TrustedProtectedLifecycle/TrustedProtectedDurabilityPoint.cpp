/*
 * Maps durability points to their text names and back through one table indexed by the
 * enumerator's numeric value. Turning a point into text is a direct array lookup, and turning text
 * into a point is a linear search whose matching index is cast back to the enumeration. Both
 * directions hold only while the table, the enumeration and the exported list of points keep the
 * same order.
 */
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedDurabilityPoint.hpp"

namespace orvel::trusted_core {

namespace {

// Position is the only link to the enumeration: index 10 must hold "afterRecordRename" because
// that enumerator has the value 10. An extra name fails to compile, but a missing one leaves an
// empty view at the end.
constexpr std::array<std::string_view, 17> kDurabilityPointNames = {
    "afterBootstrapLockParentSyncBeforeIntent",
    "afterBootstrapStateTruncate",
    "afterBootstrapStateWrite",
    "afterBootstrapStateFileSync",
    "afterBootstrapStateRename",
    "afterBootstrapStateRenamedFileSync",
    "afterBootstrapStateParentSync",
    "afterRootCreatedBeforeStoreOpen",
    "afterJournalDirectoryCreatedBeforeStoreOpen",
    "afterRecordFileSync",
    "afterRecordRename",
    "afterJournalDirectorySync",
    "afterHeadFileSync",
    "afterHeadRename",
    "afterRootDirectorySync",
    "duringCheckpointPrune",
    "afterCheckpointPruneDirectorySync",
};

}  // namespace

const std::array<TrustedProtectedDurabilityPoint, 17> allDurabilityPoints = {
    TrustedProtectedDurabilityPoint::afterBootstrapLockParentSyncBeforeIntent,
    TrustedProtectedDurabilityPoint::afterBootstrapStateTruncate,
    TrustedProtectedDurabilityPoint::afterBootstrapStateWrite,
    TrustedProtectedDurabilityPoint::afterBootstrapStateFileSync,
    TrustedProtectedDurabilityPoint::afterBootstrapStateRename,
    TrustedProtectedDurabilityPoint::afterBootstrapStateRenamedFileSync,
    TrustedProtectedDurabilityPoint::afterBootstrapStateParentSync,
    TrustedProtectedDurabilityPoint::afterRootCreatedBeforeStoreOpen,
    TrustedProtectedDurabilityPoint::afterJournalDirectoryCreatedBeforeStoreOpen,
    TrustedProtectedDurabilityPoint::afterRecordFileSync,
    TrustedProtectedDurabilityPoint::afterRecordRename,
    TrustedProtectedDurabilityPoint::afterJournalDirectorySync,
    TrustedProtectedDurabilityPoint::afterHeadFileSync,
    TrustedProtectedDurabilityPoint::afterHeadRename,
    TrustedProtectedDurabilityPoint::afterRootDirectorySync,
    TrustedProtectedDurabilityPoint::duringCheckpointPrune,
    TrustedProtectedDurabilityPoint::afterCheckpointPruneDirectorySync,
};

// The point must be a declared case, because its value is the index and no range check is made.
// The view refers to a string literal, so it stays valid for the whole run.
std::string_view rawValue(TrustedProtectedDurabilityPoint point) noexcept {
    return kDurabilityPointNames[static_cast<std::size_t>(point)];
}

std::optional<TrustedProtectedDurabilityPoint> durabilityPoint(std::string_view rawValue) noexcept {
    for (std::size_t i = 0; i < kDurabilityPointNames.size(); ++i) {
        if (kDurabilityPointNames[i] == rawValue) {
            // The cast relies on the enumerators counting up from 0 without gaps.
            return static_cast<TrustedProtectedDurabilityPoint>(i);
        }
    }
    return std::nullopt;
}

}  // namespace orvel::trusted_core
