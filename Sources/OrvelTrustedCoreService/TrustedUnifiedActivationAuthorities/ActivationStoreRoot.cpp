// The store object, opening its root and "LOCK", and the two utilities the
// authorities use: the path-component rule and verified subdirectories.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "OrvelTrustedCore/TrustedProductionHierarchy.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedActivationAuthorities/TrustedActivationAtomicStateCore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "Platform/Files/PosixError.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core_service {

namespace {

constexpr int kActivationDirectoryOpenFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
// A FIFO or device planted under "LOCK" must never block the open.
constexpr int kActivationLockOpenFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
// Creation of missing production components starts at the third one
// ("/Library/Application Support" and above are the system's).
constexpr std::size_t kActivationFirstCreatableProductionComponent = 2;

// The root path in standard form: absolute, normalised, without a trailing
// separator. Anything else is not a root this store opens.
std::optional<std::filesystem::path> standardizedActivationRoot(const std::filesystem::path& root) {
    if (root.empty() || !root.is_absolute()) return std::nullopt;
    std::filesystem::path normal = root.lexically_normal();
    if (normal.has_filename() || normal == normal.root_path()) return normal;
    return normal.parent_path();
}

bool rejectsActivationACL(int descriptor, const std::string& field) {
    try {
        TrustedUnifiedAuthorityStore::rejectExtendedACL(descriptor, field, true);
        return false;
    } catch (...) {
        return true;
    }
}

}  // namespace

TrustedActivationAtomicStateCore::TrustedActivationAtomicStateCore(Configuration configuration,
                                                                   StateCanonicalizer canonicalizer)
    : configuration_(std::move(configuration)), canonicalizer_(std::move(canonicalizer)) {
    try {
        openRoot();
    } catch (...) {
        if (lockFD_ >= 0) ::close(lockFD_);
        if (rootFD_ >= 0) ::close(rootFD_);
        lockFD_ = rootFD_ = -1;
        throw;
    }
}

TrustedActivationAtomicStateCore::~TrustedActivationAtomicStateCore() {
    if (lockFD_ >= 0) ::close(lockFD_);
    if (rootFD_ >= 0) ::close(rootFD_);
}

