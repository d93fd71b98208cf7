#pragma once

#include <cstdint>
#include <optional>

#include <sys/stat.h>

namespace orvel::platform::files {

struct FileTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    friend bool operator==(const FileTime&, const FileTime&) = default;
};

// Metadata of one file-system object, from statx plus the inode flag and
// generation ioctls. `flags` and `generation` are known only for a stat taken
// on an open descriptor; a stat of a name leaves them empty.
struct FileStat {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;
    std::uint64_t linkCount = 0;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint64_t specialDevice = 0;
    std::int64_t size = 0;
    std::int64_t blocks = 0;
    std::int64_t blockSize = 0;
    FileTime accessTime;
    FileTime modificationTime;
    FileTime statusChangeTime;
    FileTime birthTime;  // zero when the file system does not record it
    std::optional<std::uint32_t> flags;
    std::optional<std::uint32_t> generation;

    std::uint32_t fileType() const { return mode & S_IFMT; }
    std::uint32_t permissions() const { return mode & 07777; }
    bool isDirectory() const { return fileType() == S_IFDIR; }
    bool isRegular() const { return fileType() == S_IFREG; }
};

// Equal when both are known and equal, or when either is unknown (a stat of a
// name cannot see flags or generation; the descriptor stat that accompanies it
// always can).
inline bool sameWhereKnown(const std::optional<std::uint32_t>& a, const std::optional<std::uint32_t>& b) {
    return !a || !b || *a == *b;
}

}  // namespace orvel::platform::files
