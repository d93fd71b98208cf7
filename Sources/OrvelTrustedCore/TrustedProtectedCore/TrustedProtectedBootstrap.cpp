// The bootstrap lock and state beside a first-generation root, and the
// preparation of the root itself. Every step is relative to the held parent
// descriptor, and a phase is published only after what it names is durable.

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedFileOperations.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedFilesystem.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreFormat.hpp"
#include "OrvelTrustedDurability/TrustedDurableDirectory.hpp"
#include "OrvelTrustedDurability/TrustedPlatformAuthorityMetadataPolicy.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/PosixError.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {

using platform::files::FileStat;
using platform::files::PosixError;
using platform::files::UniqueFd;
namespace fs = std::filesystem;
namespace ops = protected_file_operations;

namespace {

// The longest derived name adds 25 bytes: a 180-byte root name gives "." + name +
// ".bootstrap.state" + ".pending" = 1 + 180 + 16 + 8 = 205 bytes, which stays under the usual
// 255-byte limit for one file name.
constexpr std::size_t kMaximumBootstrapRootNameBytes = 180;
constexpr std::int64_t kMaximumAttributeNameListBytes = 4096;

// The root path exactly as a standardised path writes it: absolute, no "."
// or ".." step, no doubled or trailing "/", and a last component.
bool isStandardizedRoot(const fs::path& rootURL) {
    const std::string text = rootURL.string();
    if (text.empty() || text.front() != '/' || text.back() == '/') {
        return false;
    }
    // Normalising works on the text alone and resolves no symbolic link. "/srv/x/../y" normalises
    // to "/srv/y", differs from its input and is refused instead of being rewritten.
    return fs::path(text).lexically_normal().string() == text && ops::logicalComponents(rootURL).has_value();
}

// The bound counts bytes, not characters. openBootstrapLock applies the same length and "/" tests
// before it derives the lock and state names from the root name, so both must change together.
bool isRootNameAcceptable(const std::string& name) {
    return !name.empty() && name.size() <= kMaximumBootstrapRootNameBytes && name.find('/') == std::string::npos;
}

// Both the path and the owner must match: the production path with any owner other than 0 is
// refused too.
void requireCanonicalProductionRoot(const TrustedProtectedStoreConfiguration& configuration) {
    if (configuration.rootURL != TrustedProtectedStoreFormat::productionRoot() || configuration.expectedOwnerID != 0) {
        ops::failLayout();
    }
}

// The probe of a name beside the root: true, false for ENOENT.
bool probeBesideRoot(int parentFD, const std::string& name, FileStat& status) {
    if (platform::files::statAt(parentFD, name.c_str(), status) == 0) {
        return true;
    }
    // errno is read straight after the failed stat. Any error but ENOENT stops the open, because
    // treating, say, EACCES as "absent" could lead the caller to create a lock beside a root that
    // exists.
    if (errno == ENOENT) {
        return false;
    }
    ops::failLayout();
}

// An empty hook is skipped. A hook may throw, and the writer below lets an injectedFailure through
// unchanged.
void callHook(const TrustedProtectedDurabilityHook& hook, std::string_view operation,
              TrustedProtectedDurabilityPoint point) {
    if (hook) {
        hook(operation, point);
    }
}

// Tells a failure raised on purpose by a hook from a real one. The state writer then leaves its
// files as they lie, as an interrupted process would.
bool isInjected(const TrustedProtectedStoreError& error) {
    return error.errorCase() == TrustedProtectedStoreError::Case::injectedFailure;
}

// Which root entries a phase requires (none means a legacy root).
void requireRootEntries(const std::optional<BootstrapRecoveryMarker>& marker, bool journal, bool storeLock,
                        bool head, bool pendingHead) {
    const auto missing = [] { throw TrustedProtectedStoreError::corruptState(); };
    // Without a marker only the journal and the store lock are demanded here; a root with no head
    // passes this check.
    if (!marker) {
        if (!journal || !storeLock) missing();
        return;
    }
    using Phase = BootstrapRecoveryPhase;
    // A phase names what is already durable, so the work of the next phase may be present as well.
    // Only absence is tested here: at rootDurable a journal directory left by an interrupted step
    // is accepted.
    switch (marker->phase) {
        case Phase::intent:
        case Phase::rootDurable:
            return;
        case Phase::journalDurable:
            if (!journal) missing();
            return;
        case Phase::initialRecordFileDurable:
        case Phase::initialRecordPublished:
            if (!journal || !storeLock) missing();
            return;
        // The head is renamed into place between these two phases, so a stop nearby can leave it
        // under either its pending or its final name. Either one is enough.
        case Phase::initialHeadFileDurable:
        case Phase::initialHeadRenamed:
            if (!journal || !storeLock || !(head || pendingHead)) missing();
            return;
        // From here on a pending head no longer stands in for the real one.
        case Phase::initialized:
        case Phase::completed:
            if (!journal || !storeLock || !head) missing();
            return;
    }
}

// Accepts only canonical record names whose number is 1 padded with zeros to 20 digits; a record
// numbered 2 is not a first record.
bool isFirstRecordName(std::string_view name) {
    return TrustedProtectedFilesystem::isCanonicalJournalRecordName(name) &&
           name.starts_with("00000000000000000001-");
}

}  // namespace

