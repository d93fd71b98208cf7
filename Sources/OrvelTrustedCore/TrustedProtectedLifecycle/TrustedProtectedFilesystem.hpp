#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelTrustedCore/TrustedProductionHierarchy.hpp"
#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedBootstrapLock.hpp"
#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedBootstrapRecords.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedDurabilityPoint.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedEnrollment.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedInitialization.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedJournalHead.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreConfiguration.hpp"
#include "OrvelTrustedDurability/TrustedDurabilityBarrier.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Files/FileStat.hpp"

namespace orvel::trusted_core {

// The descriptor-relative file operations of the first-generation lifecycle
// store: its journal file names, the checks and reads of its root, the
// bootstrap lock and state beside the root, and the adoption of a legacy
// root. Nothing here keeps state.
//
// Paths are logical ("/Library/Application Support/Quillbank/Trusted/v1"):
// "/" stands for the injected system root, and a path is reached by opening
// the system root and then each component relative to the previous one
// without following a link. Every open is close-on-exec and every open of a
// leaf is non-blocking, so a FIFO planted in place of a file cannot hang the
// store. Failures are TrustedProtectedStoreError without text (invalidLayout
// by default, corruptState for a file that cannot be read whole, locked for
// a lock held elsewhere); directory listings pass the platform's PosixError.
struct TrustedProtectedFilesystem {
    TrustedProtectedFilesystem() = delete;

    using Barrier = trusted_durability::TrustedDurabilityBarrier;
    using Bytes = platform::crypto::Bytes;
    using Path = std::filesystem::path;

    // --- Journal file names -------------------------------------------------

    // "%020lld-%@.json": the sequence as 20 decimal digits with leading
    // zeros, "-", the 64-digit receipt hash, ".json" (90 characters).
    // corruptState for a sequence below 1 or a receipt hash that is not 64
    // lower-case hexadecimal digits, so every name it gives is canonical.
    static std::string journalRecordName(std::int64_t sequence, std::string_view receiptHash);

    // True exactly for a name `journalRecordName` can give: 90 characters
    // ending in ".json", "-" at position 20, the first 20 characters the
    // "%020lld" form of a sequence of at least 1, then 64 lower-case
    // hexadecimal digits. Never throws.
    static bool isCanonicalJournalRecordName(std::string_view name) noexcept;

    // Names of the root and of its journal directory.
    static constexpr std::string_view journalDirectoryName = "journal";
    static constexpr std::string_view storeLockName = "store.lock";
    static constexpr std::string_view headName = "HEAD";
    static constexpr std::string_view pendingHeadPrefix = ".pending-head-";
    static constexpr std::string_view pendingRecordPrefix = ".pending-";
    // A prefix followed by exactly a lower-case canonical UUID.
    static bool isPendingName(std::string_view name, std::string_view prefix) noexcept;

    // --- Root layout and descriptor checks ----------------------------------

    // The identity check of a stat: owner, file type, one link for anything
    // but a directory, and all twelve permission bits exactly `mode`.
    static bool hasIdentity(const platform::files::FileStat& status, std::uint32_t owner, std::uint32_t fileType,
                            std::uint16_t mode) noexcept;
    // True when the object carries no extended ACL (none present, or the file
    // system has none).
    static bool hasNoExtendedACL(int descriptor) noexcept;

