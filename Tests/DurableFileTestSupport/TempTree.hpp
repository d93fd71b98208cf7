#pragma once

// Shared fixtures of the durable-file test suites: a private temporary tree,
// and small helpers that plant links, modes, owners, ACLs and attributes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "TestSupport/ForkedChild.hpp"

namespace orvel::test_support {

namespace fs = std::filesystem;

inline bool runningAsRoot() { return ::geteuid() == 0; }

// Drops the capabilities that let this process pass file permission checks
// it would otherwise fail (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), so that
// even root meets the mode bits of a directory as its owner or anyone else
// does. Meant for a child process; false when the kernel refuses.
inline bool dropPermissionOverrides() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        data[CAP_TO_INDEX(capability)].effective &= ~CAP_TO_MASK(capability);
        data[CAP_TO_INDEX(capability)].permitted &= ~CAP_TO_MASK(capability);
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

// A temporary directory, mode 0700, removed with everything below it.
class TempTree {
public:
    TempTree() : TempTree(fs::temp_directory_path()) {}
    // The same below `base` instead of the temporary folder.
    explicit TempTree(const fs::path& base) {
        std::string pattern = (base / "orvel-durable-XXXXXX").string();
        char* made = ::mkdtemp(pattern.data());
        if (made == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root_ = fs::path(made);
        ::chmod(root_.c_str(), 0700);
    }
    ~TempTree() {
        std::error_code ignored;
        // Read-only leaves and directories are fine for root; make them writable for others.
        for (auto it = fs::recursive_directory_iterator(root_, ignored); it != fs::recursive_directory_iterator();
             it.increment(ignored)) {
            if (!it->is_symlink()) {
                ::chmod(it->path().c_str(), it->is_directory() ? 0700 : 0600);
            }
        }
        fs::remove_all(root_, ignored);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const fs::path& root() const { return root_; }
    fs::path operator/(const std::string& relative) const { return root_ / relative; }

private:
    fs::path root_;
};

// An open directory descriptor, closed on scope exit.
class OpenDir {
public:
    explicit OpenDir(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ < 0) {
            throw std::runtime_error("open directory failed: " + path.string());
        }
    }
    ~OpenDir() { ::close(fd_); }
    OpenDir(const OpenDir&) = delete;
    OpenDir& operator=(const OpenDir&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

inline void writeFile(const fs::path& path, const std::string& content, mode_t mode = 0600) {
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("create failed: " + path.string());
    }
    if (!content.empty() && ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        ::close(fd);
        throw std::runtime_error("write failed");
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline mode_t permissionsOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return static_cast<mode_t>(-1);
    }
    return st.st_mode & 07777;
}

inline std::vector<std::string> namesIn(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline std::vector<std::string> temporariesIn(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& name : namesIn(directory)) {
        if (name.rfind(".tmp-", 0) == 0) {
            names.push_back(name);
        }
    }
    return names;
}

// The bytes of a POSIX ACL with one named-user entry, as the kernel keeps
// them in the "system.posix_acl_*" attributes.
inline std::string namedUserAclBlob() {
    struct Entry {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    const std::uint32_t header = 2;
    const Entry entries[] = {
        {0x01, 6, 0xFFFFFFFFu},  // user::rw-
        {0x02, 4, 65534},        // user:nobody:r--
        {0x04, 4, 0xFFFFFFFFu},  // group::r--
        {0x10, 4, 0xFFFFFFFFu},  // mask::r--
        {0x20, 0, 0xFFFFFFFFu},  // other::---
    };
    std::string blob(reinterpret_cast<const char*>(&header), sizeof header);
    blob.append(reinterpret_cast<const char*>(entries), sizeof entries);
    return blob;
}

// Gives `path` an extended POSIX access ACL (one named-user entry).
inline int addExtendedAcl(const fs::path& path) {
    const std::string blob = namedUserAclBlob();
    return ::lsetxattr(path.c_str(), "system.posix_acl_access", blob.data(), blob.size(), 0);
}

// Gives `path` the same ACL as its default ACL (the one new entries inherit);
// only a directory can carry one. -1 with errno set when refused.
inline int addDefaultAcl(const fs::path& path) {
    const std::string blob = namedUserAclBlob();
    return ::lsetxattr(path.c_str(), "system.posix_acl_default", blob.data(), blob.size(), 0);
}

inline int setAttribute(const fs::path& path, const std::string& name, const std::string& value) {
    return ::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0);
}

// Runs `body` in a child process that ends with _exit where `body` asks for a
// crash: nothing of the child's in-process state (destructors, buffered
// clean-up) survives, exactly as after a real crash. Returns the child's status.
template <typename Body>
int runInCrashingChild(Body&& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            body();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    if (child < 0) {
        ADD_FAILURE() << "fork failed";
        return 128;
    }
    // Bounded: a child that hangs is killed and fails the test.
    const auto status = ForkedChild::waitForProcess(child);
    if (!status) return 128;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128;
}

// What a child run by `runInCrashingChildAnswering` ended with: its status
// and the text its body answered.
struct ChildAnswer {
    int status = 128;
    std::string text;
};

// Runs `body` in a child as `runInCrashingChild` does and hands the text it
// returns back through a pipe. A body that exits early answers nothing.
template <typename Body>
ChildAnswer runInCrashingChildAnswering(Body&& body) {
    int channel[2];
    if (::pipe(channel) != 0) return {128, "pipe failed"};
    ChildAnswer answer;
    answer.status = runInCrashingChild([&] {
        ::close(channel[0]);
        const std::string text = body();
        [[maybe_unused]] const auto written = ::write(channel[1], text.data(), text.size());
        ::close(channel[1]);
    });
    ::close(channel[1]);
    char buffer[256];
    for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
        answer.text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(channel[0]);
    return answer;
}

// Exit status a crash injector uses.
constexpr int kCrashedStatus = 42;

}  // namespace orvel::test_support
