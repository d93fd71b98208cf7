#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace orvel::test_support {

// Another process running one named role of this test binary, connected to
// the parent by a socket pair: the child tells the parent it is ready (for
// example holding a lock) and waits until the parent releases it.
//
// The child is this test executable started afresh: between fork and execve
// it makes only async-signal-safe calls (dup2, fcntl, execve, _exit), so it
// is sound however many threads the parent has (sanitizer runtimes and
// earlier tests included). The role then runs in a clean single-threaded
// process before any test does (see `ForkedChildRoleRunner` below); its
// result is the exit code, an exception exits with 99, a failed exec with 127.
//
// Every wait of the parent is bounded by `timeout`: a child that overruns it
// fails the test and is killed, so a stuck child never hangs the suite. A
// child not waited for is killed at the end.
//
// `waitForProcess`, `awaitEndWithoutReaping`, `awaitByte` and
// `awaitReadable` bound the waits of tests that fork a child which makes only
// async-signal-safe system calls itself.
class ForkedChild {
public:
    static constexpr std::chrono::seconds timeout{120};
    // The exit code `wait` answers for a child killed after overrunning `timeout`.
    static constexpr int timedOut = -2;
    // The descriptor of the channel in the child.
    static constexpr int channelDescriptor = 3;

    class Channel {
    public:
        explicit Channel(int socket) : socket_(socket) {}
        // Tells the parent that the child reached its point.
        void ready() const { sendByte(socket_); }
        // Blocks until the parent releases the child (or goes away).
        void awaitRelease() const { receiveByte(socket_, std::nullopt); }

    private:
        int socket_;
    };

    using Role = std::function<int(const Channel&, const std::vector<std::string>& arguments)>;

    // Registers a role under a unique name (at static initialisation).
    struct RegisterRole {
        RegisterRole(const std::string& name, Role role) {
            if (!roles().emplace(name, std::move(role)).second) {
                throw std::logic_error("role registered twice: " + name);
            }
        }
    };

