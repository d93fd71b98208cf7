/*
 * Opens store directories, proves them private to the effective user, and reads, lists and writes
 * through the resulting descriptors. Opening by path tries a single link-free resolution first and
 * falls back to a walk from the root, one component at a time. Either way the directory reached
 * passes the owner, mode and ACL checks before its descriptor is handed out, and the caller then
 * owns that descriptor. File reads and existence checks take a name relative to such a descriptor.
 * Listings share one reader of raw directory entries, on top of which each entry point sets its
 * own limits.
 */
#include <algorithm>
#include <cerrno>
#include <limits>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OrvelTrustedCore/TrustedStoreDisk/StoreDiskSupport.hpp"
#include "OrvelTrustedCore/TrustedStoreDisk/TrustedStoreDisk.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {

namespace store_disk {

// Decodes each sequence instead of only checking bit patterns, so that overlong forms, surrogates
// and values past 0x10FFFF are refused too. Empty text is valid, and a NUL byte passes as plain
// ASCII.
bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t scalar = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c >> 5) == 0x6) {
            length = 2;
            scalar = c & 0x1F;
        } else if ((c >> 4) == 0xE) {
            length = 3;
            scalar = c & 0x0F;
        } else if ((c >> 3) == 0x1E) {
            length = 4;
            scalar = c & 0x07;
        } else {
            // A stray continuation byte (0x80 to 0xBF) or a lead byte of 0xF8 and above matches
            // none of the patterns.
            return false;
        }
        // Must come before the loop below, which reads up to text[i + length - 1].
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits. For C3 A9 the lead leaves 0x03, and (0x03 <<
            // 6) | 0x29 gives 0xE9.
            scalar = (scalar << 6) | (next & 0x3F);
        }
        // A scalar that would have fitted a shorter form is refused, so a character has one
        // accepted spelling. C0 AF decodes to 0x2F, a slash, but is below 0x80 and fails here.
        const bool overlong = (length == 2 && scalar < 0x80) || (length == 3 && scalar < 0x800) ||
                              (length == 4 && scalar < 0x10000);
        if (overlong || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Splits an absolute path, so "/a/b/" gives {"a", "b"} and "/" gives no components with `ok` true.
// The vector means something only when `ok` is true: for "/a//b" it still comes back filled, with
// an empty piece in it. "." and ".." are not refused here; openDirectory checks for them with
// invalidComponent.
std::vector<std::string> absoluteComponents(const std::string& path, bool& ok) {
    ok = !path.empty() && path.front() == '/';
    std::vector<std::string> components;
    if (!ok || path == "/") {
        return components;
    }
    std::string_view rest(path);
    rest.remove_prefix(1);
    // Only one trailing slash is forgiven. "/a//" leaves "a/", whose second piece is empty and
    // clears `ok`.
    if (!rest.empty() && rest.back() == '/') {
        rest.remove_suffix(1);
    }
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        if (piece.empty()) {
            ok = false;
        }
        components.emplace_back(piece);
        if (slash == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    return components;
}

}  // namespace store_disk

using namespace store_disk;
using platform::files::FileStat;
using platform::files::UniqueFd;

namespace {

// O_NOFOLLOW guards only the last component of the name given to an open. The walk therefore
// passes one component per call, which makes a symbolic link at any level fail.
constexpr int kWalk = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
// Regular files are opened non-blocking so that a FIFO planted under a record
// name is refused by the type check instead of stalling the store forever.
constexpr int kRegular = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Names that would make an openat reach something other than a direct child: ".." climbs, a slash
// crosses several levels, and an embedded NUL would cut the name short once it is passed as a C
// string.
bool invalidComponent(std::string_view c) {
    return c.empty() || c == "." || c == ".." || c.find('/') != std::string_view::npos ||
           c.find('\0') != std::string_view::npos;
}

// Whether `path` is one whose components absoluteComponents takes (`ok`)
// and a walk opens every one of (none of them invalidComponent), found on
// the text itself without building the components.
bool opensWithoutWalking(std::string_view path) {
    if (path.empty() || path.front() != '/') {
        return false;
    }
    if (path == "/") {
        return true;
    }
    std::string_view rest = path.substr(1);
    if (!rest.empty() && rest.back() == '/') {
        rest.remove_suffix(1);
    }
    while (true) {
        const auto slash = rest.find('/');
        // An empty piece counts as invalid here, which matches the cleared `ok` of
        // absoluteComponents. The two must keep agreeing on the single trailing slash and on "/"
        // as well.
        if (invalidComponent(rest.substr(0, slash))) {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        rest.remove_prefix(slash + 1);
    }
}

}  // namespace

namespace {

using Proof = TrustedVerifiedStoreObjects::Proof;

// The mode must be exactly 0700, so a stricter directory such as 0500 is refused as well. A link
// count of zero means the directory was removed while the descriptor stayed open.
bool isOperational(const FileStat& record) {
    return record.isDirectory() && record.owner == CallEffectiveUser::current() && record.permissions() == 0700 &&
           record.linkCount != 0;
}

// The checks of an operational directory on its descriptor, leaving the
// status they were made on in `record`. The file flags are not inspected, so
// the stat reads none. A directory whose identity `verified` holds as proven
// is not asked for its ACL again; a fresh proof is remembered there.
void validateOperationalDirectory(int descriptor, FileStat& record, TrustedVerifiedStoreObjects* verified) {
    if (platform::files::statDescriptorIdentity(descriptor, record) != 0 || !isOperational(record)) {
        corrupt("insecure directory");
    }
    // Only the ACL query is saved by a remembered proof. The type, owner, mode and link count
    // above are checked again on every call.
    const auto identity = TrustedStoredFileIdentity::of(record);
    if (verified != nullptr && verified->proven(Proof::operationalDirectory, identity)) {
        return;
    }
    // The clock before the ACL is asked for: a change from then on stamps a
    // later time than one taken as settled by then.
    const auto observedAt = TrustedStoredFileIdentity::fileClockNow();
    TrustedStoreDisk::rejectExtendedACL(descriptor);
    // Reached only when the ACL check did not throw, so a refused directory is never remembered.
    if (verified != nullptr) {
        verified->remember(Proof::operationalDirectory, identity, observedAt);
    }
}

}  // namespace

// Only the final directory has to be operational; its ancestors merely have to open as directories
// without being links. A missing component throws PosixError with ENOENT, so callers can tell
// absence from the other walk failures, which are reported as corruption.
int TrustedStoreDisk::openDirectory(const Path& url) {
    bool ok = false;
    const std::string path = url.string();
    const auto components = absoluteComponents(path, ok);
    if (!ok) {
        corrupt("invalid directory path");
    }
    // One resolution that follows no link on the way reaches the very
    // directory the walk below reaches one component at a time, for a
    // process that may open every ancestor for reading as the walk does (one
    // that may only search an ancestor passes it where the walk stops).
    // Whenever it does not (a bad or missing component, a link, a kernel
    // without the call), the walk runs and fails as it fails.
    if (std::none_of(components.begin(), components.end(), invalidComponent) &&
        platform::files::readsEveryDirectory()) {
        UniqueFd reached(platform::files::openDirectoryWithoutLinks(path.c_str()));
        if (reached.valid()) {
            // A directory that was reached but fails validation throws from here; the walk is not
            // tried as a second chance.
            validateOperationalDirectoryDescriptor(reached.get());
            return reached.release();
        }
    }
    errno = 0;
    UniqueFd current(::open("/", kWalk));
    if (!current.valid()) {
        failWithErrno();
    }
    for (const auto& component : components) {
        if (invalidComponent(component)) {
            corrupt("invalid directory path");
        }
        errno = 0;
        // Resolving from the descriptor already held, not from the full path again, keeps the walk
        // in the directories it has opened even if an ancestor is renamed meanwhile.
        const int next = ::openat(current.get(), component.c_str(), kWalk);
        if (next < 0) {
            const int code = PosixError::knownOrEio(errno);
            if (code == ENOENT) {
                throw PosixError(ENOENT);
            }
            corrupt("directory component " + component + ": " + std::to_string(code));
        }
        current.reset(next);
    }
    // For "/" the loop above runs zero times and the root itself is validated.
    validateOperationalDirectoryDescriptor(current.get());
    return current.release();
}

// Works like the overload without `verified`, but lets a remembered proof stand in for the ACL
// query. A null `verified` means no proofs are consulted or stored.
int TrustedStoreDisk::openDirectory(const Path& url, TrustedVerifiedStoreObjects* verified) {
    if (verified == nullptr) {
        return openDirectory(url);
    }
    const std::string path = url.string();
    UniqueFd reached;
    if (opensWithoutWalking(path)) {
        reached.reset(platform::files::openDirectoryWithoutLinks(path.c_str()));
    }
    if (!reached.valid()) {
        // A path the walk refuses, a missing component, a link on the way,
        // a kernel without the call: the walk finds which and fails as it
        // does.
        UniqueFd walked(openDirectory(url));
        FileStat record;
        // openDirectory has already validated this directory, but without `verified`. This second
        // pass is what consults or records the proof.
        validateOperationalDirectory(walked.get(), record, verified);
        return walked.release();
    }
    FileStat record;
    validateOperationalDirectory(reached.get(), record, verified);
    return reached.release();
}

int TrustedStoreDisk::openChildDirectory(int parentDescriptor, const std::string& name) {
    FileStat status;
    return openChildDirectory(parentDescriptor, name, status);
}

int TrustedStoreDisk::openChildDirectory(int parentDescriptor, const std::string& name, FileStat& status) {
    return openChildDirectory(parentDescriptor, name, status, nullptr);
}

// The parent descriptor is taken as it is and not validated here. On success `status` holds the
// stat the child was checked on, and the caller owns the returned descriptor.
int TrustedStoreDisk::openChildDirectory(int parentDescriptor, const std::string& name, FileStat& status,
                                         TrustedVerifiedStoreObjects* verified) {
    if (invalidComponent(name)) {
        corrupt("invalid directory path");
    }
    errno = 0;
    UniqueFd child(::openat(parentDescriptor, name.c_str(), kWalk));
    if (!child.valid()) {
        const int code = PosixError::knownOrEio(errno);
        if (code == ENOENT) {
            throw PosixError(ENOENT);
        }
        corrupt("directory component " + name + ": " + std::to_string(code));
    }
    validateOperationalDirectory(child.get(), status, verified);
    return child.release();
}

namespace {

// Reads errno for a negative count, so it must run directly after the query, with no call in
// between that could change errno. ENOENT, EINVAL and ENOTSUP are taken to mean there is no
// extended ACL to refuse.
void rejectAclEntries(int entries) {
    if (entries > 0) {
        throw TrustedViewStoreError::of(TrustedViewStoreError::Case::unsupportedStore);
    }
    if (entries == 0) {
        return;
    }
    if (errno == ENOENT || errno == EINVAL || errno == ENOTSUP) {
        return;
    }
    failWithErrno();
}

}  // namespace

void TrustedStoreDisk::rejectExtendedACL(int descriptor) {
    errno = 0;
    rejectAclEntries(platform::files::extendedAclEntries(descriptor));
}

void TrustedStoreDisk::rejectExtendedACLOfRegularFile(int descriptor) {
    errno = 0;
    rejectAclEntries(platform::files::extendedAclEntriesOfNonDirectory(descriptor));
}

void TrustedStoreDisk::validateOperationalDirectoryDescriptor(int descriptor) {
    FileStat record;
    validateOperationalDirectory(descriptor, record, nullptr);
}

Bytes TrustedStoreDisk::readRegularSingleLink(int parentDescriptor, const std::string& name,
                                              std::int64_t maximumBytes,
                                              std::optional<std::uint16_t> requiredPermissions) {
    FileStat opened;
    return readRegularSingleLink(parentDescriptor, name, maximumBytes, requiredPermissions, opened);
}

Bytes TrustedStoreDisk::readRegularSingleLink(int parentDescriptor, const std::string& name,
                                              std::int64_t maximumBytes,
                                              std::optional<std::uint16_t> requiredPermissions, FileStat& record) {
    // The empty function makes the ACL query run for every read through this overload.
    return readRegularSingleLink(parentDescriptor, name, maximumBytes, requiredPermissions, record, {});
}

// Checks are made on the open descriptor, so they describe the very file that is read.
// `maximumBytes` is inclusive, and an `aclProved` that returns true for the stat replaces the ACL
// query. `record` is left holding that stat.
Bytes TrustedStoreDisk::readRegularSingleLink(int parentDescriptor, const std::string& name,
                                              std::int64_t maximumBytes,
                                              std::optional<std::uint16_t> requiredPermissions, FileStat& record,
                                              const std::function<bool(const FileStat&)>& aclProved) {
    UniqueFd fd(::openat(parentDescriptor, name.c_str(), kRegular));
    // Any open failure counts as corruption, a missing file included; callers that accept absence
    // must test for it first, as markerExists does.
    if (!fd.valid()) {
        corrupt("invalid regular file");
    }
    // The file flags are not inspected here, so the stat reads none.
    if (platform::files::statDescriptorIdentity(fd.get(), record) != 0 || !record.isRegular() ||
        record.linkCount != 1 || record.owner != CallEffectiveUser::current() || record.size < 0 ||
        record.size > maximumBytes) {
        corrupt("invalid regular file");
    }
    if (requiredPermissions && record.permissions() != *requiredPermissions) {
        corrupt("invalid immutable mode");
    }
    if (!aclProved || !aclProved(record)) {
        rejectExtendedACLOfRegularFile(fd.get());
    }
    // The size was bounded above before it decides this allocation. Bytes appended after the stat
    // are not read.
    Bytes bytes(static_cast<std::size_t>(record.size), 0);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // End of file and a read error both leave the loop, and the length comparison below turns
        // either into a short read. An empty file skips the loop and yields empty bytes.
        if (got <= 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    if (done != bytes.size()) {
        corrupt("short read");
    }
    return bytes;
}

bool TrustedStoreDisk::markerExists(const std::string& name, const Path& directory) {
    UniqueFd dir(openDirectory(directory));
    return markerExists(name, dir.get());
}

// A marker counts only if it is a 0400 file whose content equals its own name. Absence returns
// false, but a malformed marker throws instead of passing for absent. The 64-byte cap also means a
// longer name can never match.
bool TrustedStoreDisk::markerExists(const std::string& name, int directoryDescriptor) {
    FileStat record;
    errno = 0;
    if (platform::files::statAt(directoryDescriptor, name.c_str(), record) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        failWithErrno();
    }
    const Bytes content = readRegularSingleLink(directoryDescriptor, name, 64, 0400);
    if (std::string(content.begin(), content.end()) != name) {
        corrupt("invalid transaction marker");
    }
    return true;
}

bool TrustedStoreDisk::itemExists(const Path& url) {
    return itemStatus(url).has_value();
}

// Only a missing last component gives nullopt. A missing parent throws PosixError with ENOENT from
// openDirectory.
std::optional<FileStat> TrustedStoreDisk::itemStatus(const Path& url) {
    UniqueFd parent(openDirectory(url.parent_path()));
    FileStat record;
    errno = 0;
    if (platform::files::statAt(parent.get(), url.filename().c_str(), record) == 0) {
        return record;
    }
    if (errno == ENOENT) {
        return std::nullopt;
    }
    failWithErrno();
}

bool TrustedStoreDisk::itemExists(int directoryDescriptor, const std::string& name) {
    FileStat record;
    errno = 0;
    if (platform::files::statAt(directoryDescriptor, name.c_str(), record) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    failWithErrno();
}

namespace {

// Reads every entry of the directory once, "." and ".." left out, each name
// proven UTF-8 before `action` sees it; nothing of the listing is kept.
void walkDirectory(int descriptor, const TrustedStoreDisk::EntryAction& action) {
    errno = 0;
    // Opening "." gives a separate file description with its own offset. Each listing thus starts
    // at the first entry and leaves the caller's descriptor position alone, which a dup would not
    // do.
    UniqueFd self(::openat(descriptor, ".", kWalk));
    if (!self.valid()) {
        failWithErrno();
    }
    // The entries are read in batches into this buffer on the stack rather
    // than through a directory stream, which allocates a large buffer for
    // every listing: most listings here are of a few names.
    alignas(alignof(dirent64)) char buffer[16384];
    while (true) {
        errno = 0;
        const ssize_t got = ::getdents64(self.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            failWithErrno();
        }
        if (got == 0) {
            return;
        }
        for (ssize_t offset = 0; offset < got;) {
            const auto* entry = static_cast<const dirent64*>(static_cast<const void*>(buffer + offset));
            // Records vary in length, so the step comes from the record itself and not from
            // sizeof(dirent64).
            offset += entry->d_reclen;
            const std::string name(entry->d_name);
            if (!isValidUtf8(name)) {
                corrupt("non-UTF8 directory entry");
            }
            if (name == "." || name == "..") {
                continue;
            }
            action(name);
        }
    }
}

}  // namespace

// Both limits are inclusive and are checked before `action` sees the name. With a maximum of 2 and
// three entries, `action` runs twice and the third name throws, so a caller must cope with work
// already done for the earlier names.
void TrustedStoreDisk::forEachDirectoryEntry(int descriptor, std::int64_t maximum, std::int64_t maximumNameBytes,
                                             const EntryAction& action) {
    if (maximum < 0 || maximumNameBytes < 0) {
        throw TrustedViewStoreError::limitExceeded("directory enumeration limits");
    }
    std::int64_t count = 0;
    std::int64_t nameBytes = 0;
    walkDirectory(descriptor, [&](const std::string& name) {
        ++count;
        nameBytes += static_cast<std::int64_t>(name.size());
        if (count > maximum || nameBytes > maximumNameBytes) {
            throw TrustedViewStoreError::limitExceeded("directory entries");
        }
        action(name);
    });
}

// Bounds the length of each name but not how many there are, for directories whose size has no
// fixed limit.
void TrustedStoreDisk::streamDirectoryEntries(int descriptor, std::int64_t maximumEntryNameBytes,
                                              const EntryAction& action) {
    if (maximumEntryNameBytes < 0) {
        throw TrustedViewStoreError::limitExceeded("directory enumeration limits");
    }
    walkDirectory(descriptor, [&](const std::string& name) {
        if (static_cast<std::int64_t>(name.size()) > maximumEntryNameBytes) {
            throw TrustedViewStoreError::limitExceeded("directory entries");
        }
        action(name);
    });
}

void TrustedStoreDisk::streamDirectoryEntries(const Path& url, std::int64_t maximumEntryNameBytes,
                                              const EntryAction& action) {
    UniqueFd dir(openDirectory(url));
    streamDirectoryEntries(dir.get(), maximumEntryNameBytes, action);
}

std::vector<std::string> TrustedStoreDisk::directoryEntries(const Path& url, std::int64_t maximum,
                                                            std::optional<std::int64_t> maximumNameBytes) {
    UniqueFd dir(openDirectory(url));
    return directoryEntries(dir.get(), maximum, maximumNameBytes);
}

std::vector<std::string> TrustedStoreDisk::directoryEntries(int descriptor, std::int64_t maximum,
                                                            std::optional<std::int64_t> maximumNameBytes) {
    std::int64_t nameLimit = 0;
    if (maximumNameBytes) {
        nameLimit = *maximumNameBytes;
    } else {
        if (maximum < 0) {
            throw TrustedViewStoreError::limitExceeded("directory enumeration limits");
        }
        // Keeps maximum * 255 below from overflowing. A maximum of 10 allows 2550 name bytes in
        // total.
        if (maximum > std::numeric_limits<std::int64_t>::max() / 255) {
            throw TrustedViewStoreError::limitExceeded("directory name bytes");
        }
        nameLimit = maximum * 255;
    }
    std::vector<std::string> names;
    forEachDirectoryEntry(descriptor, maximum, nameLimit, [&](const std::string& name) { names.push_back(name); });
    // The kernel returns entries in no promised order; sorting gives callers a stable one.
    std::sort(names.begin(), names.end());
    return names;
}

// A write may accept only part of the request, so the loop goes on from `done` until nothing is
// left. An empty view writes nothing. Data is not synchronized here; durability is left to the
// caller.
void TrustedStoreDisk::writeAll(ByteView bytes, int descriptor) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        errno = 0;
        const ssize_t wrote = ::write(descriptor, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            // A zero-byte write for a non-empty request is treated as a failure.
            failWithErrno();
        }
        done += static_cast<std::size_t>(wrote);
    }
}

}  // namespace orvel::trusted_core
