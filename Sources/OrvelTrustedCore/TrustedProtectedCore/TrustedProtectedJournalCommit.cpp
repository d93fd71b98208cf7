// The one write path of the store: apply to a copy, chain, append the record,
// move HEAD, then replace the state in memory.

#include <cerrno>
#include <limits>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedAuthorityStore.hpp"
#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedFileOperations.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedCanonicalText.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedFilesystem.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalBody.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreFormat.hpp"
#include "OrvelTrustedDurability/TrustedImmutableFilePublication.hpp"
#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCCanonicalJSON.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/PosixError.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {

using platform::files::FileStat;
using platform::files::PosixError;
using platform::files::UniqueFd;
namespace ops = protected_file_operations;

namespace {

constexpr std::string_view kCheckpointKind = "checkpoint";

void syncOrCorrupt(const trusted_durability::TrustedDurabilityBarrier& barrier, int descriptor) {
    try {
        barrier.synchronize(descriptor);
    } catch (const PosixError&) {
        ops::failCorrupt();
    }
}

// Checks an open pending file of `directoryFD`, writes `bytes` over its
// start, cuts off anything past them and makes it durable. A failure removes
// the pending name and syncs the directory before it is reported
// (corruptState when that clean-up fails).
void fillPendingFile(UniqueFd file, int directoryFD, const std::string& pendingName,
                     platform::crypto::ByteView bytes, std::uint32_t owner,
                     const trusted_durability::TrustedDurabilityBarrier& barrier) {
    try {
        FileStat status;
        if (platform::files::statDescriptorIdentity(file.get(), status) != 0 ||
            !TrustedProtectedFilesystem::hasIdentity(status, owner, S_IFREG, 0600) ||
            !TrustedProtectedFilesystem::hasNoExtendedACL(file.get())) {
            ops::failLayout();
        }
        if (!ops::writeExactly(file.get(), bytes)) {
            ops::failCorrupt();
        }
        if (status.size > static_cast<std::int64_t>(bytes.size()) &&
            ::ftruncate(file.get(), static_cast<off_t>(bytes.size())) != 0) {
            ops::failCorrupt();
        }
        syncOrCorrupt(barrier, file.get());
    } catch (...) {
        file.reset();
        bool cleaned = ::unlinkat(directoryFD, pendingName.c_str(), 0) == 0;
        try {
            barrier.synchronize(directoryFD);
        } catch (const PosixError&) {
            cleaned = false;
        }
        if (!cleaned) {
            ops::failCorrupt();
        }
        throw;
    }
}

// Writes `bytes` into a new pending file of `directoryFD` and makes it
// durable, as fillPendingFile does.
void writePendingFile(int directoryFD, const std::string& pendingName, platform::crypto::ByteView bytes,
                      std::uint32_t owner, const trusted_durability::TrustedDurabilityBarrier& barrier) {
    UniqueFd file(::openat(directoryFD, pendingName.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!file.valid()) {
        ops::failLayout();
    }
    fillPendingFile(std::move(file), directoryFD, pendingName, bytes, owner, barrier);
}

// Writes `bytes` over the existing pending file `pendingName` of
// `directoryFD` and makes it durable, as fillPendingFile does; false, having
// written nothing, when no such name exists.
bool rewritePendingFile(int directoryFD, const std::string& pendingName, platform::crypto::ByteView bytes,
                        std::uint32_t owner, const trusted_durability::TrustedDurabilityBarrier& barrier) {
    UniqueFd file(::openat(directoryFD, pendingName.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        if (errno == ENOENT) {
            return false;
        }
        ops::failLayout();
    }
    fillPendingFile(std::move(file), directoryFD, pendingName, bytes, owner, barrier);
    return true;
}

// Removes a pending file that could not be published; gone already is fine.
void removePendingOrCorrupt(int directoryFD, const std::string& pendingName) {
    if (::unlinkat(directoryFD, pendingName.c_str(), 0) != 0 && errno != ENOENT) {
        ops::failCorrupt();
    }
}

}  // namespace

void TrustedProtectedAuthorityStore::commit(const TrustedProtectedJournalEvent& event, std::string_view operation,
                                            const std::optional<BootstrapProgress>& bootstrapProgress) {
    // The event is applied to a copy of the state, which replaces the state
    // once the record and HEAD are durable. A lease event, whose application
    // makes all its checks before it changes anything, is checked now and
    // applied to the state itself then, without copying the whole state for
    // one lease.
    const bool appliedInPlace = TrustedProtectedRecoveredState::checksBeforeChanging(event);
    std::optional<TrustedProtectedRecoveredState> next;
    if (appliedInPlace) {
        state_.checkApplication(event);
    } else {
        next.emplace(state_);
        next->apply(event);
    }
    if (head_ && head_->sequence == std::numeric_limits<std::int64_t>::max()) {
        poisoned_ = true;
        ops::failCorrupt();
    }
    const TrustedProtectedJournalEnvelope envelope =
        TrustedProtectedJournalEnvelope::sealing(TrustedProtectedJournalBody::following(head_, event));
    const auto poisonAndRethrow = [this] {
        poisoned_ = true;
        try {
            throw;
        } catch (const TrustedProtectedStoreError&) {
            throw;
        } catch (...) {
            ops::failCorrupt();
        }
    };
    try {
        append(envelope, operation, bootstrapProgress);
        if (appliedInPlace) {
            // Its checks passed above: only a failure to allocate can stop
            // it now, and the record is durable, so the store is poisoned.
            state_.apply(event);
        }
    } catch (...) {
        poisonAndRethrow();
    }
    if (!appliedInPlace) {
        state_ = std::move(*next);
    }
    head_ = envelope.head();
    if (event.kind == kCheckpointKind) {
        lastCheckpointSequence_ = envelope.sequence;
        lastCheckpointAtMilliseconds_ = event.checkpoint->checkpointAtMilliseconds;
        return;
    }
    if (bootstrapProgress) {
        return;
    }
    if (envelope.sequence - lastCheckpointSequence_ < configuration_.checkpointIntervalRecords) {
        return;
    }
    try {
        performCheckpoint();
    } catch (...) {
        poisonAndRethrow();
    }
}

void TrustedProtectedAuthorityStore::append(const TrustedProtectedJournalEnvelope& envelope,
                                            std::string_view operation,
                                            const std::optional<BootstrapProgress>& bootstrapProgress) {
    using Point = TrustedProtectedDurabilityPoint;
    const platform::crypto::Bytes bytes = TrustedProtectedCanonicalText::encode(envelope.toJson());
    if (static_cast<std::int64_t>(bytes.size()) > maximumRecordBytes) {
        ops::failCorrupt();
    }
    const std::string finalName = envelope.recordFileName();
    const std::string pendingName =
        std::string(TrustedProtectedFilesystem::pendingRecordPrefix) + platform::files::randomLowercaseUuid();
    const std::uint32_t owner = configuration_.expectedOwnerID;
    writePendingFile(journalFD_, pendingName, bytes, owner, durabilityBarrier_);
    if (bootstrapProgress) {
        syncOrCorrupt(durabilityBarrier_, journalFD_);
        advanceBootstrap(*bootstrapProgress, BootstrapRecoveryPhase::initialRecordFileDurable);
    }
    callHook(operation, Point::afterRecordFileSync);
    if (platform::files::renameExclusive(journalFD_, pendingName.c_str(), journalFD_, finalName.c_str()) != 0) {
        if (errno == EEXIST) {
            bool exact = true;
            try {
                trusted_durability::TrustedImmutableFilePublication::validateAndSynchronizeExistingExact(
                    bytes, journalFD_, finalName, owner, 0600, durabilityBarrier_);
            } catch (...) {
                exact = false;
            }
            if (exact) {
                if (::unlinkat(journalFD_, pendingName.c_str(), 0) != 0) {
                    ops::failCorrupt();
                }
            } else {
                ::unlinkat(journalFD_, pendingName.c_str(), 0);
                try {
                    durabilityBarrier_.synchronize(journalFD_);
                } catch (const PosixError&) {
                }
                ops::failCorrupt();
            }
        } else {
            removePendingOrCorrupt(journalFD_, pendingName);
            syncOrCorrupt(durabilityBarrier_, journalFD_);
            ops::failCorrupt();
        }
    }
    callHook(operation, Point::afterRecordRename);
    syncOrCorrupt(durabilityBarrier_, journalFD_);
    if (bootstrapProgress) {
        advanceBootstrap(*bootstrapProgress, BootstrapRecoveryPhase::initialRecordPublished);
    }
    callHook(operation, Point::afterJournalDirectorySync);
    writeHead(envelope.head(), operation, bootstrapProgress);
}

void TrustedProtectedAuthorityStore::writeHead(const TrustedProtectedJournalHead& head, std::string_view operation,
                                               const std::optional<BootstrapProgress>& bootstrapProgress) {
    using Point = TrustedProtectedDurabilityPoint;
    const platform::crypto::Bytes bytes = TrustedProtectedCanonicalText::encode(head.toJson());
    const std::uint32_t owner = configuration_.expectedOwnerID;
    // HEAD is replaced by swapping it with the pending file, so the file it
    // displaces stays behind under the pending name, and the next
    // replacement writes over that file instead of allocating another. The
    // first replacement of a store object (recovery has swept every pending
    // HEAD), and the one of a HEAD that does not exist yet, use a new file.
    // A pending HEAD left on disk is what an interrupted replacement leaves,
    // and every open removes it.
    std::string pendingName = std::exchange(spareHeadName_, std::string());
    if (pendingName.empty() || !rewritePendingFile(rootFD_, pendingName, bytes, owner, durabilityBarrier_)) {
        pendingName =
            std::string(TrustedProtectedFilesystem::pendingHeadPrefix) + platform::files::randomLowercaseUuid();
        writePendingFile(rootFD_, pendingName, bytes, owner, durabilityBarrier_);
    }
    if (bootstrapProgress) {
        syncOrCorrupt(durabilityBarrier_, rootFD_);
        advanceBootstrap(*bootstrapProgress, BootstrapRecoveryPhase::initialHeadFileDurable);
    }
    callHook(operation, Point::afterHeadFileSync);
    const std::string headName(TrustedProtectedFilesystem::headName);
    // No HEAD yet, or a file system that cannot swap: a plain rename.
    const bool swapped =
        platform::files::renameExchange(rootFD_, pendingName.c_str(), rootFD_, headName.c_str()) == 0;
    const bool swapRefused = !swapped && (errno == ENOENT || errno == EINVAL || errno == ENOSYS || errno == ENOTSUP);
    if (!swapped && (!swapRefused || ::renameat(rootFD_, pendingName.c_str(), rootFD_, headName.c_str()) != 0)) {
        removePendingOrCorrupt(rootFD_, pendingName);
        try {
            durabilityBarrier_.synchronize(rootFD_);
        } catch (const PosixError&) {
        }
        ops::failCorrupt();
    }
    if (swapped) {
        spareHeadName_ = std::move(pendingName);
    }
    callHook(operation, Point::afterHeadRename);
    syncOrCorrupt(durabilityBarrier_, rootFD_);
    if (bootstrapProgress) {
        advanceBootstrap(*bootstrapProgress, BootstrapRecoveryPhase::initialHeadRenamed);
        advanceBootstrap(*bootstrapProgress, BootstrapRecoveryPhase::initialized);
    }
    callHook(operation, Point::afterRootDirectorySync);
}

// --- File forms --------------------------------------------------------------

namespace {

// Steps 1 and 2 of reading a journal file: a JSON object or array whose
// canonical bytes are the input, byte for byte.
platform::json::Json parseCanonicalTree(platform::crypto::ByteView bytes) {
    platform::json::Json tree;
    try {
        tree = platform::json::parseStrict(platform::crypto::toString(bytes));
    } catch (const platform::json::JsonError&) {
        ops::failCorrupt();
    }
    if (!tree.is_object() && !tree.is_array()) {
        ops::failCorrupt();
    }
    platform::crypto::Bytes canonical;
    try {
        canonical = trusted_ipc::TrustedIPCCanonicalJSON::canonicalData(tree);
    } catch (...) {
        ops::failCorrupt();
    }
    if (canonical != platform::crypto::Bytes(bytes.begin(), bytes.end())) {
        ops::failCorrupt();
    }
    return tree;
}

}  // namespace

TrustedProtectedJournalEnvelope TrustedProtectedAuthorityStore::decodeCanonicalEnvelope(
    platform::crypto::ByteView bytes) {
    parseCanonicalTree(bytes);
    return TrustedProtectedCanonicalText::decode<TrustedProtectedJournalEnvelope>(bytes);
}

TrustedProtectedJournalHead TrustedProtectedAuthorityStore::decodeCanonicalHead(platform::crypto::ByteView bytes) {
    parseCanonicalTree(bytes);
    return TrustedProtectedCanonicalText::decode<TrustedProtectedJournalHead>(bytes);
}

std::optional<std::pair<std::int64_t, std::string>> TrustedProtectedAuthorityStore::parseRecordName(
    std::string_view name) {
    // Only names the writer makes: no sign, no other width, no upper case.
    if (!TrustedProtectedFilesystem::isCanonicalJournalRecordName(name)) {
        return std::nullopt;
    }
    std::int64_t sequence = 0;
    for (const char digit : name.substr(0, 20)) {
        sequence = sequence * 10 + (digit - '0');
    }
    return std::pair{sequence, std::string(name.substr(21, 64))};
}

}  // namespace orvel::trusted_core
