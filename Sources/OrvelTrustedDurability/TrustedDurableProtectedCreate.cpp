/*
 * Creates a directory or an empty lock file under an open parent descriptor, or adopts one that
 * already exists, and returns its descriptor only after the object has been checked. Both entry
 * points try an exclusive creation first and treat EEXIST as the signal to open and examine what
 * is there. Checks compare the open descriptor with a fresh lookup of the name, so a swap between
 * the two shows up as EIO. Mode bits are then set through the descriptor, and a shared final stage
 * checks again and flushes the object before its parent. A directory left with too narrow a mode
 * is proven empty, removed and made anew instead of being changed in place. Fault hooks fire
 * between the steps, and a hook that throws ends the call there.
 */
#include "OrvelTrustedDurability/TrustedDurableProtectedCreate.hpp"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OrvelTrustedDurability/TrustedPlatformAuthorityMetadataPolicy.hpp"
#include "OrvelTrustedDurability/TrustedPosix.hpp"
#include "Platform/Files/DirectoryStream.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_durability {

namespace {

using platform::files::DirectoryStream;
using platform::files::UniqueFd;
using Create = TrustedDurableProtectedCreate;

constexpr int kDirectoryOpenFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

// The name is later passed to calls relative to the parent descriptor, so it has to be one plain
// component. Anything else, or a name above 255 bytes, ends in EINVAL before the file system is
// touched.
void validateComponent(const std::string& name) {
    if (!isPlainComponent(name) || name.size() > 255) {
        failWith(EINVAL);
    }
}

// True when the mode carries no setuid, setgid or sticky bit and nothing beyond the asked-for
// permissions; missing bits are accepted. With 0755 asked, 0700 passes, while 0770 fails because
// 0770 & ~0755 leaves 0020.
bool withinPermissions(std::uint32_t mode, std::uint16_t permissions) {
    return (mode & 07000) == 0 && (mode & 0777 & ~static_cast<std::uint32_t>(permissions)) == 0;
}

// A record without flags passes for any expected value, since there is nothing to compare.
bool flagsAre(const FileStat& record, std::uint32_t expected) {
    return !record.flags || *record.flags == expected;
}

FileStat statDescriptorOrEio(int fd) {
    FileStat record;
    if (platform::files::statDescriptor(fd, record) != 0) {
        failWith(EIO);
    }
    return record;
}

// A name that has vanished is reported as EIO, not ENOENT, so callers cannot mistake a
// disappearance during the checks for an object that was never there.
FileStat statNameOrEio(int parent, const std::string& name) {
    FileStat record;
    if (platform::files::statAt(parent, name.c_str(), record) != 0) {
        failWith(EIO);
    }
    return record;
}

// Ties three things together: the descriptor has the expected attributes, the name still leads to
// that same object, and its ACL and extended attributes are acceptable. The returned record is the
// descriptor's own. Permission bits are left to the caller, because some callers accept a narrowed
// mode and others need an exact one.
FileStat validatedIdentityMetadata(int fd, int parent, const std::string& name, std::uint32_t type,
                                   std::uint32_t owner, std::uint32_t group, std::uint32_t flags,
                                   bool requiresSingleLinkZeroSize) {
    const FileStat record = statDescriptorOrEio(fd);
    if (record.fileType() != type || record.owner != owner || record.group != group || !flagsAre(record, flags) ||
        (requiresSingleLinkZeroSize && (record.linkCount != 1 || record.size != 0))) {
        failWith(EIO);
    }
    const FileStat named = statNameOrEio(parent, name);
    if (!Create::sameIdentity(record, named)) {
        failWith(EIO);
    }
    Create::rejectExtendedACL(fd);
    TrustedPlatformAuthorityMetadataPolicy::validateLeafDescriptor(fd);
    return record;
}

// Returns false at the first entry other than the two dot entries, and throws if the listing
// itself fails, so a read error is never taken for emptiness.
bool descriptorDirectoryIsExactlyEmpty(int fd) {
    errno = 0;
    // Opening "." gives a separate open file description with its own read position. The listing
    // therefore starts at the beginning each time and leaves the caller's descriptor open and
    // unmoved.
    UniqueFd fresh(::openat(fd, ".", kDirectoryOpenFlags));
    if (!fresh.valid()) {
        failWithErrno();
    }
    errno = 0;
    DirectoryStream stream(::fdopendir(fresh.get()));
    if (!stream.valid()) {
        failWithErrno();
    }
    // After a successful fdopendir the stream owns the descriptor, so it must be released here or
    // it would be closed twice.
    fresh.release();
    int seen = 0;
    while (true) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(stream.get());
        if (entry == nullptr) {
            if (errno != 0) {
                failWithErrno();
            }
            return true;
        }
        // Bounds the loop if a file system keeps repeating dot entries: a normal empty directory
        // yields two, and a fourth entry is refused.
        if (++seen > 3) {
            failWith(EIO);
        }
        const std::string_view entryName(entry->d_name);
        if (entryName == "." || entryName == "..") {
            continue;
        }
        return false;
    }
}

