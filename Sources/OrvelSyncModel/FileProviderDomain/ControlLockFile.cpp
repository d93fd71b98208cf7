/*
 * Opens a named lock file in the container and takes an advisory lock on it, either waiting or
 * trying once; descriptor and lock then move together into the returned object.
 */
#include "OrvelSyncModel/FileProviderDomain/ControlLockFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "Platform/Files/ContainerDirectory.hpp"
#include "Platform/Files/PosixError.hpp"

namespace orvel::sync_model {

using platform::files::AdvisoryLock;
using platform::files::PosixError;
using platform::files::UniqueFd;

std::optional<ControlLockFile> ControlLockFile::acquire(const std::filesystem::path& container, std::string_view name,
                                                        Mode mode, Wait wait) {
    UniqueFd descriptor =
        platform::files::ContainerDirectory::open(container).openFile(name, O_RDWR | O_CREAT, permissions);
    // The mode given at creation is reduced by the umask (0200 would leave 0400), and an existing
    // file keeps its old mode, so it is set explicitly.
    if (::fchmod(descriptor.get(), permissions) != 0) {
        throw PosixError::fromErrno();
    }
    if (wait == Wait::untilAvailable) {
        AdvisoryLock lock = AdvisoryLock::acquire(descriptor.get(), mode);
        return ControlLockFile(std::move(descriptor), std::move(lock));
    }
    std::optional<AdvisoryLock> lock = AdvisoryLock::tryAcquire(descriptor.get(), mode);
    // The descriptor closes on return, so a refused try leaves nothing open.
    if (!lock) {
        return std::nullopt;
    }
    return ControlLockFile(std::move(descriptor), std::move(*lock));
}

}  // namespace orvel::sync_model
