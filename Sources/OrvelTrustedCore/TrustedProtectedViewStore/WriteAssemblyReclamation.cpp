/*
 * Decides which staged write assemblies stay live and removes the others. The reaping pass walks
 * the area once, resumes interrupted reclaims, clears bare directories, reclaims what has expired
 * and returns summaries of the rest, which the readiness check then adds up against the store's
 * limits. Two retire calls remove assemblies whatever their expiry, one by write and one by owner.
 * They all share one marker-guarded removal routine, and the store-level calls take the store lock
 * before reaching it.
 */
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "OrvelTrustedCore/TrustedProtectedViewStore/StoreFileNames.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/WriteAssemblies.hpp"
#include "OrvelTrustedCore/TrustedStoreInternalRecords.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/PosixError.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {

using store_files::kReclaimingName;

using internal::TrustedWriteAssemblyState;
using internal::TrustedWriteAssemblySummary;
using platform::files::FileStat;
using platform::files::PosixError;
using platform::files::UniqueFd;

namespace fs = std::filesystem;

// An assembly is removed under its "RECLAIMING" marker, written first and
// removed last: once the marker is durable nothing reads the assembly again
// and every later pass that meets the directory finishes the removal, entry
// by entry in name order, each removal durable before the next.
//
//   live        no marker               -> marker written
//   reclaiming  marker and some entries -> entries removed
//   emptied     only the marker         -> marker removed
//   bare        empty directory         -> directory removed

