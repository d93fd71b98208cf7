/*
 * Takes an exclusive advisory lock on a file of the control container and hands it back as a
 * type-erased shared reference. The two public functions differ only in the file name; their
 * common helper opens the file, sets its mode and locks it, in that order, and turns a PosixError
 * from these steps into a DomainLeaseError.
 */
#include "OrvelSyncModel/FileProviderDomain/DomainLeases.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "Platform/Files/AdvisoryLock.hpp"
#include "Platform/Files/ContainerDirectory.hpp"
#include "Platform/Files/PosixError.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::sync_model {
namespace {

using platform::files::AdvisoryLock;
using platform::files::PosixError;
using platform::files::UniqueFd;

std::string leaseText(DomainLeaseError::Case c, int error) {
    if (c == DomainLeaseError::Case::appGroupUnavailable) return "File Provider control App Group is unavailable";
    return "File Provider lock file could not be locked: " + PosixError::name(error);
}

// The open lock file and its flock; the lock goes before the descriptor.
struct HeldLockFile {
    UniqueFd fd;
    std::optional<AdvisoryLock> lock;

    ~HeldLockFile() { lock.reset(); }
};

DomainLease acquireExclusiveLockFile(const std::optional<std::filesystem::path>& containerURL, std::string_view name) {
    if (!containerURL) throw DomainLeaseError::appGroupUnavailable();
    // Created before the open, so that an error in a later step destroys it and closes a
    // descriptor already opened. The shared pointer still runs this type's destructor after its
    // conversion to DomainLease.
    auto held = std::make_shared<HeldLockFile>();
    try {
        held->fd = platform::files::ContainerDirectory::open(*containerURL).openFile(name, O_RDWR | O_CREAT, 0600);
        // The mode passed to the open counts only when the file is created, so a file already
        // there with 0644 is brought to 0600 here.
        if (::fchmod(held->fd.get(), 0600) != 0) throw PosixError::fromErrno();
        held->lock.emplace(AdvisoryLock::acquire(held->fd.get(), AdvisoryLock::Mode::exclusive));
    } catch (const PosixError& error) {
        throw DomainLeaseError::lockFailed(error.code());
    }
    return held;
}

}  // namespace

DomainLeaseError::DomainLeaseError(Case c, int error)
    : std::runtime_error(leaseText(c, error)), case_(c), error_(error) {}

DomainLease DomainLeases::acquireTransitionExclusive(const std::optional<std::filesystem::path>& containerURL) {
    return acquireExclusiveLockFile(containerURL, transitionLockFileName);
}

DomainLease DomainLeases::acquireExclusive(const std::optional<std::filesystem::path>& containerURL) {
    return acquireExclusiveLockFile(containerURL, lifecycleLockFileName);
}

}  // namespace orvel::sync_model
