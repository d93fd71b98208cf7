#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedViewStore/StoreFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/WriteAssemblies.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {

using internal::TrustedWriteAssemblyPersistedChunk;
using internal::TrustedWriteAssemblyState;

namespace fs = std::filesystem;

// The write-assembly area stages a large write chunk by chunk:
//
//   write-assemblies/<assemblyID>/state.json               the state, replaced in place (0600)
//   write-assemblies/<assemblyID>/chunk-<16 hex>.json      one accepted chunk each, immutable (0400)
//   write-assemblies/<assemblyID>/RECLAIMING               a reclaim in progress
//
// The readers here prove an assembly whole against its state before anything
// consumes it, and when the store opens; staging and reaping, which meet every
// live assembly on every call, judge it by its state and its entry names.

std::string TrustedProtectedViewStore::WriteAssemblies::writeAssemblyID(const std::string& recoveryIdentityHash,
                                                                        const std::string& mutationID) const {
    return internal::TrustedWriteAssemblyLocator::assemblyID(store_.checkoutID_, recoveryIdentityHash, mutationID);
}

TrustedWriteAssemblyState TrustedProtectedViewStore::WriteAssemblies::readWriteAssemblyState(
    const fs::path& directory) const {
    auto state = TrustedStoreDisk::readCanonical<TrustedWriteAssemblyState>(
        directory / TrustedWriteAssemblyState::fileName, TrustedWriteAssemblyState::fileReadBound, false);
    state.validate(store_.checkoutID_, store_.limits_);
    return state;
}

TrustedWriteAssemblyPersistedChunk TrustedProtectedViewStore::WriteAssemblies::readWriteAssemblyChunk(
    const fs::path& directory, std::int64_t chunkIndex) const {
    const platform::files::UniqueFd opened(TrustedStoreDisk::openDirectory(directory));
    return readWriteAssemblyChunk(opened.get(), chunkIndex);
}

TrustedWriteAssemblyPersistedChunk TrustedProtectedViewStore::WriteAssemblies::readWriteAssemblyChunk(
    int directoryDescriptor, std::int64_t chunkIndex) const {
    auto chunk = TrustedStoreDisk::readCanonical<TrustedWriteAssemblyPersistedChunk>(
        directoryDescriptor, TrustedWriteAssemblyPersistedChunk::fileName(chunkIndex),
        TrustedWriteAssemblyPersistedChunk::fileReadBound(store_.limits_), true);
    chunk.validate(chunkIndex, store_.limits_);
    return chunk;
}

std::pair<TrustedWriteAssemblyState, std::vector<std::string>>
TrustedProtectedViewStore::WriteAssemblies::writeAssemblyStateAndNames(const fs::path& directory,
                                                                       const std::string& assemblyID) const {
    TrustedWriteAssemblyState state = readWriteAssemblyState(directory);
    if (state.identity.assemblyID != assemblyID) {
        throw TrustedViewStoreError::corruptStore("write assembly identity");
    }
    // The state, its chunks and at most one chunk published before the state
    // was updated; anything beyond is refused by the listing's bound.
    auto names = TrustedStoreDisk::directoryEntries(directory, state.identity.nextChunkIndex + 3, std::nullopt);
    return {std::move(state), std::move(names)};
}

TrustedWriteAssemblyState TrustedProtectedViewStore::WriteAssemblies::validatedWriteAssembly(
    const fs::path& directory, const std::string& assemblyID) const {
    const auto [state, names] = writeAssemblyStateAndNames(directory, assemblyID);
    // The directory is walked to and proven once, at the first chunk read,
    // and every chunk file is then read in it by name, as a path read would
    // read it after its own walk.
    platform::files::UniqueFd opened;
    internal::validateWriteAssemblyDirectory(
        assemblyID, state, names,
        [this, &directory, &opened](std::int64_t chunkIndex) {
            if (!opened.valid()) opened = platform::files::UniqueFd(TrustedStoreDisk::openDirectory(directory));
            return readWriteAssemblyChunk(opened.get(), chunkIndex);
        },
        store_.checkoutID_, store_.limits_);
    return state;
}

fs::path TrustedProtectedViewStore::WriteAssemblies::writeAssemblyArea() const {
    return store_.root_ / store_files::kWriteAssembliesName;
}

TrustedWriteAssemblyState TrustedProtectedViewStore::WriteAssemblies::writeAssemblyInventory(
    const fs::path& directory, const std::string& assemblyID) const {
    const auto [state, names] = writeAssemblyStateAndNames(directory, assemblyID);
    internal::validateWriteAssemblyInventory(assemblyID, state, names, store_.checkoutID_, store_.limits_);
    return state;
}

}  // namespace orvel::trusted_core
