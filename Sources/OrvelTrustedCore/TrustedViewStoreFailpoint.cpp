/*
 * Translates failpoints to and from their names through one constant table. Turning a failpoint
 * into a name indexes the table by the enumerator's value, while turning a name into a failpoint
 * searches it, so the order of the rows matters to the first and not to the second. The JSON
 * functions are built on these two, and the list of all failpoints is copied from the same table.
 */
#include "OrvelTrustedCore/TrustedViewStoreFailpoint.hpp"

namespace orvel::trusted_core {

namespace {

using F = TrustedViewStoreFailpoint;

struct Named {
    F failpoint;
    std::string_view name;
};

// Row i must hold the enumerator whose value is i, because rawValue indexes without looking at the
// failpoint column. A new failpoint therefore goes at the same position in the enumeration and
// here, and the count constant grows with it. Too many rows fail to compile, but too few compile
// and leave value-initialised rows at the end.
constexpr std::array<Named, kViewStoreFailpointCount> kNames{{
    {F::beforeImmutableWrite, "beforeImmutableWrite"},
    {F::afterGenesisClaimDurable, "afterGenesisClaimDurable"},
    {F::afterGenesisBindingDurable, "afterGenesisBindingDurable"},
    {F::afterGenesisAcknowledgementDurable, "afterGenesisAcknowledgementDurable"},
    {F::afterObjectDurable, "afterObjectDurable"},
    {F::afterContentChunkDurable, "afterContentChunkDurable"},
    {F::afterContentManifestDurable, "afterContentManifestDurable"},
    {F::afterGenerationManifestDurable, "afterGenerationManifestDurable"},
    {F::afterOverlayWALDurable, "afterOverlayWALDurable"},
    {F::afterOverlayCheckpointDurable, "afterOverlayCheckpointDurable"},
    {F::afterPendingTransactionDurable, "afterPendingTransactionDurable"},
    {F::afterTransactionRecordDurable, "afterTransactionRecordDurable"},
    {F::afterPreparedTransactionDurable, "afterPreparedTransactionDurable"},
    {F::afterUnpreparedPendingRemoved, "afterUnpreparedPendingRemoved"},
    {F::afterUnpreparedRecordRemoved, "afterUnpreparedRecordRemoved"},
    {F::afterUnpreparedDirectoryRemoved, "afterUnpreparedDirectoryRemoved"},
    {F::afterReclaimingMarkerDurable, "afterReclaimingMarkerDurable"},
    {F::afterReclaimPendingRemoved, "afterReclaimPendingRemoved"},
    {F::afterReclaimAbortedRemoved, "afterReclaimAbortedRemoved"},
    {F::afterReclaimPreparedRemoved, "afterReclaimPreparedRemoved"},
    {F::afterReclaimRecordRemoved, "afterReclaimRecordRemoved"},
    {F::afterReclaimingMarkerRemoved, "afterReclaimingMarkerRemoved"},
    {F::afterReclaimDirectoryRemoved, "afterReclaimDirectoryRemoved"},
    {F::afterTemporaryArtifactRemoved, "afterTemporaryArtifactRemoved"},
    {F::afterMutableStateTemporaryDurable, "afterMutableStateTemporaryDurable"},
    {F::afterStreamingObjectTemporaryDurable, "afterStreamingObjectTemporaryDurable"},
    {F::afterWriteAssemblyInitialStateDurable, "afterWriteAssemblyInitialStateDurable"},
    {F::afterWriteAssemblyChunkDurable, "afterWriteAssemblyChunkDurable"},
    {F::afterWriteAssemblyStateDurable, "afterWriteAssemblyStateDurable"},
    {F::afterWriteAssemblyReclaimingMarkerDurable, "afterWriteAssemblyReclaimingMarkerDurable"},
    {F::afterWriteAssemblyReclaimedEntryRemoved, "afterWriteAssemblyReclaimedEntryRemoved"},
    {F::afterWriteAssemblyReclaimingMarkerRemoved, "afterWriteAssemblyReclaimingMarkerRemoved"},
    {F::afterWriteAssemblyDirectoryRemoved, "afterWriteAssemblyDirectoryRemoved"},
    {F::afterProjectionArtifactReclaimingMarkerDurable, "afterProjectionArtifactReclaimingMarkerDurable"},
    {F::afterProjectionArtifactReclaimedEntryRemoved, "afterProjectionArtifactReclaimedEntryRemoved"},
    {F::afterActiveLeaseDurable, "afterActiveLeaseDurable"},
    {F::afterLeaseTombstoneDurable, "afterLeaseTombstoneDurable"},
    {F::beforePublishedPointerReplace, "beforePublishedPointerReplace"},
    {F::afterPublishedPointerDurable, "afterPublishedPointerDurable"},
    {F::afterCommittedMarkerDurable, "afterCommittedMarkerDurable"},
    {F::afterAbortedMarkerDurable, "afterAbortedMarkerDurable"},
}};

}  // namespace

std::string_view rawValue(TrustedViewStoreFailpoint failpoint) {
    // For example, afterObjectDurable is the fifth enumerator, so its value is 4 and it reads the
    // fifth row. The index is not range-checked: the argument must be a declared enumerator. The
    // returned view points at a string literal and stays valid for the whole run.
    return kNames[static_cast<std::size_t>(failpoint)].name;
}

std::optional<TrustedViewStoreFailpoint> failpointFromRawValue(std::string_view text) {
    // A linear search through 41 rows, comparing whole names with case significant; a prefix does
    // not match.
    for (const auto& entry : kNames) {
        if (entry.name == text) {
            return entry.failpoint;
        }
    }
    return std::nullopt;
}

Json toJson(TrustedViewStoreFailpoint failpoint) { return Json(std::string(rawValue(failpoint))); }

TrustedViewStoreFailpoint failpointFromJson(const JsonView& view) {
    const std::string text = view.asString();
    const auto failpoint = failpointFromRawValue(text);
    if (!failpoint) {
        // This call has to leave by throwing, since the optional is dereferenced right after the
        // block.
        view.fail(platform::json::JsonError::Case::outOfRange, "not a view store failpoint");
    }
    return *failpoint;
}

const std::array<TrustedViewStoreFailpoint, kViewStoreFailpointCount>& allViewStoreFailpoints() {
    // Built once, on the first call; C++ makes that initialisation thread-safe, and the returned
    // reference stays valid afterwards. The elements follow the table and so the order of
    // declaration.
    static const auto all = [] {
        std::array<TrustedViewStoreFailpoint, kViewStoreFailpointCount> out{};
        for (std::size_t i = 0; i < kNames.size(); ++i) {
            out[i] = kNames[i].failpoint;
        }
        return out;
    }();
    return all;
}

}  // namespace orvel::trusted_core
