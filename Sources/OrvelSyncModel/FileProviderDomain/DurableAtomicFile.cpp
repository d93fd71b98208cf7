#include "OrvelSyncModel/FileProviderDomain/DurableAtomicFile.hpp"

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <dirent.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Files/DirectoryStream.hpp"
#include "Platform/Files/FileOperationError.hpp"
#include "Platform/Files/FileSystemCalls.hpp"
#include "Platform/Files/MoveWithoutReplacing.hpp"
#include "Platform/Files/PosixError.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::sync_model {

namespace fs = std::filesystem;
using platform::files::FileOperationError;
using platform::files::PosixError;
using platform::files::UniqueFd;

namespace {

[[noreturn]] void failWithErrno() { throw PosixError::fromErrno(); }

mode_t permissionBits(mode_t mode) { return mode & 07777; }

enum class ItemKind { missing, directory, other };

// What the file manager reports for a path: symbolic links are followed.
ItemKind kindOf(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return ItemKind::missing;
    }
    return S_ISDIR(st.st_mode) ? ItemKind::directory : ItemKind::other;
}

// Runs `work` between the before and after checkpoints of `step`.
template <class Work>
void step(const DurableFileManager& manager, DurableFileStep which, const fs::path& subject, Work&& work) {
    manager.checkpoint(which, DurableStepMoment::before, subject);
    work();
    manager.checkpoint(which, DurableStepMoment::after, subject);
}

// Unlinks the temporary unless it was published.
class TemporaryGuard {
public:
    TemporaryGuard(int directory, std::string name) : directory_(directory), name_(std::move(name)) {}
    ~TemporaryGuard() {
        if (armed_) {
            ::unlinkat(directory_, name_.c_str(), 0);
        }
    }
    TemporaryGuard(const TemporaryGuard&) = delete;
    TemporaryGuard& operator=(const TemporaryGuard&) = delete;
    void arm() { armed_ = true; }
    void release() { armed_ = false; }

private:
    int directory_;
    std::string name_;
    bool armed_ = false;
};

// Every temporary of one target starts with ".tmp-", the first 16 hexadecimal
// digits of the SHA-256 of the target's name and "-"; a fresh lowercase UUID
// follows. The fixed length keeps any target name within the name limit.
std::string temporaryPrefix(const std::string& targetName) {
    return ".tmp-" + platform::crypto::Sha256::hex(std::string_view(targetName)).substr(0, 16) + "-";
}

constexpr std::size_t kUuidTextLength = 36;

// Unlinks the temporaries of the same target that a writer left when it died
// before publishing them. Writers of one file serialise themselves, so no
// other write of this target is in flight; temporaries of other targets are
// never touched. Failures are ignored: a leftover only takes space, and the
// unlinks become durable with the directory synchronisation of this write.
void removeStaleTemporaries(int directoryFd, const std::string& prefix) {
    UniqueFd listing(::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.valid()) {
        return;
    }
    platform::files::DirectoryStream stream(::fdopendir(listing.get()));
    if (!stream.valid()) {
        return;
    }
    listing.release();
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(stream.get())) {
        const std::string_view name(entry->d_name);
        if (name.size() == prefix.size() + kUuidTextLength && name.starts_with(prefix)) {
            stale.emplace_back(name);
        }
    }
    for (const auto& name : stale) {
        ::unlinkat(directoryFd, name.c_str(), 0);
    }
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            failWithErrno();
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
}

// Creates one directory level with the mode. True when created here; false
// when another creator made a directory there first. Throws
// fileWriteFileExists when a non-directory is in the way, PosixError for
// any other failure.
bool createDirectoryLevel(const fs::path& path, mode_t permissions, const DurableFileManager& manager) {
    bool created = true;
    step(manager, DurableFileStep::createDirectory, path, [&] {
        if (::mkdir(path.c_str(), permissionBits(permissions)) == 0) {
            return;
        }
        if (errno != EEXIST) {
            failWithErrno();
        }
        if (kindOf(path) != ItemKind::directory) {
            throw FileOperationError::fileWriteFileExists();
        }
        created = false;
    });
    return created;
}

