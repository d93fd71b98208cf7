// Helpers for driving orvel-socket-bridge as a real process: descriptors,
// temporary folders, a small worker on a Unix socket, a child process with
// captured standard error, and a few /proc readings.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace bridge_test {

using Clock = std::chrono::steady_clock;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Polls `condition` every few milliseconds until it holds or `timeout` ends.
bool waitUntil(const std::function<bool()>& condition, Clock::duration timeout);

bool writeAll(int fd, std::string_view data);

struct ReadResult {
    std::string data;
    bool eof = false;  // false: the deadline came first, or a read failed
    int error = 0;     // errno of a failed read
    // Ended by the peer: end of input, or a reset (a Unix stream socket closed
    // with unread input resets its peer).
    bool closed() const;
};
// Reads until end of input or until `timeout` has passed.
ReadResult readToEof(int fd, Clock::duration timeout);
// Reads one line, up to and including '\n'; nothing on end of input or timeout.
std::optional<std::string> readLine(int fd, Clock::duration timeout);

// Connects a stream socket to `path`, retrying while the file is missing or
// nobody listens yet.
Fd connectUnix(const std::string& path, Clock::duration timeout);

// A worker on a Unix stream socket that runs `handler` on its own thread for
// every connection it accepts and closes the connection when the handler
// returns.
class TestWorker {
public:
    using Handler = std::function<void(int fd)>;

    TestWorker(std::string path, Handler handler);
    ~TestWorker();
    TestWorker(const TestWorker&) = delete;
    TestWorker& operator=(const TestWorker&) = delete;

    // Binds the socket file without listening: connecting is refused.
    void bind();
    // Binds (if not yet bound) and starts accepting.
    void listen();
    // Stops accepting, wakes every handler (its connection is shut down) and
    // joins all threads. The socket file stays.
    void stop();

    int accepted() const { return accepted_.load(); }
    const std::string& path() const { return path_; }

private:
    void acceptLoop();

    std::string path_;
    Handler handler_;
    Fd listener_;
    Fd wakeRead_;
    Fd wakeWrite_;
    std::thread acceptThread_;
    std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::set<int> open_;
    std::atomic<int> accepted_{0};
    bool stopped_ = false;
};

// A child process with standard input from /dev/null and standard output and
// error captured in a file; killed and reaped on destruction if still running.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string outputPath);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The raw wait status once the child has ended within `timeout`.
    std::optional<int> waitExit(Clock::duration timeout);
    bool running();
    std::string output() const;
    // The lines of the output (each with its '\n') that the bridge wrote.
    std::vector<std::string> bridgeLines() const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string outputPath_;
};

// Readings from /proc/<pid>.
std::optional<int> taskCount(pid_t pid);
std::optional<int> fdCount(pid_t pid);
// Descriptors of the process that are sockets or pipes: the listener alone
// while no connection is open.
std::optional<int> streamCount(pid_t pid);
// User plus system CPU time of the whole process, all threads together.
std::optional<std::chrono::milliseconds> cpuTime(pid_t pid);
// Whether some thread of the process is blocked in a sleep system call;
// nothing when the threads' system calls cannot be read.
std::optional<bool> someThreadSleeping(pid_t pid);

std::string findProgram(const std::string& name);

}  // namespace bridge_test
