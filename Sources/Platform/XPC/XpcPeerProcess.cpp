#include "Platform/XPC/XpcPeerProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

namespace orvel::platform::xpc {

namespace {

#ifndef SO_PEERPIDFD
constexpr int SO_PEERPIDFD = 77;
#endif

// Reads a small /proc file whole; nothing when it cannot be opened or read.
std::optional<std::string> readProcFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    files::UniqueFd owner(fd);
    std::string text;
    char buffer[1024];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > 65536) return std::nullopt;
    }
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The fields of "<pid>/stat" this layer reads.
struct ProcStat {
    char state = '?';
    std::uint64_t session = 0;
    std::uint64_t startTime = 0;
};

std::optional<ProcStat> readProcStat(const std::filesystem::path& procRoot, std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    const auto text = readProcFile(procRoot / std::to_string(pid) / "stat");
    if (!text) return std::nullopt;
    // The command name (field 2) is in parentheses and may hold spaces and
    // parentheses itself: the last ')' ends it. Field 3 follows.
    const std::size_t close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*text).substr(close + 1);
    ProcStat stat;
    int field = 3;
    while (field <= 22) {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
        if (rest.empty()) return std::nullopt;
        std::size_t length = rest.find_first_of(" \n");
        if (length == std::string_view::npos) length = rest.size();
        const std::string_view token = rest.substr(0, length);
        rest.remove_prefix(length);
        if (field == 3) {
            if (token.size() != 1) return std::nullopt;
            stat.state = token.front();
        } else if (field == 6) {
            const auto value = parseUnsigned(token);
            if (!value) return std::nullopt;
            stat.session = *value;
        } else if (field == 22) {
            const auto value = parseUnsigned(token);
            if (!value) return std::nullopt;
            stat.startTime = *value;
        }
        ++field;
    }
    return stat;
}

// Now, in the clock ticks since boot that start times are counted in.
std::uint64_t ticksSinceBoot() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const auto perSecond = static_cast<std::uint64_t>(ticks > 0 ? ticks : 100);
    return static_cast<std::uint64_t>(now.tv_sec) * perSecond +
           static_cast<std::uint64_t>(now.tv_nsec) * perSecond / 1'000'000'000ULL;
}

// Whether the process a pidfd names has not been reaped. EPERM means it
// exists but this process may not signal it.
bool pidfdAlive(int pidfd) {
    if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0) return true;
    return errno == EPERM;
}

bool running(char state) { return state != 'Z' && state != 'X' && state != 'x'; }

// Whether `fd` lies on a procfs mount (a test's stand-in folder does not).
bool onProcfs(int fd) {
    constexpr long procSuperMagic = 0x9fa0;
    struct statfs info {};
    return ::fstatfs(fd, &info) == 0 && static_cast<long>(info.f_type) == procSuperMagic;
}

XpcPeerProcess::ImageIdentity imageOf(const struct stat& info) {
    return XpcPeerProcess::ImageIdentity{static_cast<std::uint64_t>(info.st_dev),
                                         static_cast<std::uint64_t>(info.st_ino),
                                         static_cast<std::int64_t>(info.st_size),
                                         static_cast<std::int64_t>(info.st_mtim.tv_sec),
                                         static_cast<std::int64_t>(info.st_mtim.tv_nsec),
                                         static_cast<std::int64_t>(info.st_ctim.tv_sec),
                                         static_cast<std::int64_t>(info.st_ctim.tv_nsec)};
}

}  // namespace

XpcPeerProcess::XpcPeerProcess(XpcConnectionFacts facts, files::UniqueFd pidfd, std::filesystem::path procRoot,
                               std::optional<ImageIdentity> image, files::UniqueFd processDirectory)
    : facts_(facts),
      pidfd_(std::move(pidfd)),
      procRoot_(std::move(procRoot)),
      image_(image),
      processDirectory_(std::move(processDirectory)),
      directoryOnProc_(processDirectory_.valid() && onProcfs(processDirectory_.get())),
      imagePath_((procRoot_ / std::to_string(facts_.processIdentifier) / "exe").string()) {}

std::optional<XpcPeerProcess::ImageIdentity> XpcPeerProcess::imageIdentity(const std::filesystem::path& procRoot,
                                                                           std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    struct stat info {};
    if (::stat((procRoot / std::to_string(pid) / "exe").c_str(), &info) != 0) return std::nullopt;
    return imageOf(info);
}

std::optional<XpcPeerProcess::ImageIdentity> XpcPeerProcess::imageIdentityOfDescriptor(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return imageOf(info);
}

bool XpcPeerProcess::isSameImage() const {
    if (!image_) return true;
    if (facts_.processIdentifier <= 0) return false;
    struct stat info {};
    const int found = processDirectory_.valid() ? ::fstatat(processDirectory_.get(), "exe", &info, 0)
                                                : ::stat(imagePath_.c_str(), &info);
    if (found != 0) return false;
    return imageOf(info) == *image_;
}