namespace {

using store_files::kImmutablePermissions;
constexpr std::uint16_t kMutablePermissions = 0600;

// Only the two ends are compared. The length test keeps them from overlapping and the subtraction
// below from wrapping, so the shortest match is "chunk-.json" with 6 + 5 = 11 characters.
bool isChunkFileName(const std::string& name) {
    constexpr std::string_view prefix = "chunk-";
    constexpr std::string_view suffix = ".json";
    return name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Shape only: 64 lowercase hex digits. That the directory holds the assembly it is named after is
// checked later, against the ID in its state.
bool isAssemblyIDShaped(const std::string& name) {
    return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

// Progress is read from the disk alone, so a call may start at any stage a crash left behind. On
// an already empty directory it writes the marker afresh and takes it away again.
void TrustedProtectedViewStore::WriteAssemblies::reclaimWriteAssembly(const fs::path& directory) const {
    // The marker has to be durable before the first unlink; a crash between two removals would
    // otherwise leave a partial assembly that looks live but no longer matches its state.
    if (!TrustedStoreDisk::markerExists(kReclaimingName, directory)) {
        TrustedStoreDisk::writeMarker(kReclaimingName, directory, store_.durabilityBarrier_);
        store_.faultInjector_(TrustedViewStoreFailpoint::afterWriteAssemblyReclaimingMarkerDurable);
    }
    // The bound comes from the store's limits and not from the state's chunk count, because a
    // resumed reclaim may find the state already gone.
    const auto names = TrustedStoreDisk::directoryEntries(directory, store_.limits_.maximumOverlayOperations + 3,
                                                          std::numeric_limits<std::int64_t>::max());
    for (const auto& name : names) {
        if (name == kReclaimingName) {
            continue;
        }
        if (name == TrustedWriteAssemblyState::fileName) {
            UniqueFd dir(TrustedStoreDisk::openDirectory(directory));
            // Read for the reader's checks on the file alone; the bytes are dropped undecoded, so
            // a state whose content no longer decodes can still be reclaimed.
            static_cast<void>(TrustedStoreDisk::readRegularSingleLink(
                dir.get(), name, TrustedWriteAssemblyState::fileReadBound, kMutablePermissions));
            errno = 0;
            if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
                throw PosixError::fromErrno();
            }
            // Makes the unlink durable before the next entry is touched.
            store_.durabilityBarrier_.synchronize(dir.get());
        } else if (isChunkFileName(name)) {
            TrustedStoreDisk::removeValidatedRegular(directory / name, kImmutablePermissions,
                                                     store_.durabilityBarrier_);
        } else if (TrustedStoreDisk::isTemporaryName(name)) {
            UniqueFd dir(TrustedStoreDisk::openDirectory(directory));
            TrustedStoreDisk::removeTemporaryRegular(name, dir.get());
            store_.durabilityBarrier_.synchronize(dir.get());
        } else {
            // An unknown name stops the reclaim with the marker still in place and the entries
            // before it already removed; later passes resume and stop here again until it is gone.
            throw TrustedViewStoreError::corruptStore("write assembly reclaim inventory");
        }
        store_.faultInjector_(TrustedViewStoreFailpoint::afterWriteAssemblyReclaimedEntryRemoved);
    }
    // Only now is nothing left for the marker to guard. A crash after this step leaves an empty
    // directory, which removeBareWriteAssembly recognises.
    TrustedStoreDisk::removeValidatedRegular(directory / kReclaimingName, kImmutablePermissions,
                                             store_.durabilityBarrier_);
    store_.faultInjector_(TrustedViewStoreFailpoint::afterWriteAssemblyReclaimingMarkerRemoved);
    TrustedStoreDisk::removeEmptyDirectory(directory, store_.durabilityBarrier_);
    store_.faultInjector_(TrustedViewStoreFailpoint::afterWriteAssemblyDirectoryRemoved);
}

// The state file is looked for first, so an ordinary assembly is turned down without listing its
// directory.
bool TrustedProtectedViewStore::WriteAssemblies::removeBareWriteAssembly(const fs::path& directory) const {
    if (TrustedStoreDisk::itemExists(directory / TrustedWriteAssemblyState::fileName) ||
        !TrustedStoreDisk::directoryEntries(directory, store_.limits_.maximumOverlayOperations + 3, std::nullopt)
             .empty()) {
        return false;
    }
    TrustedStoreDisk::removeEmptyDirectory(directory, store_.durabilityBarrier_);
    return true;
}

// Needs the exclusive store lock, since it deletes directories and changes the remembered
// summaries. An exception ends the pass at that name; removals already made stand.
std::vector<TrustedWriteAssemblySummary> TrustedProtectedViewStore::WriteAssemblies::reapExpiredWriteAssembliesLocked(
    PassedAssemblyState* passed) const {
    const fs::path area = writeAssemblyArea();
    // The area is opened once and each assembly relative to it, one walk
    // from the root for the whole pass.
    UniqueFd areaDescriptor(TrustedStoreDisk::openDirectory(area));
    const auto names =
        TrustedStoreDisk::directoryEntries(areaDescriptor.get(), store_.limits_.maximumWriteAssemblies, std::nullopt);
    // One clock reading for the whole pass, so every assembly is judged against the same instant.
    const std::int64_t now = store_.now_();
    std::vector<TrustedWriteAssemblySummary> live;
    for (const auto& name : names) {
        if (!isAssemblyIDShaped(name)) {
            throw TrustedViewStoreError::invalidInput("write assembly id");
        }
        const fs::path directory = area / name;
        // An assembly unchanged since it was last judged whole is judged by
        // its expiry alone.
        if (auto unchanged = unchangedWriteAssemblySummary(areaDescriptor.get(), name)) {
            // With an expiry of 5000, a clock of 4999 keeps the assembly and 5000 falls through to
            // be opened, checked and reclaimed below. Without an expiry it stays live.
            const auto& expiry = unchanged->expiresAtMilliseconds;
            if (!expiry || now < *expiry) {
                live.push_back(std::move(*unchanged));
                continue;
            }
        }
        FileStat assemblyStatus;
        UniqueFd assembly(TrustedStoreDisk::openChildDirectory(areaDescriptor.get(), name, assemblyStatus));
        // The marker outranks expiry and state: a half-removed assembly would fail the inventory
        // check, so its removal is finished first.
        if (TrustedStoreDisk::markerExists(kReclaimingName, assembly.get())) {
            assembly.reset();
            reclaimWriteAssembly(directory);
            continue;
        }
        // Only a directory without "state.json" can be bare.
        FileStat state;
        errno = 0;
        if (platform::files::statAt(assembly.get(), TrustedWriteAssemblyState::fileName, state) != 0) {
            // Only a missing file may lead to the bare case; another failure says nothing about
            // the directory's contents and ends the pass.
            if (errno != ENOENT) {
                throw PosixError::fromErrno();
            }
            assembly.reset();
            if (removeBareWriteAssembly(directory)) {
                continue;
            }
            // Entries without a state file: the directory is opened again with a fresh status, and
            // the inventory check below meets it like any other.
            assembly.reset(TrustedStoreDisk::openChildDirectory(areaDescriptor.get(), name, assemblyStatus));
        }
        // Judged by "state.json" and the names present: every staging call
        // meets every live assembly, so no chunk file is read here.
        const bool keepState = passed != nullptr && name == passed->assemblyID;
        std::optional<TrustedWriteAssemblyState> readState;
        TrustedWriteAssemblySummary summary =
            writeAssemblyInventorySummary(assembly.get(), assemblyStatus, name, keepState ? &readState : nullptr);
        const auto& expiry = summary.expiresAtMilliseconds;
        if (expiry && now >= *expiry) {
            assembly.reset();
            reclaimWriteAssembly(directory);
            continue;
        }
        // Set only after the expiry test, so a reclaimed assembly hands on no state. The
        // remembered path above leaves `passed` untouched.
        if (keepState) {
            passed->state = std::move(readState);
        }
        live.push_back(std::move(summary));
    }
    // Drops the summaries of assemblies reclaimed or gone, so the memo holds no more entries than
    // there are live assemblies.
    forgetWriteAssemblySummariesExcept(live);
    return live;
}

// A write without a directory is left as a quiet success, so the call can be repeated.
void TrustedProtectedViewStore::retireProjectionWriteAssembly(const std::string& recoveryIdentityHash,
                                                              const std::string& mutationID) const {
    const WriteAssemblies assemblies(*this);
    withExclusiveStoreLock([&] {
        if (validatedGenesisImportIsPendingLocked()) {
            throw TrustedViewStoreError::conflict("genesis import is pending");
        }
        const fs::path directory =
            assemblies.writeAssemblyArea() / assemblies.writeAssemblyID(recoveryIdentityHash, mutationID);
        // Neither state nor owner is read first: whatever the directory
        // holds, retiring the write removes it.
        if (TrustedStoreDisk::itemExists(directory)) {
            assemblies.reclaimWriteAssembly(directory);
        }
    });
}

// Without a lease the whole mount is retired: mount "m1" matches its leases "l1" and "l2", while
// "m1" with "l1" matches only the first. Each assembly is validated with its chunks, and one that
// fails ends the call after earlier removals.
void TrustedProtectedViewStore::retireProjectionWriteAssemblies(const std::string& ownerMountID,
                                                                const std::optional<std::string>& ownerLeaseID) const {
    const WriteAssemblies assemblies(*this);
    withExclusiveStoreLock([&] {
        if (validatedGenesisImportIsPendingLocked()) {
            throw TrustedViewStoreError::conflict("genesis import is pending");
        }
        const TrustedProjectionWriteAssemblyOwner owner{ownerMountID, ownerLeaseID};
        owner.validate();
        const fs::path area = assemblies.writeAssemblyArea();
        const auto names = TrustedStoreDisk::directoryEntries(area, limits_.maximumWriteAssemblies, std::nullopt);
        for (const auto& name : names) {
            const fs::path directory = area / name;
            // Comes before validation and regardless of owner, as a partly removed assembly no
            // longer matches its state.
            if (TrustedStoreDisk::markerExists(kReclaimingName, directory)) {
                assemblies.reclaimWriteAssembly(directory);
                continue;
            }
            if (isAssemblyIDShaped(name) && assemblies.removeBareWriteAssembly(directory)) {
                continue;
            }
            // Expiry is not considered: the owner is gone either way.
            const TrustedWriteAssemblyState state = assemblies.validatedWriteAssembly(directory, name);
            const auto& s = state.identity;
            // A state without an owner mount matches nobody, and one without a lease does not
            // match when a lease is asked for.
            const bool owned = s.ownerMountID && *s.ownerMountID == owner.mountID &&
                               (!owner.leaseID || (s.ownerLeaseID && *s.ownerLeaseID == *owner.leaseID));
            if (owned) {
                assemblies.reclaimWriteAssembly(directory);
            }
        }
    });
}

// Not a pure check: expired assemblies are reclaimed first, so they do not count against the
// limits.
void TrustedProtectedViewStore::validateProjectionWriteAssemblyReadiness() const {
    withStoreLock(true, [&] {
        if (validatedGenesisImportIsPendingLocked()) {
            throw TrustedViewStoreError::conflict("genesis import is pending");
        }
        const auto live = WriteAssemblies(*this).reapExpiredWriteAssembliesLocked();
        std::int64_t bytes = 0;
        for (const auto& s : live) {
            // An assembly without an expiry would never be reaped by time, so all four fields must
            // be present.
            if (!s.ownerMountID || !s.ownerLeaseID || !s.createdAtMilliseconds || !s.expiresAtMilliseconds) {
                throw TrustedViewStoreError::corruptStore("ownerless write assembly");
            }
        }
        for (const auto& s : live) {
            const std::int64_t total = s.totalBytes;
            // Compared by subtraction, because the sum itself could overflow: with `bytes` 10
            // below the maximum, a total of 10 still fits and 11 is refused.
            if (total > std::numeric_limits<std::int64_t>::max() - bytes) {
                throw TrustedViewStoreError::limitExceeded("write assembly bytes");
            }
            bytes += total;
        }
        // Both limits are inclusive; an area exactly at either one passes.
        if (static_cast<std::int64_t>(live.size()) > limits_.maximumWriteAssemblies ||
            bytes > limits_.maximumWriteAssemblyBytes) {
            throw TrustedViewStoreError::limitExceeded("write assembly inventory");
        }
    });
}

}  // namespace orvel::trusted_core
