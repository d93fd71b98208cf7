// The root of a first-generation store and the directories above it: the
// identity and ACL checks every entry passes, the no-follow walk from the
// system root, bounded reads and the store lock.

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OrvelTrustedCore/TrustedProtectedCore/TrustedProtectedFileOperations.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedFilesystem.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"
#include "OrvelTrustedDurability/TrustedCanonicalUUID.hpp"
#include "OrvelTrustedDurability/TrustedDurableProtectedCreate.hpp"
#include "OrvelTrustedDurability/TrustedPlatformAuthorityMetadataPolicy.hpp"
#include "Platform/Files/DirectoryStream.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/PosixError.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::trusted_core {

using platform::files::FileStat;
using platform::files::PosixError;
using platform::files::UniqueFd;
namespace fs = std::filesystem;
namespace ops = protected_file_operations;

namespace protected_file_operations {

void failLayout() { throw TrustedProtectedStoreError::invalidLayout(); }
void failCorrupt() { throw TrustedProtectedStoreError::corruptState(); }

std::optional<std::vector<std::string>> logicalComponents(const fs::path& path) {
    if (!path.is_absolute()) {
        return std::nullopt;
    }
    std::vector<std::string> components;
    for (const auto& part : path.relative_path()) {
        const std::string text = part.string();
        if (text.empty() || text == "." || text == ".." || text.find('\0') != std::string::npos) {
            return std::nullopt;
        }
        components.push_back(text);
    }
    return components;
}

int openSystemRoot(const fs::path& systemRoot) {
    return ::open(systemRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int walkDirectories(const fs::path& systemRoot, const std::vector<std::string>& components, std::size_t count) {
    UniqueFd current(openSystemRoot(systemRoot));
    if (!current.valid()) {
        return -1;
    }
    for (std::size_t index = 0; index < count; ++index) {
        UniqueFd next(::openat(current.get(), components[index].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            return -1;
        }
        current = std::move(next);
    }
    return current.release();
}

int openLogicalDirectory(const fs::path& systemRoot, const fs::path& path) {
    const auto components = logicalComponents(path);
    if (!components) {
        errno = EINVAL;
        return -1;
    }
    return walkDirectories(systemRoot, *components, components->size());
}

int openLogicalParent(const fs::path& systemRoot, const fs::path& path, std::string& leafName) {
    const auto components = logicalComponents(path);
    if (!components || components->empty()) {
        errno = EINVAL;
        return -1;
    }
    leafName = components->back();
    return walkDirectories(systemRoot, *components, components->size() - 1);
}

FileStat statOrLayout(int descriptor) {
    FileStat status;
    if (platform::files::statDescriptor(descriptor, status) != 0) {
        failLayout();
    }
    return status;
}

void requireIdentity(const FileStat& status, std::uint32_t owner, std::uint32_t fileType, std::uint16_t mode) {
    if (!TrustedProtectedFilesystem::hasIdentity(status, owner, fileType, mode)) {
        failLayout();
    }
}

void requireNoExtendedACL(int descriptor) {
    if (!TrustedProtectedFilesystem::hasNoExtendedACL(descriptor)) {
        failLayout();
    }
}

bool readExactly(int descriptor, std::uint8_t* buffer, std::int64_t count) {
    std::int64_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(descriptor, buffer + done, static_cast<std::size_t>(count - done), done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        done += got;
    }
    return true;
}

bool writeExactly(int descriptor, platform::crypto::ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(descriptor, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

void synchronizeOrLayout(const trusted_durability::TrustedDurabilityBarrier& barrier, int descriptor) {
    try {
        barrier.synchronize(descriptor);
    } catch (const PosixError&) {
        failLayout();
    }
}

}  // namespace protected_file_operations

// --- Names -------------------------------------------------------------------

bool TrustedProtectedFilesystem::isPendingName(std::string_view name, std::string_view prefix) noexcept {
    return name.starts_with(prefix) &&
           trusted_durability::TrustedCanonicalUUID::isExactLowercase(name.substr(prefix.size()));
}

// --- Checks ------------------------------------------------------------------

bool TrustedProtectedFilesystem::hasIdentity(const FileStat& status, std::uint32_t owner, std::uint32_t fileType,
                                             std::uint16_t mode) noexcept {
    if (status.owner != owner || status.fileType() != fileType) {
        return false;
    }
    if (fileType != S_IFDIR && status.linkCount != 1) {
        return false;
    }
    return status.permissions() == mode;
}

bool TrustedProtectedFilesystem::hasNoExtendedACL(int descriptor) noexcept {
    errno = 0;
    if (platform::files::extendedAclEntries(descriptor) >= 0) {
        return false;
    }
    return errno == ENOENT || errno == ENOTSUP;
}

int TrustedProtectedFilesystem::openDirectory(const Path& systemRoot, const Path& path, std::uint32_t owner,
                                              std::uint16_t mode) {
    const auto components = ops::logicalComponents(path);
    if (!components) {
        ops::failLayout();
    }
    if (components->empty()) {
        UniqueFd root(ops::openSystemRoot(systemRoot));
        if (!root.valid()) {
            ops::failLayout();
        }
        ops::requireIdentity(ops::statOrLayout(root.get()), owner, S_IFDIR, mode);
        ops::requireNoExtendedACL(root.get());
        return root.release();
    }
    UniqueFd parent(ops::walkDirectories(systemRoot, *components, components->size() - 1));
    if (!parent.valid()) {
        ops::failLayout();
    }
    return openDirectory(parent.get(), components->back(), owner, mode);
}

int TrustedProtectedFilesystem::openDirectory(int parentFD, const std::string& name, std::uint32_t owner,
                                              std::uint16_t mode) {
    FileStat byName;
    if (platform::files::statAt(parentFD, name.c_str(), byName) != 0) {
        ops::failLayout();
    }
    ops::requireIdentity(byName, owner, S_IFDIR, mode);
    UniqueFd directory(::openat(parentFD, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.valid()) {
        ops::failLayout();
    }
    const FileStat byDescriptor = ops::statOrLayout(directory.get());
    ops::requireIdentity(byDescriptor, owner, S_IFDIR, mode);
    if (byDescriptor.device != byName.device || byDescriptor.inode != byName.inode) {
        ops::failLayout();
    }
    ops::requireNoExtendedACL(directory.get());
    return directory.release();
}

int TrustedProtectedFilesystem::openAndLock(int parentFD, const std::string& name, std::uint32_t owner,
                                            bool createIfMissing) {
    UniqueFd lock;
    if (createIfMissing) {
        lock.reset(::openat(parentFD, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                            0600));
        if (!lock.valid() && errno != EEXIST) {
            ops::failLayout();
        }
    }
    if (!lock.valid()) {
        lock.reset(::openat(parentFD, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!lock.valid()) {
            ops::failLayout();
        }
    }
    ops::requireIdentity(ops::statOrLayout(lock.get()), owner, S_IFREG, 0600);
    ops::requireNoExtendedACL(lock.get());
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno == EWOULDBLOCK) {
            throw TrustedProtectedStoreError::locked();
        }
        ops::failLayout();
    }
    return lock.release();
}

void TrustedProtectedFilesystem::validateRegularFile(int directoryFD, const std::string& name, std::uint32_t owner,
                                                     std::uint16_t mode) {
    FileStat byName;
    if (platform::files::statAt(directoryFD, name.c_str(), byName) != 0) {
        ops::failLayout();
    }
    ops::requireIdentity(byName, owner, S_IFREG, mode);
    UniqueFd file(::openat(directoryFD, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        ops::failLayout();
    }
    const FileStat byDescriptor = ops::statOrLayout(file.get());
    ops::requireIdentity(byDescriptor, owner, S_IFREG, mode);
    if (byDescriptor.device != byName.device || byDescriptor.inode != byName.inode) {
        ops::failLayout();
    }
    ops::requireNoExtendedACL(file.get());
}

void TrustedProtectedFilesystem::validateLegacyPendingFile(int directoryFD, const std::string& name,
                                                           std::uint32_t owner, std::int64_t maximumBytes) {
    UniqueFd file(::openat(directoryFD, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
        ops::failLayout();
    }
    ops::requireIdentity(ops::statOrLayout(file.get()), owner, S_IFREG, 0600);
    ops::requireNoExtendedACL(file.get());
    const FileStat again = ops::statOrLayout(file.get());
    if (again.size < 0 || again.size > maximumBytes || again.flags.value_or(0) != 0) {
        ops::failLayout();
    }
}

bool TrustedProtectedFilesystem::entryExists(int directoryFD, const std::string& name) {
    FileStat status;
    if (platform::files::statAt(directoryFD, name.c_str(), status) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    ops::failLayout();
}

platform::crypto::Bytes TrustedProtectedFilesystem::readRegularFile(int directoryFD, const std::string& name,
                                                                    std::uint32_t owner, std::int64_t maximumBytes) {
    UniqueFd file(::openat(directoryFD, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        if (errno == ENOENT) {
            ops::failLayout();
        }
        ops::failCorrupt();
    }
    ops::requireIdentity(ops::statOrLayout(file.get()), owner, S_IFREG, 0600);
    ops::requireNoExtendedACL(file.get());
    FileStat sized;
    if (platform::files::statDescriptor(file.get(), sized) != 0 || sized.size < 0 || sized.size > maximumBytes) {
        ops::failCorrupt();
    }
    platform::crypto::Bytes bytes(static_cast<std::size_t>(sized.size));
    if (!ops::readExactly(file.get(), bytes.data(), sized.size)) {
        ops::failCorrupt();
    }
    return bytes;
}

void TrustedProtectedFilesystem::validateDescriptorDirectoryBoundary(int descriptor, std::uint32_t owner,
                                                                     std::optional<std::uint16_t> requireExactMode) {
    const FileStat status = ops::statOrLayout(descriptor);
    if (status.owner != owner || !status.isDirectory() || (status.mode & 022) != 0) {
        ops::failLayout();
    }
    if (requireExactMode && (status.mode & 07755) != *requireExactMode) {
        ops::failLayout();
    }
    ops::requireNoExtendedACL(descriptor);
}

void TrustedProtectedFilesystem::validateProductionDirectoryBoundary(int descriptor,
                                                                     const TrustedProductionDirectoryPolicy& policy) {
    const FileStat status = ops::statOrLayout(descriptor);
    if (status.owner != policy.owner || status.group != policy.group || !status.isDirectory() ||
        status.permissions() != policy.permissions || status.flags.value_or(0) != policy.flags) {
        ops::failLayout();
    }
    ops::requireNoExtendedACL(descriptor);
    try {
        trusted_durability::TrustedPlatformAuthorityMetadataPolicy::validateLeafDescriptor(descriptor);
    } catch (const PosixError&) {
        ops::failLayout();
    }
}

void TrustedProtectedFilesystem::ensureProductionStoreParents(const Path& systemRoot,
                                                              const Barrier& durabilityBarrier) {
    const std::string applicationSupport(TrustedProductionHierarchy::applicationSupportPath);
    UniqueFd current(ops::openLogicalDirectory(systemRoot, applicationSupport));
    if (!current.valid()) {
        ops::failLayout();
    }
    const auto supportPolicy = TrustedProductionHierarchy::directoryPolicy(applicationSupport);
    if (!supportPolicy) {
        ops::failLayout();
    }
    validateProductionDirectoryBoundary(current.get(), *supportPolicy);
    const std::pair<std::string, std::string> steps[] = {
        {"Quillbank", std::string(TrustedProductionHierarchy::quillbankPath)},
        {"Trusted", TrustedProductionHierarchy::trustedPath()},
    };
    for (const auto& [name, path] : steps) {
        const auto policy = TrustedProductionHierarchy::directoryPolicy(path);
        if (!policy) {
            ops::failLayout();
        }
        UniqueFd child;
        try {
            child.reset(trusted_durability::TrustedDurableProtectedCreate::directory(
                current.get(), name, policy->owner, policy->group, policy->permissions, policy->flags,
                durabilityBarrier, {}, {}, {}));
        } catch (const TrustedProtectedStoreError&) {
            throw;
        } catch (...) {
            ops::failLayout();
        }
        validateProductionDirectoryBoundary(child.get(), *policy);
        current = std::move(child);
    }
}

void TrustedProtectedFilesystem::validateProductionAncestors(const Path& systemRoot, bool includeStoreParents) {
    std::vector<std::string> paths{"/", "/Library", std::string(TrustedProductionHierarchy::applicationSupportPath)};
    if (includeStoreParents) {
        paths.emplace_back(TrustedProductionHierarchy::quillbankPath);
        paths.push_back(TrustedProductionHierarchy::trustedPath());
    }
    for (const auto& path : paths) {
        const auto policy = TrustedProductionHierarchy::directoryPolicy(path);
        if (!policy) {
            ops::failLayout();
        }
        UniqueFd directory(ops::openLogicalDirectory(systemRoot, path));
        if (!directory.valid()) {
            ops::failLayout();
        }
        validateProductionDirectoryBoundary(directory.get(), *policy);
    }
}

void TrustedProtectedFilesystem::validateRootContents(const Path& systemRoot, const Path& rootURL,
                                                      std::uint32_t owner) {
    const std::vector<std::string> names = directoryNames(systemRoot, rootURL);
    for (const auto& name : names) {
        if (name.starts_with(pendingHeadPrefix)) {
            continue;
        }
        if (name != journalDirectoryName && name != storeLockName && name != headName) {
            ops::failLayout();
        }
    }
    UniqueFd root(ops::openLogicalDirectory(systemRoot, rootURL));
    if (!root.valid()) {
        ops::failLayout();
    }
    FileStat journal;
    if (platform::files::statAt(root.get(), std::string(journalDirectoryName).c_str(), journal) != 0) {
        ops::failLayout();
    }
    ops::requireIdentity(journal, owner, S_IFDIR, 0700);
    ops::requireIdentity(ops::statOrLayout(root.get()), owner, S_IFDIR, 0700);
    ops::requireNoExtendedACL(root.get());
    validateRegularFile(root.get(), std::string(storeLockName), owner, 0600);
}

std::vector<std::string> TrustedProtectedFilesystem::directoryNames(int directoryFD, std::size_t limit) {
    // A description of its own, so the caller's descriptor keeps its offset.
    UniqueFd own(::openat(directoryFD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own.valid()) {
        throw PosixError::fromErrno();
    }
    platform::files::DirectoryStream stream(::fdopendir(own.get()));
    if (!stream.valid()) {
        throw PosixError::fromErrno();
    }
    own.release();
    std::vector<std::string> names;
    while (names.size() < limit) {
        errno = 0;
        const dirent* entry = ::readdir(stream.get());
        if (entry == nullptr) {
            if (errno != 0) {
                throw PosixError::fromErrno();
            }
            break;
        }
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    return names;
}

std::vector<std::string> TrustedProtectedFilesystem::directoryNames(const Path& systemRoot, const Path& path) {
    UniqueFd directory(ops::openLogicalDirectory(systemRoot, path));
    if (!directory.valid()) {
        throw PosixError::fromErrno();
    }
    return directoryNames(directory.get());
}

void TrustedProtectedFilesystem::writeNewFile(int directoryFD, const std::string& name,
                                              platform::crypto::ByteView data, std::uint32_t owner,
                                              const Barrier& durabilityBarrier) {
    UniqueFd file(::openat(directoryFD, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                           0600));
    if (!file.valid()) {
        ops::failCorrupt();
    }
    if (!ops::writeExactly(file.get(), data)) {
        ops::failCorrupt();
    }
    FileStat status;
    if (platform::files::statDescriptor(file.get(), status) != 0 || !hasIdentity(status, owner, S_IFREG, 0600) ||
        status.size != static_cast<std::int64_t>(data.size())) {
        ops::failCorrupt();
    }
    try {
        durabilityBarrier.synchronize(file.get());
    } catch (const PosixError&) {
        ops::failCorrupt();
    }
}

void TrustedProtectedFilesystem::ensureDirectory(int parentFD, const std::string& name, std::uint32_t owner,
                                                 std::uint16_t mode, const Barrier& durabilityBarrier,
                                                 const std::function<void(bool created)>& synchronizationFailure) {
    bool created = false;
    if (::mkdirat(parentFD, name.c_str(), mode) == 0) {
        created = true;
    } else if (errno != EEXIST) {
        ops::failLayout();
    }
    FileStat status;
    if (platform::files::statAt(parentFD, name.c_str(), status) != 0) {
        ops::failLayout();
    }
    ops::requireIdentity(status, owner, S_IFDIR, mode);
    try {
        durabilityBarrier.synchronize(parentFD);
    } catch (const PosixError&) {
        if (synchronizationFailure) {
            synchronizationFailure(created);
        }
        ops::failLayout();
    }
}

}  // namespace orvel::trusted_core
