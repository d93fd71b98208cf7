/*
 * Reads a file only after every directory from the admitted root down to it has passed the same
 * ownership and permission check. Control runs from checks on the path text, through the opened
 * root and a descent by descriptor, to the file itself, which is observed before and after its
 * bytes are read. Each step starts from the descriptor checked just before it, so renaming a
 * directory meanwhile cannot redirect the walk. Bytes are returned only when both observations
 * agree.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationTrustFileReader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/System/SystemRoots.hpp"

namespace orvel::sync_model {

namespace {

// Upper limit of a single read call. A file of 40000 bytes takes at least three: 16384, 16384 and
// 7232.
constexpr std::size_t trustReadChunk = 16384;

// Owns one descriptor, with -1 for none, and closes it when a refusal throws. It cannot be copied,
// since two owners would close the same number twice.
class TrustDescriptor {
public:
    explicit TrustDescriptor(int fd = -1) : fd_(fd) {}
    TrustDescriptor(const TrustDescriptor&) = delete;
    TrustDescriptor& operator=(const TrustDescriptor&) = delete;
    ~TrustDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Closes the held directory first, so the child must already have been opened relative to it.
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

[[noreturn]] void refusePoisoned(const char* text) { throw TrustedActivationAdminError::poisoned(text); }

// Whether the descriptor carries a POSIX ACL; a failed query is refused.
bool hasAcl(int fd) {
    // Cleared so that an error number left by an earlier call cannot pass for "no ACL" if the
    // query fails without setting one.
    errno = 0;
    const int entries = platform::files::extendedAclEntries(fd);
    if (entries < 0) {
        if (errno == ENOENT || errno == ENOTSUP || errno == ENODATA) return false;
        refusePoisoned("activation descriptor ACL inspection failed");
    }
    return entries > 0;
}

// Judges the open descriptor, not a path, so the directory checked is the very one the next openat
// starts from.
void checkAncestor(int fd, uid_t owner) {
    const bool acl = hasAcl(fd);
    struct stat status {};
    // A directory stands for the two-link rule: some Linux file systems
    // report one link for every directory.
    if (::fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != owner ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 || acl)
        refusePoisoned("activation trust-file ancestor is writable, linked, or ACL-bearing");
}

// The mask 07777 takes in the set-user-ID, set-group-ID and sticky bits, so mode 04644 is refused
// as well as 0664 or 0600.
bool isExactPublicFile(const struct stat& status, uid_t owner, bool acl) {
    return S_ISREG(status.st_mode) && status.st_uid == owner && status.st_nlink == 1 &&
           (status.st_mode & 07777) == 0644 && !acl;
}

}  // namespace

std::vector<std::uint8_t> TrustedActivationTrustFileReader::readRootOwnedPublic(
    const std::string& path, std::int64_t maximumBytes, const std::filesystem::path& systemRoot,
    uid_t requiredOwnerUID) {
    return readPublicTrustFile(path, "/", requiredOwnerUID, maximumBytes, systemRoot);
}

std::vector<std::uint8_t> TrustedActivationTrustFileReader::readPublicTrustFile(
    const std::string& path, const std::string& root, uid_t owner, std::int64_t maximumBytes,
    const std::filesystem::path& systemRoot, const std::function<void()>& betweenObservations) {
    // The upper bound also limits the buffer allocated below, whatever size the caller asks for.
    if (maximumBytes < 1 || maximumBytes > maximumTrustFileBytes)
        refusePoisoned("activation trust-file size bound is invalid");

    const auto outside = [] { refusePoisoned("activation trust-file path is outside its admitted root"); };
    if (!path.starts_with("/") || path == "/" || path.ends_with("/") || path.find("//") != std::string::npos)
        outside();
    if (!root.starts_with("/")) outside();
    if (root != "/") {
        // The slash after the root makes the match end at a component: root "/etc/a" admits
        // "/etc/a/key" but not "/etc/ab/key".
        if (root.ends_with("/") || root.find("//") != std::string::npos || !path.starts_with(root + "/"))
            outside();
    }

    const platform::system::SystemRoots roots(systemRoot, systemRoot);
    TrustDescriptor directory(::open(roots.inSystem(root).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (directory.get() < 0) refusePoisoned("activation trust root cannot be opened");
    checkAncestor(directory.get(), owner);

    // For root "/etc" and path "/etc/a/key" this leaves "a/key". The root "/" needs its own case
    // because its only character is already the separator.
    const std::string relative = root == "/" ? path.substr(1) : path.substr(root.size() + 1);
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Pushes a part before testing for the end, so the list has at least one entry and
    // parts.back() below is valid.
    for (;;) {
        const auto slash = relative.find('/', start);
        parts.push_back(relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // Runs before any component is opened: ".." would climb out of the checked chain, and
    // O_NOFOLLOW does not stop it.
    for (const auto& part : parts) {
        if (part.empty() || part == "." || part == "..") refusePoisoned("activation trust-file path is malformed");
    }

    // Stops before the last part, which is the file. With a single part the loop does not run and
    // the file is opened directly below the root.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next = ::openat(directory.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) refusePoisoned("activation trust-file ancestor cannot be opened");
        directory.reset(next);
        checkAncestor(directory.get(), owner);
    }

    // O_NONBLOCK: a FIFO planted in the file's place must not hang the open;
    // it is refused below as not a regular file.
    TrustDescriptor file(
        ::openat(directory.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) refusePoisoned("activation trust file cannot be opened");

    const bool acl = hasAcl(file.get());
    struct stat before {};
    // A size of zero or less is refused here, which also makes the cast to an unsigned size below
    // valid.
    if (::fstat(file.get(), &before) != 0 || !isExactPublicFile(before, owner, acl) || before.st_size <= 0 ||
        before.st_size > maximumBytes)
        refusePoisoned("activation trust file is not an exact ACL-free public input");
    if (betweenObservations) betweenObservations();

    const auto size = static_cast<std::size_t>(before.st_size);
    std::vector<std::uint8_t> bytes(size);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t count = ::read(file.get(), bytes.data() + got, std::min(trustReadChunk, size - got));
        if (count < 0 && errno == EINTR) continue;
        // An end of file before the observed size counts as a change, so a shortened file never
        // yields a partly filled buffer.
        if (count <= 0) throw TrustedActivationAdminError::commandFailed("activation trust file changed during read");
        got += static_cast<std::size_t>(count);
    }

    // Asks for one byte past the observed size. Only an end of file is accepted, so growth during
    // the read is noticed.
    std::uint8_t extra = 0;
    ssize_t extraCount;
    do {
        extraCount = ::read(file.get(), &extra, 1);
    } while (extraCount < 0 && errno == EINTR);
    const bool aclAfter = hasAcl(file.get());
    struct stat after {};
    // Repeating the exactness test also catches a file unlinked during the read: its link count
    // has dropped to zero though its device, inode and size still match.
    if (extraCount != 0 || ::fstat(file.get(), &after) != 0 || after.st_dev != before.st_dev ||
        after.st_ino != before.st_ino || after.st_size != before.st_size || !isExactPublicFile(after, owner, aclAfter))
        throw TrustedActivationAdminError::commandFailed("activation trust file changed during descriptor read");
    return bytes;
}

}  // namespace orvel::sync_model
