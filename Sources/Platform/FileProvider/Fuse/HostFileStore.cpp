/*
 * Creates, takes over, copies and removes content files in one private folder, which the
 * constructor checks once. Both adopt and duplicate begin with createFile, so the target name is
 * claimed with O_EXCL before a rename or any bytes reach it, and both delete that target when
 * copying fails. Descriptors are plain ints closed by hand on success and failure alike, except
 * the one createFile passes to its caller. The mutex covers just the name counter.
 */
#include "Platform/FileProvider/Fuse/HostFileStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace orvel::platform::file_provider::fuse {

namespace {

std::string errnoText(int error) { return std::strerror(error); }

// Copies every byte of `from` to `to`; false with errno set on failure.
bool copyAll(int from, int to) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            return true;
        }
        // write may take fewer bytes than offered: if 65536 were read and 40000 go out, the next
        // round offers the remaining 25536 from buffer + 40000.
        ssize_t done = 0;
        while (done < got) {
            const ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            done += put;
        }
    }
}

}  // namespace

HostFileStoreError::HostFileStoreError(Code code, std::string detail)
    : std::runtime_error(std::string(codeText(code)) + (detail.empty() ? "" : ": " + detail)), code_(code) {}

std::string_view HostFileStoreError::codeText(Code code) noexcept {
    switch (code) {
    case Code::folderUnusable:
        return "the host's private folder cannot be used";
    case Code::fileNotCreated:
        return "a content file could not be created";
    case Code::fileNotAdopted:
        return "a fetched file could not be taken over";
    }
    return "unknown";
}

HostFileStore::HostFileStore(std::filesystem::path folder) : folder_(std::move(folder)) {
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
        throw HostFileStoreError(HostFileStoreError::Code::folderUnusable, folder_.string() + ": " + errnoText(errno));
    }
    // Owner and mode are handled through this one descriptor, so both concern the same folder even
    // if the path changes meanwhile. mkdir accepts anything existing as EEXIST; O_DIRECTORY and
    // O_NOFOLLOW then refuse a plain file or a symbolic link.
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        throw HostFileStoreError(HostFileStoreError::Code::folderUnusable, folder_.string() + ": " + errnoText(errno));
    }
    struct stat info{};
    const bool statted = ::fstat(fd, &info) == 0;
    const bool ours = statted && info.st_uid == ::geteuid();
    // Runs only for a folder of this user, because root could otherwise change the mode of
    // somebody else's. errno is saved before close can overwrite it.
    const bool private0700 = ours && ::fchmod(fd, 0700) == 0;
    const int saved = errno;
    ::close(fd);
    if (!ours) {
        throw HostFileStoreError(HostFileStoreError::Code::folderUnusable, folder_.string() + ": not owned by this user");
    }
    if (!private0700) {
        throw HostFileStoreError(HostFileStoreError::Code::folderUnusable, folder_.string() + ": " + errnoText(saved));
    }
}

// Process 4321 gets content-4321-1, then content-4321-2. The lock keeps two threads from drawing
// the same number; a file left by an earlier process with the same id can still hold the name,
// which createFile handles.
std::filesystem::path HostFileStore::nextPath() {
    std::lock_guard lock(mutex_);
    return folder_ / ("content-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_));
}

HostFileStore::NewFile HostFileStore::createFile() {
    for (;;) {
        auto path = nextPath();
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // The umask may have taken bits away, never added any: 0600 exactly.
            ::fchmod(fd, 0600);
            return NewFile{std::move(path), fd};
        }
        // A taken name just leads to the next number; any other error would recur, so it ends the
        // loop.
        if (errno != EEXIST) {
            throw HostFileStoreError(HostFileStoreError::Code::fileNotCreated, path.string() + ": " + errnoText(errno));
        }
    }
}

std::filesystem::path HostFileStore::adopt(const std::filesystem::path& source) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer forever.
    const int from = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (from < 0) {
        throw HostFileStoreError(HostFileStoreError::Code::fileNotAdopted, source.string() + ": " + errnoText(errno));
    }
    struct stat info{};
    if (::fstat(from, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(from);
        throw HostFileStoreError(HostFileStoreError::Code::fileNotAdopted, source.string() + ": not a regular file");
    }
    NewFile target;
    // createFile may throw, and nothing else would close the source descriptor then.
    try {
        target = createFile();
    } catch (...) {
        ::close(from);
        throw;
    }
    // The same file system: the file itself moves over the placeholder made
    // with O_EXCL, and is then made 0600. Otherwise its bytes are copied.
    if (::rename(source.c_str(), target.path.c_str()) == 0) {
        ::fchmod(from, 0600);
        ::close(from);
        ::close(target.descriptor);
        // The source descriptor follows the file to its new name, so the mode set through it
        // applies to target.path. The target's descriptor still refers to the replaced
        // placeholder, which vanishes once closed.
        return target.path;
    }
    // Reached whenever the rename fails, whatever the reason. Nothing has been read from the
    // source yet, so the copy starts at its first byte.
    const bool copied = copyAll(from, target.descriptor);
    const int saved = errno;
    ::close(from);
    ::close(target.descriptor);
    if (!copied) {
        // The partial copy goes and the original stays, as it is unlinked only after a complete
        // copy.
        remove(target.path);
        throw HostFileStoreError(HostFileStoreError::Code::fileNotAdopted, source.string() + ": " + errnoText(saved));
    }
    ::unlink(source.c_str());
    return target.path;
}

// Copies as adopt does when it cannot rename, but keeps the source and reports its own failures as
// fileNotCreated.
std::filesystem::path HostFileStore::duplicate(const std::filesystem::path& source) {
    const int from = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (from < 0) {
        throw HostFileStoreError(HostFileStoreError::Code::fileNotCreated, source.string() + ": " + errnoText(errno));
    }
    NewFile target;
    try {
        target = createFile();
    } catch (...) {
        ::close(from);
        throw;
    }
    const bool copied = copyAll(from, target.descriptor);
    const int saved = errno;
    ::close(from);
    ::close(target.descriptor);
    if (!copied) {
        remove(target.path);
        throw HostFileStoreError(HostFileStoreError::Code::fileNotCreated, source.string() + ": " + errnoText(saved));
    }
    return target.path;
}

void HostFileStore::remove(const std::filesystem::path& path) noexcept { ::unlink(path.c_str()); }

}  // namespace orvel::platform::file_provider::fuse
