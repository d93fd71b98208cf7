#pragma once

#include <filesystem>
#include <functional>

#include "Platform/Files/FileSystemCalls.hpp"

// Folders whose entries survive a power loss: a folder's own name is durable
// only once the folder holding it has been synced.
namespace orvel::platform::files {

// Flushes an open file or folder to stable storage: 0, or -1 with errno set.
using SyncCall = std::function<int(int fd)>;

// Opens the folder and syncs it with `sync` (fullSync when empty): 0, or the
// errno of the open or of the sync.
[[nodiscard]] int syncFolder(const std::filesystem::path& folder, const SyncCall& sync = fullSync);

// Makes `base / below`, each missing folder with mode 0777 less the umask,
// and syncs into its parent every folder of `below`, whether it was made now
// or before (another process may have made it without syncing it), and every
// folder of `base` made now. When it returns, those folders' entries are
// durable. A level that exists but is not a folder is refused with ENOTDIR;
// a symbolic link to a folder is followed (the folder it points to is not
// synced into its own parent), a dangling one is refused with ENOENT.
// `below` stays below `base`: one that is absolute or has a ".." part is
// refused with EINVAL. An empty `sync` is fullSync. Throws
// std::filesystem::filesystem_error naming the level that could not be made,
// or the folder that could not be synced.
void makeDurableFolders(const std::filesystem::path& base, const std::filesystem::path& below,
                        const SyncCall& sync = fullSync);

}  // namespace orvel::platform::files
