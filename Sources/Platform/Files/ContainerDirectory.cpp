#include "Platform/Files/ContainerDirectory.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Files/PosixError.hpp"

namespace orvel::platform::files {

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
        result.status = error == ENOENT ? BoundedFileRead::Status::missing : BoundedFileRead::Status::unreadable;
        result.error = error;
        return result;
    }
    struct stat st {};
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
    if (st.st_size >= 0 && static_cast<std::size_t>(st.st_size) > limit) {
        result.status = BoundedFileRead::Status::tooLarge;
        return result;
    }
    // The file may grow between the stat and the reads: read at most one byte
    // past the limit to notice.
    std::string bytes;
    char buffer[4096];
    while (true) {
        const std::size_t room = limit + 1 - bytes.size();
        const ssize_t count = ::read(file.get(), buffer, room < sizeof buffer ? room : sizeof buffer);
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
        bytes.append(buffer, static_cast<std::size_t>(count));
        if (bytes.size() > limit) {
            result.status = BoundedFileRead::Status::tooLarge;
            return result;
        }
    }
    result.status = BoundedFileRead::Status::read;
    result.bytes = std::move(bytes);
    return result;
}

BoundedFileRead readBoundedFile(const std::filesystem::path& file, std::size_t limit) {
    BoundedFileRead result;
    const std::string name = file.filename().string();
    if (!isSingleComponent(name)) {
        result.status = BoundedFileRead::Status::unreadable;
        result.error = EINVAL;
        return result;
    }
    std::filesystem::path parent = file.parent_path();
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