// Stricter than identity alone. Adding or removing an entry updates the directory's times, so
// comparing them can reveal a change even when the directory is empty again by the second look.
bool sameStableDirectoryMetadata(const FileStat& a, const FileStat& b) {
    return Create::sameIdentity(a, b) && a.owner == b.owner && a.group == b.group && a.mode == b.mode &&
           a.linkCount == b.linkCount && platform::files::sameWhereKnown(a.flags, b.flags) && a.size == b.size &&
           a.blocks == b.blocks && a.modificationTime == b.modificationTime &&
           a.statusChangeTime == b.statusChangeTime;
}

// Chooses between the caller's synchronization hook and the barrier at each flush. It stores
// references only, so both arguments must outlive it; here it lives as a local of the call that
// received them.
class Flusher {
public:
    Flusher(const TrustedDurabilityBarrier& barrier, const Create::Synchronization& synchronization)
        : barrier_(barrier), synchronization_(synchronization) {}
    void operator()(int fd) const {
        if (synchronization_) {
            synchronization_(fd);
        } else {
            barrier_.synchronize(fd);
        }
    }

private:
    const TrustedDurabilityBarrier& barrier_;
    const Create::Synchronization& synchronization_;
};

void fire(const Create::FaultInjector& injector, TrustedDurableProtectedCreateFaultPoint point) {
    if (injector) {
        injector(point);
    }
}

int makeDirectory(const Create::MkdirCall& mkdirCall, int parent, const std::string& name, std::uint16_t mode) {
    // Clearing errno lets the caller recognize a replaced mkdir call that fails without setting an
    // error.
    errno = 0;
    return mkdirCall ? mkdirCall(parent, name.c_str(), mode) : ::mkdirat(parent, name.c_str(), mode);
}

// Checks a directory this call just made, by name, before it is opened.
FileStat checkMadeByName(int parent, const std::string& name, std::uint32_t owner, std::uint32_t flags,
                         std::uint16_t permissions) {
    // The group is not compared yet, because a new directory may inherit it from its parent; it is
    // set through the descriptor later.
    const FileStat made = statNameOrEio(parent, name);
    if (!made.isDirectory() || made.owner != owner || !flagsAre(made, flags) ||
        !withinPermissions(made.mode, permissions)) {
        failWith(EIO);
    }
    return made;
}

// Compares the record taken by name after mkdir, the opened descriptor and a new lookup of the
// name, pair by pair. Only when all three agree is ownership changed, so fchown cannot land on an
// object that was slipped in between creation and opening.
void checkFreshlyMadeDescriptor(int fd, int parent, const std::string& name, const FileStat& made,
                                std::uint32_t owner, std::uint32_t group, std::uint32_t flags,
                                std::uint16_t permissions) {
    const FileStat opened = statDescriptorOrEio(fd);
    const FileStat named = statNameOrEio(parent, name);
    if (!Create::sameIdentity(made, opened) || !Create::sameIdentity(opened, named) ||
        !Create::sameIdentity(made, named) || opened.owner != owner || !flagsAre(opened, flags) ||
        !withinPermissions(opened.mode, permissions)) {
        failWith(EIO);
    }
    Create::rejectExtendedACL(fd);
    TrustedPlatformAuthorityMetadataPolicy::validateLeafDescriptor(fd);
    errno = 0;
    if (::fchown(fd, owner, group) != 0) {
        failWithErrno();
    }
}

