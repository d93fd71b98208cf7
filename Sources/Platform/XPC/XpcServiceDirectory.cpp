/*
 * Turns a service name into the path of its socket file and makes the folder that holds it. Names
 * are checked before they are joined to the folder, so the result stays directly inside it.
 * Preparing the folder works from a descriptor of its parent and reports failures as exceptions.
 */
#include "Platform/XPC/XpcServiceDirectory.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <system_error>

#include "Platform/Files/UniqueFd.hpp"

namespace orvel::platform::xpc {

std::filesystem::path XpcServiceDirectory::folder(const system::SystemRoots& roots) {
    return roots.inSystem(serviceFolder);
}

std::filesystem::path XpcServiceDirectory::socketPath(const system::SystemRoots& roots, std::string_view serviceName) {
    if (serviceName.empty() || serviceName == "." || serviceName == ".." ||
        serviceName.find('/') != std::string_view::npos || serviceName.find('\0') != std::string_view::npos ||
        serviceName.size() > 100) {
        throw std::invalid_argument(
            "invalid service name: it must be one plain path component of 1 to 100 bytes without NUL");
    }
    return folder(roots) / std::filesystem::path(std::string(serviceName));
}

void XpcServiceDirectory::prepareFolder(const std::filesystem::path& socketPath) {
    const std::filesystem::path folder = socketPath.parent_path();
    if (folder.empty()) return;
    // A relative "svc/a" has folder "svc" with an empty parent, so the current directory is
    // opened; a bare "a" has no folder and returned above.
    const std::filesystem::path parent = folder.parent_path().empty() ? "." : folder.parent_path();
    const std::string name = folder.filename().string();
    files::UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd.valid()) {
        throw std::system_error(errno, std::generic_category(), "no parent for the service folder " + folder.string());
    }
    if (::mkdirat(parentFd.get(), name.c_str(), serviceFolderMode) != 0) {
        if (errno != EEXIST) {
            throw std::system_error(errno, std::generic_category(), "cannot make the service folder " + folder.string());
        }
        struct stat info {};
        // The link itself is inspected, so a symbolic link holding the name is refused with
        // ENOTDIR even when it points to a directory.
        if (::fstatat(parentFd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot inspect the service folder " + folder.string());
        }
        if (!S_ISDIR(info.st_mode)) {
            throw std::system_error(ENOTDIR, std::generic_category(), "the service folder " + folder.string());
        }
        return;
    }
    // The umask narrowed what mkdirat asked for.
    files::UniqueFd folderFd(::openat(parentFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // With a umask of 077 the new folder starts as 0700, and this brings it to 0755. Going through
    // the descriptor changes the directory that was opened, whatever its name refers to by then.
    if (!folderFd.valid() || ::fchmod(folderFd.get(), serviceFolderMode) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot set the mode of the service folder " +
                                                                    folder.string());
    }
}

}  // namespace orvel::platform::xpc
