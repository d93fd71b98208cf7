/*
 * Opens directories and files for the store by descriptor and refuses whatever fails the
 * ownership, mode, link count or ACL checks. openSecureDirectoryChain walks down from a base
 * directory and returns a descriptor, and the listing, reading and writing methods take such a
 * descriptor plus a bare name, so a full path is not resolved again. The checks run on the opened
 * descriptor rather than on the name, so they describe the object that is then used. Refusals are
 * thrown as TrustedUnifiedAuthorityError, and the error helpers depend on errno still holding the
 * result of the call just made.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/StoreInternal.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedDurability/TrustedDurabilityBarrier.hpp"
#include "OrvelTrustedDurability/TrustedDurableProtectedCreate.hpp"
#include "OrvelTrustedDurability/TrustedPlatformAuthorityMetadataPolicy.hpp"
#include "OrvelTrustedDurability/TrustedPosix.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/PosixError.hpp"
#include "Platform/Files/UniqueFd.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::trusted_core_service {

namespace unified_store_internal {

// Turns the throwing barrier into a bool plus errno, so callers can treat a failed sync like a
// failed system call. A false result comes with a nonzero errno: an error carrying ENOSPC leaves
// ENOSPC, which writeNewFile looks for, while a code of 0 or a foreign exception becomes EIO.
bool trustedUnifiedFullSynchronize(int descriptor) noexcept {
    try {
        trusted_durability::TrustedDurabilityBarrier::system().synchronize(descriptor);
        return true;
    } catch (const platform::files::PosixError& error) {
        errno = error.code() != 0 ? error.code() : EIO;
    } catch (...) {
        errno = EIO;
    }
    return false;
}

// The hooks are per thread: a hook set on one thread is not seen by store calls running on
// another.
SecureRootSeams& secureRootSeams() noexcept {
    thread_local SecureRootSeams seams;
    return seams;
}

}  // namespace unified_store_internal

namespace {

using Error = TrustedUnifiedAuthorityError;
using platform::files::UniqueFd;
using unified_store_internal::secureRootSeams;
using unified_store_internal::trustedUnifiedFullSynchronize;

using unified_store_internal::kDirectoryOpenFlags;

// Closes a directory stream once.
class DirectoryStream {
public:
    explicit DirectoryStream(DIR* stream) noexcept : stream_(stream) {}
    ~DirectoryStream() {
        if (stream_ != nullptr) ::closedir(stream_);
    }
    DirectoryStream(const DirectoryStream&) = delete;
    DirectoryStream& operator=(const DirectoryStream&) = delete;
    DIR* get() const noexcept { return stream_; }

private:
    DIR* stream_;
};

bool hasGroupOrOtherWrite(std::uint32_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

// The descriptor's metadata with its inode flags and generation; nothing when
// it cannot be read.
std::optional<platform::files::FileStat> descriptorStat(int descriptor) {
    platform::files::FileStat record;
    if (platform::files::statDescriptor(descriptor, record) != 0) return std::nullopt;
    return record;
}

// Owner, group, permissions and flags must be equal to the policy, not merely as strict. Flags
// that could not be read count as 0, so they satisfy a policy with no flags and fail one that asks
// for some. A link count of 0 means that the directory was removed while it was open.
bool matchesPolicy(const platform::files::FileStat& record,
                   const trusted_core::TrustedProductionDirectoryPolicy& policy) {
    return record.isDirectory() && record.owner == policy.owner && record.group == policy.group &&
           record.permissions() == policy.permissions && record.flags.value_or(0) == policy.flags &&
           record.linkCount != 0;
}

// The looser rule for chains without exact policies: others may read or search the directory but
// not write to it. Mode 0755 passes, 0775 and 0757 do not.
bool ownedWithoutSharedWrite(const platform::files::FileStat& record, std::uint32_t owner) {
    return record.isDirectory() && record.owner == owner && !hasGroupOrOtherWrite(record.mode) && record.linkCount != 0;
}

// The extended-attribute policy of protected directories; a refusal becomes
// `insecureLayout(text)`.
void requireAuthorityMetadata(int descriptor, const std::string& text) {
    try {
        trusted_durability::TrustedPlatformAuthorityMetadataPolicy::validateLeafDescriptor(descriptor);
    } catch (const std::exception&) {
        throw Error::insecureLayout(text);
    }
}

}  // namespace

// Walks from `basePath` through `components`, holding one checked directory at a time, and returns
// a descriptor that the caller must close. With no components that is the base itself.
// `createStartingAt` is the first index that may be created: with components a, b, c and a value
// of 1, a missing a is refused while b and c are made on demand; without a value nothing is
// created. A refusal part way down leaves directories already created in place.
int TrustedUnifiedAuthorityStore::openSecureDirectoryChain(
    const std::string& basePath, const std::vector<std::string>& components, std::uint32_t owner,
    std::optional<std::size_t> createStartingAt,
    const std::optional<std::vector<trusted_core::TrustedProductionDirectoryPolicy>>& exactPolicies,
    const std::string& systemRoot) {
    using Table = trusted_core::TrustedPlatformOwnershipTable;
    if (exactPolicies) {
        const auto production = trusted_core::TrustedProductionHierarchy::policies(components);
        // Exact policies are accepted only when they equal the production table for these same
        // components and the base is the system root. The size check also makes indexing the
        // policies by component valid in the loop below.
        if (basePath != systemRoot || exactPolicies->size() != components.size() || !production ||
            *production != *exactPolicies) {
            throw Error::insecureLayout("secure policy");
        }
    }

    UniqueFd current(::open(basePath.c_str(), kDirectoryOpenFlags));
    if (!current.valid()) throw Error::insecureLayout("secure base");
    const auto base = descriptorStat(current.get());
    if (exactPolicies) {
        if (!base || !base->isDirectory() || base->owner != Table::rootUser || base->group != Table::wheelGroup ||
            base->permissions() != 0755 || base->flags.value_or(0) != Table::systemNoUnlinkFlag) {
            throw Error::insecureLayout("secure base");
        }
        rejectExtendedACL(current.get(), "secure base", true);
        requireAuthorityMetadata(current.get(), "secure base metadata");
    } else {
        if (!base || !ownedWithoutSharedWrite(*base, owner)) throw Error::insecureLayout("secure base");
        rejectExtendedACL(current.get(), "secure base", true);
    }

    for (std::size_t index = 0; index < components.size(); ++index) {
        const std::string& component = components[index];
        // Checked before the name reaches statAt, mkdirat or openat, since the walk relies on one
        // component moving down exactly one level.
        if (!trusted_durability::isPlainComponent(component)) throw Error::insecureLayout("path component");
        const auto* policy = exactPolicies ? &(*exactPolicies)[index] : nullptr;

        platform::files::FileStat before;
        // Cleared so that the ENOENT test below reads the result of this lookup and not a leftover
        // value.
        errno = 0;
        const bool existed = platform::files::statAt(current.get(), component.c_str(), before) == 0;
        UniqueFd child;
        if (!existed) {
            // Only a name that is really absent may be created. A lookup that failed for another
            // reason, such as EACCES, is refused even at a creatable index.
            const bool creatable = errno == ENOENT && createStartingAt && index >= *createStartingAt;
            if (!creatable) throw Error::insecureLayout(component);
            if (policy) {
                try {
                    child.reset(trusted_durability::TrustedDurableProtectedCreate::directory(
                        current.get(), component, policy->owner, policy->group, policy->permissions, policy->flags,
                        trusted_durability::TrustedDurabilityBarrier::system(), {}, {}, {}));
                } catch (const std::exception&) {
                    throw Error::insecureLayout(component);
                }
                if (!child.valid()) throw Error::insecureLayout(component);
            } else {
                // If another process makes the directory after the lookup, mkdirat fails with
                // EEXIST and the walk is refused instead of adopting it. The parent is synced
                // before going on, because the new entry lives in the parent.
                if (::mkdirat(current.get(), component.c_str(), 0700) != 0 ||
                    !trustedUnifiedFullSynchronize(current.get())) {
                    throw Error::insecureLayout(component);
                }
                child.reset(::openat(current.get(), component.c_str(), kDirectoryOpenFlags));
                if (!child.valid()) throw Error::insecureLayout(component);
            }
        } else {
            // Runs in the gap between looking the name up and opening it, the gap that the
            // identity comparison below covers.
            if (const auto& seam = secureRootSeams().afterComponentLookup) seam(component);
            child.reset(::openat(current.get(), component.c_str(), kDirectoryOpenFlags));
            if (!child.valid()) throw Error::insecureLayout(component);
        }

        // Created and existing directories go through the same checks, so creation gives no
        // exemption from the owner and mode rules.
        const auto opened = descriptorStat(child.get());
        if (!opened || !(policy ? matchesPolicy(*opened, *policy) : ownedWithoutSharedWrite(*opened, owner))) {
            throw Error::insecureLayout(component);
        }
        // The name is looked up again after the open and must still lead to the opened directory.
        // For one that existed beforehand the first lookup must agree too, so a swap on either
        // side of the open is refused. A directory just created has no earlier record to compare.
        platform::files::FileStat after;
        if (platform::files::statAt(current.get(), component.c_str(), after) != 0 ||
            !sameDirectoryIdentity(after, *opened) || (existed && !sameDirectoryIdentity(before, *opened))) {
            throw Error::insecureLayout(component + " identity");
        }
        rejectExtendedACL(child.get(), component, true);
        if (policy) requireAuthorityMetadata(child.get(), component + " metadata");
        // The next component is resolved relative to this checked descriptor, so renaming a parent
        // further up cannot redirect the rest of the walk.
        current = std::move(child);
    }
    return current.release();
}

// Checks one directory by path and keeps nothing open. It is stricter than
// ownedWithoutSharedWrite: the mask 077 refuses any group or other permission, so 0700 passes and
// 0750 fails.
void TrustedUnifiedAuthorityStore::validateDirectory(const std::filesystem::path& directory, std::uint32_t owner) {
    const std::string text = directory.string();
    UniqueFd descriptor(::open(text.c_str(), kDirectoryOpenFlags));
    if (!descriptor.valid()) throw Error::insecureLayout(text);
    struct ::stat status {};
    if (::fstat(descriptor.get(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != owner ||
        (status.st_mode & 077) != 0 || status.st_nlink == 0) {
        throw Error::insecureLayout(text);
    }
    rejectExtendedACL(descriptor.get(), text, true);
}

// Device and inode alone are not enough, because an inode number can be reused after a directory
// is removed. Generation and birth time tell the new directory from the old one.
bool TrustedUnifiedAuthorityStore::sameDirectoryIdentity(const platform::files::FileStat& a,
                                                         const platform::files::FileStat& b) noexcept {
    return a.isDirectory() && b.isDirectory() && a.device == b.device && a.inode == b.inode &&
           platform::files::sameWhereKnown(a.generation, b.generation) && a.birthTime == b.birthTime;
}

namespace {

void refuseAclEntries(int entries, const std::string& field, bool insecureLayout) {
    if (entries == 0) return;
    // A negative count with one of these errno values is taken as having no ACL to refuse. Other
    // failures throw, as a positive count does, so an ACL that could not be read is not taken for
    // an absent one.
    if (entries < 0 && (errno == ENOENT || errno == EINVAL || errno == ENOTSUP)) return;
    throw insecureLayout ? Error::insecureLayout(field) : Error::corruptStore(field);
}

}  // namespace

void TrustedUnifiedAuthorityStore::rejectExtendedACL(int descriptor, const std::string& field, bool insecureLayout) {
    // Without this reset a stale ENOENT could make a failed ACL query look like a missing ACL in
    // refuseAclEntries.
    errno = 0;
    refuseAclEntries(platform::files::extendedAclEntries(descriptor), field, insecureLayout);
}

void TrustedUnifiedAuthorityStore::rejectExtendedACLOfRegularFile(int descriptor, const std::string& field,
                                                                  bool insecureLayout) {
    errno = 0;
    refuseAclEntries(platform::files::extendedAclEntriesOfNonDirectory(descriptor), field, insecureLayout);
}

// Lists the names in a directory, in the order readdir gives them, or throws; a partial list is
// never returned. The context selects the errors: an authority inventory reports its own label,
// anything else reports the legacy cases.
std::vector<std::string> TrustedUnifiedAuthorityStore::boundedDescriptorRelativeNames(int directoryFD,
                                                                                      std::int64_t maximumCount,
                                                                                      std::int64_t maximumUTF8Bytes,
                                                                                      const ListingContext& context) {
    const auto limitError = [&] {
        return context.authorityInventory ? Error::limitExceeded(*context.authorityInventory)
                                          : Error::limitExceeded("legacy inventory");
    };
    const auto readError = [&] {
        return context.authorityInventory ? Error::corruptStore(*context.authorityInventory)
                                          : Error::of(Error::Case::invalidMigrationReceipt);
    };
    if (maximumCount < 0 || maximumUTF8Bytes < 0) throw limitError();

    // A second descriptor of its own: the stream closes it, the caller's stays
    // untouched.
    UniqueFd second(::openat(directoryFD, ".", kDirectoryOpenFlags));
    if (!second.valid()) throw readError();
    DirectoryStream stream(::fdopendir(second.get()));
    if (stream.get() == nullptr) throw readError();
    // The stream now owns the descriptor and closedir will close it. Keeping it in `second` as
    // well would close the number twice.
    second.release();

    std::vector<std::string> names;
    std::int64_t totalBytes = 0;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // it is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(stream.get());
        if (entry == nullptr) {
            if (errno != 0) throw readError();
            break;
        }
        const std::string name(entry->d_name);
        if (name == "." || name == "..") continue;
        if (!platform::unicode::isValidUtf8(name)) throw readError();
        const auto bytes = static_cast<std::int64_t>(name.size());
        // Tested before the name is added, so exactly `maximumCount` names are allowed.
        // Subtracting avoids overflow, as the total never exceeds the limit: with a limit of 10
        // and 7 bytes used, a name of 3 bytes fits and one of 4 is refused.
        if (static_cast<std::int64_t>(names.size()) >= maximumCount || bytes > maximumUTF8Bytes - totalBytes) {
            throw limitError();
        }
        totalBytes += bytes;
        names.push_back(name);
    }
    return names;
}

std::vector<std::uint8_t> TrustedUnifiedAuthorityStore::readFile(int directoryFD, const std::string& name,
                                                                 std::int64_t maximumBytes, std::uint32_t owner) {
    // Non-blocking, so that a FIFO planted under the name cannot hang the open;
    // the metadata check below refuses it.
    UniqueFd file(::openat(directoryFD, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) throw Error::corruptStore("open file");
    struct ::stat status {};
    // Requires a private regular file with a single link, since a second hard link would let the
    // content be reached under another name. A size equal to `maximumBytes` is accepted, and the
    // test precedes the allocation so the limit also bounds memory.
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != owner ||
        (status.st_mode & 077) != 0 || status.st_nlink != 1 || status.st_size < 0 || status.st_size > maximumBytes) {
        throw Error::corruptStore("file metadata");
    }
    rejectExtendedACLOfRegularFile(file.get(), "authority file ACL", false);
    if (const auto& seam = secureRootSeams().afterFileMetadataChecked) seam(file.get());

    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size));
    std::size_t filled = 0;
    // Reads exactly the size seen by fstat. A file that shrank meanwhile gives 0 and is refused;
    // bytes appended later are not read. An empty file skips the loop and yields an empty vector.
    while (filled < bytes.size()) {
        const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 1) throw Error::corruptStore("short read");
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

// Creates a file that must not exist yet: O_EXCL makes a taken name fail, and that failure removes
// nothing because the file belongs to someone else. A full disk is reported as
// capacityUnavailable, apart from the corruptStore cases.
void TrustedUnifiedAuthorityStore::writeNewFile(int directoryFD, const std::string& name,
                                                const std::vector<std::uint8_t>& bytes, std::uint32_t owner) {
    UniqueFd file(::openat(directoryFD, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) {
        if (errno == ENOSPC) throw Error::of(Error::Case::capacityUnavailable);
        throw Error::corruptStore("create file");
    }
    // From here on the name is ours: every failure closes it and removes it.
    const auto fail = [&](Error error) {
        file.reset();
        ::unlinkat(directoryFD, name.c_str(), 0);
        throw std::move(error);
    };
    // Evaluated as the argument of `fail`, hence before the close and unlink there can overwrite
    // the errno of the failed call.
    const auto spaceOr = [](const char* detail) {
        return errno == ENOSPC ? Error::of(Error::Case::capacityUnavailable) : Error::corruptStore(detail);
    };
    // The group stays as it is. fchmod sets 0600 exactly, whatever the umask removed at creation.
    if (::fchown(file.get(), owner, static_cast<gid_t>(-1)) != 0 || ::fchmod(file.get(), 0600) != 0) {
        fail(Error::corruptStore("file ownership"));
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        // A write that returns 0 sets no errno; the reset keeps an old ENOSPC from being reported
        // for it.
        errno = 0;
        const ssize_t put = ::write(file.get(), bytes.data() + written, bytes.size() - written);
        if (put <= 0) fail(spaceOr("file write"));
        written += static_cast<std::size_t>(put);
    }
    if (!trustedUnifiedFullSynchronize(file.get())) fail(spaceOr("file sync"));
    struct ::stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != owner ||
        (status.st_mode & 07777) != 0600 || status.st_nlink != 1) {
        fail(Error::corruptStore("new authority file"));
    }
    // Caught so that an ACL refusal also goes through `fail` and the new file does not stay
    // behind.
    try {
        rejectExtendedACLOfRegularFile(file.get(), "new authority file", false);
    } catch (const Error& error) {
        fail(error);
    }
}

}  // namespace orvel::trusted_core_service
