#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"
#include "Platform/FileProvider/Fuse/FuseMount.hpp"

// What the suites that mount a drive through the kernel share: whether this
// process can mount at all, and the plain POSIX calls they make on the mount.
namespace orvel::platform::file_provider::fuse::testing {

// The first fusermount3 on the path; empty when there is none.
inline std::filesystem::path fusermountOnPath() {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const auto program = std::filesystem::path(folder) / "fusermount3";
        if (!folder.empty() && ::access(program.c_str(), X_OK) == 0) return program;
    }
    return {};
}

// Whether that fusermount3 is set-user-ID root, as Debian installs it: it
// mounts for a user other than root.
inline bool fusermountMountsForAnyUser() {
    struct stat info{};
    const auto program = fusermountOnPath();
    return !program.empty() && ::stat(program.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 &&
           (info.st_mode & S_ISUID) != 0;
}

// Why this process cannot mount a drive through FUSE; empty when it can.
// Mounting needs /dev/fuse and fusermount3, and root or a set-user-ID
// fusermount3 (the way a user's drive is mounted).
inline std::string mountUnavailableReason() {
    if (auto reason = fuseUnavailableReason(); !reason.empty()) {
        return reason;
    }
    if (::geteuid() != 0 && !fusermountMountsForAnyUser()) {
        return "mounting the drive through FUSE needs root or a set-user-ID fusermount3";
    }
    return {};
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

// Writes through the kernel and flushes with fsync, which makes the drive's
// copy durable (the send to the extension follows in the background).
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

// A file's upload state as the drive tells it ("uploaded", "pending",
// "failed: <reason>"), or "<errno text>" when it cannot be read.
inline std::string uploadState(const std::filesystem::path& path) {
    char value[4096];
    const ssize_t size = ::getxattr(path.c_str(), "user.quillbank.state", value, sizeof value);
    if (size < 0) {
        return "<" + std::string(std::strerror(errno)) + ">";
    }
    return std::string(value, static_cast<std::size_t>(size));
}

// Waits until the file's upload state is no longer "pending" (a bound, not
// a measurement: 60 seconds); answers the state it ends with.
inline std::string waitForUpload(const std::filesystem::path& path) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string state = uploadState(path);
    while (state == "pending" && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        state = uploadState(path);
    }
    return state;
}

// Polls `condition` until it holds (the kernel keeps attributes for a
// second, and a loaded machine is slow), within a bound that is not a
// measurement: 60 seconds, as for an upload.
inline bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Waits until the drive has no queued change that could go now (a bound in
// real time, not a measurement: 60 seconds); true when it settled.
inline bool settle(DriveFilesystem& drive) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!drive.settle(std::chrono::milliseconds(0))) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs a command line through the shell, as a user types it; its exit
// status (-1 when it did not exit).
inline int shell(const std::string& line) {
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A path quoted for a shell command line (it must hold no single quote).
inline std::string shellQuoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Runs a command line as the drive's own user does: the tests' user (root,
// who owns the mount) seen as an ordinary user id, 1000, in a user namespace
// of its own and without any capability there, so the bits of the files and
// folders judge each call as they judge an ordinary user's, and programs
// that act otherwise for root act as they do for a user (tar and rsync give
// a folder its bits only once they filled it, as root they give them at
// once). Its exit status, as shell gives it.
inline int shellAsTheDrivesUser(const std::string& line) {
    std::string quoted = "'";
    for (const char c : line) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted.push_back(c);
        }
    }
    quoted += "'";
    return shell("unshare --user --map-user=1000 --map-group=1000 -- sh -c " + quoted);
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