void setPermissions(const fs::path& path, mode_t permissions, const DurableFileManager& manager) {
    step(manager, DurableFileStep::setPermissions, path, [&] {
        if (::chmod(path.c_str(), permissionBits(permissions)) != 0) {
            failWithErrno();
        }
    });
}

void createMissingAncestor(const fs::path& ancestor, mode_t permissions, const DurableFileManager& manager) {
    switch (kindOf(ancestor)) {
        case ItemKind::directory:
            return;
        case ItemKind::other:
            throw FileOperationError::fileWriteFileExists();
        case ItemKind::missing:
            break;
    }
    const fs::path parent = DurableAtomicFile::parentDirectory(ancestor);
    if (parent != ancestor) {
        createMissingAncestor(parent, permissions, manager);
    }
    if (!createDirectoryLevel(ancestor, permissions, manager)) {
        // Someone else created it: accepted as it is.
        return;
    }
    setPermissions(ancestor, permissions, manager);
    DurableAtomicFile::synchronize(ancestor, manager);
    DurableAtomicFile::synchronize(parent, manager);
}

}  // namespace

fs::path DurableAtomicFile::standardized(const fs::path& url) {
    fs::path result = fs::absolute(url).lexically_normal();
    if (!result.has_filename() && result.has_relative_path()) {
        result = result.parent_path();
    }
    return result;
}

fs::path DurableAtomicFile::parentDirectory(const fs::path& url) { return standardized(url).parent_path(); }

void DurableAtomicFile::synchronize(const fs::path& url, const DurableFileManager& fileManager) {
    step(fileManager, DurableFileStep::synchronize, url, [&] {
        errno = 0;
        UniqueFd fd(fileManager.open(url.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) {
            failWithErrno();
        }
        // The descriptor closes whether or not the barrier throws.
        fileManager.barrier().synchronize(fd.get());
    });
}

void DurableAtomicFile::synchronizeExisting(const fs::path& url, const DurableFileManager& fileManager) {
    if (kindOf(url) == ItemKind::missing) {
        throw FileOperationError::fileNoSuchFile();
    }
    synchronize(url, fileManager);
    synchronize(parentDirectory(url), fileManager);
}

namespace {

UniqueFd openDirectory(const fs::path& directory) {
    UniqueFd directoryFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directoryFd.valid()) {
        failWithErrno();
    }
    return directoryFd;
}

int createTemporaryFile(int directoryFd, const std::string& temporaryName, mode_t permissions) {
    return ::openat(directoryFd, temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    permissionBits(permissions));
}

// Writes the bytes to the temporary, makes it durable, renames it over the
// target and makes the directory durable. `create` opens the temporary (a
// descriptor, or -1 with errno set); once it succeeded the temporary is
// removed on every failure before the rename.
template <class Create>
void replaceThroughTemporary(std::string_view bytes, const fs::path& directory, int directoryFd,
                             const fs::path& target, const std::string& temporaryName, mode_t permissions,
                             const DurableFileManager& fileManager, Create&& create) {
    const std::string name = target.filename().string();
    const fs::path temporary = directory / temporaryName;
    TemporaryGuard guard(directoryFd, temporaryName);
    UniqueFd file;
    step(fileManager, DurableFileStep::createTemporary, temporary, [&] {
        file.reset(create());
        if (!file.valid()) {
            failWithErrno();
        }
        guard.arm();
        // The creation mode was narrowed by the umask; the final mode is set
        // before any byte is written and long before the name is published.
        if (::fchmod(file.get(), permissionBits(permissions)) != 0) {
            failWithErrno();
        }
    });
    step(fileManager, DurableFileStep::writeTemporary, temporary, [&] { writeAll(file.get(), bytes); });
    step(fileManager, DurableFileStep::synchronizeTemporary, temporary,
         [&] { fileManager.barrier().synchronize(file.get()); });
    if (::close(file.release()) != 0 && errno != EINTR) {
        failWithErrno();
    }
    step(fileManager, DurableFileStep::replaceTarget, target, [&] {
        if (::renameat(directoryFd, temporaryName.c_str(), directoryFd, name.c_str()) != 0) {
            failWithErrno();
        }
        guard.release();
    });
    DurableAtomicFile::synchronize(directory, fileManager);
}

}  // namespace