// The common end of both creations: the object must now carry exactly the
// asked-for permissions, then it is flushed, then its parent.
int finishCreation(UniqueFd& fd, int parent, const std::string& name, std::uint32_t type, std::uint32_t owner,
                   std::uint32_t group, std::uint16_t permissions, std::uint32_t flags,
                   bool requiresSingleLinkZeroSize, const Flusher& flush, const Create::FaultInjector& injector) {
    // Repeats the full check after the mode change, so what gets flushed is the state just
    // verified and not the one seen before hardening.
    const FileStat final =
        validatedIdentityMetadata(fd.get(), parent, name, type, owner, group, flags, requiresSingleLinkZeroSize);
    if (final.permissions() != permissions) {
        failWith(EIO);
    }
    fire(injector, TrustedDurableProtectedCreateFaultPoint::afterHardenBeforeChildSync);
    // The object goes first and the parent second: in the opposite order a crash could leave a
    // durable name for an object whose owner and mode were not yet flushed.
    flush(fd.get());
    fire(injector, TrustedDurableProtectedCreateFaultPoint::afterChildSyncBeforeParentSync);
    flush(parent);
    fire(injector, TrustedDurableProtectedCreateFaultPoint::afterParentSync);
    // Ownership passes to the caller only here; on any earlier exception the UniqueFd still holds
    // the descriptor and closes it.
    return fd.release();
}

}  // namespace

const char* faultPointName(TrustedDurableProtectedCreateFaultPoint point) {
    switch (point) {
        case TrustedDurableProtectedCreateFaultPoint::afterCreateBeforeOpen: return "afterCreateBeforeOpen";
        case TrustedDurableProtectedCreateFaultPoint::afterOpenBeforeHarden: return "afterOpenBeforeHarden";
        case TrustedDurableProtectedCreateFaultPoint::afterHardenBeforeChildSync: return "afterHardenBeforeChildSync";
        case TrustedDurableProtectedCreateFaultPoint::afterChildSyncBeforeParentSync:
            return "afterChildSyncBeforeParentSync";
        case TrustedDurableProtectedCreateFaultPoint::afterParentSync: return "afterParentSync";
    }
    return "unknown";
}

// Inode numbers are reused after deletion, so the birth time and, where known, the generation help
// to separate a new object from an old one with the same number. Owner and permissions are left
// out, so a chmod or chown does not change identity.
bool Create::sameIdentity(const FileStat& a, const FileStat& b) {
    return a.fileType() == b.fileType() && a.device == b.device && a.inode == b.inode &&
           platform::files::sameWhereKnown(a.generation, b.generation) && a.birthTime == b.birthTime;
}

// Tells whether a umask could have produced the actual mode from the expected one, as it can only
// clear bits. Expected 0755 with actual 0700 qualifies; expected 0700 with actual 0755 leaves 0055
// and does not. Equal modes also qualify.
bool Create::isRecoverableUmaskMode(std::uint16_t actualPermissions, std::uint16_t expectedPermissions) {
    return (actualPermissions & 07000) == 0 && (expectedPermissions & 07000) == 0 &&
           (actualPermissions & ~expectedPermissions) == 0;
}

bool Create::isFreshReplacementIdentity(const FileStat& oldRecord, const FileStat& newRecord) {
    return oldRecord.fileType() == newRecord.fileType() && !sameIdentity(oldRecord, newRecord);
}

void Create::rejectExtendedACL(int descriptor) {
    errno = 0;
    // Any non-negative result counts as an ACL being present, even one with zero entries. ENOENT
    // is the only failure that means there is none; every other error is raised, so an unanswered
    // query does not pass.
    if (platform::files::extendedAclEntries(descriptor) >= 0) {
        failWith(EIO);
    }
    if (errno == ENOENT) {
        return;
    }
    failWithErrno();
}

// Alternates metadata checks and listings: check, list, check, hook, list, check. Each check must
// match the one before, so a change around either listing ends in EIO. The last record is returned
// so that the caller can compare the name with it once more before removal.
FileStat Create::proveStableEmptyDirectory(int descriptor, int parentDescriptor, const std::string& name,
                                           std::uint32_t expectedOwner, std::uint32_t expectedGroup,
                                           std::uint16_t permissions, std::uint32_t expectedFlags,
                                           const std::function<void()>& betweenInventories) {
    const FileStat first = validatedIdentityMetadata(descriptor, parentDescriptor, name, S_IFDIR, expectedOwner,
                                                     expectedGroup, expectedFlags, false);
    const auto firstPermissions = static_cast<std::uint16_t>(first.permissions());
    // An exact mode is refused as well, because such a directory needs no replacement and must not
    // reach the removal that follows this proof.
    if (!isRecoverableUmaskMode(firstPermissions, permissions) || firstPermissions == permissions) {
        failWith(EIO);
    }
    if (!descriptorDirectoryIsExactlyEmpty(descriptor)) {
        failWith(EIO);
    }
    const FileStat second = validatedIdentityMetadata(descriptor, parentDescriptor, name, S_IFDIR, expectedOwner,
                                                      expectedGroup, expectedFlags, false);
    if (!sameStableDirectoryMetadata(first, second)) {
        failWith(EIO);
    }
    if (betweenInventories) {
        betweenInventories();
    }
    if (!descriptorDirectoryIsExactlyEmpty(descriptor)) {
        failWith(EIO);
    }
    const FileStat third = validatedIdentityMetadata(descriptor, parentDescriptor, name, S_IFDIR, expectedOwner,
                                                     expectedGroup, expectedFlags, false);
    if (!sameStableDirectoryMetadata(second, third)) {
        failWith(EIO);
    }
    return third;
}

