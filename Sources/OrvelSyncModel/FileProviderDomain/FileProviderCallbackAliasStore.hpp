#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStoreContents.hpp"
#include "OrvelSyncModel/FileProviderDomain/MutationReceiptTarget.hpp"

namespace orvel::sync_model {

// What the drive knows about File Provider identifiers across processes and
// restarts, in one JSON file (FileProviderCallbackAliasStoreFile) that the
// application and the extensions share in the main app-group container: the
// aliases of private callback identifiers, the last revision recorded per
// stable identifier, and the receipts an authoritative reprojection stages.
//
// Nothing is kept in memory between calls: every operation takes the
// process-wide store mutex, then the exclusive flock on the store's lock file,
// loads the file, works on the loaded copy and, if it changed anything,
// writes the whole file back durably (mode 0600), all under both locks. The
// mutex is not re-entrant: no operation calls another from inside its body.
// Every operation blocks while it waits; callers keep it off the main thread.
// Errors: FileProviderCallbackAliasError (AliasError); a failing write passes
// the writer's own error on unchanged.
struct FileProviderCallbackAliasStore {
    FileProviderCallbackAliasStore() = delete;

    using AliasError = FileProviderCallbackAliasError;
    using Store = CallbackAliasStoreContents;
    using Entry = CallbackAliasEntry;
    using EntryState = CallbackAliasEntryState;
    // The directory that holds the store and its lock file; none when the
    // app group has no container.
    using ContainerURL = std::optional<std::filesystem::path>;
    // Stable identifier -> revision, as the reprojection stages them.
    using ReceiptMap = std::map<std::string, std::string>;
    using MutationReceiptTarget = FileProviderMutationReceiptTarget;

    // The File Provider's identifier of the root container, accepted as the
    // parent of a creation.
    static constexpr std::string_view rootContainerIdentifier = "NSFileProviderRootContainerItemIdentifier";

    static constexpr std::string_view fileIDPrefix = "__fp/fs/fileID(";
    static constexpr std::string_view docIDPrefix = "__fp/fs/docID(";

    // "__fp/fs/fileID(" or "__fp/fs/docID(", one or more ASCII digits, ")".
    static bool isPrivateCallbackID(std::string_view text);

    // The most pending aliases (proposals of creations not yet recorded) the
    // store keeps. A creation that never got its answer (the worker could
    // not be reached, the file was then given up) leaves its proposal
    // behind; at this many, each new proposal drops the one of the lowest
    // callback identifier number, the oldest the host made.
    static constexpr std::size_t maxPendingAliases = 1024;

    // What a health test finds.
    enum class Health {
        healthy,      // locked, and loads as a valid store (or there is none)
        unavailable,  // no container, or the lock cannot be taken
        malformed,    // unreadable, undecodable or breaking an invariant
        tooLarge,     // larger than the loader reads (maxFileBytes): not read
    };
    static Health health(const ContainerURL& containerURL) noexcept;
    static const char* healthName(Health health) noexcept;
    // True when health() is healthy. Never throws.
    static bool isHealthy(const ContainerURL& containerURL) noexcept;
    // The file an earlier store is kept as by reset, beside the store.
    static constexpr std::string_view keptFileSuffix = ".previous";
    // Replaces the store, malformed or not, with the empty store. The file
    // it replaces is not lost: it is kept beside the store under the
    // store's name and keptFileSuffix (replacing a file kept earlier), and
    // its path is returned; nothing when there was no store file (anything
    // else at its path is replaced, as it always was).
    static std::optional<std::filesystem::path> reset(const ContainerURL& containerURL);
    // reset after the health test, under one hold of the lock, for an
    // `occasion` that empties the store ("the domain change"): when the
    // store it emptied could not be read (malformed, or too large to read),
    // the line for the caller's log that says so and where what it held is
    // kept; nothing when it was healthy or there was no file. A healthy
    // store is kept only where no file is kept yet: it never replaces one
    // an earlier reset of an unreadable store kept.
    static std::optional<std::string> resetSayingWhatWasLost(const ContainerURL& containerURL,
                                                              std::string_view occasion);

    // The store side of the reprojection's receipt staging. With
    // `startsNewScan` the receipts become the import, replacing any import
    // there was; otherwise they are merged into the stored import when its
    // token, scan, generation and sync anchor are exactly these (false and
    // nothing written when there is no such import). A receipt already staged
    // with another revision is malformedStore and nothing is written. Empty
    // texts, an invalid identifier or an empty revision are malformedStore
    // before anything is read.
    static bool stageAuthoritativeImport(const ReceiptMap& receipts, std::string_view token, std::string_view scanID,
                                         std::string_view generation, std::string_view syncAnchor,
                                         bool startsNewScan, const ContainerURL& containerURL);
    // Makes the staged receipts the stable receipts (wholesale; none left
    // when they are empty) and drops the import, when the stored import has
    // exactly these four texts; false and nothing written otherwise. Aliases
    // are untouched.
    static bool promoteAuthoritativeImport(std::string_view token, std::string_view scanID,
                                           std::string_view generation, std::string_view syncAnchor,
                                           const ContainerURL& containerURL);

    // ---- Aliases ----
    // An alias is pending (proposed an item identifier) or committed (bound
    // to a stable identifier, keeping its proposal and the last revision
    // recorded for it). "Bound to L" means committed with L as its binding.
    // Argument checks fail with malformedStore before any lock is taken.

