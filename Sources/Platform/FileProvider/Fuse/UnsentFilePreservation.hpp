#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "Platform/FileProvider/FileProviderDomain.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"
#include "Platform/Files/DurableFolders.hpp"

namespace orvel::platform::file_provider::fuse {

// The folder a removed domain's unsent files are kept in, the same for the
// same domain every time: "Library/Application Support/FileProvider/
// Preserved/" + the domain's folder name below the home folder.
// Identifiers equal in NFC share a folder name; any two others never do:
// the NFC form, with "%", "/" and NUL written "%25", "%2F" and "%00", "."
// and ".." whole written "%2E" and "%2E%2E", and the empty identifier "%".
std::filesystem::path preservedFolder(const std::filesystem::path& home, const FileProviderDomain& domain);

// Moves every file the drive wrote and the extension has not accepted into
// the preserved folder under its own name (" 2", " 3", ... before the
// extension when a name repeats), and answers the folder. Files already in
// the folder stay. A name longer than the folder's file system takes loses
// the end of its stem (at a character boundary; when its extension leaves
// no room, the whole name is shortened and the number goes last). The
// preserved folder's chain is synced into its parents (see
// makeDurableFolders). A file on another file system is copied and synced,
// named, and dropped only once its folder is synced. Throws
// std::filesystem::filesystem_error when a file cannot be moved; those moved
// so far stay moved, and the one that failed stays where it was (or, when
// only its source could not be removed, in both places). `sync` flushes a
// file or folder (fsync by default, and when empty).
std::filesystem::path preserveUnsentFiles(const DriveFilesystem& drive, const std::filesystem::path& home,
                                          const FileProviderDomain& domain,
                                          const files::SyncCall& sync = files::fullSync);

// Moves every regular file of `folder` (files a previous run of the host
// wrote and never sent) into `preserved` under its own name, as above, and
// answers how many moved; a missing folder moves none. `preserved` ("kept/"
// is the folder "kept") is synced into its parent, and its parents made now
// into theirs; `sync` as for preserveUnsentFiles. Throws
// std::filesystem::filesystem_error like preserveUnsentFiles.
std::size_t preserveLeftoverFiles(const std::filesystem::path& folder, const std::filesystem::path& preserved,
                                  const files::SyncCall& sync = files::fullSync);

}  // namespace orvel::platform::file_provider::fuse