    // The directory at a logical path: identity-checked by name and by
    // descriptor, no extended ACL. The caller owns the descriptor.
    static int openDirectory(const Path& systemRoot, const Path& path, std::uint32_t owner, std::uint16_t mode);
    static int openDirectory(int parentFD, const std::string& name, std::uint32_t owner, std::uint16_t mode);
    // The store lock, created empty with mode 0600 when asked and absent,
    // identity-checked, under an exclusive non-blocking lock (`locked` when
    // another holder has it). The caller owns the descriptor and its lock.
    static int openAndLock(int parentFD, const std::string& name, std::uint32_t owner, bool createIfMissing);
    static void validateRegularFile(int directoryFD, const std::string& name, std::uint32_t owner,
                                    std::uint16_t mode);
    // A leftover pending file: regular, 0600, one link, at most
    // `maximumBytes`, no file flags, no extended ACL.
    static void validateLegacyPendingFile(int directoryFD, const std::string& name, std::uint32_t owner,
                                          std::int64_t maximumBytes);
    // True when the name exists (a dangling link does), false for ENOENT.
    static bool entryExists(int directoryFD, const std::string& name);
    // The whole content of a 0600 single-link file of at most `maximumBytes`.
    static Bytes readRegularFile(int directoryFD, const std::string& name, std::uint32_t owner,
                                 std::int64_t maximumBytes);
    // A directory of `owner` that neither group nor others may write; with
    // `requireExactMode`, mode & 07755 must equal it.
    static void validateDescriptorDirectoryBoundary(int descriptor, std::uint32_t owner,
                                                    std::optional<std::uint16_t> requireExactMode);
    // Exactly the policy's owner, group, mode and flags, no extended ACL and
    // only the tolerated extended attribute.
    static void validateProductionDirectoryBoundary(int descriptor, const TrustedProductionDirectoryPolicy& policy);
    // Creates or adopts "Quillbank" and "Trusted" below a proven
    // "/Library/Application Support", each with its exact policy.
    static void ensureProductionStoreParents(const Path& systemRoot, const Barrier& durabilityBarrier);
    // Proves "/", "/Library", "/Library/Application Support" and, when asked,
    // the two store parents against their policies.
    static void validateProductionAncestors(const Path& systemRoot, bool includeStoreParents);
    // An existing root holds only journal, store.lock, HEAD and pending heads,
    // with journal and the root 0700 and store.lock 0600.
    static void validateRootContents(const Path& systemRoot, const Path& rootURL, std::uint32_t owner);

    // The names of an open directory, "." and ".." left out, in the order
    // the file system gives them; at most `limit` of them, the listing
    // stopping there. A failure is the PosixError of the call.
    static std::vector<std::string> directoryNames(int directoryFD,
                                                   std::size_t limit = static_cast<std::size_t>(-1));
    // The names of the directory at a logical path, reached by the no-follow
    // walk; a failure is the PosixError of the walk or the listing.
    static std::vector<std::string> directoryNames(const Path& systemRoot, const Path& path);

    // A new 0600 file holding exactly `data`, created exclusively and synced.
    static void writeNewFile(int directoryFD, const std::string& name, platform::crypto::ByteView data,
                             std::uint32_t owner, const Barrier& durabilityBarrier);
    // Creates the directory or accepts an existing one, then syncs the parent;
    // `synchronizationFailure` may replace the error of a failed sync.
    static void ensureDirectory(int parentFD, const std::string& name, std::uint32_t owner, std::uint16_t mode,
                                const Barrier& durabilityBarrier,
                                const std::function<void(bool created)>& synchronizationFailure = {});

    // --- Bootstrap lock, state publication and root preparation -------------