// Has three routes: a directory just made is checked, chowned and hardened; an existing one with
// the exact mode is only verified; an existing one with a narrower mode is replaced. An existing
// directory wider than asked is refused: for 0700, a found 0755 leaves 0055. All successful routes
// end in finishCreation, so an adopted directory is flushed too, which covers an earlier attempt
// that stopped before its flushes.
int Create::directory(int parentDescriptor, const std::string& name, std::uint32_t expectedOwner,
                      std::uint32_t expectedGroup, std::uint16_t permissions, std::uint32_t expectedFlags,
                      const TrustedDurabilityBarrier& durabilityBarrier, const Synchronization& synchronization,
                      const MkdirCall& mkdirCall, const FaultInjector& faultInjector) {
    validateComponent(name);
    if (parentDescriptor < 0 || (permissions != 0755 && permissions != 0700)) {
        failWith(EINVAL);
    }
    const Flusher flush(durabilityBarrier, synchronization);

    bool created = false;
    FileStat made;
    if (makeDirectory(mkdirCall, parentDescriptor, name, permissions) == 0) {
        created = true;
        made = checkMadeByName(parentDescriptor, name, expectedOwner, expectedFlags, permissions);
        fire(faultInjector, TrustedDurableProtectedCreateFaultPoint::afterCreateBeforeOpen);
    } else {
        const int error = errno;
        if (error == 0) {
            failWith(EIO);
        }
        // EEXIST alone leads on to adoption; any other error is passed to the caller unchanged.
        if (error != EEXIST) {
            failWith(error);
        }
    }

    errno = 0;
    UniqueFd fd(::openat(parentDescriptor, name.c_str(), kDirectoryOpenFlags));
    if (!fd.valid()) {
        failWithErrno();
    }
    if (created) {
        checkFreshlyMadeDescriptor(fd.get(), parentDescriptor, name, made, expectedOwner, expectedGroup,
                                   expectedFlags, permissions);
    }
    const FileStat adopted = validatedIdentityMetadata(fd.get(), parentDescriptor, name, S_IFDIR, expectedOwner,
                                                       expectedGroup, expectedFlags, false);
    if (!withinPermissions(adopted.mode, permissions)) {
        failWith(EIO);
    }
    fire(faultInjector, TrustedDurableProtectedCreateFaultPoint::afterOpenBeforeHarden);

    bool harden = created;
    if (!created && adopted.permissions() != permissions) {
        // A directory whose mode the umask narrowed before an earlier attempt
        // was interrupted: replace it, but only once it is proven empty.
        const FileStat proven = proveStableEmptyDirectory(fd.get(), parentDescriptor, name, expectedOwner,
                                                          expectedGroup, permissions, expectedFlags, [] {});
        fd.reset();
        // Removal works by name, not by descriptor, so the name is compared with the proven record
        // right before it.
        const FileStat before = statNameOrEio(parentDescriptor, name);
        if (!sameStableDirectoryMetadata(proven, before)) {
            failWith(EIO);
        }
        // The kernel refuses to remove a directory that is not empty, so an entry added after the
        // proof is kept and the call fails.
        if (::unlinkat(parentDescriptor, name.c_str(), AT_REMOVEDIR) != 0) {
            failWith(EIO);
        }
        // Makes the removal durable before the same name is created again.
        flush(parentDescriptor);
        // EEXIST is not tolerated this time: whoever took the name in the meantime, their
        // directory is not adopted.
        if (makeDirectory(mkdirCall, parentDescriptor, name, permissions) != 0) {
            failWithErrno();
        }
        const FileStat remade = checkMadeByName(parentDescriptor, name, expectedOwner, expectedFlags, permissions);
        fire(faultInjector, TrustedDurableProtectedCreateFaultPoint::afterCreateBeforeOpen);
        errno = 0;
        fd.reset(::openat(parentDescriptor, name.c_str(), kDirectoryOpenFlags));
        if (!fd.valid()) {
            failWithErrno();
        }
        checkFreshlyMadeDescriptor(fd.get(), parentDescriptor, name, remade, expectedOwner, expectedGroup,
                                   expectedFlags, permissions);
        const FileStat replaced = validatedIdentityMetadata(fd.get(), parentDescriptor, name, S_IFDIR,
                                                            expectedOwner, expectedGroup, expectedFlags, false);
        // The new directory must differ in identity from the one proven empty; otherwise the
        // removal did not take effect as expected.
        if (!isFreshReplacementIdentity(proven, replaced) || !withinPermissions(replaced.mode, permissions)) {
            failWith(EIO);
        }
        harden = true;
    }
    if (harden) {
        errno = 0;
        // fchmod is not subject to the umask, so it restores bits that mkdir lost: 0755 made under
        // umask 077 arrives as 0700 and becomes 0755 here.
        if (::fchmod(fd.get(), permissions) != 0) {
            failWithErrno();
        }
    }
    return finishCreation(fd, parentDescriptor, name, S_IFDIR, expectedOwner, expectedGroup, permissions,
                          expectedFlags, false, flush, faultInjector);
}

