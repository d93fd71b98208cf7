#include "SocketBridgeTests/BridgeHarness.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace bridge_test {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

int remainingMilliseconds(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        throw std::invalid_argument("socket path too long: " + path);
    }
    memcpy(address.sun_path, path.data(), path.size());
    return address;
}

// Waits until `fd` is readable; false when the deadline passed first.
bool waitReadable(int fd, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        const int ready = poll(&entry, 1, remainingMilliseconds(deadline));
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            return false;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

void Fd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

TempDir::TempDir() {
    char pattern[] = "/tmp/qbsb.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        fail("mkdtemp");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code error;
    // Restore access to anything a test locked down so it can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, error);
}

bool waitUntil(const std::function<bool()>& condition, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool ReadResult::closed() const {
    return eof || error == ECONNRESET;
}

ReadResult readToEof(int fd, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    ReadResult result;
    char buffer[65536];
    while (waitReadable(fd, deadline)) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) {
            result.eof = true;
            return result;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            result.error = errno;
            return result;
        }
        result.data.append(buffer, static_cast<size_t>(n));
    }
    return result;
}

std::optional<std::string> readLine(int fd, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string line;
    while (waitReadable(fd, deadline)) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::nullopt;
        }
        line.push_back(c);
        if (c == '\n') {
            return line;
        }
    }
    return std::nullopt;
}

Fd connectUnix(const std::string& path, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    const sockaddr_un address = unixAddress(path);
    for (;;) {
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) {
            fail("socket");
        }
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return fd;
        }
        if ((errno != ENOENT && errno != ECONNREFUSED && errno != EINTR) || Clock::now() >= deadline) {
            return Fd();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TestWorker::TestWorker(std::string path, Handler handler) : path_(std::move(path)), handler_(std::move(handler)) {}

TestWorker::~TestWorker() {
    stop();
}

void TestWorker::bind() {
    if (listener_.valid()) {
        return;
    }
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    listener_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_.valid()) {
        fail("socket");
    }
    const sockaddr_un address = unixAddress(path_);
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail("bind " + path_);
    }
}

void TestWorker::listen() {
    bind();
    if (::listen(listener_.get(), 1024) != 0) {
        fail("listen");
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    wakeRead_ = Fd(pipeFds[0]);
    wakeWrite_ = Fd(pipeFds[1]);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

void TestWorker::acceptLoop() {
    for (;;) {
        pollfd entries[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (entries[1].revents != 0) {
            return;
        }
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        accepted_.fetch_add(1);
        std::lock_guard lock(mutex_);
        open_.insert(fd);
        connections_.emplace_back([this, fd] {
            handler_(fd);
            std::lock_guard innerLock(mutex_);
            open_.erase(fd);
            ::close(fd);
        });
    }
}

void TestWorker::stop() {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    if (acceptThread_.joinable()) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t ignored = ::write(wakeWrite_.get(), &byte, 1);
        acceptThread_.join();
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        for (int fd : open_) {
            ::shutdown(fd, SHUT_RDWR);
        }
        threads.swap(connections_);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    listener_.reset();
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           std::string outputPath)
    : outputPath_(std::move(outputPath)) {
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : env) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int error = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        errno = error;
        fail("posix_spawn " + argv[0]);
    }
}

ChildProcess::~ChildProcess() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        waitExit(std::chrono::seconds(10));
    }
}

std::optional<int> ChildProcess::waitExit(Clock::duration timeout) {
    waitUntil(
        [this] {
            if (status_) {
                return true;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
            }
            return status_.has_value();
        },
        timeout);
    return status_;
}

bool ChildProcess::running() {
    return !waitExit(Clock::duration::zero()).has_value();
}

std::string ChildProcess::output() const {
    std::ifstream in(outputPath_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> ChildProcess::bridgeLines() const {
    std::vector<std::string> lines;
    std::istringstream in(output());
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("orvel socket bridge: ", 0) == 0) {
            lines.push_back(line + (in.eof() ? "" : "\n"));
        }
    }
    return lines;
}

namespace {

std::optional<int> countEntries(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return std::nullopt;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

}  // namespace

std::optional<int> taskCount(pid_t pid) {
    return countEntries("/proc/" + std::to_string(pid) + "/task");
}

std::optional<int> fdCount(pid_t pid) {
    return countEntries("/proc/" + std::to_string(pid) + "/fd");
}

std::optional<int> streamCount(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return std::nullopt;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        char target[256] = {};
        const ssize_t n = ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        const std::string_view link(target, n > 0 ? static_cast<size_t>(n) : 0);
        if (link.starts_with("socket:") || link.starts_with("pipe:")) {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

std::optional<std::chrono::milliseconds> cpuTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    // After the command name: state is field 3, utime field 14, stime field 15.
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) {
            utime = std::stoull(field);
        } else if (index == 15) {
            stime = std::stoull(field);
        }
    }
    if (!fields) {
        return std::nullopt;
    }
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    return std::chrono::milliseconds((utime + stime) * 1000 / static_cast<unsigned long long>(ticksPerSecond));
}

std::optional<bool> someThreadSleeping(pid_t pid) {
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(taskDir.c_str());
    if (dir == nullptr) {
        return std::nullopt;
    }
    bool readable = false;
    bool sleeping = false;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream in(taskDir + "/" + entry->d_name + "/syscall");
        long number = -1;
        if (!(in >> number)) {
            continue;
        }
        readable = true;
        if ((number == SYS_clock_nanosleep
#ifdef SYS_nanosleep
                             || number == SYS_nanosleep
#endif
                             )) {
            sleeping = true;
        }
    }
    ::closedir(dir);
    if (!readable) {
        return std::nullopt;
    }
    return sleeping;
}

std::string findProgram(const std::string& name) {
    const char* path = ::getenv("PATH");
    std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/bin:/bin:/usr/sbin:/sbin";
    std::istringstream in(dirs);
    std::string dir;
    while (std::getline(in, dir, ':')) {
        if (dir.empty()) {
            continue;
        }
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

}  // namespace bridge_test
