/*
 * Reads file status, inode flags, ACL sizes, attribute names, capabilities and password entries
 * from Linux, and wraps renames, flushes and random UUIDs. The descriptor status functions build
 * on one another: statx fills the basic fields, then one ioctl adds the flags and a second the
 * generation. The same two ACL attribute names serve both to count ACL entries and to drop them
 * from the attribute listing. Functions returning an int or ssize_t report failure as -1 with
 * errno set, so a caller must read errno before its next call. Apart from the cached user
 * namespace check, nothing is kept between calls.
 */
#include "Platform/Files/FileSystemCalls.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace orvel::platform::files {

namespace {

constexpr const char* kAccessAclName = "system.posix_acl_access";
constexpr const char* kDefaultAclName = "system.posix_acl_default";

FileTime timeOf(const struct statx_timestamp& t) { return FileTime{t.tv_sec, static_cast<std::int64_t>(t.tv_nsec)}; }

void fill(const struct statx& sx, FileStat& out) {
    // The major number goes in the high 32 bits, so major 8, minor 1 gives 0x800000001. The cast
    // comes first because shifting a 32-bit value by 32 is undefined.
    out.device = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    out.inode = sx.stx_ino;
    out.mode = sx.stx_mode;
    out.linkCount = sx.stx_nlink;
    out.owner = sx.stx_uid;
    out.group = sx.stx_gid;
    out.specialDevice = (static_cast<std::uint64_t>(sx.stx_rdev_major) << 32) | sx.stx_rdev_minor;
    out.size = static_cast<std::int64_t>(sx.stx_size);
    out.blocks = static_cast<std::int64_t>(sx.stx_blocks);
    out.blockSize = sx.stx_blksize;
    out.accessTime = timeOf(sx.stx_atime);
    out.modificationTime = timeOf(sx.stx_mtime);
    out.statusChangeTime = timeOf(sx.stx_ctime);
    // statx clears the STATX_BTIME bit when the file system records no birth time; the field then
    // holds a default FileTime.
    out.birthTime = (sx.stx_mask & STATX_BTIME) != 0 ? timeOf(sx.stx_btime) : FileTime{};
    // Empty means "not asked", which differs from 0, "carries none". Clearing also drops values
    // left in an `out` that is used again.
    out.flags.reset();
    out.generation.reset();
}

// File systems report an unsupported ioctl in different ways, so all four codes count as "has
// none" instead of as a failure.
bool noSuchIoctl(int error) { return error == ENOTTY || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS; }

bool isAclName(std::string_view name) { return name == kAccessAclName || name == kDefaultAclName; }

// Reads the raw attribute list, retrying while it grows.
ssize_t rawList(int fd, std::vector<char>& raw) {
    // The list can grow between the size query and the read, which then fails with ERANGE. Eight
    // rounds bound the wait when another process keeps adding attributes.
    for (int attempt = 0; attempt < 8; ++attempt) {
        ssize_t needed = ::flistxattr(fd, nullptr, 0);
        if (needed < 0) {
            return -1;
        }
        raw.assign(static_cast<std::size_t>(needed), '\0');
        // A second call with size 0 would ask for the length again instead of reading, so an empty
        // list ends here.
        if (needed == 0) {
            return 0;
        }
        ssize_t got = ::flistxattr(fd, raw.data(), raw.size());
        if (got >= 0) {
            raw.resize(static_cast<std::size_t>(got));
            return got;
        }
        if (errno != ERANGE) {
            return -1;
        }
    }
    // The list outgrew the buffer in every round; EIO keeps this apart from the ERANGE that
    // listAttributeNames reports for a caller's small buffer.
    errno = EIO;
    return -1;
}

// Only the attribute's size is asked for, and the count is derived from it: 44 bytes give (44 - 4)
// / 8 = 5 entries. On -1 errno is that of fgetxattr, which extendedAclEntriesNamed goes on to
// interpret.
int aclEntriesOf(int fd, const char* name) {
    ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) {
        return -1;
    }
    // A POSIX ACL attribute is a 4-byte header followed by 8-byte entries.
    return size <= 4 ? 0 : static_cast<int>((size - 4) / 8);
}

}  // namespace