// Unlike a directory, a lock file with too narrow a mode is corrected in place, since its required
// zero size already shows there is no content to lose.
int Create::storeLock(int parentDescriptor, const std::string& name, std::uint32_t expectedOwner,
                      std::uint32_t expectedGroup, std::uint16_t permissions, std::uint32_t expectedFlags,
                      const TrustedDurabilityBarrier& durabilityBarrier, const Synchronization& synchronization,
                      const FaultInjector& faultInjector) {
    validateComponent(name);
    // Group, other and special bits are refused: 0600 passes, 0640 leaves 0040 and fails.
    if (parentDescriptor < 0 || permissions == 0 || (permissions & ~0700) != 0) {
        failWith(EINVAL);
    }
    const Flusher flush(durabilityBarrier, synchronization);
    errno = 0;
    // O_EXCL makes success mean that this call created the file. A created file is opened for
    // reading and writing, an adopted one for reading only, so callers cannot rely on writing
    // through the result.
    UniqueFd fd(::openat(parentDescriptor, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         permissions));
    const bool created = fd.valid();
    if (created) {
        fire(faultInjector, TrustedDurableProtectedCreateFaultPoint::afterCreateBeforeOpen);
    } else {
        const int error = errno;
        if (error == 0) {
            failWith(EIO);
        }
        if (error != EEXIST) {
            failWith(error);
        }
        errno = 0;
        // Non-blocking, so that a FIFO planted under the name cannot stall us;
        // it is refused by the type check below.
        fd.reset(::openat(parentDescriptor, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) {
            failWithErrno();
        }
    }
    // Exactly one link and zero size are required, so a file with content or a second name is
    // rejected before its mode is touched.
    const FileStat found = validatedIdentityMetadata(fd.get(), parentDescriptor, name, S_IFREG, expectedOwner,
                                                     expectedGroup, expectedFlags, true);
    if (!withinPermissions(found.mode, permissions)) {
        failWith(EIO);
    }
    fire(faultInjector, TrustedDurableProtectedCreateFaultPoint::afterOpenBeforeHarden);
    if (!created && found.permissions() == permissions) {
        // An existing lock file that is already exactly right: nothing of it
        // or of its directory entry changes, so there is nothing to harden,
        // verify again or flush. Every later call opens it this way; only a
        // call that made the file or changed its mode pays for the flushes.
        fire(faultInjector, TrustedDurableProtectedCreateFaultPoint::afterHardenBeforeChildSync);
        fire(faultInjector, TrustedDurableProtectedCreateFaultPoint::afterChildSyncBeforeParentSync);
        fire(faultInjector, TrustedDurableProtectedCreateFaultPoint::afterParentSync);
        return fd.release();
    }
    errno = 0;
    // Reached for a new file, whose mode the umask may have narrowed, and for an existing one with
    // missing bits, such as 0400 where 0600 was asked.
    if (::fchmod(fd.get(), permissions) != 0) {
        failWithErrno();
    }
    return finishCreation(fd, parentDescriptor, name, S_IFREG, expectedOwner, expectedGroup, permissions,
                          expectedFlags, true, flush, faultInjector);
}

}  // namespace orvel::trusted_durability