void TrustedActivationAtomicStateCore::openRoot() {
    const auto root = standardizedActivationRoot(configuration_.rootURL);
    if (!root) throw Error::insecureLayout("root URL");

    std::uint32_t lockOwner = 0;
    if (configuration_.requireProductionRoot) {
        if (configuration_.expectedOwnerID != 0 || ::geteuid() != 0) throw Error::insecureLayout("production owner");
        std::vector<std::string> components;
        for (const auto& component : *root) {
            if (component == "/") continue;
            components.push_back(component.string());
        }
        const auto policies = trusted_core::TrustedProductionHierarchy::policies(components);
        if (!policies) throw Error::insecureLayout("production policy");
        const std::string systemRoot = configuration_.systemRoot.string();
        // The chain's own errors pass through with their type.
        rootFD_ = TrustedUnifiedAuthorityStore::openSecureDirectoryChain(
            systemRoot, components, 0,
            configuration_.createIfMissing ? std::optional<std::size_t>(kActivationFirstCreatableProductionComponent)
                                           : std::nullopt,
            policies, systemRoot);
        lockOwner = 0;
    } else {
        struct ::stat status {};
        if (::lstat(root->c_str(), &status) != 0) {
            if (errno != ENOENT) throw Error::insecureLayout("root");
            if (!configuration_.createIfMissing) throw Error::of(Error::Case::unprovisioned);
            // Only the root itself; its parent must exist.
            // Another opener may create it between the lstat and here: its
            // directory is then checked like any existing root.
            if (::mkdir(root->c_str(), 0700) != 0 && errno != EEXIST) throw platform::files::PosixError::fromErrno();
            if (::lstat(root->c_str(), &status) != 0) throw Error::insecureLayout("root");
        }
        // Any directory has at least one link here: btrfs counts one for
        // every directory, so "at least two" would refuse valid roots.
        if (!S_ISDIR(status.st_mode) || status.st_uid != configuration_.expectedOwnerID || (status.st_mode & 077) != 0 ||
            status.st_nlink < 1) {
            throw Error::insecureLayout("root");
        }
        rootFD_ = ::open(root->c_str(), kActivationDirectoryOpenFlags);
        lockOwner = status.st_uid;
    }
    if (rootFD_ < 0) {
        rootFD_ = -1;
        throw Error::insecureLayout("open root");
    }
    if (rejectsActivationACL(rootFD_, "root")) throw Error::insecureLayout("root ACL");

    // "LOCK" is checked before its owner or mode is changed: a hard link or
    // a device planted under the name must never have another inode's owner
    // and mode rewritten. A regular file with one link lives only here.
    // The texts stay those of the open and the metadata check: a directory,
    // a symbolic link or a socket cannot be opened read-write ("LOCK"); a
    // FIFO or a device could, and fails the metadata check ("LOCK metadata").
    struct ::stat planted {};
    const bool existed = ::fstatat(rootFD_, "LOCK", &planted, AT_SYMLINK_NOFOLLOW) == 0;
    if (!existed && errno != ENOENT) throw Error::insecureLayout("LOCK");
    if (existed && (S_ISDIR(planted.st_mode) || S_ISLNK(planted.st_mode) || S_ISSOCK(planted.st_mode))) {
        throw Error::insecureLayout("LOCK");
    }
    if (existed && (!S_ISREG(planted.st_mode) || planted.st_nlink != 1)) throw Error::insecureLayout("LOCK metadata");
    lockFD_ = ::openat(rootFD_, "LOCK", kActivationLockOpenFlags, 0600);
    if (lockFD_ < 0) {
        lockFD_ = -1;
        throw Error::insecureLayout("LOCK");
    }
    struct ::stat opened {};
    if (::fstat(lockFD_, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1 ||
        (existed && (opened.st_dev != planted.st_dev || opened.st_ino != planted.st_ino))) {
        throw Error::insecureLayout("LOCK metadata");
    }
    // Owner and mode are set only when they differ: any fchown or fchmod
    // moves the file's change time, which the exclusive section of another
    // store open on this root compares at its exit.
    if ((opened.st_uid != lockOwner && ::fchown(lockFD_, lockOwner, static_cast<gid_t>(-1)) != 0) ||
        ((opened.st_mode & 07777) != 0600 && ::fchmod(lockFD_, 0600) != 0)) {
        throw Error::insecureLayout("LOCK");
    }
    struct ::stat lock {};
    if (::fstat(lockFD_, &lock) != 0 || !S_ISREG(lock.st_mode) || lock.st_uid != lockOwner ||
        (lock.st_mode & 077) != 0 || lock.st_nlink != 1) {
        throw Error::insecureLayout("LOCK metadata");
    }
    if (rejectsActivationACL(lockFD_, "LOCK")) throw Error::insecureLayout("LOCK ACL");
}

void TrustedActivationAtomicStateCore::validatePathComponent(const std::string& component) {
    const auto allowed = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    };
    if (component.empty() || component.size() > 96 || component == "." || component == ".." ||
        !std::all_of(component.begin(), component.end(), allowed)) {
        throw Error::invalidRequest("path component");
    }
}

int TrustedActivationAtomicStateCore::directory(int parentFD, const std::string& name) {
    if (::mkdirat(parentFD, name.c_str(), 0700) != 0 && errno != EEXIST) {
        throw Error::insecureLayout("create directory");
    }
    platform::files::UniqueFd child(::openat(parentFD, name.c_str(), kActivationDirectoryOpenFlags));
    struct ::stat status {};
    if (!child.valid() || ::fstat(child.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != configuration_.expectedOwnerID || (status.st_mode & 077) != 0 || status.st_nlink == 0) {
        throw Error::insecureLayout("directory");
    }
    if (rejectsActivationACL(child.get(), name)) throw Error::insecureLayout(name + " ACL");
    try {
        configuration_.durabilityBarrier.synchronize(parentFD);
    } catch (...) {
        throw Error::corruptState("sync directory");
    }
    return child.release();
}

void TrustedActivationAtomicStateCore::synchronize(int descriptor) const {
    configuration_.durabilityBarrier.synchronize(descriptor);
}

std::string TrustedActivationAtomicStateCore::freshPendingName() const {
    return std::string(TrustedActivationStateFiles::pendingPrefix) + configuration_.uuidSource();
}

}  // namespace orvel::trusted_core_service