// --- The lock ----------------------------------------------------------------

BootstrapLock TrustedProtectedFilesystem::openBootstrapLock(const TrustedProtectedStoreConfiguration& configuration,
                                                            const Barrier& durabilityBarrier) {
    // Checks the path, opens and validates the parent, decides from what lies beside the root
    // whether the lock file may be created, then checks and locks it. On success the caller owns
    // two open descriptors and must hand them to releaseBootstrapLock; on failure both are closed
    // here.
    const fs::path& rootURL = configuration.rootURL;
    if (!isStandardizedRoot(rootURL)) {
        ops::failLayout();
    }
    const bool canonical = configuration.requireCanonicalProductionRoot;
    if (canonical) {
        requireCanonicalProductionRoot(configuration);
        // This comes before the ancestors are validated and before the parent is opened, since
        // both of those steps work on the directories it provides.
        ensureProductionStoreParents(configuration.systemRoot, durabilityBarrier);
        validateProductionAncestors(configuration.systemRoot, true);
    }
    std::string rootName;
    UniqueFd parent(ops::openLogicalParent(configuration.systemRoot, rootURL, rootName));
    if (!parent.valid()) {
        ops::failLayout();
    }
    // Stays empty outside the canonical production setup, so no exact mode is then asked of the
    // parent.
    std::optional<std::uint16_t> exactParentMode;
    if (canonical) {
        const auto policy = TrustedProductionHierarchy::directoryPolicy(rootURL.parent_path().string());
        if (!policy) {
            ops::failLayout();
        }
        exactParentMode = policy->permissions;
    }
    validateDescriptorDirectoryBoundary(parent.get(), configuration.expectedOwnerID, exactParentMode);

    UniqueFd lock;
    try {
        // Checked before the three names are built, so none of them can grow past the limit or
        // reach into another directory.
        if (rootName.size() > kMaximumBootstrapRootNameBytes || rootName.find('/') != std::string::npos) {
            ops::failLayout();
        }
        const std::string lockName = "." + rootName + ".bootstrap.lock";
        const std::string stateName = "." + rootName + ".bootstrap.state";
        const std::string pendingName = stateName + ".pending";

        FileStat rootStatus;
        FileStat ignored;
        const bool rootExists = probeBesideRoot(parent.get(), rootName, rootStatus);
        // A root, a state or a pending state is a trace of an earlier open, which would have made
        // the lock file first. With any trace present the lock is only opened, never created. The
        // state names are probed only when the root is absent.
        const bool anyExists = rootExists || probeBesideRoot(parent.get(), stateName, ignored) ||
                               probeBesideRoot(parent.get(), pendingName, ignored);

        bool created = false;
        // O_NOFOLLOW refuses a symbolic link under the lock name, and O_NONBLOCK keeps the open
        // from waiting on a special file. The type itself is checked later on the descriptor.
        const auto openExisting = [&] {
            lock.reset(::openat(parent.get(), lockName.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!lock.valid()) {
                // A root directory without its lock file is reported as corrupt state. If only a
                // state or pending file remains, the same absence is a layout error.
                if (errno == ENOENT && rootExists && rootStatus.isDirectory()) {
                    throw TrustedProtectedStoreError::corruptState();
                }
                ops::failLayout();
            }
        };
        if (anyExists) {
            openExisting();
        } else {
            // O_EXCL makes the outcome certain: success means this call made the file, so created
            // is true only then.
            lock.reset(::openat(parent.get(), lockName.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
            if (lock.valid()) {
                // beginOrReadBootstrapIntent relies on this flag: it means no root existed at the
                // probe, so a root found later cannot be a legacy one.
                created = true;
            } else if (errno == EEXIST) {
                // Another process made the lock file after the probes. Its file is used, created
                // stays false, and flock below decides which process goes on.
                openExisting();
            } else {
                ops::failLayout();
            }
        }
        // The checks run on the open descriptor, so they describe the very file that gets locked,
        // whatever happens to its name. The lock file carries no data and must be empty.
        const FileStat status = ops::statOrLayout(lock.get());
        ops::requireIdentity(status, configuration.expectedOwnerID, S_IFREG, 0600);
        ops::requireNoExtendedACL(lock.get());
        if (status.size != 0 || status.flags.value_or(0) != 0) {
            ops::failLayout();
        }
        // The call does not wait for another holder. EINTR is retried; every other failure,
        // EWOULDBLOCK among them, is reported as locked.
        while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EINTR) {
                throw TrustedProtectedStoreError::locked();
            }
        }
        // Makes the directory entry of the lock file durable before any state can be written
        // beside it. It also runs for a file that already existed, since the open that created it
        // may have stopped before this point.
        ops::synchronizeOrLayout(durabilityBarrier, parent.get());
        // release() ends the ownership of both UniqueFd objects, so nothing in this function
        // closes the descriptors after this line.
        BootstrapLock held{lock.release(), parent.release(), stateName, pendingName, created};
        return held;
    } catch (const TrustedProtectedStoreError& error) {
        if (lock.valid()) {
            ::flock(lock.get(), LOCK_UN);
        }
        // Callers can tell only these two cases apart; all other failures inside the block, also
        // those thrown by the barrier, come out as a layout error.
        if (error.errorCase() == TrustedProtectedStoreError::Case::locked ||
            error.errorCase() == TrustedProtectedStoreError::Case::corruptState) {
            throw;
        }
        ops::failLayout();
    } catch (...) {
        if (lock.valid()) {
            ::flock(lock.get(), LOCK_UN);
        }
        ops::failLayout();
    }
}

void TrustedProtectedFilesystem::releaseBootstrapLock(BootstrapLock& bootstrapLock) noexcept {
    // The lock is dropped explicitly because flock belongs to the open file description: a
    // duplicate inherited by a child process would otherwise keep it held after the close. Each
    // descriptor is set to -1, so a second call on the same value does nothing. Another copy of
    // the value keeps the old numbers and must not be released as well.
    if (bootstrapLock.descriptor >= 0) {
        ::flock(bootstrapLock.descriptor, LOCK_UN);
        ::close(bootstrapLock.descriptor);
        bootstrapLock.descriptor = -1;
    }
    if (bootstrapLock.parentDescriptor >= 0) {
        ::close(bootstrapLock.parentDescriptor);
        bootstrapLock.parentDescriptor = -1;
    }
}

// --- The state file ----------------------------------------------------------

void TrustedProtectedFilesystem::validateBootstrapStateDescriptor(int descriptor, std::uint32_t owner,
                                                                  const std::vector<std::uint16_t>& allowedModes,
                                                                  std::optional<std::int64_t> expectedByteCount) {
    // Shared by the reader, the writer and the removal of a pending file. The caller chooses the
    // accepted modes: 0400 marks a sealed state, 0600 one still being written. A link count other
    // than 1 is refused because the contents would be reachable under another name.
    const FileStat status = ops::statOrLayout(descriptor);
    if (status.owner != owner || status.linkCount != 1 || !status.isRegular() ||
        std::find(allowedModes.begin(), allowedModes.end(), status.permissions()) == allowedModes.end()) {
        ops::failLayout();
    }
    // The upper bound holds even when no exact size is given. Where the platform reports no file
    // flags, they count as zero.
    if (status.size > kBootstrapStateMaximumBytes || (expectedByteCount && status.size != *expectedByteCount) ||
        status.flags.value_or(0) != 0) {
        ops::failLayout();
    }
    ops::requireNoExtendedACL(descriptor);
    // With a null buffer the call returns the size the list needs, which is bounded before a
    // buffer is allocated. A file without attributes is done at this point.
    const ssize_t needed = platform::files::listAttributeNames(descriptor, nullptr, 0);
    if (needed < 0 || needed > kMaximumAttributeNameListBytes) {
        ops::failLayout();
    }
    if (needed == 0) {
        return;
    }
    std::string list(static_cast<std::size_t>(needed), '\0');
    const ssize_t got = platform::files::listAttributeNames(descriptor, list.data(), list.size());
    if (got < 0) {
        ops::failLayout();
    }
    // The list may have shrunk between the two calls, so only the bytes really returned are
    // parsed.
    list.resize(static_cast<std::size_t>(got));
    std::vector<std::string> names;
    // Names are separated by NUL bytes. For "a\0bc\0" (5 bytes) the first pass takes 0 to 1, the
    // second 2 to 4, and start = 5 ends the loop. When the last NUL is absent, find returns npos
    // and min cuts it to the list size.
    for (std::size_t start = 0; start < list.size();) {
        const std::size_t end = std::min(list.find('\0', start), list.size());
        if (end > start) {
            names.push_back(list.substr(start, end - start));
        }
        start = end + 1;
    }
    if (names.empty()) {
        return;
    }
    // At most one attribute may be present, and only the one the platform policy tolerates.
    if (names.size() != 1 ||
        names.front() != trusted_durability::TrustedPlatformAuthorityMetadataPolicy::toleratedAttributeName) {
        ops::failLayout();
    }
}

std::optional<BootstrapRecoveryMarker> TrustedProtectedFilesystem::readBootstrapRecoveryMarker(
    const BootstrapLock& bootstrapLock, const TrustedProtectedStoreConfiguration& configuration,
    const Barrier& durabilityBarrier) {
    // Returns no marker only when the state file does not exist; anything unreadable or invalid
    // throws. The caller must hold the bootstrap lock.
    UniqueFd file(::openat(bootstrapLock.parentDescriptor, bootstrapLock.stateName.c_str(),
                           O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        ops::failLayout();
    }
    const FileStat status = ops::statOrLayout(file.get());
    // Passing the size just read makes the second stat inside the check notice a file that changed
    // length in between. It also applies the upper bound before the buffer is allocated.
    validateBootstrapStateDescriptor(file.get(), configuration.expectedOwnerID, {0400}, status.size);
    Bytes bytes(static_cast<std::size_t>(status.size));
    if (!ops::readExactly(file.get(), bytes.data(), status.size)) {
        ops::failLayout();
    }
    BootstrapRecoveryMarker marker = decodeBootstrapRecoveryState(bytes, configuration);
    // The writer may have stopped after its rename but before its last syncs, leaving a state that
    // is visible but not yet durable. Syncing the file and then the directory makes the phase hold
    // before anyone acts on it.
    ops::synchronizeOrLayout(durabilityBarrier, file.get());
    ops::synchronizeOrLayout(durabilityBarrier, bootstrapLock.parentDescriptor);
    return marker;
}

void TrustedProtectedFilesystem::removeBootstrapPendingState(const BootstrapLock& bootstrapLock, std::uint32_t owner,
                                                             const Barrier& durabilityBarrier) {
    // An absent pending file is the normal case and needs no sync.
    UniqueFd file(::openat(bootstrapLock.parentDescriptor, bootstrapLock.pendingStateName.c_str(),
                           O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
        if (errno == ENOENT) {
            return;
        }
        ops::failLayout();
    }
    // An interrupted write can stop before or after the mode change, hence both modes, and at any
    // length, hence no expected size. A file that does not look like a pending state is not
    // deleted; the call fails.
    validateBootstrapStateDescriptor(file.get(), owner, {0600, 0400}, std::nullopt);
    if (::unlinkat(bootstrapLock.parentDescriptor, bootstrapLock.pendingStateName.c_str(), 0) != 0) {
        ops::failLayout();
    }
    // Makes the removal durable, so the old pending file does not come back after a crash and
    // block the next exclusive create.
    ops::synchronizeOrLayout(durabilityBarrier, bootstrapLock.parentDescriptor);
}

void TrustedProtectedFilesystem::writeBootstrapRecoveryMarker(const BootstrapRecoveryMarker& marker,
                                                              const BootstrapLock& bootstrapLock,
                                                              const Barrier& durabilityBarrier,
                                                              const TrustedProtectedDurabilityHook& durabilityHook,
                                                              std::string_view operation,
                                                              bool exclusiveFirstPublication) {
    using Point = TrustedProtectedDurabilityPoint;
    // Writes the whole state under the pending name, seals and syncs it, then renames it over the
    // state name. A reader finds the old state or the complete new one, never a partial one.
    const Bytes bytes = bootstrapRecoveryStateData(marker);
    const std::uint32_t owner = marker.configuration.expectedOwnerID;
    const int parent = bootstrapLock.parentDescriptor;
    const char* pending = bootstrapLock.pendingStateName.c_str();
    // A state above the bound could be written but never sealed, and the
    // pending file it left could not be removed either (the removal checks
    // the same bound), so every later open would stop at it. Refuse it before
    // anything is created.
    if (static_cast<std::int64_t>(bytes.size()) > kBootstrapStateMaximumBytes) {
        ops::failLayout();
    }

    // O_EXCL means a leftover pending file makes this fail. beginOrReadBootstrapIntent clears
    // leftovers before the first write of an open.
    UniqueFd file(::openat(parent, pending, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!file.valid()) {
        ops::failLayout();
    }
    bool renamed = false;
    try {
        if (::ftruncate(file.get(), 0) != 0) {
            ops::failLayout();
        }
        callHook(durabilityHook, operation, Point::afterBootstrapStateTruncate);
        if (!ops::writeExactly(file.get(), bytes)) {
            ops::failLayout();
        }
        callHook(durabilityHook, operation, Point::afterBootstrapStateWrite);
        // The descriptor stays writable after the change to 0400, as a mode is checked only when a
        // file is opened. The reader accepts no other mode, so a file that was never sealed cannot
        // pass as a state.
        if (::ftruncate(file.get(), static_cast<off_t>(bytes.size())) != 0 || ::fchmod(file.get(), 0400) != 0) {
            ops::failLayout();
        }
        validateBootstrapStateDescriptor(file.get(), owner, {0400}, static_cast<std::int64_t>(bytes.size()));
        // The contents must be durable before the rename; in the other order a power loss could
        // leave the state name pointing at unwritten data.
        ops::synchronizeOrLayout(durabilityBarrier, file.get());
        callHook(durabilityHook, operation, Point::afterBootstrapStateFileSync);
        // The first publication must not replace anything, so it fails if a state already exists.
        // Later phases replace the previous state in one atomic step.
        const int result = exclusiveFirstPublication
                               ? platform::files::renameExclusive(parent, pending, parent,
                                                                  bootstrapLock.stateName.c_str())
                               : ::renameat(parent, pending, parent, bootstrapLock.stateName.c_str());
        if (result != 0) {
            ops::failLayout();
        }
        // Past this point the pending name is gone and the new state is in place. A later failure
        // still throws but removes nothing; the next read syncs the state again.
        renamed = true;
        callHook(durabilityHook, operation, Point::afterBootstrapStateRename);
        ops::synchronizeOrLayout(durabilityBarrier, file.get());
        callHook(durabilityHook, operation, Point::afterBootstrapStateRenamedFileSync);
        ops::synchronizeOrLayout(durabilityBarrier, parent);
        callHook(durabilityHook, operation, Point::afterBootstrapStateParentSync);
    } catch (const TrustedProtectedStoreError& error) {
        file.reset();
        // Rethrown before any clean-up, so the pending file stays on disk just as after a crash.
        if (isInjected(error)) {
            throw;
        }
        if (!renamed) {
            // The clean-up is best effort. An error in it is swallowed so that the caller still
            // gets the layout error below.
            try {
                removeBootstrapPendingState(bootstrapLock, owner, durabilityBarrier);
            } catch (...) {
            }
        }
        ops::failLayout();
    } catch (...) {
        file.reset();
        if (!renamed) {
            try {
                removeBootstrapPendingState(bootstrapLock, owner, durabilityBarrier);
            } catch (...) {
            }
        }
        ops::failLayout();
    }
}

std::optional<BootstrapRecoveryMarker> TrustedProtectedFilesystem::beginOrReadBootstrapIntent(
    const TrustedProtectedStoreConfiguration& configuration, const BootstrapLock& bootstrapLock,
    const Barrier& durabilityBarrier, const TrustedProtectedDurabilityHook& durabilityHook,
    bool& legacyAdoptionCandidate, const std::function<TrustedProtectedInitialization()>& makeInitialization) {
    // Has three outcomes under the held lock: the existing marker, no marker with
    // legacyAdoptionCandidate set for a root without a state, or a freshly published intent. A
    // valid state always wins over a pending file, which is an update that never took effect and
    // is dropped.
    if (auto marker = readBootstrapRecoveryMarker(bootstrapLock, configuration, durabilityBarrier)) {
        removeBootstrapPendingState(bootstrapLock, configuration.expectedOwnerID, durabilityBarrier);
        return marker;
    }
    const std::string rootName = configuration.rootURL.filename().string();
    FileStat status;
    if (platform::files::statAt(bootstrapLock.parentDescriptor, rootName.c_str(), status) == 0) {
        if (!status.isDirectory()) {
            ops::failLayout();
        }
        // When this open created the lock file, no root was there at the probe. A root found now
        // was made without the lock, so it is not adopted.
        if (bootstrapLock.created) {
            ops::failCorrupt();
        }
        // The flag is only ever raised here, so the caller must start it as false.
        legacyAdoptionCandidate = true;
        return std::nullopt;
    }
    // errno still comes from the statAt above; no call may be placed between the two.
    if (errno != ENOENT) {
        ops::failCorrupt();
    }
    removeBootstrapPendingState(bootstrapLock, configuration.expectedOwnerID, durabilityBarrier);
    // Neither a state nor a root exists, and the configuration forbids making one.
    if (!configuration.createIfMissing) {
        ops::failCorrupt();
    }
    // makeInitialization is called on this path alone. Its values are stored with the intent, so
    // an open that resumes after a stop reads the same ones back instead of making new ones.
    BootstrapRecoveryMarker marker{1, BootstrapRecoveryPhase::intent, BootstrapConfigurationBinding::of(configuration),
                                   makeInitialization(), std::nullopt};
    writeBootstrapRecoveryMarker(marker, bootstrapLock, durabilityBarrier, durabilityHook, "bootstrap-state-intent",
                                 true);
    return marker;
}

// --- The root ----------------------------------------------------------------

RootPreparation TrustedProtectedFilesystem::prepareRoot(const TrustedProtectedStoreConfiguration& configuration,
                                                        const std::optional<BootstrapRecoveryMarker>& bootstrapMarker,
                                                        const BootstrapLock& bootstrapLock,
                                                        const Barrier& durabilityBarrier,
                                                        const TrustedProtectedDurabilityHook& durabilityHook) {
    // Expects the lock from openBootstrapLock and the marker from beginOrReadBootstrapIntent. It
    // makes or accepts the root, checks its identity and entries, and only then raises the phase
    // to rootDurable.
    if (!isStandardizedRoot(configuration.rootURL)) {
        ops::failLayout();
    }
    if (configuration.requireCanonicalProductionRoot) {
        requireCanonicalProductionRoot(configuration);
        validateProductionAncestors(configuration.systemRoot, false);
    }
    const std::string rootName = configuration.rootURL.filename().string();
    if (!isRootNameAcceptable(rootName)) {
        ops::failLayout();
    }
    const int parent = bootstrapLock.parentDescriptor;
    FileStat status;
    const bool exists = probeBesideRoot(parent, rootName, status);
    bool created = false;
    // A legacy root is never created here, only synced in its parent and checked.
    if (!bootstrapMarker) {
        if (!exists) {
            ops::failLayout();
        }
        ops::synchronizeOrLayout(durabilityBarrier, parent);
    } else {
        // Any phase after intent states that the root was durable. With journalDurable and no
        // root, something was lost, and making an empty root would hide it; with intent, absence
        // is expected.
        if (!exists && bootstrapMarker->phase != BootstrapRecoveryPhase::intent) {
            ops::failCorrupt();
        }
        try {
            // Called also when the root exists, because an earlier open may have made the
            // directory and stopped before publishing rootDurable.
            created = trusted_durability::TrustedDurableDirectory::createOrAcceptExisting(parent, rootName, 0700,
                                                                                         durabilityBarrier);
        } catch (...) {
            ops::failLayout();
        }
    }
    // The first probe may predate the creation, so its status cannot be used for the identity
    // check.
    if (platform::files::statAt(parent, rootName.c_str(), status) != 0) {
        ops::failLayout();
    }
    ops::requireIdentity(status, configuration.expectedOwnerID, S_IFDIR, 0700);
    if (configuration.requireCanonicalProductionRoot) {
        validateProductionAncestors(configuration.systemRoot, true);
    }
    // Uses the marker as it was read, so the entries are judged by the phase on disk and not by
    // the one about to be published.
    validateBootstrapRootInventory(configuration.systemRoot, configuration.rootURL, bootstrapMarker);
    if (!bootstrapMarker) {
        return {false, false, std::nullopt};
    }
    // The phase can only go up: intent becomes rootDurable and is written, while journalDurable
    // stays as it is and costs no write.
    BootstrapRecoveryMarker raised = *bootstrapMarker;
    raised.phase = raisedPhase(raised.phase, BootstrapRecoveryPhase::rootDurable);
    if (raised != *bootstrapMarker) {
        writeBootstrapRecoveryMarker(raised, bootstrapLock, durabilityBarrier, durabilityHook, "bootstrap-state-root",
                                     false);
    }
    // At intent the directory may already exist from an interrupted open, which leaves created
    // false; the root still counts as new.
    const bool reportCreated = created || bootstrapMarker->phase == BootstrapRecoveryPhase::intent;
    if (raised.phase == BootstrapRecoveryPhase::completed) {
        return {false, reportCreated, std::nullopt};
    }
    return {true, reportCreated, raised};
}

void TrustedProtectedFilesystem::validateBootstrapRootInventory(
    const Path& systemRoot, const Path& rootURL, const std::optional<BootstrapRecoveryMarker>& bootstrapMarker) {
    // An unknown name is a layout error at once, while an absent required entry is judged after
    // the loop and reported as corrupt state.
    bool journal = false;
    bool storeLock = false;
    bool head = false;
    bool pendingHead = false;
    for (const auto& name : directoryNames(systemRoot, rootURL)) {
        if (name == journalDirectoryName) {
            journal = true;
        } else if (name == storeLockName) {
            storeLock = true;
        } else if (name == headName) {
            head = true;
        } else if (isPendingName(name, pendingHeadPrefix)) {
            pendingHead = true;
        } else {
            ops::failLayout();
        }
    }
    requireRootEntries(bootstrapMarker, journal, storeLock, head, pendingHead);
}

void TrustedProtectedFilesystem::validateBootstrapJournalInventory(const Path& systemRoot, const Path& rootURL,
                                                                   const BootstrapRecoveryMarker& marker) {
    const std::vector<std::string> names = directoryNames(systemRoot, rootURL / std::string(journalDirectoryName));
    // An initial journal holds at most two entries: one pending record and the first record.
    if (names.size() >= 3) {
        ops::failLayout();
    }
    // Compares phases by their numeric order, so the enum has to stay in the order of the steps.
    const bool pastJournal = static_cast<int>(marker.phase) > static_cast<int>(BootstrapRecoveryPhase::journalDurable);
    // An empty journal is fine up to journalDurable; every later phase claims a record in it.
    if (names.empty()) {
        if (pastJournal) {
            ops::failCorrupt();
        }
        return;
    }
    int pendingRecords = 0;
    int firstRecords = 0;
    for (const auto& name : names) {
        if (isPendingName(name, pendingRecordPrefix)) {
            ++pendingRecords;
        } else if (isFirstRecordName(name)) {
            ++firstRecords;
        } else {
            ops::failLayout();
        }
    }
    // Two entries of the same kind also pass the size check above, so each kind is limited on its
    // own.
    if (pendingRecords > 1 || firstRecords > 1) {
        ops::failLayout();
    }
    // At initialRecordFileDurable a lone pending record is accepted, since its rename may not have
    // happened yet. From initialRecordPublished on, the final name must be there.
    if (firstRecords == 0 &&
        static_cast<int>(marker.phase) >= static_cast<int>(BootstrapRecoveryPhase::initialRecordPublished)) {
        ops::failCorrupt();
    }
}

}  // namespace orvel::trusted_core
