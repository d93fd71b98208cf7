#include "OrvelMenuBar/OrvelMenuBarApp/FolderHelpers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// The names in an open folder, in listing order, without "." and "..".
std::vector<std::string> listNames(int folder, const std::string& where) {
    UniqueFd copy(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) throw DirectoryRemovalError(Case::fileSystemFailure, where, errno);
    DirectoryStream stream(::fdopendir(copy.get()));
    if (!stream.valid()) throw DirectoryRemovalError(Case::fileSystemFailure, where, errno);
    copy.release();
    ::rewinddir(stream.get());
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream.get());
        if (entry == nullptr) {
            if (errno != 0) throw DirectoryRemovalError(Case::fileSystemFailure, where, errno);
            return names;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
}

// Empties the open folder `folder`, which lies on the device `device`.
void removeContents(int folder, dev_t device, const std::string& where) {
    for (const auto& name : listNames(folder, where)) {
        const std::string entryPath = where + "/" + name;
        struct stat entry {};
        if (::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            throw DirectoryRemovalError(Case::fileSystemFailure, entryPath, errno);
        }
        if (S_ISDIR(entry.st_mode)) {
            if (entry.st_dev != device) throw DirectoryRemovalError(Case::otherFileSystem, entryPath);
            UniqueFd child(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.valid()) throw DirectoryRemovalError(Case::fileSystemFailure, entryPath, errno);
            // The entry may have been replaced since it was looked at.
            struct stat opened {};
            if (::fstat(child.get(), &opened) != 0) {
                throw DirectoryRemovalError(Case::fileSystemFailure, entryPath, errno);
            }
            if (opened.st_dev != device) throw DirectoryRemovalError(Case::otherFileSystem, entryPath);
            removeContents(child.get(), device, entryPath);
            child.reset();
            if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) {
                throw DirectoryRemovalError(Case::fileSystemFailure, entryPath, errno);
            }
        } else if (::unlinkat(folder, name.c_str(), 0) != 0) {
            throw DirectoryRemovalError(Case::fileSystemFailure, entryPath, errno);
        }
    }
}

bool sameFile(const struct stat& a, const std::filesystem::path& other) {
    struct stat b {};
    return ::stat(other.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool isDriveFolderName(std::string_view name) {
    return sync_model::DriveMountMatch::isDriveMount(name, driveFolderProduct);
}

std::optional<std::string> firstDriveFolderName(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        if (!name.empty() && name.front() != '.' && isDriveFolderName(name)) return name;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> driveMountFolderURL(const std::filesystem::path& home) {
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
        if (name.empty() || name.front() == '.') continue;
        if (isDriveFolderName(name)) return folder / name;
    }
}

std::optional<DirectoryRemovalError::Case> removalRefusal(std::string_view path, std::string_view home) {
    if (!isAbsoluteText(path)) return Case::relativePath;
    const auto components = resolvedComponents(path);
    if (components.empty()) return Case::fileSystemRoot;
    if (isAbsoluteText(home)) {
        const auto homeComponents = resolvedComponents(home);
        if (components.size() <= homeComponents.size() &&
            std::equal(components.begin(), components.end(), homeComponents.begin())) {
            return Case::homeFolderOrAncestor;
        }
    }
    return std::nullopt;
}

void removeDirectoryContents(const std::string& path, const std::filesystem::path& home) {
    if (const auto refusal = removalRefusal(path, home.native())) throw DirectoryRemovalError(*refusal, path);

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
    struct stat opened {};
    if (::fstat(folder.get(), &opened) != 0) throw DirectoryRemovalError(Case::fileSystemFailure, path, errno);

    // The same checks by identity: a link or ".." higher up the path may
    // still lead to the root or to the home folder.
    if (sameFile(opened, "/")) throw DirectoryRemovalError(Case::fileSystemRoot, path);
    if (home.is_absolute()) {
        for (auto ancestor = home.lexically_normal(); ; ancestor = ancestor.parent_path()) {
            if (sameFile(opened, ancestor)) throw DirectoryRemovalError(Case::homeFolderOrAncestor, path);
            if (ancestor == ancestor.parent_path()) break;
        }
    }
    removeContents(folder.get(), opened.st_dev, folderPath);
}

std::optional<std::filesystem::path> revealablePath(std::string_view path) {
    if (!isAbsoluteText(path)) return std::nullopt;
    std::size_t start = 1;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const auto component = path.substr(start, end - start);
        if (component == "." || component == "..") return std::nullopt;
        start = end + 1;
    }
    return std::filesystem::path(std::string(path));
}

std::optional<std::string> chooseDirectory(platform::workspace::DesktopWorkspace& workspace, std::string_view prompt,
                                           std::string_view message) {
    return workspace.chooseDirectory(prompt, message);
}

}  // namespace orvel::orvel_menu_bar
