#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "Platform/Files/FileStat.hpp"

namespace orvel::trusted_core {

// The area "write-assemblies" of a store, where a large write is staged
// chunk by chunk before it becomes one mutation: reading and judging its
// assemblies, staging their chunks, and reclaiming them.
class TrustedProtectedViewStore::WriteAssemblies {
public:
    explicit WriteAssemblies(const TrustedProtectedViewStore& store) : store_(store) {}

    // --- Write-assembly area (WriteAssemblyArea.cpp) ---------------------------
    // The ID, and directory name, of the assembly of one write in this store;
    // invalidInput "write recovery identity" or "write mutation id" first.
    std::string writeAssemblyID(const std::string& recoveryIdentityHash, const std::string& mutationID) const;
    // Reads and checks one "state.json".
    internal::TrustedWriteAssemblyState readWriteAssemblyState(const std::filesystem::path& directory) const;
    // Reads and checks one chunk file.
    internal::TrustedWriteAssemblyPersistedChunk readWriteAssemblyChunk(const std::filesystem::path& directory,
                                                                        std::int64_t chunkIndex) const;
    // The same in the assembly directory open as `directoryDescriptor`
    // (proven by TrustedStoreDisk::openDirectory), by name.
    internal::TrustedWriteAssemblyPersistedChunk readWriteAssemblyChunk(int directoryDescriptor,
                                                                        std::int64_t chunkIndex) const;
    // The state of the assembly `assemblyID` and its directory's names,
    // listed within the bound the state sets.
    std::pair<internal::TrustedWriteAssemblyState, std::vector<std::string>> writeAssemblyStateAndNames(
        const std::filesystem::path& directory, const std::string& assemblyID) const;
    // Reads a whole assembly directory and checks it against its state.
    internal::TrustedWriteAssemblyState validatedWriteAssembly(const std::filesystem::path& directory,
                                                               const std::string& assemblyID) const;
    // The "write-assemblies" directory of the store root.
    std::filesystem::path writeAssemblyArea() const;
    // Checks an assembly directory from its "state.json" and its entry names
    // only, no chunk file read; returns the state.
    internal::TrustedWriteAssemblyState writeAssemblyInventory(const std::filesystem::path& directory,
                                                               const std::string& assemblyID) const;

    // --- Write-assembly reclamation (WriteAssemblyReclamation.cpp) -------------
    // Removes one assembly directory under its "RECLAIMING" marker, entry by
    // entry in name order; a reclaim a crash interrupted is resumed.
    void reclaimWriteAssembly(const std::filesystem::path& directory) const;
    // The assembly a staging call is about to write, and its state as the
    // reaping pass of the same call read and checked it: none when the pass
    // judged the assembly by its remembered summary, met no such assembly,
    // removed it, or saw its state file change while it read it.
    struct PassedAssemblyState {
        std::string assemblyID;
        std::optional<internal::TrustedWriteAssemblyState> state;
    };
    // Removes every assembly whose expiry the clock has reached and returns
    // the summaries of the others, the live assemblies, in name order; each
    // is judged by its inventory (writeAssemblyInventorySummary). With
    // `passed`, the state of the assembly it names is kept there when the
    // pass read it and the assembly stays live.
    std::vector<internal::TrustedWriteAssemblySummary> reapExpiredWriteAssembliesLocked(
        PassedAssemblyState* passed = nullptr) const;
    // An empty assembly directory without marker, as the last step of a
    // reclaim or the first of a staging call leaves it, is removed; true when
    // it was.
    bool removeBareWriteAssembly(const std::filesystem::path& directory) const;

    // --- Write-assembly staging (WriteAssemblyStaging.cpp) ---------------------
    // The chunk's own checks, its view verified in the store; the clock is
    // read once.
    void validateWriteAssemblyChunk(const TrustedProjectionWriteAssemblyChunk& chunk) const;
    // Replaces the assembly's "state.json"; `durable` is the staging call's
    // record of the directories it has made durable.
    void writeWriteAssemblyState(const std::filesystem::path& directory, const internal::TrustedWriteAssemblyState& state,
                                 TrustedStoreDisk::DurableDirectoryEntries& durable) const;

    // --- Write-assembly inventory (WriteAssemblyInventory.cpp) ----------------
    // writeAssemblyInventory for the assembly directory open as `directory`
    // (proven by openDirectory), returning the summary of its state. A state
    // file whose identity (device, inode, size, mode, owner, links,
    // nanosecond change and modification times, from fstat of the opened
    // file) equals the one its summary was taken from is not read again,
    // and a directory whose identity equals the one last listed with that
    // state is not listed again. Under the exclusive store lock only.
    // `directoryStatus` is the status `directory` was proven by when opened.
    // With `read`, the state is kept there when this call read it, the name
    // still held the file read afterwards and the names matched it.
    internal::TrustedWriteAssemblySummary writeAssemblyInventorySummary(
        int directory, const platform::files::FileStat& directoryStatus, const std::string& assemblyID,
        std::optional<internal::TrustedWriteAssemblyState>* read = nullptr) const;
    // The remembered summary of the assembly `assemblyID` of the area open as
    // `area`, when its directory (unopened) and its state file still have
    // the identities they had when the assembly was last judged whole;
    // nothing otherwise. Under the exclusive store lock only.
    std::optional<internal::TrustedWriteAssemblySummary> unchangedWriteAssemblySummary(
        int area, const std::string& assemblyID) const;
    // Drops every remembered state summary of an assembly not in `live`.
    void forgetWriteAssemblySummariesExcept(const std::vector<internal::TrustedWriteAssemblySummary>& live) const;

private:
    const TrustedProtectedViewStore& store_;
};

}  // namespace orvel::trusted_core
