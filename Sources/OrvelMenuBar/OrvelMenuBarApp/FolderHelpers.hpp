#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelMenuBar/OrvelMenuBarApp/DirectoryRemovalError.hpp"
#include "Platform/Workspace/DesktopWorkspace.hpp"

namespace orvel::orvel_menu_bar {

// Where the system places the folders of cloud and File Provider drives,
// below the user's home folder.
inline constexpr std::string_view cloudStorageFolder = "Library/CloudStorage";

// Whether a folder entry's name marks the drive's folder: lower-cased, it is
// "quillbank", begins with "quillbank-" or contains "-quillbank".
bool isDriveFolderName(std::string_view name);

// The first of `names`, in their order, that marks the drive's folder;
// hidden names (a leading ".") never do.
std::optional<std::string> firstDriveFolderName(const std::vector<std::string>& names);

// The drive's folder: the first entry of "Library/CloudStorage" in `home`,
// in listing order, whose name marks it. Decided by the names alone: no
// entry is looked at, so a drive host that hangs cannot hang the caller.
// None when `home` is not absolute, the folder cannot be listed or nothing
// matches. Never throws.
std::optional<std::filesystem::path> driveMountFolderURL(const std::filesystem::path& home);

// Why `path` must never be emptied, judged on the text alone: empty, not
// absolute or holding a NUL byte; the file-system root; `home` not absolute
// (nothing is then known to be safe); `home` or a folder above it once "."
// and ".." are resolved. None when the text passes; the file system may
// still refuse it (removeDirectoryContents checks more).
std::optional<DirectoryRemovalError::Case> removalRefusal(std::string_view path, std::string_view home);

// Removes everything inside the folder at `path` and keeps the folder, in
// listing order, folders with all they hold. Refuses (DirectoryRemovalError,
// nothing removed) what removalRefusal refuses, a folder that is the root,
// `home` or one of its ancestors by identity (along `home` as named and along
// its real path), a path with a "." or ".." component and a path whose last
// component is a symbolic link. Works through descriptors opened without
// following links, so links inside are removed as links, and never enters a
// folder of another file system or another mount. Walks folders from an
// explicit stack, holding one descriptor per level: running out of
// descriptors stops it like any other failure. The first failure stops it
// with DirectoryRemovalError: entries removed before stay removed, the
// others stay.
//
// Blocks on the file system for as long as the removal takes: call it off
// the main executor.
void removeDirectoryContents(const std::string& path, const std::filesystem::path& home);

// Moves everything inside the folder at `path` to the user's trash through
// `workspace`, one entry after the other in listing order (hidden ones too),
// and keeps the folder; nothing is ever unlinked, so files that exist nowhere
// else can still be brought back. Refuses (DirectoryRemovalError, nothing
// moved) all that removeDirectoryContents refuses, and a folder whose owner
// is not `owner` (the effective user: a folder of another user is never
// emptied on their behalf). Each entry is moved as it is: a link goes to the
// trash as a link, what it points to stays. The first entry the trash does
// not take stops it with DirectoryRemovalError (trashFailed): the entries
// moved before stay in the trash, the others in place.
//
// Blocks on the file system: call it off the main executor (the workspace's
// trash may be used from any thread).
void moveDirectoryContentsToTrash(const std::string& path, const std::filesystem::path& home,
                                  platform::workspace::DesktopWorkspace& workspace, uid_t owner = ::geteuid());

// The path when it may be shown in the file manager: absolute, without a NUL
// byte and without "." or ".." components. None otherwise.
std::optional<std::filesystem::path> revealablePath(std::string_view path);

// The item a drive path (names joined by "/" from the drive's root, as the
// drive's listing gives them, written by any machine) names inside the drive
// folder `folder`: `folder` with the path appended. None when the path is
// empty, absolute, holds a NUL byte or has an empty, "." or ".." component,
// when `folder` is not absolute or holds a NUL byte, and when the joined path,
// lexically normalised, is not strictly below `folder` lexically normalised.
// Judged on the texts alone: links inside the folder are not looked at.
std::optional<std::filesystem::path> driveItemPath(const std::filesystem::path& folder, std::string_view path);

// Asks the user for one folder with the desktop's dialog; the chosen path,
// or none when the user cancels or the dialog gives no folder. Main thread.
std::optional<std::string> chooseDirectory(platform::workspace::DesktopWorkspace& workspace, std::string_view prompt,
                                           std::string_view message);

}  // namespace orvel::orvel_menu_bar
