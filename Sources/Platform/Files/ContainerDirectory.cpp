/*
 * Opens and reads files by name relative to a directory descriptor held open, so the directory's
 * path is resolved once. Names pass isSingleComponent before they reach openat. openFile reports
 * failure by throwing, while readFile puts it in the result, and readBoundedFile joins opening the
 * parent and reading into one call that keeps to the second style.
 */
#include "Platform/Files/ContainerDirectory.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Files/PosixError.hpp"

namespace orvel::platform::files {

// A slash would let a name reach past the directory, and O_NOFOLLOW guards only the last
// component. A NUL would cut the name short at c_str(), so that the name checked and the name
// opened would differ.
bool isSingleComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

ContainerDirectory ContainerDirectory::open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        throw PosixError::fromErrno();
    }
    return ContainerDirectory(path, UniqueFd(fd));
}

UniqueFd ContainerDirectory::openFile(std::string_view name, int flags, mode_t mode) const {
    if (!isSingleComponent(name)) {
        throw PosixError(EINVAL);
    }
    // A string_view need not end in NUL, which openat requires, hence the copy.
    const std::string component(name);
    int fd = ::openat(fd_.get(), component.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        throw PosixError::fromErrno();
    }
    return UniqueFd(fd);
}

BoundedFileRead ContainerDirectory::readFile(std::string_view name, std::size_t limit) const {
    BoundedFileRead result;
    if (!isSingleComponent(name)) {
        result.status = BoundedFileRead::Status::unreadable;
        result.error = EINVAL;
        return result;
    }
    const std::string component(name);
    // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below.
    UniqueFd file(::openat(fd_.get(), component.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) {
        const int error = errno;
        // Only ENOENT counts as missing; a symbolic link fails with ELOOP and is unreadable.
        result.status = error == ENOENT ? BoundedFileRead::Status::missing : BoundedFileRead::Status::unreadable;
        result.error = error;
        return result;
    }
    struct stat st {};
    // Asks the open descriptor, not the name, so the type and size belong to the very file that is
    // read.
    if (::fstat(file.get(), &st) != 0) {
        result.status = BoundedFileRead::Status::unreadable;
        result.error = errno;
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.status = BoundedFileRead::Status::unreadable;
        result.error = EINVAL;
        return result;
    }
    // Refuses early, before any buffer is made. A file of exactly the limit passes.
    if (st.st_size >= 0 && static_cast<std::size_t>(st.st_size) > limit) {
        result.status = BoundedFileRead::Status::tooLarge;
        return result;
    }
    // Read straight into the text, sized by the stat. The file may grow
    // between the stat and the reads (or tell no size, as /proc does): the
    // text grows as needed, to at most one byte past the limit to notice.
    constexpr std::size_t maxPiece = std::size_t{1} << 20;
    // One byte past the limit must be countable.
    limit = std::min(limit, std::numeric_limits<std::size_t>::max() - 1);
    const auto statSize = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0);
    // The extra byte lets the end of the file show without growing: a stat size of 4 gives 5
    // bytes, the first read fills 4 and the next returns 0.
    std::string bytes(std::min(statSize, limit) + 1, '\0');
    std::size_t used = 0;
    while (true) {
        if (used == bytes.size()) {
            if (used > limit) {
                result.status = BoundedFileRead::Status::tooLarge;
                return result;
            }
            // Always leaves room for at least one byte, since a read of zero bytes would look like
            // the end of the file. With a stat size of 0 and a limit of 10000, the buffer goes
            // from 1 to 4096, 8192 and then 10001 bytes.
            bytes.resize(std::min(limit + 1, std::max<std::size_t>(used * 2, 4096)));
        }
        const ssize_t count = ::read(file.get(), bytes.data() + used, std::min(bytes.size() - used, maxPiece));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            result.status = BoundedFileRead::Status::unreadable;
            result.error = errno;
            return result;
        }
        if (count == 0) {
            break;
        }
        used += static_cast<std::size_t>(count);
    }
    if (used > limit) {
        result.status = BoundedFileRead::Status::tooLarge;
        return result;
    }
    // Drops the unused zero bytes at the end.
    bytes.resize(used);
    result.status = BoundedFileRead::Status::read;
    result.bytes = std::move(bytes);
    return result;
}

BoundedFileRead readBoundedFile(const std::filesystem::path& file, std::size_t limit) {
    BoundedFileRead result;
    // A path ending in a slash has an empty file name and is refused with EINVAL.
    const std::string name = file.filename().string();
    if (!isSingleComponent(name)) {
        result.status = BoundedFileRead::Status::unreadable;
        result.error = EINVAL;
        return result;
    }
    std::filesystem::path parent = file.parent_path();
    // A bare file name has no parent part and is looked up in the working directory.
    if (parent.empty()) {
        parent = ".";
    }
    try {
        return ContainerDirectory::open(parent).readFile(name, limit);
    } catch (const PosixError& error) {
        result.status = error.code() == ENOENT ? BoundedFileRead::Status::missing : BoundedFileRead::Status::unreadable;
        result.error = error.code();
        return result;
    }
}

}  // namespace orvel::platform::files
