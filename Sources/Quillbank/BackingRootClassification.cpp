#include "Quillbank/BackingRootClassification.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "OrvelSyncModel/Accounts/DesktopBackingRootClassifier.hpp"
#include "OrvelSyncModel/Accounts/QuillbankStarterFiles.hpp"
#include "Platform/Files/UniqueFd.hpp"

namespace orvel::quillbank {

namespace {

using platform::crypto::Bytes;
using platform::files::UniqueFd;
using sync_model::QuillbankStarterFiles;

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Non-blocking, so a FIFO put in a starter file's place between the check and
// the open cannot hang the walk; never through a link.
constexpr int starterFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Reads at most `limit` bytes; false on a read error.
bool readAtMost(int fd, std::size_t limit, Bytes& out) {
    out.assign(limit, 0);
    std::size_t filled = 0;
    while (filled < limit) {
        const ssize_t count = ::read(fd, out.data() + filled, limit - filled);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (count == 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    out.resize(filled);
    return true;
}

// The names of one open folder, read a small batch at a time: the walk
// needs only the first few, and a crowded folder must not cost a large read.
class FolderEntries {
public:
    explicit FolderEntries(int fd) : fd_(fd) {}

    int fd() const { return fd_.get(); }
    // Whether the listing ended without an error.
    bool ended() const { return ended_; }

    // The next name; nothing at the end of the listing or on an error.
    std::optional<std::string_view> next() {
        if (offset_ == filled_) {
            const long count = ::syscall(SYS_getdents64, fd_.get(), buffer_, sizeof buffer_);
            if (count <= 0) {
                ended_ = count == 0;
                return std::nullopt;
            }
            filled_ = static_cast<std::size_t>(count);
            offset_ = 0;
        }
        // linux_dirent64: inode (8 bytes), offset (8), record length (2),
        // type (1), then the NUL-terminated name.
        const char* record = buffer_ + offset_;
        std::uint16_t length = 0;
        std::memcpy(&length, record + 16, sizeof length);
        if (length < 20 || length > filled_ - offset_) {
            // Not a listing this reader understands: an error.
            return std::nullopt;
        }
        offset_ += length;
        return std::string_view(record + 19);
    }

private:
    UniqueFd fd_;
    // Room for at least three records of the longest name.
    alignas(8) char buffer_[1024];
    std::size_t filled_ = 0;
    std::size_t offset_ = 0;
    bool ended_ = false;
};

// One classification: what the walk has seen so far. Every member function
// answers false as soon as the folder cannot be clean.
class Walk {
public:
    explicit Walk(const BackingRootClassification::OpenAt& openAt)
        : openAt_(openAt),
          entryLimit_(QuillbankStarterFiles::contents().size() + QuillbankStarterFiles::directories().size()) {}

    int open(int directoryFd, const char* name, int flags) const {
        return openAt_ ? openAt_(directoryFd, name, flags) : ::openat(directoryFd, name, flags);
    }

    // Walks the folder open at `folderFd` (taken over), whose relative path
    // is `relative` ("" for the root), depth first.
    bool folder(int folderFd, const std::string& relative) {
        FolderEntries entries(folderFd);
        while (true) {
            const auto name = entries.next();
            if (!name) {
                // The end of the listing, or an error that stops the walk.
                return entries.ended();
            }
            if (*name == "." || *name == "..") {
                continue;
            }
            const std::string entryName(*name);
            if (!entry(entries.fd(), entryName, relative.empty() ? entryName : relative + "/" + entryName)) {
                return false;
            }
        }
    }

    bool isClean() const { return sync_model::DesktopBackingRootClassifier::isClean(files_, directories_); }

private:
    bool entry(int directoryFd, const std::string& name, const std::string& relative) {
        if (++count_ > entryLimit_) {
            return false;
        }
        struct stat info {};
        if (::fstatat(directoryFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return false;
        }
        if (S_ISDIR(info.st_mode)) {
            if (!QuillbankStarterFiles::directories().contains(relative) || !directories_.insert(relative).second) {
                return false;
            }
            const int child = open(directoryFd, name.c_str(), folderFlags);
            return child >= 0 && folder(child, relative);
        }
        if (S_ISREG(info.st_mode)) {
            return starterFile(directoryFd, name, relative, info);
        }
        // A symbolic link, FIFO, socket or device.
        return false;
    }

    bool starterFile(int directoryFd, const std::string& name, const std::string& relative,
                     const struct stat& listed) {
        const auto& contents = QuillbankStarterFiles::contents();
        const auto expected = contents.find(relative);
        if (expected == contents.end() || files_.contains(relative)) {
            return false;
        }
        const auto size = expected->second.size();
        if (listed.st_size < 0 || static_cast<std::uint64_t>(listed.st_size) != size) {
            return false;
        }
        const UniqueFd file(open(directoryFd, name.c_str(), starterFileFlags));
        if (!file.valid()) {
            return false;
        }
        // What was opened, not what was listed, must be the regular file.
        struct stat opened {};
        if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
            return false;
        }
        Bytes bytes;
        if (!readAtMost(file.get(), size + 1, bytes) || bytes != expected->second) {
            return false;
        }
        files_.emplace(relative, std::move(bytes));
        return true;
    }

    const BackingRootClassification::OpenAt& openAt_;
    const std::size_t entryLimit_;
    std::size_t count_ = 0;
    std::map<std::string, Bytes> files_;
    std::set<std::string> directories_;
};

}  // namespace

std::filesystem::path BackingRootClassification::root(const platform::system::SystemRoots& roots) {
    return roots.inHome(relativePath);
}

bool BackingRootClassification::isClean(const std::filesystem::path& root, const OpenAt& openAt) {
    // The folder itself is judged without following a link: a link there,
    // even one whose target does not exist, is not clean.
    struct stat info {};
    if (::lstat(root.c_str(), &info) != 0) {
        // Nothing there (or an ancestor is no folder): clean.
        return errno == ENOENT || errno == ENOTDIR;
    }
    if (!S_ISDIR(info.st_mode)) {
        return false;
    }
    Walk walk(openAt);
    const int folder = walk.open(AT_FDCWD, root.c_str(), folderFlags);
    if (folder < 0 || !walk.folder(folder, "")) {
        return false;
    }
    return walk.isClean();
}

bool backingRootIsClean(const platform::system::SystemRoots& roots) {
    return BackingRootClassification::isClean(BackingRootClassification::root(roots));
}

}  // namespace orvel::quillbank