void DurableAtomicFile::write(std::string_view bytes, const fs::path& url, mode_t permissions,
                              const DurableFileManager& fileManager) {
    const fs::path target = standardized(url);
    const fs::path directory = target.parent_path();
    const UniqueFd directoryFd = openDirectory(directory);
    const std::string prefix = temporaryPrefix(target.filename().string());
    removeStaleTemporaries(directoryFd.get(), prefix);
    const std::string temporaryName = prefix + platform::files::randomLowercaseUuid();
    replaceThroughTemporary(bytes, directory, directoryFd.get(), target, temporaryName, permissions, fileManager,
                            [&] { return createTemporaryFile(directoryFd.get(), temporaryName, permissions); });
}

void DurableAtomicFile::write(std::string_view bytes, const fs::path& url, mode_t permissions,
                              std::string_view temporaryName, const DurableFileManager& fileManager) {
    const fs::path target = standardized(url);
    const fs::path directory = target.parent_path();
    const std::string temporary(temporaryName);
    if (temporary.empty() || temporary == "." || temporary == ".." || temporary.find('/') != std::string::npos ||
        temporary.find('\0') != std::string::npos || temporary == target.filename().string()) {
        throw PosixError(EINVAL);
    }
    const UniqueFd directoryFd = openDirectory(directory);
    replaceThroughTemporary(bytes, directory, directoryFd.get(), target, temporary, permissions, fileManager, [&] {
        int fd = createTemporaryFile(directoryFd.get(), temporary, permissions);
        if (fd < 0 && errno == EEXIST) {
            // A leftover of a writer that died before publishing.
            if (::unlinkat(directoryFd.get(), temporary.c_str(), 0) != 0 && errno != ENOENT) {
                return -1;
            }
            fd = createTemporaryFile(directoryFd.get(), temporary, permissions);
        }
        return fd;
    });
}

void DurableAtomicFile::removeIfPresent(const fs::path& url, const DurableFileManager& fileManager) {
    struct stat st {};
    if (::stat(url.c_str(), &st) != 0) {
        return;
    }
    step(fileManager, DurableFileStep::remove, url, [&] {
        std::error_code error;
        fs::remove_all(url, error);
        if (error) {
            throw PosixError(PosixError::knownOrEio(error.value()));
        }
    });
    synchronize(parentDirectory(url), fileManager);
}

void DurableAtomicFile::ensureDirectory(const fs::path& url, mode_t permissions, const DurableFileManager& fileManager) {
    const fs::path target = standardized(url);
    switch (kindOf(target)) {
        case ItemKind::directory:
            synchronizeExisting(target, fileManager);
            return;
        case ItemKind::other:
            throw FileOperationError::fileWriteFileExists();
        case ItemKind::missing:
            break;
    }
    const fs::path parent = target.parent_path();
    if (parent != target) {
        createMissingAncestor(parent, permissions, fileManager);
    }
    // A directory that another creator made first is treated as made here:
    // the target always gets its mode and is made durable.
    createDirectoryLevel(target, permissions, fileManager);
    setPermissions(target, permissions, fileManager);
    synchronize(target, fileManager);
    synchronize(parent, fileManager);
}

void DurableAtomicFile::move(const fs::path& from, const fs::path& to, const DurableFileManager& fileManager) {
    step(fileManager, DurableFileStep::move, to, [&] { platform::files::moveWithoutReplacing(from, to); });
    synchronizeExisting(to, fileManager);
    const fs::path sourceDirectory = parentDirectory(from);
    if (sourceDirectory != parentDirectory(to)) {
        synchronize(sourceDirectory, fileManager);
    }
}

}  // namespace orvel::sync_model