    // Takes the bootstrap lock beside the root; validates the production
    // parents first when the canonical root is required.
    static BootstrapLock openBootstrapLock(const TrustedProtectedStoreConfiguration& configuration,
                                           const Barrier& durabilityBarrier);
    // Unlocks and closes the lock and its parent descriptor; never fails.
    static void releaseBootstrapLock(BootstrapLock& bootstrapLock) noexcept;
    // The published marker, made durable before it is returned; none when no
    // state file exists.
    static std::optional<BootstrapRecoveryMarker> readBootstrapRecoveryMarker(
        const BootstrapLock& bootstrapLock, const TrustedProtectedStoreConfiguration& configuration,
        const Barrier& durabilityBarrier);
    // Removes a pending state (0600 or 0400, any bytes) and syncs the parent.
    static void removeBootstrapPendingState(const BootstrapLock& bootstrapLock, std::uint32_t owner,
                                            const Barrier& durabilityBarrier);
    // The published marker, or a new intent for an absent root, or none for
    // an existing root without a state (`legacyAdoptionCandidate` set).
    static std::optional<BootstrapRecoveryMarker> beginOrReadBootstrapIntent(
        const TrustedProtectedStoreConfiguration& configuration, const BootstrapLock& bootstrapLock,
        const Barrier& durabilityBarrier, const TrustedProtectedDurabilityHook& durabilityHook,
        bool& legacyAdoptionCandidate, const std::function<TrustedProtectedInitialization()>& makeInitialization);
    // Publishes a marker: pending file, write, 0400, sync, rename (exclusive
    // or replacing), file and parent syncs, with the six state points.
    static void writeBootstrapRecoveryMarker(const BootstrapRecoveryMarker& marker,
                                             const BootstrapLock& bootstrapLock, const Barrier& durabilityBarrier,
                                             const TrustedProtectedDurabilityHook& durabilityHook,
                                             std::string_view operation, bool exclusiveFirstPublication);
    static void validateBootstrapStateDescriptor(int descriptor, std::uint32_t owner,
                                                 const std::vector<std::uint16_t>& allowedModes,
                                                 std::optional<std::int64_t> expectedByteCount);
    static RootPreparation prepareRoot(const TrustedProtectedStoreConfiguration& configuration,
                                       const std::optional<BootstrapRecoveryMarker>& bootstrapMarker,
                                       const BootstrapLock& bootstrapLock, const Barrier& durabilityBarrier,
                                       const TrustedProtectedDurabilityHook& durabilityHook);
    static void validateBootstrapRootInventory(const Path& systemRoot, const Path& rootURL,
                                               const std::optional<BootstrapRecoveryMarker>& bootstrapMarker);
    static void validateBootstrapJournalInventory(const Path& systemRoot, const Path& rootURL,
                                                  const BootstrapRecoveryMarker& marker);

    // --- Legacy root adoption -----------------------------------------------

    // The root and journal of a legacy store, listed through their open
    // descriptors.
    static void validateLegacyAdoptionRootInventory(int rootDescriptor, int journalDescriptor, std::uint32_t owner);
    // The same with the root listed by its logical path (the no-follow walk
    // from the system root; a failed listing is the walk's PosixError); the
    // pending files are still checked through the open descriptors.
    static void validateLegacyAdoptionRootInventory(const Path& systemRoot, const Path& rootURL, int rootDescriptor,
                                                    int journalDescriptor, std::uint32_t owner);
    // Removes a pending state left by an interrupted adoption: one holding
    // exactly `expectedData` (sealed 0400 or not), or any 0600 one, which the
    // writer had not finished. Anything else stops the adoption.
    static void removeExactInterruptedLegacyAdoptionPendingState(platform::crypto::ByteView expectedData,
                                                                 const BootstrapLock& bootstrapLock,
                                                                 std::uint32_t owner,
                                                                 const Barrier& durabilityBarrier);
    static void publishLegacyAdoptionMarker(const BootstrapRecoveryMarker& marker, const BootstrapLock& bootstrapLock,
                                            const Barrier& durabilityBarrier,
                                            const TrustedProtectedDurabilityHook& durabilityHook);
    // The version-2 marker binding an adopted root to its journal as found.
    static BootstrapRecoveryMarker legacyAdoptionMarker(const TrustedProtectedStoreConfiguration& configuration,
                                                        const std::optional<TrustedProtectedInitialization>& initialization,
                                                        const std::optional<TrustedProtectedEnrollment>& enrollment,
                                                        const std::optional<TrustedProtectedJournalHead>& head,
                                                        std::vector<std::string> journalNames);
};

}  // namespace orvel::trusted_core
