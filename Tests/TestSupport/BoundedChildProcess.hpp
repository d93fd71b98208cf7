#pragma once

// Child processes of a test, every wait bounded by a limit: a run to its end
// with its standard output and error captured (optionally as another user,
// under another umask or in another working directory), and a process kept
// running in the background with one of its output streams read into a
// buffer by a thread of its own. Between fork and exec the child makes only
// async-signal-safe calls, so any number of threads in the test process is
// fine, and it keeps no descriptor of the test process but its standard
// three (a test's mount or listening socket never lives on in a child).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace orvel::test_support {

// Long enough for a sanitised daemon's start-up on a loaded machine; a wait
// that runs out fails the test, it never decides a pass.
inline constexpr std::chrono::seconds kChildProcessWaitLimit{120};

// This process's environment with `added` added (or replacing), as
// "NAME=value" texts.
inline std::vector<std::string> environmentWith(const std::map<std::string, std::string>& added) {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : added) environment[name] = value;
    std::vector<std::string> texts;
    for (const auto& [name, value] : environment) texts.push_back(name + "=" + value);
    return texts;
}

// The argument and environment vectors of one exec, owning their texts:
// `program` then `arguments`, and this process's environment with
// `environment` added. Built before the fork, so the child only reads them.
struct ExecVectors {
    ExecVectors(std::string program, const std::vector<std::string>& arguments,
                const std::map<std::string, std::string>& environment)
        : argumentTexts{std::move(program)}, environmentTexts(environmentWith(environment)) {
        argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
        for (auto& text : argumentTexts) argv.push_back(text.data());
        argv.push_back(nullptr);
        for (auto& text : environmentTexts) envp.push_back(text.data());
        envp.push_back(nullptr);
    }
    ExecVectors(const ExecVectors&) = delete;
    ExecVectors& operator=(const ExecVectors&) = delete;

    std::vector<std::string> argumentTexts;
    std::vector<std::string> environmentTexts;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

struct ChildProcessRun {
    // The exit status, or nothing when a signal ended the child.
    std::optional<int> exitStatus;
    std::optional<int> signal;
    std::string standardOutput;
    std::string standardError;
    // The child ran past its limit and was killed.
    bool timedOut = false;
};

struct ChildProcessLaunch {
    explicit ChildProcessLaunch(std::string executable, std::vector<std::string> arguments = {})
        : executable(std::move(executable)), arguments(std::move(arguments)) {}

    std::string executable;
    std::vector<std::string> arguments;
    // Added to (or replacing in) this process's environment.
    std::map<std::string, std::string> environment;
    // Dropped to (group first, supplementary groups cleared) before exec.
    std::optional<std::uint32_t> user;
    std::optional<mode_t> umask;
    std::filesystem::path workingDirectory = "/";
    // A child still running after this long is killed and the run fails the test.
    std::chrono::seconds limit = kChildProcessWaitLimit;
};

inline void drainChildStream(int fd, std::string& text, bool& open) {
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        open = false;
    }
}

// Runs the launch to its end.
inline ChildProcessRun runChildProcess(const ChildProcessLaunch& launch) {
    ExecVectors exec(launch.executable, launch.arguments, launch.environment);

    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close_range(3, ~0U, 0);
        if (::chdir(launch.workingDirectory.c_str()) != 0) ::_exit(126);
        if (launch.umask) ::umask(*launch.umask);
        if (launch.user) {
            const gid_t group = static_cast<gid_t>(*launch.user);
            const uid_t user = static_cast<uid_t>(*launch.user);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
                ::setresuid(user, user, user) != 0) {
                ::_exit(125);
            }
        }
        ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);

    ChildProcessRun run;
    bool outOpen = true;
    bool errOpen = true;
    const auto deadline = std::chrono::steady_clock::now() + launch.limit;
    while (outOpen || errOpen) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(child, SIGKILL);
            run.timedOut = true;
            ADD_FAILURE() << launch.executable << " ran past " << launch.limit.count() << " s";
            break;
        }
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        if (!outOpen) fds[0].fd = -1;
        if (!errOpen) fds[1].fd = -1;
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) drainChildStream(out[0], run.standardOutput, outOpen);
        if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) drainChildStream(err[0], run.standardError, errOpen);
    }
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    return run;
}

