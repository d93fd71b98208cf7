#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "Platform/FileProvider/Fuse/FuseMount.hpp"

// What the suites that mount a drive through the kernel share: whether this
// process can mount at all, and the plain POSIX calls they make on the mount.
namespace orvel::platform::file_provider::fuse::testing {

// Why this process cannot mount a drive through FUSE; empty when it can.
// Mounting needs root, /dev/fuse and fusermount3.
inline std::string mountUnavailableReason() {
    if (::geteuid() != 0) {
        return "mounting the drive through FUSE needs root";
    }
    return fuseUnavailableReason();
}

// A path as the mount table writes it: space, tab, line feed and backslash
// as a backslash and three octal digits.
inline std::string mountTableEscaped(const std::string& path) {
    std::string escaped;
    for (const char c : path) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            const auto code = static_cast<unsigned char>(c);
            escaped += '\\';
            escaped += static_cast<char>('0' + ((code >> 6) & 7));
            escaped += static_cast<char>('0' + ((code >> 3) & 7));
            escaped += static_cast<char>('0' + (code & 7));
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// The mount points of this process's mount table (each as the table writes
// it, escaped), one per mount.
inline std::vector<std::string> mountTablePoints() {
    std::ifstream table("/proc/self/mountinfo");
    std::vector<std::string> points;
    std::string line;
    while (std::getline(table, line)) {
        // "<id> <parent> <major:minor> <root> <mount point> ..."
        std::size_t start = 0;
        for (int field = 0; field < 4 && start != std::string::npos; ++field) {
            start = line.find(' ', start);
            if (start != std::string::npos) ++start;
        }
        if (start == std::string::npos) continue;
        points.push_back(line.substr(start, line.find(' ', start) - start));
    }
    return points;
}

// How many mounts this process's mount table lists at `mountPoint`.
inline std::size_t mountCount(const std::filesystem::path& mountPoint) {
    const std::string wanted = mountTableEscaped(mountPoint.string());
    std::size_t count = 0;
    for (const auto& point : mountTablePoints()) {
        if (point == wanted) {
            ++count;
        }
    }
    return count;
}

// Whether this process's mount table lists a mount at `mountPoint`.
inline bool isMounted(const std::filesystem::path& mountPoint) { return mountCount(mountPoint) > 0; }

// The whole file, read through the kernel.
inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes through the kernel and flushes with fsync, which sends the file
// before close returns (a release arrives after close, asynchronously).
// Answers the first errno, 0 when all went through.
inline int writeAndSync(const std::filesystem::path& path, const std::string& bytes, int flags) {
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        error = errno;
    } else if (::fsync(fd) != 0) {
        error = errno;
    }
    ::close(fd);
    return error;
}

// The names listed in a folder.
inline std::set<std::string> namesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

}  // namespace orvel::platform::file_provider::fuse::testing