    // The binding of a committed alias; none for a pending or missing alias
    // and for any text that is not a callback identifier.
    static std::optional<std::string> resolve(std::string_view callbackID, const ContainerURL& containerURL);
    // The revision of the alias when it is bound to `logicalID`; none otherwise.
    static std::optional<std::string> revision(std::string_view callbackID, std::string_view logicalID,
                                               const ContainerURL& containerURL);
    // The stable receipt of `logicalID` when there is one, else the revision
    // of the one alias bound to it; none when there is no single answer.
    static std::optional<std::string> unambiguousRevision(std::string_view logicalID,
                                                          const ContainerURL& containerURL);
    // The proposal in force for the callback identifier: an existing alias's
    // proposal unchanged, else a new pending alias proposing the item
    // identifier `logicalID` (written). conflictingBinding for an alias that
    // has no proposal.
    static std::string propose(std::string_view callbackID, std::string_view logicalID,
                               const ContainerURL& containerURL);
    // Binds the callback identifier to `logicalID`, keeping an existing
    // proposal (else the item identifier `logicalID` carries) and an existing
    // revision (else `revision`). conflictingBinding when the alias is
    // already bound elsewhere. Always writes.
    static void bind(std::string_view callbackID, std::string_view logicalID,
                     const std::optional<std::string>& revision, const ContainerURL& containerURL);
    // Drops every alias bound to one of the identifiers (pending aliases
    // stay) and their stable and staged receipts (the import itself stays).
    // Always writes.
    static void removeAliases(std::string_view logicalID, const ContainerURL& containerURL);
    static void removeAliases(const std::vector<std::string>& logicalIDs, const ContainerURL& containerURL);
    // Drops the alias of the callback identifier, if any. Always writes.
    static void removeCallback(std::string_view callbackID, const ContainerURL& containerURL);

    // ---- Mutation receipt targets ----
    // Taken before a mutation (read only), recorded after it succeeded: each
    // record is set only when it still holds the revision the target saw.

    // The alias target of a callback identifier bound to `logicalID`, or none.
    static std::optional<MutationReceiptTarget> mutationReceiptTarget(std::string_view callbackID,
                                                                      std::string_view logicalID,
                                                                      const ContainerURL& containerURL);
    // The one target for `logicalID`: its stable receipt (with the single
    // bound alias as companion), else the single bound alias, else a bare
    // stable target. conflictingBinding for several bound aliases and no
    // stable receipt.
    static MutationReceiptTarget uniqueMutationReceiptTarget(std::string_view logicalID,
                                                             const ContainerURL& containerURL);
    // A target for a creation: without a callback identifier the unique
    // target; with one, the alias target of an alias proposed or bound to
    // `logicalID` (conflictingBinding otherwise). Never creates an alias.
    static MutationReceiptTarget createMutationReceiptTarget(const std::optional<std::string>& callbackID,
                                                             std::string_view logicalID,
                                                             const ContainerURL& containerURL);
    // Records `revision` for the target's primary record and companions;
    // false with nothing written when the primary record was changed since
    // the target was taken; conflictingBinding when it no longer names the
    // same binding.
    static bool recordSuccessfulMutation(const MutationReceiptTarget& target, std::string_view logicalID,
                                         std::string_view revision, const ContainerURL& containerURL);
    // Records a creation: the child (committing a pending alias proposed
    // `childLogicalID`) and, with a parent revision, the parent. Stale records
    // are skipped; conflictingBinding writes nothing.
    static void recordSuccessfulCreate(const MutationReceiptTarget& childTarget, std::string_view childLogicalID,
                                       const std::optional<MutationReceiptTarget>& parentTarget,
                                       std::string_view parentLogicalID, std::string_view childRevision,
                                       const std::optional<std::string>& parentRevision,
                                       const ContainerURL& containerURL);

    // The building blocks of every operation.
    // Runs `body` holding the store mutex, then the file lock; releases the
    // file lock, closes it and releases the mutex whatever `body` does.
    // appGroupUnavailable without a container or when the lock file cannot
    // be opened, created (mode 0600) or locked.
    static void withStoreLock(const ContainerURL& containerURL, const std::function<void()>& body);
    // The store file's contents, the empty store when there is no file.
    // malformedStore for a file that cannot be read, is larger than
    // FileProviderCallbackAliasStoreFile::maxFileBytes, is not a regular
    // file, or does not decode to a valid store.
    static Store loadStore(const ContainerURL& containerURL);
    // Writes `store` as the whole file, durably and with mode 0600.
    static void saveStore(const Store& store, const ContainerURL& containerURL);
    // The same two steps for an operation that changes the store and saves
    // it: the loaded store is handed over rather than copied, and the saved
    // one is kept for the next load rather than copied.
    static Store loadStoreForChange(const ContainerURL& containerURL);
    static void saveStore(Store&& store, const ContainerURL& containerURL);

private:
    // health and reset for a caller that already holds the store lock.
    static Health healthHoldingTheLock(const ContainerURL& containerURL);
    // `replacesKeptFile` false: a file kept earlier stays, and the store is
    // emptied without being kept.
    static std::optional<std::filesystem::path> resetHoldingTheLock(const ContainerURL& containerURL,
                                                                    bool replacesKeptFile);
};

}  // namespace orvel::sync_model