int statDescriptorIdentity(int fd, FileStat& out) {
    struct statx sx {};
    // The empty path with AT_EMPTY_PATH makes statx describe `fd` itself, so no name is looked up
    // again.
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        return -1;
    }
    fill(sx, out);
    return 0;
}

namespace {

// One inode ioctl of a regular file or directory into `out` (0 for special
// files, which carry none, and where the file system has no such ioctl);
// -1 on any other failure, errno kept as it was otherwise.
int inodeIoctl(int fd, const FileStat& status, unsigned long request, std::uint32_t mask,
               std::optional<std::uint32_t>& out) {
    const std::uint32_t type = status.fileType();
    if (type != S_IFREG && type != S_IFDIR) {
        // Inode flag ioctls reach the driver for special files; those carry no flags.
        out = 0;
        return 0;
    }
    // A tolerated ioctl failure sets errno although this function succeeds, so the earlier value
    // is put back on the success path.
    const int saved = errno;
    // The kernel writes a 32-bit int for these requests, although their macros are declared with
    // long.
    int value = 0;
    if (::ioctl(fd, request, &value) == 0) {
        out = static_cast<std::uint32_t>(value) & mask;
    } else if (noSuchIoctl(errno)) {
        out = 0;
    } else {
        return -1;
    }
    errno = saved;
    return 0;
}

}  // namespace

int statDescriptorWithFlags(int fd, FileStat& out) {
    // This must run first: it fills the mode from which inodeIoctl tells regular files and
    // directories from special files.
    if (statDescriptorIdentity(fd, out) != 0) {
        return -1;
    }
    return inodeIoctl(fd, out, FS_IOC_GETFLAGS, kMeaningfulInodeFlags, out.flags);
}

int statDescriptor(int fd, FileStat& out) {
    if (statDescriptorWithFlags(fd, out) != 0) {
        return -1;
    }
    // The full mask keeps all 32 bits, since a generation is a plain number and not a set of
    // flags.
    return inodeIoctl(fd, out, FS_IOC_GETVERSION, 0xFFFFFFFFu, out.generation);
}

// There is no descriptor of the object itself here, so no ioctl follows and `flags` and
// `generation` stay empty.
int statAt(int directoryFd, const char* name, FileStat& out) {
    struct statx sx {};
    if (::statx(directoryFd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
                &sx) != 0) {
        return -1;
    }
    fill(sx, out);
    return 0;
}

int openDirectoryWithoutLinks(const char* path) {
    // Zero initialisation matters: openat2 refuses a nonzero mode when no file is being created.
    struct open_how how {};
    how.flags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}

namespace {

// Whether the process runs in the initial user namespace, whose map is the
// identity over every ID. A process does not leave its namespace but by
// unsharing it, which the stores never do; read once.
bool inInitialUserNamespace() {
    // The lambda runs once, even with several threads calling. A failure to open the map is cached
    // as false too.
    static const bool initial = [] {
        std::FILE* map = std::fopen("/proc/self/uid_map", "re");
        if (map == nullptr) {
            return false;
        }
        unsigned long inside = 1;
        unsigned long outside = 1;
        unsigned long count = 0;
        const int fields = std::fscanf(map, "%lu %lu %lu", &inside, &outside, &count);
        // After the three numbers there must be a newline and then the end of the file, so a map
        // of more than one line is refused.
        const int more = std::fgetc(map) == '\n' ? std::fgetc(map) : 'x';
        std::fclose(map);
        // "0 0 4294967295" as the single line passes; "0 1000 1" fails, because outside is 1000.
        return fields == 3 && inside == 0 && outside == 0 && count == 4294967295UL && more == EOF;
    }();
    return initial;
}

}  // namespace

bool readsEveryDirectory() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    // Version 3 of the interface spreads the capability bits over several 32-bit words;
    // CAP_TO_INDEX picks the word and CAP_TO_MASK the bit in it.
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    const auto holds = [&data](int capability) {
        return (data[CAP_TO_INDEX(capability)].effective & CAP_TO_MASK(capability)) != 0;
    };
    // Capabilities are read afresh on each call, while the namespace answer is cached and first
    // looked up when one of the two is held.
    return (holds(CAP_DAC_READ_SEARCH) || holds(CAP_DAC_OVERRIDE)) && inInitialUserNamespace();
}

