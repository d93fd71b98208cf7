#pragma once

// Fixtures of the end-to-end suite: a process kept running in the background
// with its standard error (or output) read into a buffer line by line, every
// wait bounded by a deadline; a wait for a folder to gain entries (inotify,
// no polling clock); and a run of the whole test inside a user namespace when
// the suite is not root.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvel::orvel_trusted_core::daemon_end_to_end_test_support {

namespace fs = std::filesystem;

// Long enough for a sanitised daemon's start-up on a loaded machine; a wait
// that runs out fails the test, it never decides a pass.
inline constexpr std::chrono::seconds kWaitLimit{120};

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

// A child started from `program` with `arguments` and the added environment;
// its standard input is a pipe the test holds, and one of its output streams
// (standard error by default, else standard output) is read into `text()` by
// a thread of its own. Killed with SIGKILL when it goes.
class BackgroundProcess {
public:
    struct Launch {
        fs::path program;
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        std::optional<mode_t> umask;
        bool readStandardOutput = false;
    };

    explicit BackgroundProcess(const Launch& launch) {
        std::vector<std::string> argumentTexts{launch.program.string()};
        argumentTexts.insert(argumentTexts.end(), launch.arguments.begin(), launch.arguments.end());
        std::vector<std::string> environmentTexts = environmentWith(launch.environment);
        std::vector<char*> argv;
        for (auto& text : argumentTexts) argv.push_back(text.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& text : environmentTexts) envp.push_back(text.data());
        envp.push_back(nullptr);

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
            if (launch.umask) ::umask(*launch.umask);
            ::execve(argv[0], argv.data(), envp.data());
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

    ~BackgroundProcess() {
        kill(SIGKILL);
        static_cast<void>(waitForExit());
        if (input_ >= 0) ::close(input_);
        if (reader_.joinable()) reader_.join();
    }
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    pid_t pid() const { return pid_; }

    std::string text() const {
        std::lock_guard guard(mutex_);
        return text_;
    }

    // Until the stream holds `needle`, the stream ends, or the limit passes.
    bool waitForText(const std::string& needle) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWaitLimit, [&] { return text_.find(needle) != std::string::npos || closed_; }) &&
               text_.find(needle) != std::string::npos;
    }

    void kill(int signal) {
        if (pid_ > 0 && !status_) ::kill(pid_, signal);
    }

    // How it ended: {exit status, signal}; the wait is bounded (then SIGKILL).
    struct Ending {
        std::optional<int> exitStatus;
        std::optional<int> signal;
    };
    Ending waitForExit() {
        if (status_) return *status_;
        if (pid_ <= 0) return {};
        {
            // The stream ends when the process (and every holder of the pipe) does.
            std::unique_lock lock(mutex_);
            if (!changed_.wait_for(lock, kWaitLimit, [&] { return closed_; })) {
                lock.unlock();
                ::kill(pid_, SIGKILL);
                ADD_FAILURE() << "a background process ran past the limit";
            }
        }
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        Ending ending;
        if (WIFEXITED(status)) ending.exitStatus = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) ending.signal = WTERMSIG(status);
        status_ = ending;
        return ending;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    bool closed_ = false;
    std::optional<Ending> status_;
};

inline std::size_t entryCount(const fs::path& folder) {
    std::size_t count = 0;
    std::error_code error;
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

// Waits until `folder` holds more than `count` entries, woken by the folder's
// own changes; false when the limit passes first.
inline bool waitForMoreEntries(const fs::path& folder, std::size_t count) {
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) return false;
    const bool added = ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO) >= 0;
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    bool grown = false;
    while (added && !(grown = entryCount(folder) > count)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fd{watch, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) > 0) {
            char events[4096];
            while (::read(watch, events, sizeof events) > 0) {
            }
        }
    }
    ::close(watch);
    return grown;
}

// The suite's tests need root: as root they run here; otherwise each one runs
// again as root of a new user namespace ("unshare -r"), and its outcome is
// that run's. True when the test must not go on here: it ran elsewhere, or
// `skipReason` says why it cannot run at all.
inline constexpr const char* kInUserNamespace = "ORVEL_DAEMON_END_TO_END_IN_USER_NAMESPACE";
inline bool runElsewhere(std::string& skipReason) {
    if (::geteuid() == 0) return false;
    if (std::getenv(kInUserNamespace) != nullptr) {
        ADD_FAILURE() << "inside the user namespace the test is still not root";
        return true;
    }
    if (std::system("unshare -r true >/dev/null 2>&1") != 0) {
        skipReason = "needs root: not root, and no user namespace could be entered (unshare -r)";
        return true;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        ADD_FAILURE() << "cannot find this test's executable to run it again: " << error.message();
        return true;
    }
    const std::string command = std::string(kInUserNamespace) + "=1 unshare -r '" + self.string() +
                                "' --gtest_filter='" + filter + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << "the run as root of a user namespace failed: " << command;
    return true;
}

// At the top of each test of the suite.
#define ORVEL_DAEMON_END_TO_END_AS_ROOT()                                                              \
    do {                                                                                               \
        std::string orvelSkipReason;                                                                   \
        if (::orvel::orvel_trusted_core::daemon_end_to_end_test_support::runElsewhere(orvelSkipReason)) { \
            if (!orvelSkipReason.empty()) GTEST_SKIP() << orvelSkipReason;                             \
            return;                                                                                    \
        }                                                                                              \
    } while (false)

}  // namespace orvel::orvel_trusted_core::daemon_end_to_end_test_support
