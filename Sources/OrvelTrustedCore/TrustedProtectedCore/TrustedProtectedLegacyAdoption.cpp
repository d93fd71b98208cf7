// Adoption of a legacy root: a finished store without a bootstrap state is
// checked entry by entry, replayed, and then bound by a version-2 marker to
// exactly what was found. Nothing here touches the journal or HEAD.

#include <algorithm>
#include <cerrno>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedFileOperations.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedFilesystem.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCSHA256.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {

using platform::files::FileStat;
using platform::files::UniqueFd;
namespace ops = protected_file_operations;

namespace {

// Size limits for the two kinds of leftover pending file: 4 KiB for a pending HEAD and 1 MiB for a
// pending record.
constexpr std::int64_t kLegacyPendingHeadMaximumBytes = 4096;
constexpr std::int64_t kLegacyPendingRecordMaximumBytes = 1'048'576;

// Sorting makes the checks run in the same order whatever order the directory lists its entries
// in, so the same contents fail at the same entry.
std::vector<std::string> sortedNames(int directoryFD) {
    std::vector<std::string> names = TrustedProtectedFilesystem::directoryNames(directoryFD);
    std::sort(names.begin(), names.end());
    return names;
}

// The checks of a legacy root whose names are listed, with the open root and
// journal descriptors.
void validateLegacyInventory(std::vector<std::string> rootNames, int rootDescriptor, int journalDescriptor,
                             std::uint32_t owner) {
    using FS = TrustedProtectedFilesystem;
    std::sort(rootNames.begin(), rootNames.end());
    bool journal = false;
    bool storeLock = false;
    bool head = false;
    std::vector<std::string> pendingHeads;
    // The root may hold only these four kinds of entry, and a single unknown name refuses the
    // adoption. Faults in the root's names end in failLayout, those in the journal's names in
    // failCorrupt.
    for (const auto& name : rootNames) {
        if (name == FS::journalDirectoryName) {
            journal = true;
        } else if (name == FS::storeLockName) {
            storeLock = true;
        } else if (name == FS::headName) {
            head = true;
        } else if (FS::isPendingName(name, FS::pendingHeadPrefix)) {
            pendingHeads.push_back(name);
        } else {
            ops::failLayout();
        }
    }
    // HEAD is required, so a store that never got as far as writing one is not adopted. One
    // pending HEAD is tolerated as the trace of an interrupted write, two are not.
    if (!journal || !storeLock || !head || pendingHeads.size() > 1) {
        ops::failLayout();
    }
    if (pendingHeads.size() == 1) {
        FS::validateLegacyPendingFile(rootDescriptor, pendingHeads.front(), owner, kLegacyPendingHeadMaximumBytes);
    }

    std::vector<std::string> pendingRecords;
    std::int64_t records = 0;
    for (const auto& name : sortedNames(journalDescriptor)) {
        // The bare prefix only sets the name aside, and its exact form is checked after the loop.
        // Pending names do not count as records, so a journal holding nothing else fails the
        // minimum of one.
        if (name.starts_with(FS::pendingRecordPrefix)) {
            pendingRecords.push_back(name);
            continue;
        }
        ++records;
        // Only the name is checked here; the record's contents are not read.
        if (!FS::isCanonicalJournalRecordName(name)) {
            ops::failCorrupt();
        }
    }
    if (records < 1 || records > kLegacyJournalMaximumEntries) {
        ops::failCorrupt();
    }
    if (pendingRecords.size() > 1) {
        ops::failCorrupt();
    }
    if (pendingRecords.size() == 1) {
        // Stricter than the prefix test above: a name that merely begins like a pending record is
        // refused here.
        if (!FS::isPendingName(pendingRecords.front(), FS::pendingRecordPrefix)) {
            ops::failCorrupt();
        }
        FS::validateLegacyPendingFile(journalDescriptor, pendingRecords.front(), owner, kLegacyPendingRecordMaximumBytes);
    }
}

}  // namespace

// Lists the root through its open descriptor, while the other overload lists it by path. Both then
// run the same checks.
void TrustedProtectedFilesystem::validateLegacyAdoptionRootInventory(int rootDescriptor, int journalDescriptor,
                                                                     std::uint32_t owner) {
    validateLegacyInventory(directoryNames(rootDescriptor), rootDescriptor, journalDescriptor, owner);
}

void TrustedProtectedFilesystem::validateLegacyAdoptionRootInventory(const Path& systemRoot, const Path& rootURL,
                                                                     int rootDescriptor, int journalDescriptor,
                                                                     std::uint32_t owner) {
    validateLegacyInventory(directoryNames(systemRoot, rootURL), rootDescriptor, journalDescriptor, owner);
}

