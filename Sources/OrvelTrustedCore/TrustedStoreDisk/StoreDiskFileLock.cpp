#include <cerrno>

#include <sys/file.h>
#include <unistd.h>

#include "OrvelTrustedCore/TrustedStoreDisk/StoreDiskSupport.hpp"
#include "OrvelTrustedCore/TrustedStoreDisk/TrustedStoreDisk.hpp"
#include "OrvelTrustedDurability/TrustedDurableProtectedCreate.hpp"
#include "OrvelTrustedDurability/TrustedPlatformAuthorityMetadataPolicy.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {

using namespace store_disk;
using platform::files::FileStat;
using platform::files::UniqueFd;
using trusted_durability::TrustedDurableProtectedCreate;
using trusted_durability::TrustedPlatformAuthorityMetadataPolicy;

namespace {

constexpr std::uint16_t kLockPermissions = 0600;

// Holds the flock of one descriptor and drops it on scope exit, before the
// descriptor itself is closed.
class HeldFlock {
public:
    explicit HeldFlock(int descriptor) : descriptor_(descriptor) {}
    ~HeldFlock() { ::flock(descriptor_, LOCK_UN); }
    HeldFlock(const HeldFlock&) = delete;
    HeldFlock& operator=(const HeldFlock&) = delete;

private:
    int descriptor_;
};

void requireLockFileStatus(int descriptor, std::uint32_t owner, std::uint32_t group) {
    FileStat record;
    if (platform::files::statDescriptor(descriptor, record) != 0 || !record.isRegular() || record.linkCount != 1 ||
        record.owner != owner || record.group != group || record.size != 0 || record.flags.value_or(0) != 0 ||
        record.permissions() != kLockPermissions) {
        corrupt("invalid store lock");
    }
}

}  // namespace

void TrustedStoreDisk::runUnderFileLock(const Path& url, bool exclusive,
                                        const TrustedDurabilityBarrier& durabilityBarrier,
                                        const std::function<void()>& body) {
    runUnderFileLockInDirectory(url, exclusive, durabilityBarrier, [&body](int) { body(); });
}

void TrustedStoreDisk::runUnderFileLockInDirectory(const Path& url, bool exclusive,
                                                   const TrustedDurabilityBarrier& durabilityBarrier,
                                                   const std::function<void(int)>& body) {
    // The descriptors are declared before the lock so that they close after
    // it is dropped, whatever leaves this scope.
    UniqueFd directory(openDirectory(url.parent_path()));

    const uid_t owner = ::geteuid();
    const auto group = runningUserGroup();
    if (!group) {
        corrupt("protected account");
    }

    UniqueFd lockFile(TrustedDurableProtectedCreate::storeLock(directory.get(), url.filename().string(), owner,
                                                               *group, kLockPermissions, 0, durabilityBarrier, {}, {}));
    requireLockFileStatus(lockFile.get(), owner, *group);
    rejectExtendedACL(lockFile.get());
    TrustedPlatformAuthorityMetadataPolicy::validateLeafDescriptor(lockFile.get());

    const int operation = exclusive ? LOCK_EX : LOCK_SH;
    for (;;) {
        errno = 0;
        if (::flock(lockFile.get(), operation) == 0) {
            break;
        }
        // A signal that interrupts the wait is not a failure of the lock.
        if (errno != EINTR) {
            failWithErrno();
        }
    }
    const HeldFlock held(lockFile.get());
    body(directory.get());
}

}  // namespace orvel::trusted_core
