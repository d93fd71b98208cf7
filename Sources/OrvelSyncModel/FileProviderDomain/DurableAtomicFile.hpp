#pragma once

#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include "OrvelSyncModel/FileProviderDomain/DurableFileManager.hpp"

namespace orvel::sync_model {

// Crash-safe operations on the control files of the drive domain. Each does
// its whole work before it returns and pushes what it changed to stable
// storage through the manager's durability barrier. No locks are taken:
// writers that share a file serialise themselves.
//
// Errors: PosixError for failing calls (an open for synchronisation whose
// errno is unknown reports EIO), the barrier's PosixError, and
// FileOperationError (fileWriteFileExists, fileNoSuchFile) where noted.
struct DurableAtomicFile {
    // Replaces the file's content atomically: the bytes go to a temporary
    // created exclusively beside the target with `permissions`, which is
    // written, made durable, renamed over the target, and then the directory
    // is made durable. The target therefore always holds either its old or
    // its whole new content with its new mode; on any failure the temporary
    // is removed and the old file is untouched. Temporaries of the same
    // target that a writer left when it died before publishing are removed
    // first (writers of one file serialise themselves, so none is in flight).
    static void write(std::string_view bytes, const std::filesystem::path& url, mode_t permissions,
                      const DurableFileManager& fileManager = DurableFileManager::standard());

    // Removes the item (a directory with its content) when it exists, then
    // makes the directory durable; nothing happens when it is absent.
    static void removeIfPresent(const std::filesystem::path& url,
                                const DurableFileManager& fileManager = DurableFileManager::standard());

    // The same replacement through a temporary of the given name (one path
    // component) beside the target, for files whose temporaries others must
    // recognise. The temporary is created exclusively and never followed; an
    // item already under that name can only be a leftover of a writer that
    // died before publishing (writers of one file serialise themselves), so
    // it is unlinked (a link itself, never its target) and the creation is
    // tried once more.
    static void write(std::string_view bytes, const std::filesystem::path& url, mode_t permissions,
                      std::string_view temporaryName,
                      const DurableFileManager& fileManager = DurableFileManager::standard());

    // Makes sure a directory exists, creating it and its missing ancestors
    // with `permissions`. An existing directory keeps its mode and is made
    // durable with its parent; an existing non-directory throws
    // fileWriteFileExists. A directory that another thread or process creates
    // in between is accepted.
    static void ensureDirectory(const std::filesystem::path& url, mode_t permissions,
                                const DurableFileManager& fileManager = DurableFileManager::standard());

    // Opens the item read-only and runs the barrier on it.
    static void synchronize(const std::filesystem::path& url,
                            const DurableFileManager& fileManager = DurableFileManager::standard());

    // The item, then its parent directory; fileNoSuchFile when absent.
    static void synchronizeExisting(const std::filesystem::path& url,
                                    const DurableFileManager& fileManager = DurableFileManager::standard());

    // Moves the item without ever replacing an existing destination
    // (fileWriteFileExists; a missing source is fileNoSuchFile), then makes
    // the destination, its directory and, when different, the source's
    // directory durable.
    static void move(const std::filesystem::path& from, const std::filesystem::path& to,
                     const DurableFileManager& fileManager = DurableFileManager::standard());

    // The standardised form of a location (absolute, normalised, without a
    // trailing separator) and its parent directory.
    static std::filesystem::path standardized(const std::filesystem::path& url);
    static std::filesystem::path parentDirectory(const std::filesystem::path& url);
};

}  // namespace orvel::sync_model
