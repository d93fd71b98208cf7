#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStoreContents.hpp"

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

    static constexpr std::string_view fileIDPrefix = "__fp/fs/fileID(";
    static constexpr std::string_view docIDPrefix = "__fp/fs/docID(";

    // "__fp/fs/fileID(" or "__fp/fs/docID(", one or more ASCII digits, ")".
    static bool isPrivateCallbackID(std::string_view text);

    // True when the store can be locked and loads as valid (a missing file
    // is healthy). Never throws.
    static bool isHealthy(const ContainerURL& containerURL) noexcept;
    // Replaces the store, malformed or not, with the empty store.
    static void reset(const ContainerURL& containerURL);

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
};

}  // namespace orvel::sync_model