int fileSystemSpace(int fd, FileSystemSpace& out) {
    struct statvfs st {};
    if (::fstatvfs(fd, &st) != 0) {
        return -1;
    }
    // Both counts below are in units of f_frsize, so 1000 fragments of 4096 bytes are 4,096,000
    // bytes.
    out.fragmentSize = st.f_frsize;
    out.totalFragments = st.f_blocks;
    out.availableFragments = st.f_bavail;
    return 0;
}

int fullSync(int fd) { return ::fsync(fd); }

int dataSync(int fd) { return ::fdatasync(fd); }

int renameExclusive(int fromDirectory, const char* from, int toDirectory, const char* to) {
    return ::renameat2(fromDirectory, from, toDirectory, to, RENAME_NOREPLACE);
}

int renameExchange(int fromDirectory, const char* from, int toDirectory, const char* to) {
    return ::renameat2(fromDirectory, from, toDirectory, to, RENAME_EXCHANGE);
}

namespace {

// Adds up the entries of the named ACL attributes. An access ACL of 5 entries with no default ACL
// gives 5; with neither attribute the result is -1 and ENOENT.
int extendedAclEntriesNamed(int fd, std::initializer_list<const char*> names) {
    int total = 0;
    // Kept apart from the total because an attribute can be present and still hold 0 entries,
    // which is not ENOENT.
    bool present = false;
    for (const char* name : names) {
        int entries = aclEntriesOf(fd, name);
        if (entries >= 0) {
            present = true;
            total += entries;
        } else if (errno == ENODATA) {
            continue;
        } else if (errno == EOPNOTSUPP || errno == ENOSYS) {
            errno = ENOTSUP;
            return -1;
        } else {
            return -1;
        }
    }
    if (!present) {
        errno = ENOENT;
        return -1;
    }
    return total;
}

}  // namespace

int extendedAclEntries(int fd) { return extendedAclEntriesNamed(fd, {kAccessAclName, kDefaultAclName}); }

int extendedAclEntriesOfNonDirectory(int fd) { return extendedAclEntriesNamed(fd, {kAccessAclName}); }

// Splits the raw list at its NUL bytes and copies each name that is no ACL attribute, with its
// NUL. "user.a" followed by the access ACL name leaves 7 bytes.
ssize_t listAttributeNames(int fd, char* buffer, std::size_t size) {
    std::vector<char> raw;
    if (rawList(fd, raw) < 0) {
        return -1;
    }
    std::vector<char> kept;
    std::size_t start = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\0') {
            continue;
        }
        std::string_view name(raw.data() + start, i - start);
        if (!isAclName(name)) {
            kept.insert(kept.end(), raw.begin() + static_cast<std::ptrdiff_t>(start),
                        raw.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        }
        start = i + 1;
    }
    if (size == 0) {
        return static_cast<ssize_t>(kept.size());
    }
    // A size from an earlier call may be outdated by now; nothing is written to `buffer` in that
    // case.
    if (kept.size() > size) {
        errno = ERANGE;
        return -1;
    }
    std::memcpy(buffer, kept.data(), kept.size());
    return static_cast<ssize_t>(kept.size());
}

ssize_t readAttribute(int fd, const char* name, void* buffer, std::size_t size) {
    // With size 0 this returns the length of the value without reading it.
    return ::fgetxattr(fd, name, size == 0 ? nullptr : buffer, size);
}

std::optional<gid_t> primaryGroupOf(uid_t user) {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may give -1 for "no fixed limit", hence the fallback size.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    struct passwd entry {};
    struct passwd* result = nullptr;
    while (true) {
        int rc = ::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &result);
        // getpwuid_r returns its error code directly instead of through errno. From 16384 bytes
        // the buffer doubles up to 1048576; ERANGE at that size ends in nullopt.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A zero code with a null result means the database has no such user.
        if (rc != 0 || result == nullptr) {
            return std::nullopt;
        }
        return entry.pw_gid;
    }
}

std::string randomLowercaseUuid() {
    unsigned char bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        // getrandom may be interrupted or deliver fewer bytes than asked, so the loop continues
        // from what is already filled.
        ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("random source unavailable");
        }
        filled += static_cast<std::size_t>(got);
    }
    // The high four bits of byte 6 become the version, 4, and the top two bits of byte 8 the
    // variant, binary 10: 0xAB turns into 0x4B and 0xFF into 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return std::string(text, 36);
}

}  // namespace orvel::platform::files
