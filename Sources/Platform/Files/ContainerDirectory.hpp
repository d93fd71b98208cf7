#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "Platform/Files/UniqueFd.hpp"

namespace orvel::platform::files {

// What a bounded read of one small file found.
struct BoundedFileRead {
    enum class Status {
        read,        // `bytes` holds the whole file
        missing,     // no entry of that name
        tooLarge,    // the file holds more than the limit; nothing is returned
        unreadable,  // a symbolic link, not a regular file, or a failing call (`error`)
    };
    Status status = Status::missing;
    std::string bytes;
    int error = 0;

    bool ok() const { return status == Status::read; }
};

// A directory opened once; its entries are opened relative to its descriptor
// with O_NOFOLLOW | O_CLOEXEC, so a symbolic link planted under one of the
// names is refused (ELOOP) instead of followed, and a rename of the directory
// in between cannot redirect an open. Names are single path components.
class ContainerDirectory {
public:
    // Throws PosixError (ENOTDIR when `path` is not a directory).
    static ContainerDirectory open(const std::filesystem::path& path);

    const std::filesystem::path& path() const { return path_; }
    int descriptor() const { return fd_.get(); }

    // openat(descriptor, name, flags | O_NOFOLLOW | O_CLOEXEC, mode). Throws
    // PosixError; EINVAL for a name that is not a single component.
    UniqueFd openFile(std::string_view name, int flags, mode_t mode = 0) const;

    // Reads the regular file `name` whole when it holds at most `limit` bytes.
    // Never throws and never blocks on a FIFO planted under the name.
    BoundedFileRead readFile(std::string_view name, std::size_t limit) const;

private:
    ContainerDirectory(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    std::filesystem::path path_;
    UniqueFd fd_;
};

// The bounded read of `file` relative to its parent directory; a missing
// parent reads as a missing file. Never throws.
BoundedFileRead readBoundedFile(const std::filesystem::path& file, std::size_t limit);

// True for a single path component: non-empty, not "." or "..", without "/" or NUL.
bool isSingleComponent(std::string_view name);

}  // namespace orvel::platform::files
