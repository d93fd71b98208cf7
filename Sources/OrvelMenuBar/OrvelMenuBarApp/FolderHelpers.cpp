#include "OrvelMenuBar/OrvelMenuBarApp/FolderHelpers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "OrvelSyncModel/Permissions/DriveMountMatch.hpp"
#include "Platform/Files/DirectoryStream.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::orvel_menu_bar {

namespace {

using platform::files::DirectoryStream;
using platform::files::UniqueFd;
using Case = DirectoryRemovalError::Case;

// The lower-cased product name the drive's folder is named after.
constexpr std::string_view driveFolderProduct = "quillbank";

// The components of an absolute path with "." dropped and ".." taking the
// previous component away (".." at the root stays at the root).
std::vector<std::string_view> resolvedComponents(std::string_view path) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const auto component = path.substr(start, end - start);
        if (component == "..") {
            if (!components.empty()) components.pop_back();
        } else if (!component.empty() && component != ".") {
            components.push_back(component);
        }
        start = end + 1;
    }
    return components;
}

bool isAbsoluteText(std::string_view path) {
    return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

// The names in an open folder, in listing order, without "." and "..";
// 0, or the errno value of the listing that failed.
int listNames(int folder, std::vector<std::string>& names) {
    UniqueFd copy(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return errno;
    DirectoryStream stream(::fdopendir(copy.get()));
    if (!stream.valid()) return errno;
    copy.release();
    ::rewinddir(stream.get());
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream.get());
        if (entry == nullptr) return errno;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
}

// Where a folder is mounted: its device and, where the kernel tells it, the
// identifier of its mount, which also tells a bind mount of the same file
// system apart.
struct MountIdentity {
    unsigned deviceMajor = 0;
    unsigned deviceMinor = 0;
    std::optional<std::uint64_t> mount;

    explicit MountIdentity(const struct statx& status)
        : deviceMajor(status.stx_dev_major), deviceMinor(status.stx_dev_minor) {
        if ((status.stx_mask & STATX_MNT_ID) != 0) mount = status.stx_mnt_id;
    }

    // False when `other` lies on another device or under another mount; the
    // mounts are compared only when both are known.
    bool same(const MountIdentity& other) const {
        if (deviceMajor != other.deviceMajor || deviceMinor != other.deviceMinor) return false;
        return !mount || !other.mount || *mount == *other.mount;
    }
};

constexpr unsigned statusFields = STATX_TYPE | STATX_INO | STATX_MNT_ID;

// One folder of the walk: its descriptor, its listing and the entry being
// worked on. A folder entered from its parent is the parent's current entry.
struct Level {
    UniqueFd folder;
    std::vector<std::string> names;
    std::size_t next = 0;
};

// The path of the current entry of the innermost folder (or of that folder
// once its listing is done), for error messages only.
std::string currentPath(const std::string& top, const std::vector<Level>& levels) {
    std::string path = top;
    for (const auto& level : levels) {
        if (level.next < level.names.size()) path += "/" + level.names[level.next];
    }
    return path;
}

// Empties the open folder `top` (named `topPath`), folder by folder from an
// explicit stack, one descriptor per open level: depth costs no call stack,
// and running out of descriptors ends in an error like any other failure.
void removeContents(UniqueFd top, const MountIdentity& mount, const std::string& topPath) {
    std::vector<Level> levels;
    {
        Level first{std::move(top), {}, 0};
        if (const int code = listNames(first.folder.get(), first.names)) {
            throw DirectoryRemovalError(Case::fileSystemFailure, topPath, code);
        }
        levels.push_back(std::move(first));
    }
    // The descriptors are closed before the error is made: it may be about
    // running out of them.
    const auto fail = [&](Case c, int code = 0) {
        std::string where = currentPath(topPath, levels);
        levels.clear();
        throw DirectoryRemovalError(c, where, code);
    };

    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.names.size()) {
            levels.pop_back();
            if (levels.empty()) return;
            Level& parent = levels.back();
            if (::unlinkat(parent.folder.get(), parent.names[parent.next].c_str(), AT_REMOVEDIR) != 0) {
                fail(Case::fileSystemFailure, errno);
            }
            ++parent.next;
            continue;
        }
        const char* name = level.names[level.next].c_str();
        struct statx entry {};
        if (::statx(level.folder.get(), name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, statusFields, &entry) != 0) {
            fail(Case::fileSystemFailure, errno);
        }
        if (!S_ISDIR(entry.stx_mode)) {
            if (::unlinkat(level.folder.get(), name, 0) != 0) fail(Case::fileSystemFailure, errno);
            ++level.next;
            continue;
        }
        if (!mount.same(MountIdentity(entry))) fail(Case::otherFileSystem);
        Level child{UniqueFd(::openat(level.folder.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
                    {},
                    0};
        if (!child.folder.valid()) fail(Case::fileSystemFailure, errno);
        // The entry may have been replaced since it was looked at.
        struct statx opened {};
        if (::statx(child.folder.get(), "", AT_EMPTY_PATH, statusFields, &opened) != 0) {
            fail(Case::fileSystemFailure, errno);
        }
        if (!mount.same(MountIdentity(opened))) fail(Case::otherFileSystem);
        if (const int code = listNames(child.folder.get(), child.names)) fail(Case::fileSystemFailure, code);
        levels.push_back(std::move(child));
    }
}

struct FileIdentity {
    dev_t device;
    ino_t inode;
    bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identityOf(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileIdentity{status.st_dev, status.st_ino};
}

// The folders that are never emptied, by identity: the root, the home folder
// and the folders above it, both as `home` names them and along its real
// path (the home folder may itself be a link into another tree).
std::vector<FileIdentity> protectedFolders(const std::filesystem::path& home) {
    std::vector<std::filesystem::path> paths{"/"};
    const auto addWithAncestors = [&](std::filesystem::path folder) {
        for (;; folder = folder.parent_path()) {
            paths.push_back(folder);
            if (folder == folder.parent_path()) break;
        }
    };
    addWithAncestors(home.lexically_normal());
    if (char* real = ::realpath(home.c_str(), nullptr)) {
        addWithAncestors(real);
        std::free(real);
    }
    std::vector<FileIdentity> identities;
    for (const auto& path : paths) {
        if (const auto identity = identityOf(path)) identities.push_back(*identity);
    }
    return identities;
}

bool isProtected(const FileIdentity& folder, const std::vector<FileIdentity>& protectedOnes) {
    return std::find(protectedOnes.begin(), protectedOnes.end(), folder) != protectedOnes.end();
}

Case protectedCase(const FileIdentity& folder) {
    return identityOf("/") == folder ? Case::fileSystemRoot : Case::homeFolderOrAncestor;
}

bool hasDotComponent(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const auto component = path.substr(start, end - start);
        if (component == "." || component == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

bool isDriveFolderName(std::string_view name) {
    return sync_model::DriveMountMatch::isDriveMount(name, driveFolderProduct);
}

namespace {

// A listed name the drive's folder can have: not hidden, and the drive's.
bool isVisibleDriveFolderName(std::string_view name) {
    return !name.empty() && name.front() != '.' && isDriveFolderName(name);
}

}  // namespace

std::optional<std::string> firstDriveFolderName(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        if (isVisibleDriveFolderName(name)) return name;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> driveMountFolderURL(const std::filesystem::path& home) {
    // An unknown (empty) or relative home would look in the working folder.
    if (!home.is_absolute()) return std::nullopt;
    const auto folder = home / cloudStorageFolder;
    UniqueFd descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!descriptor.valid()) return std::nullopt;
    DirectoryStream stream(::fdopendir(descriptor.get()));
    if (!stream.valid()) return std::nullopt;
    descriptor.release();
    // Only the names the listing gives: no entry is stat'ed or opened, since
    // the drive's own entry is a mount point whose host may not answer.
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream.get());
        if (entry == nullptr) return std::nullopt;
        const std::string_view name = entry->d_name;
        if (isVisibleDriveFolderName(name)) return folder / name;
    }
}

std::optional<DirectoryRemovalError::Case> removalRefusal(std::string_view path, std::string_view home) {
    if (!isAbsoluteText(path)) return Case::relativePath;
    const auto components = resolvedComponents(path);
    if (components.empty()) return Case::fileSystemRoot;
    // Without a home folder to keep, nothing is known to be safe.
    if (!isAbsoluteText(home)) return Case::homeFolderUnknown;
    const auto homeComponents = resolvedComponents(home);
    if (components.size() <= homeComponents.size() &&
        std::equal(components.begin(), components.end(), homeComponents.begin())) {
        return Case::homeFolderOrAncestor;
    }
    return std::nullopt;
}

namespace {

// The folder at `path`, opened to be emptied, with its status: after every
// refusal of removeDirectoryContents, and, when `owner` is given, the
// refusal of a folder that user does not own.
std::pair<UniqueFd, struct statx> openFolderToEmpty(const std::string& path, const std::filesystem::path& home,
                                                    std::optional<uid_t> owner) {
    if (const auto refusal = removalRefusal(path, home.native())) throw DirectoryRemovalError(*refusal, path);

    // The same checks by identity, before anything else about the path is
    // trusted: a link or ".." higher up may still lead to the root or to the
    // home folder. Only looked at here; the folder opened below is checked
    // again.
    const auto protectedOnes = protectedFolders(home);
    if (const auto named = identityOf(path); named && isProtected(*named, protectedOnes)) {
        throw DirectoryRemovalError(protectedCase(*named), path);
    }
    // "." and ".." would let the last component be reached through a link
    // ("<link>/.") and are never needed to name a folder to empty.
    if (hasDotComponent(path)) throw DirectoryRemovalError(Case::dotComponent, path);

    // Without trailing slashes, so that a link as the last component is not
    // followed.
    std::string folderPath = path;
    while (folderPath.size() > 1 && folderPath.back() == '/') folderPath.pop_back();

    struct stat named {};
    if (::lstat(folderPath.c_str(), &named) != 0) throw DirectoryRemovalError(Case::fileSystemFailure, path, errno);
    if (S_ISLNK(named.st_mode)) throw DirectoryRemovalError(Case::symbolicLink, path);
    UniqueFd folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        const int code = errno;
        if (code == ELOOP) throw DirectoryRemovalError(Case::symbolicLink, path);
        throw DirectoryRemovalError(Case::fileSystemFailure, path, code);
    }
    struct statx opened {};
    if (::statx(folder.get(), "", AT_EMPTY_PATH, statusFields | (owner ? STATX_UID : 0u), &opened) != 0) {
        throw DirectoryRemovalError(Case::fileSystemFailure, path, errno);
    }
    const FileIdentity openedIdentity{makedev(opened.stx_dev_major, opened.stx_dev_minor), opened.stx_ino};
    if (isProtected(openedIdentity, protectedOnes)) throw DirectoryRemovalError(protectedCase(openedIdentity), path);
    if (owner && opened.stx_uid != *owner) throw DirectoryRemovalError(Case::otherOwner, path);
    return {std::move(folder), opened};
}

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

void removeDirectoryContents(const std::string& path, const std::filesystem::path& home) {
    auto [folder, opened] = openFolderToEmpty(path, home, std::nullopt);
    removeContents(std::move(folder), MountIdentity(opened), withoutTrailingSlashes(path));
}

void moveDirectoryContentsToTrash(const std::string& path, const std::filesystem::path& home,
                                  platform::workspace::DesktopWorkspace& workspace, uid_t owner) {
    auto [folder, opened] = openFolderToEmpty(path, home, owner);
    const std::string folderPath = withoutTrailingSlashes(path);
    std::vector<std::string> names;
    if (const int code = listNames(folder.get(), names)) throw DirectoryRemovalError(Case::fileSystemFailure, path, code);
    for (const auto& name : names) {
        const std::string entry = folderPath == "/" ? "/" + name : folderPath + "/" + name;
        // The entry itself goes, as it is: a link is moved as a link, and
        // what it points to stays where it is.
        if (!workspace.moveToTrash({std::filesystem::path(entry)})) {
            throw DirectoryRemovalError(Case::trashFailed, entry);
        }
    }
}

std::optional<std::filesystem::path> revealablePath(std::string_view path) {
    if (!isAbsoluteText(path) || hasDotComponent(path)) return std::nullopt;
    return std::filesystem::path(std::string(path));
}

std::optional<std::filesystem::path> driveItemPath(const std::filesystem::path& folder, std::string_view path) {
    if (!isAbsoluteText(folder.native())) return std::nullopt;
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const auto component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") return std::nullopt;
        start = end + 1;
    }
    auto joined = folder / std::filesystem::path(std::string(path));
    // The components alone keep a name inside; the comparison after
    // normalisation says so for the whole path.
    const auto inside = resolvedComponents(joined.native());
    const auto base = resolvedComponents(folder.native());
    if (inside.size() <= base.size() || !std::equal(base.begin(), base.end(), inside.begin())) return std::nullopt;
    return joined;
}

std::optional<std::string> chooseDirectory(platform::workspace::DesktopWorkspace& workspace, std::string_view prompt,
                                           std::string_view message) {
    return workspace.chooseDirectory(prompt, message);
}

}  // namespace orvel::orvel_menu_bar
