#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "OrvelTrustedCore/TrustedCanonical.hpp"

namespace orvel::trusted_core {

// The view store's named points between durable steps, handed to a fault
// injector so that a crash can be simulated at each of them. The raw value of
// each case is exactly its name.
enum class TrustedViewStoreFailpoint {
    beforeImmutableWrite,
    afterGenesisClaimDurable,
    afterGenesisBindingDurable,
    afterGenesisAcknowledgementDurable,
    afterObjectDurable,
    afterContentChunkDurable,
    afterContentManifestDurable,
    afterGenerationManifestDurable,
    afterOverlayWALDurable,
    afterOverlayCheckpointDurable,
    afterPendingTransactionDurable,
    afterTransactionRecordDurable,
    afterPreparedTransactionDurable,
    afterUnpreparedPendingRemoved,
    afterUnpreparedRecordRemoved,
    afterUnpreparedDirectoryRemoved,
    afterReclaimingMarkerDurable,
    afterReclaimPendingRemoved,
    afterReclaimAbortedRemoved,
    afterReclaimPreparedRemoved,
    afterReclaimRecordRemoved,
    afterReclaimingMarkerRemoved,
    afterReclaimDirectoryRemoved,
    afterTemporaryArtifactRemoved,
    afterMutableStateTemporaryDurable,
    afterStreamingObjectTemporaryDurable,
    afterWriteAssemblyInitialStateDurable,
    afterWriteAssemblyChunkDurable,
    afterWriteAssemblyStateDurable,
    afterWriteAssemblyReclaimingMarkerDurable,
    afterWriteAssemblyReclaimedEntryRemoved,
    afterWriteAssemblyReclaimingMarkerRemoved,
    afterWriteAssemblyDirectoryRemoved,
    afterProjectionArtifactReclaimingMarkerDurable,
    afterProjectionArtifactReclaimedEntryRemoved,
    afterActiveLeaseDurable,
    afterLeaseTombstoneDurable,
    beforePublishedPointerReplace,
    afterPublishedPointerDurable,
    afterCommittedMarkerDurable,
    afterAbortedMarkerDurable,
};

inline constexpr std::size_t kViewStoreFailpointCount = 41;

std::string_view rawValue(TrustedViewStoreFailpoint failpoint);
// Exactly a case name; anything else (another case, the empty text) is none.
std::optional<TrustedViewStoreFailpoint> failpointFromRawValue(std::string_view text);
const std::array<TrustedViewStoreFailpoint, kViewStoreFailpointCount>& allViewStoreFailpoints();

// JSON coding as the raw value: a failpoint is written as the string of its
// name, and only a string that is exactly a case name reads back; any other
// string or JSON type throws platform::json::JsonError.
Json toJson(TrustedViewStoreFailpoint failpoint);
TrustedViewStoreFailpoint failpointFromJson(const JsonView& view);

}  // namespace orvel::trusted_core