// A child started from `program` with `arguments` and the added environment;
// its standard input is a pipe the test holds, and one of its output streams
// (standard error by default, else standard output) is read into `text()` by
// a thread of its own. Killed with SIGKILL when it goes.
class BackgroundChildProcess {
public:
    struct Launch {
        std::filesystem::path program;
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        std::optional<mode_t> umask;
        bool readStandardOutput = false;
        // The bound of `waitForText` and `waitForExit`.
        std::chrono::seconds limit = kChildProcessWaitLimit;
    };

    explicit BackgroundChildProcess(const Launch& launch) : limit_(launch.limit) {
        ExecVectors exec(launch.program.string(), launch.arguments, launch.environment);

        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::dup2(input[0], 0);
            ::dup2(launch.readStandardOutput ? output[1] : devNull, 1);
            ::dup2(launch.readStandardOutput ? devNull : output[1], 2);
            ::close_range(3, ~0U, 0);
            if (launch.umask) ::umask(*launch.umask);
            ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
            ::_exit(127);
        }
        ::close(devNull);
        ::close(input[0]);
        ::close(output[1]);
        input_ = input[1];
        reader_ = std::thread([this, fd = output[0]] {
            char buffer[4096];
            while (true) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                std::lock_guard guard(mutex_);
                if (n <= 0) {
                    closed_ = true;
                    changed_.notify_all();
                    break;
                }
                text_.append(buffer, static_cast<std::size_t>(n));
                changed_.notify_all();
            }
            ::close(fd);
        });
    }

    ~BackgroundChildProcess() {
        kill(SIGKILL);
        static_cast<void>(waitForExit());
        if (input_ >= 0) ::close(input_);
        if (reader_.joinable()) reader_.join();
    }
    BackgroundChildProcess(const BackgroundChildProcess&) = delete;
    BackgroundChildProcess& operator=(const BackgroundChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    std::string text() const {
        std::lock_guard guard(mutex_);
        return text_;
    }

    // Until the stream holds `needle`, the stream ends, or the limit passes.
    bool waitForText(const std::string& needle) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit_, [&] { return text_.find(needle) != std::string::npos || closed_; }) &&
               text_.find(needle) != std::string::npos;
    }

    // Whether it has not been waited for yet (it may have ended already).
    bool running() const { return pid_ > 0 && !status_; }

    void kill(int signal) {
        if (pid_ > 0 && !status_) ::kill(pid_, signal);
    }

    // How it ended: {exit status, signal}; the wait is bounded (then SIGKILL).
    struct Ending {
        std::optional<int> exitStatus;
        std::optional<int> signal;
        bool timedOut = false;
    };
    Ending waitForExit() {
        if (status_) return *status_;
        if (pid_ <= 0) return {};
        bool timedOut = false;
        {
            // The stream ends when the process (and every holder of the pipe) does.
            std::unique_lock lock(mutex_);
            if (!changed_.wait_for(lock, limit_, [&] { return closed_; })) {
                lock.unlock();
                ::kill(pid_, SIGKILL);
                timedOut = true;
                ADD_FAILURE() << "a background process ran past the limit";
            }
        }
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        Ending ending;
        if (WIFEXITED(status)) ending.exitStatus = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) ending.signal = WTERMSIG(status);
        ending.timedOut = timedOut;
        status_ = ending;
        return ending;
    }

private:
    std::chrono::seconds limit_;
    pid_t pid_ = -1;
    int input_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    bool closed_ = false;
    std::optional<Ending> status_;
};

}  // namespace orvel::test_support
