#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedCanonical.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ProjectionVerification.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/StoreFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/ViewHistory.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/WriteAssemblies.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Files/FileStat.hpp"

namespace orvel::trusted_core {

using store_files::kReclaimingName;

using internal::TrustedWriteAssemblyChunkPlacement;
using internal::TrustedWriteAssemblyPersistedChunk;
using internal::TrustedWriteAssemblyState;
using internal::TrustedWriteAssemblyStateIdentity;

namespace fs = std::filesystem;

// One accepted chunk is written in this order, each step durable before the
// next, so that a crash anywhere leaves a state the next call or the next
// open finishes:
//
//   (new assembly) directory -> "state.json" of no chunk
//                                 -> afterWriteAssemblyInitialStateDurable
//   beforeImmutableWrite -> chunk file published -> afterWriteAssemblyChunkDurable
//   -> "state.json" naming the chunk -> afterWriteAssemblyStateDurable -> receipt
//
// A chunk file published before its state names it is the one extra entry
// an assembly may hold; sending the chunk again republishes the same bytes
// and advances the state. A chunk the state already names is answered from
// the state without writing.

namespace {

constexpr std::uint16_t kAssemblyDirectoryPermissions = 0700;

// The state of a new assembly of the checkout from its first chunk.
TrustedWriteAssemblyState makeWriteAssemblyState(const std::string& checkoutID, const std::string& assemblyID,
                                                 const TrustedProjectionWriteAssemblyChunk& chunk) {
    return TrustedWriteAssemblyState::sealing(TrustedWriteAssemblyStateIdentity::initial(checkoutID, assemblyID, chunk));
}

// The state after one more accepted chunk, covering `nextCovered` bytes.
TrustedWriteAssemblyState updatedWriteAssemblyState(const TrustedWriteAssemblyState& state,
                                                    const TrustedWriteAssemblyPersistedChunk& admitted,
                                                    std::int64_t nextCovered) {
    TrustedWriteAssemblyStateIdentity identity = state.identity.appending(admitted);
    identity.coveredBytes = nextCovered;
    return TrustedWriteAssemblyState::sealing(std::move(identity));
}

// requestReplayMismatch unless the chunk belongs to the stored assembly of
// the checkout.
void validateWriteAssemblyBinding(const std::string& checkoutID, const TrustedWriteAssemblyState& state,
                                  const TrustedProjectionWriteAssemblyChunk& chunk, const std::string& assemblyID) {
    state.identity.requireBinding(checkoutID, assemblyID, chunk);
}

}  // namespace

void TrustedProtectedViewStore::WriteAssemblies::validateWriteAssemblyChunk(
    const TrustedProjectionWriteAssemblyChunk& chunk) const {
    chunk.validate(store_.limits_, store_.now_(), [this](const TrustedProjectionViewCoordinate& view) {
        static_cast<void>(ProjectionVerification(store_).verifyProjectionStructureLocked(view));
    });
}

void TrustedProtectedViewStore::WriteAssemblies::writeWriteAssemblyState(
    const fs::path& directory, const TrustedWriteAssemblyState& state,
    TrustedStoreDisk::DurableDirectoryEntries& durable) const {
    TrustedStoreDisk::replaceMutable(
        platform::crypto::bytesOf(TrustedCanonical::encode(state)), directory / TrustedWriteAssemblyState::fileName,
        [&] { store_.faultInjector_(TrustedViewStoreFailpoint::afterMutableStateTemporaryDurable); },
        store_.durabilityBarrier_, durable);
}

TrustedProjectionWriteAssemblyReceipt TrustedProtectedViewStore::stageProjectionWriteChunk(
    const TrustedProjectionWriteAssemblyChunk& chunk) const {
    const WriteAssemblies assemblies(*this);
    return withExclusiveStoreLock([&]() -> TrustedProjectionWriteAssemblyReceipt {
        if (validatedGenesisImportIsPendingLocked()) {
            throw TrustedViewStoreError::conflict("genesis import is pending");
        }
        assemblies.validateWriteAssemblyChunk(chunk);
        // The chunk's checks have proven the fields the assembly's ID is made
        // of, so naming it here refuses nothing.
        WriteAssemblies::PassedAssemblyState passed{
            assemblies.writeAssemblyID(chunk.recoveryIdentityHash, chunk.mutationID), std::nullopt};
        const auto live = assemblies.reapExpiredWriteAssembliesLocked(&passed);

        const std::string& assemblyID = passed.assemblyID;
        const fs::path directory = assemblies.writeAssemblyArea() / assemblyID;
        TrustedWriteAssemblyState state;
        const std::optional<platform::files::FileStat> entry = TrustedStoreDisk::itemStatus(directory);
        const bool exists = entry.has_value();
        if (exists) {
            if (TrustedStoreDisk::markerExists(kReclaimingName, directory)) {
                throw TrustedViewStoreError::conflict("write assembly reclaiming");
            }
            // The reaping pass has just read and checked the state, under
            // this same lock, unless it judged the assembly by what it
            // remembered of it.
            state = passed.state ? std::move(*passed.state) : assemblies.readWriteAssemblyState(directory);
            validateWriteAssemblyBinding(checkoutID_, state, chunk, assemblyID);
        } else {
            if (chunk.chunkIndex != 0) {
                throw TrustedViewStoreError::conflict("write chunk gap");
            }
            if (static_cast<std::int64_t>(live.size()) >= limits_.maximumWriteAssemblies) {
                throw TrustedViewStoreError::limitExceeded("write assembly count");
            }
            std::int64_t liveBytes = 0;
            for (const auto& other : live) {
                if (other.totalBytes > std::numeric_limits<std::int64_t>::max() - liveBytes) {
                    throw TrustedViewStoreError::limitExceeded("write assembly bytes");
                }
                liveBytes += other.totalBytes;
            }
            const std::int64_t room = limits_.maximumWriteAssemblyBytes - liveBytes;
            if (room < 0 || room < chunk.totalBytes) {
                throw TrustedViewStoreError::limitExceeded("write assembly bytes");
            }
            state = makeWriteAssemblyState(checkoutID_, assemblyID, chunk);
        }

        // Every rule the chunk meets in its assembly is judged before the
        // assembly is created: a refused first chunk leaves nothing behind.
        const TrustedWriteAssemblyChunkPlacement placement =
            state.identity.placement(checkoutID_, assemblyID, chunk);
        if (placement == TrustedWriteAssemblyChunkPlacement::replay) {
            assemblies.readWriteAssemblyChunk(directory, chunk.chunkIndex).requireReplayOf(chunk);
            return state.receipt();
        }

        // The assembly directory's entry in the area is durable before its
        // first "state.json" exists: only a new assembly's first chunk makes
        // the directory with a state in it, and it flushes the area before
        // that state is written (an ensure that finds the directory missing
        // makes it the same way). So an assembly whose state this call has
        // read, by the reaping pass or here, needs no flush of the area; the
        // status was taken after the pass, the last step that changes the
        // area, so the ensures below meet that same directory, find it
        // recorded and flush only the directory's own entries.
        TrustedStoreDisk::DurableDirectoryEntries durable;
        if (exists) {
            durable.record(directory, entry->device, entry->inode);
        } else {
            TrustedStoreDisk::createDirectory(directory, kAssemblyDirectoryPermissions, durabilityBarrier_, {},
                                              durable);
            assemblies.writeWriteAssemblyState(directory, state, durable);
            faultInjector_(TrustedViewStoreFailpoint::afterWriteAssemblyInitialStateDurable);
        }

        const TrustedWriteAssemblyPersistedChunk admitted = TrustedWriteAssemblyPersistedChunk::of(chunk);
        // Fires beforeImmutableWrite, ensures the directory and publishes the
        // file once; other bytes under its name are an identity collision.
        ViewHistory(*this).publishImmutableRecord(directory,
                                                  TrustedWriteAssemblyPersistedChunk::fileName(chunk.chunkIndex),
                                                  TrustedCanonical::encode(admitted), &durable);
        faultInjector_(TrustedViewStoreFailpoint::afterWriteAssemblyChunkDurable);

        const TrustedWriteAssemblyState updated = updatedWriteAssemblyState(
            state, admitted, state.identity.coveredBytes + static_cast<std::int64_t>(admitted.bytes.size()));
        assemblies.writeWriteAssemblyState(directory, updated, durable);
        faultInjector_(TrustedViewStoreFailpoint::afterWriteAssemblyStateDurable);
        return updated.receipt();
    });
}

}  // namespace orvel::trusted_core
