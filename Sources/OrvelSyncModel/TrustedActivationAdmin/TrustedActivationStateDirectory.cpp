/*
 * Keeps a few small state files in one private directory, checking the opened descriptor rather
 * than trusting the path. prepare has to run first, because the other operations open the
 * directory but never create it. Each operation walks to it again from the system root, so the
 * object shares nothing between calls but its configuration. Reads, writes and removals take no
 * lock themselves; they are serialized only when called from the body given to
 * withExclusiveSection. A temporary left by an interrupted write is removed by the next sweep,
 * which runs in prepare and before each such body.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationStateDirectory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <vector>

#include "OrvelTrustedDurability/TrustedDurableDirectory.hpp"
#include "Platform/Files/DirectoryStream.hpp"
#include "Platform/Files/FileSystemCalls.hpp"

namespace orvel::sync_model {

namespace {

using platform::files::DirectoryStream;
using platform::files::UniqueFd;
using Error = TrustedActivationStateFileError;

// Directories: read-only, directory only, no final link, close on exec; the
// non-blocking flag keeps an open from waiting on anything that is not one.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
// State files: read-only, no final link, close on exec, and non-blocking so a
// FIFO planted under a state name can never hang the open.
constexpr int kStateFileFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// Splits on slashes and drops empty pieces, so "/a//b/" gives "a" and "b", and "/" gives an empty
// list.
std::vector<std::string> pathComponents(const std::string& path) {
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        // Two slashes in a row, or one at either end, make end equal to start and add nothing.
        if (end > start) components.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return components;
}



}  // namespace

TrustedActivationStateDirectory::TrustedActivationStateDirectory(Configuration configuration)
    : configuration_(std::move(configuration)) {}

// A result of true means the caller must skip the real system call and report failure. A crash is
// thrown from here instead, so it leaves the caller at exactly this step.
bool TrustedActivationStateDirectory::faultAt(TrustedActivationStateStep step, const std::string& name) const {
    if (!configuration_.faults) return false;
    switch (configuration_.faults(step, name)) {
        case TrustedActivationStateFault::none:
            return false;
        case TrustedActivationStateFault::fail:
            // Gives the injected failure a plausible errno, as a real failed call would.
            errno = EIO;
            return true;
        case TrustedActivationStateFault::crash:
            throw TrustedActivationStateSimulatedCrash(step, name);
    }
    return false;
}

bool TrustedActivationStateDirectory::aclPresent(int descriptor) const {
    // Cleared first because errno is what tells a missing ACL from a failed inspection once the
    // count is negative.
    errno = 0;
    if (platform::files::extendedAclEntries(descriptor) >= 0) return true;
    // No access or default ACL attribute, or no ACLs on this file system.
    if (errno == ENOENT || errno == ENOTSUP) return false;
    // An ACL state that cannot be determined is an error, never taken as absent.
    throw Error::poisoned("activation descriptor ACL inspection failed");
}

// Opens everything but the last component. For "/Library/A/B" it opens the root, then Library,
// then A, and returns the descriptor of A. Callers may take the last component afterwards without
// an emptiness check, because an empty list throws here.
UniqueFd TrustedActivationStateDirectory::openParent(const Error& unavailable) const {
    const std::string& path = configuration_.directoryPath;
    if (path.empty() || path.front() != '/') throw Error::poisoned("activation journal path is not absolute");
    std::vector<std::string> components = pathComponents(path);
    if (components.empty()) throw unavailable;
    components.pop_back();
    const bool validate = configuration_.validateAncestors;
    UniqueFd current(::open(configuration_.systemRoot.c_str(), kDirectoryFlags));
    if (!current.valid()) {
        // With validation on, a missing ancestor counts as poisoned state whatever error the
        // caller passed in; that error is used only for unchecked walks and for a path with no
        // components.
        if (validate) throw Error::poisoned("activation journal ancestor is unavailable");
        throw unavailable;
    }
    for (const std::string& component : components) {
        // Opening relative to the directory just checked means that renaming or replacing an
        // earlier ancestor cannot redirect the rest of the walk.
        UniqueFd next(::openat(current.get(), component.c_str(), kDirectoryFlags));
        if (!next.valid()) {
            if (validate) throw Error::poisoned("activation journal ancestor is unavailable");
            throw unavailable;
        }
        if (validate) {
            const bool acl = aclPresent(next.get());
            struct stat status {};
            // Linux: ownership by the required user, no group or other write bit.
            if (::fstat(next.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
                status.st_uid != configuration_.requiredOwnerUID || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
                acl) {
                throw Error::poisoned("activation journal ancestor is unsafe");
            }
        }
        // Moves down only after the checks, so the next component is looked up under an accepted
        // directory.
        current = std::move(next);
    }
    return current;
}

// Gives each operation a freshly checked descriptor. A directory that cannot be opened is
// commandFailed, while one that opens with the wrong owner, group, mode or ACL is poisoned.
UniqueFd TrustedActivationStateDirectory::openStoreDirectory() const {
    const Error unavailable = Error::commandFailed("activation journal directory is unavailable");
    UniqueFd parent = openParent(unavailable);
    const std::vector<std::string> components = pathComponents(configuration_.directoryPath);
    UniqueFd directory(::openat(parent.get(), components.back().c_str(), kDirectoryFlags));
    if (!directory.valid()) throw unavailable;
    // The mode mask below also covers the setuid, setgid and sticky bits, so 02700 is refused just
    // as 0750 is.
    const bool acl = aclPresent(directory.get());
    struct stat status {};
    // A directory satisfies the "more than one link" rule by being one: btrfs
    // and overlayfs report a single link for every directory.
    if (::fstat(directory.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != configuration_.requiredOwnerUID || status.st_gid != configuration_.requiredGroupGID || acl ||
        (status.st_mode & 07777) != 0700) {
        throw Error::poisoned("activation journal directory is not root-owned mode 0700");
    }
    return directory;
}

// Safe to repeat, since an existing directory is accepted, but it is checked in full and never
// repaired.
void TrustedActivationStateDirectory::prepare() const {
    UniqueFd parent = openParent(Error::poisoned("activation journal parent is unavailable"));
    const std::vector<std::string> components = pathComponents(configuration_.directoryPath);
    const std::string& name = components.back();
    try {
        trusted_durability::TrustedDurableDirectory::createOrAcceptExisting(parent.get(), name, 0700,
                                                                           configuration_.durabilityBarrier);
    } catch (const std::exception&) {
        throw Error::commandFailed("activation journal directory creation could not be synced");
    }
    // Opened again by name because an accepted directory may have been made by someone else, with
    // another owner or mode. The checks match those of openStoreDirectory; a change to one belongs
    // in both.
    UniqueFd directory(::openat(parent.get(), name.c_str(), kDirectoryFlags));
    if (!directory.valid()) throw Error::poisoned("activation journal directory cannot be opened");
    const bool acl = aclPresent(directory.get());
    struct stat status {};
    if (::fstat(directory.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != configuration_.requiredOwnerUID || status.st_gid != configuration_.requiredGroupGID || acl ||
        (status.st_mode & 07777) != 0700) {
        throw Error::poisoned("activation journal directory is not exact");
    }
    sweepInventory(directory.get());
}

// Requires exactly 0600, so a file published with mode 0644 is refused here although the sweep
// accepts that mode for the status file. Only the lock file may be empty.
void TrustedActivationStateDirectory::validateStateDescriptor(int descriptor, const std::string& name,
                                                              bool allowEmpty) const {
    const bool acl = aclPresent(descriptor);
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != configuration_.requiredOwnerUID || status.st_gid != configuration_.requiredGroupGID ||
        status.st_nlink != 1 || acl || (status.st_mode & 07777) != 0600 || (!allowEmpty && status.st_size <= 0)) {
        throw Error::poisoned("unsafe activation state file: " + name);
    }
}

// The hook is asked first, so an injected failure means the barrier is not run. Exceptions from
// the barrier become commandFailed with the caller's text, which keeps the failing step
// recognizable.
void TrustedActivationStateDirectory::synchronize(int descriptor, TrustedActivationStateStep step,
                                                  const std::string& name, const std::string& failureText) const {
    if (faultAt(step, name)) throw Error::commandFailed(failureText);
    try {
        configuration_.durabilityBarrier.synchronize(descriptor);
    } catch (const std::exception&) {
        throw Error::commandFailed(failureText);
    }
}

void TrustedActivationStateDirectory::sweepInventory(int directoryDescriptor) const {
    // Closing a directory stream closes its descriptor, so the stream gets a duplicate and the
    // caller's descriptor stays usable for the opens, removals and final sync below.
    UniqueFd duplicate(::fcntl(directoryDescriptor, F_DUPFD_CLOEXEC, 0));
    if (!duplicate.valid()) throw Error::poisoned("activation journal inventory cannot be enumerated");
    DirectoryStream stream(::fdopendir(duplicate.get()));
    if (!stream.valid()) throw Error::poisoned("activation journal inventory cannot be enumerated");
    duplicate.release();  // the stream owns it now
    // The duplicate shares its offset with the caller's descriptor.
    ::rewinddir(stream.get());
    while (true) {
        // readdir returns null both at the end and on error; only a changed errno tells them
        // apart, so it is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(stream.get());
        if (entry == nullptr) {
            if (errno != 0) throw Error::poisoned("activation directory enumeration failed");
            break;
        }
        const std::string name(entry->d_name);
        if (name == "." || name == "..") continue;
        const bool temporary =
            std::string_view(name).starts_with(".journal.json.") || std::string_view(name).starts_with(".status.json.") ||
            std::string_view(name).starts_with(".active-receipt.json.");
        // These four names stay in place after being checked. Any other name must have both a
        // temporary prefix and the ".tmp" suffix, or the whole sweep fails.
        const bool known = name == lockName || name == journalName || name == statusName || name == activeReceiptName;
        if (!known && !(temporary && std::string_view(name).ends_with(".tmp"))) {
            throw Error::poisoned("activation journal inventory contains an unknown entry");
        }
        // The status file and its temporaries are 0644, the rest 0600. A status temporary may also
        // be 0600, because a strict umask such as 077 reduces 0644 to that until the writer sets
        // the mode.
        const mode_t expectedMode = (name == statusName || std::string_view(name).starts_with(".status.json.")) ? 0644 : 0600;
        // A symbolic link fails to open here. A FIFO or directory may open, but is then refused as
        // not a regular file.
        UniqueFd file(::openat(directoryDescriptor, name.c_str(), kStateFileFlags));
        if (!file.valid()) throw Error::poisoned("activation journal inventory entry cannot be opened");
        struct stat status {};
        const bool statusFailed = ::fstat(file.get(), &status) != 0;
        const bool acl = aclPresent(file.get());
        const mode_t permissions = status.st_mode & 07777;
        const bool modeAccepted = permissions == expectedMode || (temporary && permissions == 0600);
        if (statusFailed || !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
            status.st_uid != configuration_.requiredOwnerUID || status.st_gid != configuration_.requiredGroupGID ||
            acl || !modeAccepted) {
            throw Error::poisoned("activation journal inventory entry is unsafe");
        }
        file.reset();
        // Removal comes after the checks, so a suspicious entry is left in place and reported
        // instead of deleted.
        if (temporary) {
            if (faultAt(TrustedActivationStateStep::removal, name) ||
                ::unlinkat(directoryDescriptor, name.c_str(), 0) != 0) {
                throw Error::poisoned("stale activation journal temporary cannot be removed");
            }
        }
    }
    // Runs even when nothing was removed, which also makes durable a removal whose own sync failed
    // earlier.
    synchronize(directoryDescriptor, TrustedActivationStateStep::inventorySync, ".",
                "activation journal inventory cleanup could not be synced");
}

void TrustedActivationStateDirectory::withExclusiveSection(const std::function<void()>& body) const {
    UniqueFd directory = openStoreDirectory();
    bool created = true;
    // Exclusive creation tells whether this call made the file. Only then are owner and mode set;
    // an existing lock file with wrong attributes is rejected below, not corrected.
    UniqueFd lock(::openat(directory.get(), lockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.valid()) {
        if (errno != EEXIST) throw Error::lockUnavailable();
        created = false;
        lock.reset(::openat(directory.get(), lockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!lock.valid()) throw Error::lockUnavailable();
    }
    // The mode given at creation is filtered by the umask and the group may be inherited from the
    // directory, so both are set explicitly before validation.
    if (created && (::fchown(lock.get(), configuration_.requiredOwnerUID, configuration_.requiredGroupGID) != 0 ||
                    ::fchmod(lock.get(), 0600) != 0)) {
        throw Error::poisoned("new activation lock ownership could not be secured");
    }
    validateStateDescriptor(lock.get(), lockName, true);
    // Never waits: a busy lock is another administrator at work.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) throw Error::lockUnavailable();
    // The sweep opens and closes the lock file again. That does not drop the lock, because flock
    // belongs to the open file description; an fcntl record lock would be lost at that close. For
    // the same reason a nested call from the body opens its own description and gets
    // lockUnavailable.
    sweepInventory(directory.get());
    body();
    // Closing the lock file releases the lock, on every path.
}

// Only a missing file gives none. A missing directory throws, and so does an empty file, which
// counts as poisoned.
std::optional<std::string> TrustedActivationStateDirectory::readStateFile(const std::string& name) const {
    UniqueFd directory = openStoreDirectory();
    UniqueFd file(::openat(directory.get(), name.c_str(), kStateFileFlags));
    if (!file.valid()) {
        if (errno == ENOENT) return std::nullopt;
        throw Error::commandFailed("cannot open activation state");
    }
    validateStateDescriptor(file.get(), name, false);
    struct stat before {};
    if (::fstat(file.get(), &before) != 0 || before.st_size > maximumStateBytes) {
        throw Error::poisoned("activation state is oversized");
    }
    // A failure here is a read that fails; a hook that changes the file
    // instead exercises the checks below.
    if (faultAt(TrustedActivationStateStep::read, name)) {
        throw Error::commandFailed("activation state changed during read");
    }
    // The size is now known to lie between 1 and 1048576, so the cast and the reservation are
    // bounded.
    const auto size = static_cast<std::size_t>(before.st_size);
    std::string bytes;
    bytes.reserve(size);
    std::vector<char> buffer(readBufferBytes);
    while (bytes.size() < size) {
        // Never asks for more than the recorded size: 40000 bytes are read as at most 16384, 16384
        // and 7232.
        const std::size_t wanted = std::min(buffer.size(), size - bytes.size());
        const ssize_t got = ::read(file.get(), buffer.data(), wanted);
        if (got < 0 && errno == EINTR) continue;
        // Reaching the end before the recorded size means the file shrank, so the partial content
        // is not returned.
        if (got <= 0) throw Error::commandFailed("activation state changed during read");
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
    // One more byte is requested to detect growth. The only good answer is 0, the end of the file.
    ssize_t extra = 0;
    do {
        extra = ::read(file.get(), buffer.data(), 1);
    } while (extra < 0 && errno == EINTR);
    struct stat after {};
    if (extra != 0 || ::fstat(file.get(), &after) != 0 || after.st_dev != before.st_dev ||
        after.st_ino != before.st_ino || after.st_size != before.st_size) {
        throw Error::commandFailed("activation state changed during descriptor read");
    }
    return bytes;
}

std::string TrustedActivationStateDirectory::temporaryUUID() const {
    if (configuration_.temporaryUUID) return configuration_.temporaryUUID();
    std::string text = platform::files::randomLowercaseUuid();
    // The character is taken as unsigned because toupper is undefined for negative values other
    // than EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

void TrustedActivationStateDirectory::removeStateTemporary(const std::string& temporary,
                                                           int directoryDescriptor) const {
    // A temporary that is already gone counts as removed, and the directory is still synced.
    if (faultAt(TrustedActivationStateStep::removal, temporary) ||
        (::unlinkat(directoryDescriptor, temporary.c_str(), 0) != 0 && errno != ENOENT)) {
        throw Error::commandFailed("cannot clean activation state temporary");
    }
    synchronize(directoryDescriptor, TrustedActivationStateStep::removalSync, temporary,
                "cannot sync activation state temporary cleanup");
}

// Replaces the file by rename, so a reader opening the name gets the old content or the new, never
// a partial one. The order matters: contents and mode are synced before the rename, and the
// directory after it.
void TrustedActivationStateDirectory::writeStateFile(std::string_view payload, const std::string& name,
                                                     mode_t mode) const {
    using Step = TrustedActivationStateStep;
    if (payload.empty() || payload.size() > static_cast<std::size_t>(maximumStateBytes)) {
        throw Error::commandFailed("activation state payload is invalid");
    }
    UniqueFd directory = openStoreDirectory();
    // The name must fit what the sweep recognizes: "journal.json" becomes
    // ".journal.json.<UUID>.tmp". Publishing under a name other than the known ones would make the
    // next sweep fail.
    const std::string temporary = "." + name + "." + temporaryUUID() + ".tmp";
    if (faultAt(Step::create, temporary)) throw Error::commandFailed("cannot create activation state");
    // Exclusive creation refuses a name already in use instead of overwriting it. A failure here
    // is outside the try block, since there is no temporary of ours to remove.
    UniqueFd file(::openat(directory.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           mode));
    if (!file.valid()) throw Error::commandFailed("cannot create activation state");
    try {
        if (faultAt(Step::owner, temporary) ||
            ::fchown(file.get(), configuration_.requiredOwnerUID, configuration_.requiredGroupGID) != 0 ||
            ::fchmod(file.get(), mode) != 0) {
            throw Error::commandFailed("cannot secure activation state ownership");
        }
        // An injected write failure comes after half the payload, leaving a torn temporary.
        const bool writeFault = faultAt(Step::write, temporary);
        const std::size_t target = writeFault ? payload.size() / 2 : payload.size();
        std::size_t written = 0;
        // A write may store fewer bytes than asked, so the loop continues from the count reached.
        while (written < target) {
            const ssize_t count = ::write(file.get(), payload.data() + written, target - written);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) throw Error::commandFailed("cannot write activation state");
            written += static_cast<std::size_t>(count);
        }
        if (writeFault) throw Error::commandFailed("cannot write activation state");
        // Must come before the file sync, which then covers the final mode as well as the
        // contents.
        if (faultAt(Step::mode, temporary) || ::fchmod(file.get(), mode) != 0) {
            throw Error::commandFailed("cannot secure activation state mode");
        }
        synchronize(file.get(), Step::fileSync, temporary, "cannot sync activation state file");
        file.reset();
        // The hook receives the final name here, while the earlier steps pass the temporary's
        // name.
        if (faultAt(Step::rename, name) ||
            ::renameat(directory.get(), temporary.c_str(), directory.get(), name.c_str()) != 0) {
            throw Error::commandFailed("cannot publish activation state rename");
        }
    } catch (const Error& failure) {
        file.reset();
        // A clean-up failure is reported in place of the first one.
        removeStateTemporary(temporary, directory.get());
        throw failure;
    }
    // The rename has already happened, so a failure here leaves the new content visible under its
    // name. The caller cannot conclude from the error that the old content is still there.
    synchronize(directory.get(), Step::directorySync, name, "cannot sync activation state publication");
}

void TrustedActivationStateDirectory::removeStateFile(const std::string& name, const std::string& removalFailure,
                                                      const std::string& syncFailure) const {
    UniqueFd directory = openStoreDirectory();
    // A missing file is success, so a removal can be repeated after a failed sync.
    if (faultAt(TrustedActivationStateStep::removal, name) ||
        (::unlinkat(directory.get(), name.c_str(), 0) != 0 && errno != ENOENT)) {
        throw Error::commandFailed(removalFailure);
    }
    // A failure here is reported after the name is gone, which is why it carries a text of its
    // own.
    synchronize(directory.get(), TrustedActivationStateStep::removalSync, name, syncFailure);
}

}  // namespace orvel::sync_model
