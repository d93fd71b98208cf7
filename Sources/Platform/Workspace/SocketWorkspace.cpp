/*
 * Finds and activates running instances of an application through Unix sockets, one per process,
 * at folder/identifier/pid.sock. An ActivationListener creates its socket and serves it on a
 * thread of its own; SocketWorkspace lists the sockets of live processes and sends one a request
 * line. Both sides must use the same WorkspaceRegistry to meet, and each checks the other's
 * credentials as the kernel reports them before exchanging anything. A request succeeds only when
 * the acknowledgement comes back, which the listener sends after its handler has returned.
 */
#include "Platform/Workspace/SocketWorkspace.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "Platform/Workspace/WorkspaceError.hpp"

namespace orvel::platform::workspace {
namespace {

namespace fs = std::filesystem;

// One exchange is a single line each way: "activate 1\n" is answered by "ok\n". The trailing space
// belongs to the word, so the digits start right after it.
constexpr std::string_view activateWord = "activate ";
constexpr std::string_view acknowledgement = "ok\n";
constexpr std::string_view socketSuffix = ".sock";

[[noreturn]] void throwSystem(const std::string& call) {
    const int code = errno;
    throw WorkspaceError(WorkspaceError::Case::systemCallFailed, call + ": " + std::strerror(code));
}

// The identifier becomes one folder name below the registry, so anything that could lead elsewhere
// is refused: "a/b" and ".." fail, "org.example.app" passes. The cast to unsigned keeps UTF-8
// bytes from 0x80 up from comparing as negative and being taken for control characters.
bool isValidBundleIdentifier(std::string_view identifier) {
    if (identifier.empty() || identifier == "." || identifier == "..") {
        return false;
    }
    return std::none_of(identifier.begin(), identifier.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '/' || byte < 0x20 || byte == 0x7f;
    });
}

// Sole owner of a descriptor, with -1 for none. Copying is deleted so that it is closed once;
// release() hands it on and leaves -1 behind.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// A folder of the registry may be trusted: a real folder of the user's,
// closed to everybody else.
bool isPrivateFolder(const fs::path& folder, uid_t uid) {
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) {
        return false;
    }
    // As lstat does not follow links, a symbolic link fails the folder test even when its target
    // would pass. Any group or other bit refuses the folder: 0750 & 077 is 050, while 0700 gives
    // 0.
    return S_ISDIR(status.st_mode) && status.st_uid == uid && (status.st_mode & 077) == 0;
}

// Creates one level only, so the parent must already exist. An existing folder is kept if it is a
// real folder of this user, and its mode is tightened, for example from 0755 to 0700.
void ensurePrivateFolder(const fs::path& folder, uid_t uid) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throwSystem("mkdir " + folder.string());
    }
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) {
        throwSystem("lstat " + folder.string());
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != uid) {
        throw WorkspaceError(WorkspaceError::Case::unsafeFolder, folder.string());
    }
    if ((status.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        throwSystem("chmod " + folder.string());
    }
}

sockaddr_un socketAddress(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The path needs room for its terminating null: with the 108 bytes Linux gives sun_path, 107
    // characters fit and 108 throw.
    if (text.size() >= sizeof(address.sun_path)) {
        throw WorkspaceError(WorkspaceError::Case::pathTooLong, text);
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

std::optional<ucred> peerCredentials(int fd) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials)) {
        return std::nullopt;
    }
    return credentials;
}