bool XpcPeerProcess::isSamePinnedImage() const {
    if (!image_ || !directoryOnProc_) return isSameProcess() && isSameImage();
    struct stat info {};
    if (::fstatat(processDirectory_.get(), "exe", &info, 0) != 0) return false;
    return imageOf(info) == *image_;
}

std::optional<std::int32_t> XpcPeerProcess::auditSessionIdentifier(const std::filesystem::path& procRoot,
                                                                   std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    const auto text = readProcFile(procRoot / std::to_string(pid) / "sessionid");
    if (text) {
        std::string_view value(*text);
        while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
        const auto number = parseUnsigned(value);
        if (!number || *number > 0xffffffffULL) return std::nullopt;
        // 4294967295 is the unset session and reads as -1 like every other
        // value above the signed range.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(*number));
    }
    // No audit sessions in this kernel: the POSIX session stands in.
    const auto stat = readProcStat(procRoot, pid);
    if (!stat || stat->session > 0x7fffffffULL) return std::nullopt;
    return static_cast<std::int32_t>(stat->session);
}

std::optional<std::uint64_t> XpcPeerProcess::startTime(const std::filesystem::path& procRoot, std::int32_t pid) {
    const auto stat = readProcStat(procRoot, pid);
    if (!stat) return std::nullopt;
    return stat->startTime;
}

std::shared_ptr<const XpcPeerProcess> XpcPeerProcess::fromSocket(int socketFd, const std::filesystem::path& procRoot) {
    const std::uint64_t calledAt = ticksSinceBoot();

    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials ||
        credentials.pid <= 0) {
        return nullptr;
    }
    const std::int32_t pid = credentials.pid;

    files::UniqueFd pidfd;
    bool fromKernel = false;
    int received = -1;
    length = sizeof received;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &received, &length) == 0 && received >= 0) {
        pidfd.reset(received);
        fromKernel = true;
    } else if (errno == ENOPROTOOPT || errno == EINVAL || errno == EOPNOTSUPP) {
        const long opened = ::syscall(SYS_pidfd_open, pid, 0);
        if (opened < 0) return nullptr;
        pidfd.reset(static_cast<int>(opened));
    } else {
        return nullptr;  // the peer is gone
    }

    const auto stat = readProcStat(procRoot, pid);
    if (!stat || !running(stat->state)) return nullptr;
    // The start time just read belongs to the pidfd's process only when that
    // process is still there after the read (until it is reaped its pid
    // cannot be given to another).
    if (!pidfdAlive(pidfd.get())) return nullptr;
    // A pidfd opened by pid names whoever holds the pid now; a process that
    // started after this call cannot be the one that connected.
    if (!fromKernel && stat->startTime > calledAt) return nullptr;

    const auto session = auditSessionIdentifier(procRoot, pid);
    if (!session) return nullptr;
    // The process's directory names that process for as long as it is held
    // (a later holder of the pid has a directory of its own), so it is opened
    // only now that the pidfd's process is known to hold the pid, and the
    // image is read through it.
    files::UniqueFd processDirectory(
        ::open((procRoot / std::to_string(pid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::optional<ImageIdentity> image;
    struct stat info {};
    if (processDirectory.valid() ? ::fstatat(processDirectory.get(), "exe", &info, 0) == 0
                                 : ::stat((procRoot / std::to_string(pid) / "exe").c_str(), &info) == 0) {
        image = imageOf(info);
    }
    if (!pidfdAlive(pidfd.get())) return nullptr;

    XpcConnectionFacts facts;
    facts.auditSessionIdentifier = *session;
    facts.effectiveUserIdentifier = credentials.uid;
    facts.effectiveGroupIdentifier = credentials.gid;
    facts.processIdentifier = pid;
    facts.processStartTime = stat->startTime;
    return std::make_shared<const XpcPeerProcess>(facts, std::move(pidfd), procRoot, image,
                                                  std::move(processDirectory));
}

bool XpcPeerProcess::isSameProcess() const {
    if (pidfd_.valid()) {
        // The pidfd names the very process that connected (pinned with its
        // start time). While that process has not been reaped its pid cannot
        // name another, so its start time is the recorded one. A pidfd polls
        // readable from the moment its process has exited, and stays so once
        // the process is reaped (then with a hang-up as well), so one poll
        // tells whether it still runs: this runs for every message.
        pollfd exited{pidfd_.get(), POLLIN, 0};
        int ready = 0;
        do {
            ready = ::poll(&exited, 1, 0);
        } while (ready < 0 && errno == EINTR);
        return ready == 0;
    }
    // Without a pidfd only the pid's start time tells.
    const auto stat = readProcStat(procRoot_, facts_.processIdentifier);
    return stat && running(stat->state) && stat->startTime == facts_.processStartTime;
}

}  // namespace orvel::platform::xpc
