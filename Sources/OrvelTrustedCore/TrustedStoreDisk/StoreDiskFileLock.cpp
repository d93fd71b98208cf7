#include <cerrno>

#include <fcntl.h>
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

using Proof = TrustedVerifiedStoreObjects::Proof;

// What a stat shows of the lock file's rows, inode flags aside.
bool lockFileStatHolds(const FileStat& record, std::uint32_t owner, std::uint32_t group) {
    return record.isRegular() && record.linkCount == 1 && record.owner == owner && record.group == group &&
           record.size == 0 && record.permissions() == kLockPermissions;
}

FileStat requireLockFileStatus(int descriptor, std::uint32_t owner, std::uint32_t group) {
    FileStat record;
    if (platform::files::statDescriptor(descriptor, record) != 0 || !lockFileStatHolds(record, owner, group) ||
        record.flags.value_or(0) != 0) {
        corrupt("invalid store lock");
    }
    return record;
}

// The lock file opened as the creation step opens an existing one, when its
// identity is one `verified` holds as proven by the checks below; -1 when it
// is not (missing, changed, never proven), for the full entry.
int openProvenLockFile(int directory, const std::string& name, std::uint32_t owner, std::uint32_t group,
                       TrustedVerifiedStoreObjects& verified) {
    UniqueFd lockFile(::openat(directory, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!lockFile.valid()) {
        return -1;
    }
    FileStat record;
    if (platform::files::statDescriptorIdentity(lockFile.get(), record) != 0 ||
        !lockFileStatHolds(record, owner, group) ||
        !verified.proven(Proof::storeLock, TrustedStoredFileIdentity::of(record))) {
        return -1;
    }
    return lockFile.release();
}

// The lock file created or opened and proven afresh: the creation step's
// checks, then the entry's own on the descriptor. With `verified`, the proof
// is remembered by the identity the name had before the creation step looked
// at it, when the descriptor still has exactly that identity after the
// entry's stat: nothing changed the file while it was proven.
int openAndProveLockFile(int directory, const std::string& name, std::uint32_t owner, std::uint32_t group,
                         const TrustedDurabilityBarrier& durabilityBarrier,
                         TrustedVerifiedStoreObjects* verified) {
    const auto observedAt = TrustedStoredFileIdentity::fileClockNow();
    const auto before =
        verified != nullptr ? TrustedStoredFileIdentity::ofName(directory, name.c_str()) : std::nullopt;
    UniqueFd lockFile(TrustedDurableProtectedCreate::storeLock(directory, name, owner, group, kLockPermissions, 0,
                                                               durabilityBarrier, {}, {}));
    const FileStat record = requireLockFileStatus(lockFile.get(), owner, group);
    TrustedStoreDisk::rejectExtendedACL(lockFile.get());
    TrustedPlatformAuthorityMetadataPolicy::validateLeafDescriptor(lockFile.get());
    if (verified != nullptr && before && *before == TrustedStoredFileIdentity::of(record)) {
        verified->remember(Proof::storeLock, *before, observedAt);
    }
    return lockFile.release();
}

}  // namespace

void TrustedStoreDisk::runUnderFileLock(const Path& url, bool exclusive,
                                        const TrustedDurabilityBarrier& durabilityBarrier,
                                        const std::function<void()>& body) {
    runUnderFileLockInDirectory(url, exclusive, durabilityBarrier, [&body](int) { body(); });
}

void TrustedStoreDisk::runUnderFileLockInDirectory(const Path& url, bool exclusive,
                                                   const TrustedDurabilityBarrier& durabilityBarrier,
                                                   const std::function<void(int)>& body,
                                                   TrustedVerifiedStoreObjects* verified) {
    runUnderFileLockInDirectory(url.parent_path(), url.filename().string(), exclusive, durabilityBarrier, body,
                                verified);
}

void TrustedStoreDisk::runUnderFileLockInDirectory(const Path& lockDirectory, const std::string& name,
                                                   bool exclusive, const TrustedDurabilityBarrier& durabilityBarrier,
                                                   const std::function<void(int)>& body,
                                                   TrustedVerifiedStoreObjects* verified) {
    // The call's effective user, read once: the root's proof below, the
    // lock file's owner and every check of the body compare with it.
    const CallEffectiveUser callUser;
    // The descriptors are declared before the lock so that they close after
    // it is dropped, whatever leaves this scope.
    UniqueFd directory(openDirectory(lockDirectory, verified));

    const uid_t owner = callUser.user();
    const auto group = runningUserGroup();
    if (!group) {
        corrupt("protected account");
    }

    UniqueFd lockFile(verified != nullptr ? openProvenLockFile(directory.get(), name, owner, *group, *verified) : -1);
    if (!lockFile.valid()) {
        lockFile.reset(openAndProveLockFile(directory.get(), name, owner, *group, durabilityBarrier, verified));
    }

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