void setTimeouts(int fd, std::chrono::milliseconds deadline) {
    timeval value{};
    // 2500 ms becomes 2 s and 500000 µs. A zero value means no time-out at all to the kernel, so a
    // deadline of 0 waits without end.
    value.tv_sec = static_cast<time_t>(deadline.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((deadline.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof(value));
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a peer that has hung up into an error return; without it SIGPIPE
        // could end the process. A send may take only part of the bytes, hence the loop.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Reads up to and including the first line feed, at most `limit` bytes;
// nullopt on end of stream, error, time-out or an over-long line.
std::optional<std::string> readLine(int fd, std::size_t limit) {
    std::string line;
    char byte = 0;
    while (line.size() < limit) {
        const ssize_t got = ::recv(fd, &byte, 1, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return std::nullopt;
        }
        line.push_back(byte);
        if (byte == '\n') {
            return line;
        }
    }
    return std::nullopt;
}

std::optional<pid_t> pidOfSocketName(const std::string& name) {
    // Accepts just the names socketPath builds: "4711.sock" gives 4711, while ".sock",
    // "0123.sock", "12a.sock" and a number too large for pid_t give nothing. Refusing a leading
    // zero leaves each pid a single valid name.
    if (name.size() <= socketSuffix.size() || !name.ends_with(socketSuffix) || name.front() == '0') {
        return std::nullopt;
    }
    const std::string_view digits(name.data(), name.size() - socketSuffix.size());
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

}  // namespace

WorkspaceRegistry WorkspaceRegistry::forUser(const system::Environment& environment, const fs::path& home,
                                             uid_t uid) {
    if (const auto runtime = environment.nonEmpty("XDG_RUNTIME_DIR")) {
        return {fs::path(*runtime) / "quillbank", uid};
    }
    return {home / ".quillbank-runtime", uid};
}

fs::path WorkspaceRegistry::bundleFolder(std::string_view bundleIdentifier) const {
    if (!isValidBundleIdentifier(bundleIdentifier)) {
        throw WorkspaceError(WorkspaceError::Case::invalidBundleIdentifier, std::string(bundleIdentifier));
    }
    return folder / std::string(bundleIdentifier);
}

fs::path WorkspaceRegistry::socketPath(std::string_view bundleIdentifier, pid_t pid) const {
    return bundleFolder(bundleIdentifier) / (std::to_string(pid) + std::string(socketSuffix));
}

ProcessLiveness systemProcessLiveness() {
    // Signal 0 delivers nothing and only checks that the process exists; EPERM means it does but
    // belongs to another user. Zero and negative values are kept out because kill takes them as
    // process groups.
    return [](pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); };
}

SocketWorkspace::SocketWorkspace(WorkspaceRegistry registry, ProcessLiveness isAlive,
                                 std::chrono::milliseconds replyDeadline)
    : registry_(std::move(registry)), isAlive_(std::move(isAlive)), replyDeadline_(replyDeadline) {}

std::vector<RunningApplication> SocketWorkspace::runningApplications(std::string_view bundleIdentifier) {
    std::vector<RunningApplication> running;
    // Testing the identifier here gives an empty list where bundleFolder would throw. A registry
    // folder that does not exist yet also means that nothing is running.
    if (!isValidBundleIdentifier(bundleIdentifier) || !isPrivateFolder(registry_.folder, registry_.uid)) {
        return running;
    }
    const fs::path folder = registry_.bundleFolder(bundleIdentifier);
    if (!isPrivateFolder(folder, registry_.uid)) {
        return running;
    }
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto pid = pidOfSocketName(it->path().filename().string());
        struct stat status {};
        if (!pid || ::lstat(it->path().c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) ||
            status.st_uid != registry_.uid) {
            continue;
        }
        // Reached only for a socket of this user with a valid pid name, so the removal below
        // leaves other files in the folder alone.
        if (!isAlive_(*pid)) {
            // Left by an instance that ended without removing it.
            ::unlink(it->path().c_str());
            continue;
        }
        running.push_back({*pid, std::string(bundleIdentifier)});
    }
    // Directory order is unspecified; sorting by pid makes the result repeatable.
    std::sort(running.begin(), running.end(),
              [](const auto& a, const auto& b) { return a.processIdentifier < b.processIdentifier; });
    return running;
}

bool SocketWorkspace::activate(const RunningApplication& application, ActivationOptions options) {
    try {
        const sockaddr_un address =
            socketAddress(registry_.socketPath(application.bundleIdentifier, application.processIdentifier));
        FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) {
            return false;
        }
        // Set before connect, because on Linux the send time-out also bounds a connect that waits
        // for room in a full backlog.
        setTimeouts(fd.get(), replyDeadline_);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            return false;
        }
        // Only the listed instance itself, of this user, is told anything.
        const auto peer = peerCredentials(fd.get());
        if (!peer || peer->uid != registry_.uid || peer->pid != application.processIdentifier) {
            return false;
        }
        const std::string line =
            std::string(activateWord) + std::to_string(static_cast<std::uint32_t>(options)) + "\n";
        if (!sendAll(fd.get(), line)) {
            return false;
        }
        // The reply follows the handler, so the deadline has to cover the handler's run: a slower
        // one gives false here although it was called.
        return readLine(fd.get(), acknowledgement.size()) == std::optional<std::string>(acknowledgement);
    } catch (const WorkspaceError&) {
        return false;
    }
}

