#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "Platform/Files/FileStat.hpp"

// Thin wrappers of the Linux calls the durable stores need. Each returns what
// the underlying call returns (0 or a count on success, -1 with errno set on
// failure) so that callers can interpret errno exactly.
namespace orvel::platform::files {

// The inode flags that are the owner's to set (chattr), i.e. the flags that
// mean something; file-system bookkeeping bits such as "uses extents" are
// masked away.
constexpr std::uint32_t kMeaningfulInodeFlags = 0x000380FF;

// statx of the descriptor, plus its inode flags and generation.
int statDescriptor(int fd, FileStat& out);
// statx of the descriptor and its inode flags: `generation` stays unknown.
int statDescriptorWithFlags(int fd, FileStat& out);
// statx of the descriptor alone: `flags` and `generation` stay unknown.
int statDescriptorIdentity(int fd, FileStat& out);
// statx of `name` under `directoryFd` without following a symbolic link.
int statAt(int directoryFd, const char* name, FileStat& out);

// A read-only descriptor of the directory at the absolute `path`, reached in
// one call with no symbolic link followed in any of its components (openat2
// with RESOLVE_NO_SYMLINKS): the directory a walk that opens each component
// with O_NOFOLLOW reaches. -1 with errno on failure; ENOSYS where the kernel
// has no openat2, for a caller that then walks.
int openDirectoryWithoutLinks(const char* path);

// Whether this process may open every directory for reading whatever its
// mode bits and ACL: it holds CAP_DAC_READ_SEARCH or CAP_DAC_OVERRIDE in its
// effective set and runs in the initial user namespace, where every owner is
// mapped and those capabilities pass every directory's read and search
// checks. Asked anew on each call: a process may give them up.
bool readsEveryDirectory();

// The size of the file system holding an open descriptor (fstatvfs): its
// fragment size, the total number of fragments and the number available to
// an unprivileged user.
struct FileSystemSpace {
    std::uint64_t fragmentSize = 0;
    std::uint64_t totalFragments = 0;
    std::uint64_t availableFragments = 0;
};
int fileSystemSpace(int fd, FileSystemSpace& out);

// The full flush of a descriptor to stable storage (fsync: on Linux it also
// flushes the device's volatile write cache) and the weaker data-only flush.
int fullSync(int fd);
int dataSync(int fd);

// renameat2 with RENAME_NOREPLACE: EEXIST when `to` exists, never replaces.
int renameExclusive(int fromDirectory, const char* from, int toDirectory, const char* to);
// renameat2 with RENAME_EXCHANGE: swaps two existing names atomically.
int renameExchange(int fromDirectory, const char* from, int toDirectory, const char* to);

// The POSIX ACL of an open object beyond its mode bits: the number of entries
// of its access ACL plus those of its default ACL. -1 with errno ENOENT when it
// has none, ENOTSUP when the file system has no ACLs, other errno otherwise.
int extendedAclEntries(int fd);
// The same for an object the caller has just found to be no directory (its
// open descriptor's status says so; an object never changes its type): only
// a directory can carry a default ACL, the kernel refusing one on anything
// else, so only the access ACL is asked for.
int extendedAclEntriesOfNonDirectory(int fd);

// Extended attribute names of a descriptor, NUL-separated, as flistxattr
// reports them but without the POSIX ACL attributes (those are the ACL, which
// is judged on its own). With `size` 0 returns the needed size.
ssize_t listAttributeNames(int fd, char* buffer, std::size_t size);
ssize_t readAttribute(int fd, const char* name, void* buffer, std::size_t size);

// The primary group of `user` in the password database.
std::optional<gid_t> primaryGroupOf(uid_t user);

// A fresh lowercase canonical UUID (version 4) from the kernel's random source.
std::string randomLowercaseUuid();

}  // namespace orvel::platform::files