    ForkedChild(const std::string& role, const std::vector<std::string>& arguments) {
        // Everything the child needs is prepared here, before the fork.
        std::error_code error;
        const std::string executable = std::filesystem::read_symlink("/proc/self/exe", error).string();
        if (error) throw std::runtime_error("no executable path");
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            // The child runs its role from the test environment's set-up,
            // which needs at least one selected test: no inherited filter.
            const std::string_view text(*entry);
            if (text.starts_with("ORVEL_FORKED_CHILD_") || text.starts_with("GTEST_")) continue;
            environment.emplace_back(*entry);
        }
        environment.push_back("ORVEL_FORKED_CHILD_ROLE=" + role);
        environment.push_back("ORVEL_FORKED_CHILD_ARGC=" + std::to_string(arguments.size()));
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            environment.push_back("ORVEL_FORKED_CHILD_ARG" + std::to_string(i) + "=" + arguments[i]);
        }
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string argv0 = executable;
        std::string everyTest = "--gtest_filter=*";
        char* argv[] = {argv0.data(), everyTest.data(), nullptr};

        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
        const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devNull < 0) {
            ::close(pair[0]);
            ::close(pair[1]);
            throw std::runtime_error("/dev/null");
        }
        pid_ = ::fork();
        if (pid_ < 0) {
            ::close(devNull);
            ::close(pair[0]);
            ::close(pair[1]);
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            // Async-signal-safe calls only from here on. The child's test
            // listing goes nowhere; its standard error stays for diagnostics.
            if (::dup2(devNull, STDOUT_FILENO) < 0) ::_exit(127);
            if (pair[1] == channelDescriptor) {
                if (::fcntl(channelDescriptor, F_SETFD, 0) != 0) ::_exit(127);
            } else if (::dup2(pair[1], channelDescriptor) < 0) {
                ::_exit(127);
            }
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        ::close(devNull);
        ::close(pair[1]);
        socket_ = pair[0];
    }
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;
    ~ForkedChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        ::close(socket_);
    }

    // True once the child signalled ready; false when it ended first or
    // overran `timeout` (which also fails the test).
    bool awaitReady() {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const bool ready = receiveByte(socket_, deadline);
        if (!ready && std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "the child process did not become ready within " << timeout.count() << " s";
        }
        return ready;
    }
    void release() { sendByte(socket_); }
    // The child's exit code; -1 when a signal ended it; `timedOut` when it
    // overran `timeout` and was killed (which also fails the test).
    int wait() {
        const auto status = waitStatus();
        if (!status) return timedOut;
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
    // The child's wait status (see waitpid); none when it overran `timeout`
    // and was killed (which also fails the test) or could not be waited for.
    std::optional<int> waitStatus() {
        const pid_t pid = pid_;
        pid_ = -1;
        return waitForProcess(pid);
    }
    // Everything the child writes to its channel (ForkedChild::channelDescriptor)
    // until it closes it, waiting at most `timeout` in all; what came so far
    // when it overran, which fails the test.
    std::string readUntilClosed() {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string text;
        char buffer[512];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ADD_FAILURE() << "the child process did not close its channel within " << timeout.count() << " s";
                return text;
            }
            pollfd entry{socket_, POLLIN, 0};
            const int polled = ::poll(&entry, 1, static_cast<int>(left.count()));
            if (polled < 0 && errno == EINTR) continue;
            if (polled < 0) return text;
            if (polled == 0) continue;
            const ssize_t got = ::read(socket_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return text;
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }
    // Without waiting: the child's exit code (-1 when a signal ended it) once
    // it has ended, none while it runs.
    std::optional<int> ended() {
        if (pid_ <= 0) return -1;
        int status = 0;
        pid_t reaped;
        while ((reaped = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (reaped == 0) return std::nullopt;
        pid_ = -1;
        if (reaped < 0) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Waits for the process `pid` (a child of this one) to end, at most
    // `timeout`: its wait status, or none when it could not be waited for or
    // overran `timeout`, in which case it is killed and the test fails.
    static std::optional<int> waitForProcess(pid_t pid) {
        if (pid <= 0) return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        for (;;) {
            const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
            if (reaped == pid) return status;
            if (reaped < 0 && errno != EINTR) return std::nullopt;
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "the child process did not end within " << timeout.count() << " s";
                ::kill(pid, SIGKILL);
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Waits at most `timeout` until `descriptor` has something to read (or
    // its other end closed); false when nothing came in time, which fails the
    // test.
    static bool awaitReadable(int descriptor) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd entry{descriptor, POLLIN, 0};
            const int polled = ::poll(&entry, 1, static_cast<int>(left.count()));
            if (polled > 0) return true;
            if (polled < 0 && errno != EINTR) return false;
        }
        ADD_FAILURE() << "no word from the child process within " << timeout.count() << " s";
        return false;
    }
    // Waits at most `timeout` for the child `pid` to end without reaping it
    // (its pid stays taken); false when it overran, which fails the test (the
    // child is left running for the caller to kill).
    static bool awaitEndWithoutReaping(pid_t pid) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            siginfo_t info{};
            const int waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG);
            if (waited == 0 && info.si_pid == pid) return true;
            if (waited < 0 && errno != EINTR) return false;
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "the child process did not end within " << timeout.count() << " s";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Reads one byte from `descriptor`, waiting at most `timeout`: false when
    // the other end closed, or when none came in time (which fails the test).
    static bool awaitByte(int descriptor) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const bool received = receiveByte(descriptor, deadline);
        if (!received && std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "no word from the child process within " << timeout.count() << " s";
        }
        return received;
    }

    // In a process started by ForkedChild: the exit code of its role, run
    // now. None in an ordinary test run.
    static std::optional<int> runRequestedRole() {
        const char* role = ::getenv("ORVEL_FORKED_CHILD_ROLE");
        if (role == nullptr) return std::nullopt;
        try {
            const auto found = roles().find(role);
            if (found == roles().end()) return 98;
            std::vector<std::string> arguments;
            const char* count = ::getenv("ORVEL_FORKED_CHILD_ARGC");
            const std::size_t argc = count == nullptr ? 0 : std::stoul(count);
            for (std::size_t i = 0; i < argc; ++i) {
                const char* argument = ::getenv(("ORVEL_FORKED_CHILD_ARG" + std::to_string(i)).c_str());
                arguments.emplace_back(argument == nullptr ? "" : argument);
            }
            return found->second(Channel(channelDescriptor), arguments);
        } catch (...) {
            return 99;
        }
    }

private:
    static std::map<std::string, Role>& roles() {
        static std::map<std::string, Role> registered;
        return registered;
    }

    static void sendByte(int socket) {
        const char byte = 'x';
        while (::send(socket, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
    }
    // One byte, waiting at most until `deadline` when one is given.
    static bool receiveByte(int socket, std::optional<std::chrono::steady_clock::time_point> deadline) {
        for (;;) {
            int wait = -1;
            if (deadline) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return false;
                wait = static_cast<int>(left.count());
            }
            pollfd entry{socket, POLLIN, 0};
            const int polled = ::poll(&entry, 1, wait);
            if (polled < 0 && errno == EINTR) continue;
            if (polled <= 0) return false;
            char byte = 0;
            ssize_t count;
            while ((count = ::read(socket, &byte, 1)) < 0 && errno == EINTR) {
            }
            return count == 1;
        }
    }

    pid_t pid_ = -1;
    int socket_ = -1;
};

// In a process that ForkedChild started, runs the requested role before any
// test and ends the process with its exit code; in an ordinary run it does
// nothing. The environment's SetUp runs after every role of every test file
// has been registered at static initialisation. Registered once per test
// executable that includes this header.
class ForkedChildRoleRunner : public ::testing::Environment {
public:
    void SetUp() override {
        if (const auto code = ForkedChild::runRequestedRole()) ::_exit(*code);
    }
};

[[maybe_unused]] inline ::testing::Environment* const forkedChildRoleRunner =
    ::testing::AddGlobalTestEnvironment(new ForkedChildRoleRunner);

}  // namespace orvel::test_support