// Clears what an interrupted adoption left under the pending state name, so that publication can
// be tried again. A file that may not be removed ends in failLayout and stays in place.
void TrustedProtectedFilesystem::removeExactInterruptedLegacyAdoptionPendingState(
    platform::crypto::ByteView expectedData, const BootstrapLock& bootstrapLock, std::uint32_t owner,
    const Barrier& durabilityBarrier) {
    // O_NOFOLLOW refuses a symbolic link under this name, and O_NONBLOCK keeps the open from
    // waiting if the name is a FIFO.
    UniqueFd file(::openat(bootstrapLock.parentDescriptor, bootstrapLock.pendingStateName.c_str(),
                           O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
        // No leftover is the normal case, and there is then no removal to make durable.
        if (errno == ENOENT) {
            return;
        }
        ops::failLayout();
    }
    // Taken from the open descriptor, so size and mode belong to the very file that is read below.
    const FileStat status = ops::statOrLayout(file.get());
    // Both modes are let through because the choice between unsealed and sealed is made further
    // down. This check stands before the buffer is sized from status.size.
    validateBootstrapStateDescriptor(file.get(), owner, {0600, 0400}, status.size);
    Bytes bytes(static_cast<std::size_t>(status.size));
    const bool whole = ops::readExactly(file.get(), bytes.data(), status.size);
    // The writer seals a pending state (0400) only after the whole write, so
    // a 0600 one is a publication that stopped partway, whatever it holds. A
    // sealed one is removed only when it is exactly this adoption's marker.
    const bool unsealed = status.permissions() == 0600;
    // A short read counts as a mismatch, so a sealed file that could not be read whole is kept.
    const bool sameMarker = whole && bytes == Bytes(expectedData.begin(), expectedData.end());
    if (!unsealed && !sameMarker) {
        ops::failLayout();
    }
    if (::unlinkat(bootstrapLock.parentDescriptor, bootstrapLock.pendingStateName.c_str(), 0) != 0) {
        ops::failLayout();
    }
    // Makes the removal durable before the caller goes on to write a new pending state.
    ops::synchronizeOrLayout(durabilityBarrier, bootstrapLock.parentDescriptor);
}

// Publishes the adoption marker in two steps whose order matters: first the leftover of an earlier
// attempt is cleared, then the marker is written.
void TrustedProtectedFilesystem::publishLegacyAdoptionMarker(const BootstrapRecoveryMarker& marker,
                                                             const BootstrapLock& bootstrapLock,
                                                             const Barrier& durabilityBarrier,
                                                             const TrustedProtectedDurabilityHook& durabilityHook) {
    // Other markers stop here, before anything on disk is touched.
    if (marker.version != 2 || marker.phase != BootstrapRecoveryPhase::completed || !marker.legacyAdoption) {
        ops::failLayout();
    }
    // These bytes also decide whether a sealed leftover is this same adoption's, so a repeat must
    // produce the same marker to get past it.
    const Bytes bytes = bootstrapRecoveryStateData(marker);
    removeExactInterruptedLegacyAdoptionPendingState(bytes, bootstrapLock, marker.configuration.expectedOwnerID,
                                                     durabilityBarrier);
    writeBootstrapRecoveryMarker(marker, bootstrapLock, durabilityBarrier, durabilityHook,
                                 "bootstrap-state-legacy-adoption", true);
}

// Builds the marker in memory and writes nothing. It ties the configuration, initialization,
// enrollment and HEAD to the exact set of journal names.
BootstrapRecoveryMarker TrustedProtectedFilesystem::legacyAdoptionMarker(
    const TrustedProtectedStoreConfiguration& configuration,
    const std::optional<TrustedProtectedInitialization>& initialization,
    const std::optional<TrustedProtectedEnrollment>& enrollment, const std::optional<TrustedProtectedJournalHead>& head,
    std::vector<std::string> journalNames) {
    if (!initialization || !enrollment || !head) {
        ops::failCorrupt();
    }
    // Sorting serves three later steps: duplicates become neighbours for adjacent_find, the last
    // name can be compared with HEAD's record, and the hash no longer depends on the order the
    // caller listed the names in.
    std::sort(journalNames.begin(), journalNames.end());
    if (std::adjacent_find(journalNames.begin(), journalNames.end()) != journalNames.end() || journalNames.empty() ||
        static_cast<std::int64_t>(journalNames.size()) > kLegacyJournalMaximumEntries) {
        ops::failCorrupt();
    }
    for (const auto& name : journalNames) {
        if (!isCanonicalJournalRecordName(name)) {
            ops::failCorrupt();
        }
    }
    // journalRecordName refuses an impossible sequence or hash as corruptState.
    if (journalNames.back() != journalRecordName(head->sequence, head->receiptHash)) {
        // HEAD must name the last record in the sorted list. With HEAD at sequence 7 and a record
        // 8 present, the last name is that of 8 and the marker is refused.
        ops::failCorrupt();
    }
    // The names go into one JSON array whose text is hashed, so adding, dropping or renaming a
    // record changes the hashed text. The record files themselves are not read for this.
    platform::json::Json names = platform::json::Json::array();
    for (const auto& name : journalNames) {
        names.push_back(name);
    }
    LegacyAdoptionBinding adoption{std::string(LegacyAdoptionBinding::requiredFormatFloor),
                                   LegacyAdoptionBinding::requiredFormatFloorSchemaVersion,
                                   false,
                                   LegacyAdoptionBinding::requiredRootInventory(),
                                   *enrollment,
                                   *head,
                                   {static_cast<std::int64_t>(journalNames.size()),
                                    trusted_ipc::TrustedIPCSHA256::hex(std::string_view(names.dump()))}};
    // Version 2, the completed phase and a present adoption binding are exactly what
    // publishLegacyAdoptionMarker demands.
    return {2, BootstrapRecoveryPhase::completed, BootstrapConfigurationBinding::of(configuration), *initialization,
            std::move(adoption)};
}

}  // namespace orvel::trusted_core