// The pid must be the calling process's own: the kernel records who called listen, and activate
// compares that with the pid in the socket's name.
ActivationListener::ActivationListener(const WorkspaceRegistry& registry, std::string_view bundleIdentifier,
                                       pid_t pid, Handler onActivate)
    : uid_(registry.uid), socketPath_(registry.socketPath(bundleIdentifier, pid)), onActivate_(std::move(onActivate)) {
    ensurePrivateFolder(registry.folder, registry.uid);
    ensurePrivateFolder(socketPath_.parent_path(), registry.uid);
    const sockaddr_un address = socketAddress(socketPath_);

    FileDescriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listening.get() < 0) {
        throwSystem("socket");
    }
    struct stat existing {};
    if (::lstat(socketPath_.c_str(), &existing) == 0) {
        // This pid's name: whatever socket is there was left by an earlier
        // process that had the same identifier.
        if (!S_ISSOCK(existing.st_mode)) {
            throw WorkspaceError(WorkspaceError::Case::unsafeFolder, socketPath_.string() + " is not a socket");
        }
        ::unlink(socketPath_.c_str());
    }
    if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        throwSystem("bind " + socketPath_.string());
    }
    // Nobody can connect before listen, so the mode is already in place when the first peer
    // arrives.
    if (::chmod(socketPath_.c_str(), 0600) != 0 || ::listen(listening.get(), 8) != 0) {
        // unlink may overwrite errno, so the code is kept and put back for throwSystem to report.
        const int code = errno;
        ::unlink(socketPath_.c_str());
        errno = code;
        throwSystem("listen " + socketPath_.string());
    }
    FileDescriptor stop(::eventfd(0, EFD_CLOEXEC));
    if (stop.get() < 0) {
        ::unlink(socketPath_.c_str());
        throwSystem("eventfd");
    }
    listenFD_ = listening.release();
    stopFD_ = stop.release();
    // Started last, since run() reads both descriptors at once.
    thread_ = std::thread([this] { run(); });
}

ActivationListener::~ActivationListener() {
    // An eventfd takes an 8-byte value, and writing it wakes the poll in run(). The join comes
    // before the closes so the thread never polls a closed descriptor; it also waits for a handler
    // in progress, so the handler itself must not destroy the listener.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopFD_, &one, sizeof(one));
    thread_.join();
    ::close(listenFD_);
    ::close(stopFD_);
    ::unlink(socketPath_.c_str());
}

void ActivationListener::run() {
    for (;;) {
        pollfd fds[2] = {{listenFD_, POLLIN, 0}, {stopFD_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Stop is looked at first, so a connection waiting at that moment goes unserved.
        if (fds[1].revents != 0) {
            return;
        }
        if (fds[0].revents != 0) {
            FileDescriptor connection(::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC));
            if (connection.get() >= 0) {
                // Connections are served one after another on this thread; while a handler runs,
                // later peers wait in the backlog.
                serve(connection.get());
            }
        }
    }
}

// Every refusal just returns, and the caller then closes the connection without a reply, which
// activate reports as false.
void ActivationListener::serve(int connection) {
    const auto peer = peerCredentials(connection);
    if (!peer || peer->uid != uid_) {
        return;
    }
    // Keeps a silent peer from holding up the only serving thread.
    setTimeouts(connection, std::chrono::seconds(2));
    const auto line = readLine(connection, maximumLine);
    if (!line || !line->starts_with(activateWord)) {
        return;
    }
    // readLine returns only lines ending in a line feed, which the last 1 takes off: "activate
    // 1\n" has 11 bytes, and 11 - 9 - 1 leaves one digit. "activate \n" leaves none and is refused
    // below.
    const std::string_view digits(line->data() + activateWord.size(), line->size() - activateWord.size() - 1);
    std::uint32_t options = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), options);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        return;
    }
    // An exception leaving the thread's function would end the whole process.
    try {
        onActivate_(static_cast<ActivationOptions>(options));
    } catch (...) {
        // The handler reports its own failures; the peer still hears back.
    }
    sendAll(connection, acknowledgement);
}

}  // namespace orvel::platform::workspace
