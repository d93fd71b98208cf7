#pragma once

// Fixtures of the suites that run the daemon's executables as children: a
// run with its standard output and error captured, optionally as another
// user or under another umask, every wait bounded; and a snapshot of a tree
// (every entry's path, type, mode, owner and size) to prove a run created
// nothing.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace orvel::orvel_trusted_core::daemon_process_test_support {

namespace fs = std::filesystem;

struct DaemonRun {
    // The exit status, or nothing when a signal ended the child.
    std::optional<int> exitStatus;
    std::optional<int> signal;
    std::string standardOutput;
    std::string standardError;
};

struct DaemonLaunch {
    explicit DaemonLaunch(std::string executable, std::vector<std::string> arguments = {})
        : executable(std::move(executable)), arguments(std::move(arguments)) {}

    std::string executable;
    std::vector<std::string> arguments;
    // Added to (or replacing in) this process's environment.
    std::map<std::string, std::string> environment;
    // Dropped to (group first, supplementary groups cleared) before exec.
    std::optional<std::uint32_t> user;
    std::optional<mode_t> umask;
    fs::path workingDirectory = "/";
};

// A child still running after this long is killed and the run fails the test.
inline constexpr std::chrono::seconds kDaemonRunLimit{120};

inline void drainInto(int fd, std::string& text, bool& open) {
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        open = false;
    }
}

// Runs the launch to its end. Between fork and exec the child makes only
// async-signal-safe calls, so any number of threads in this process is fine.
inline DaemonRun runDaemon(const DaemonLaunch& launch) {
    std::vector<std::string> argumentTexts{launch.executable};
    argumentTexts.insert(argumentTexts.end(), launch.arguments.begin(), launch.arguments.end());
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : launch.environment) environment[name] = value;
    std::vector<std::string> environmentTexts;
    for (const auto& [name, value] : environment) environmentTexts.push_back(name + "=" + value);
    std::vector<char*> argv;
    for (auto& text : argumentTexts) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& text : environmentTexts) envp.push_back(text.data());
    envp.push_back(nullptr);

    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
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
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);

    DaemonRun run;
    bool outOpen = true;
    bool errOpen = true;
    const auto deadline = std::chrono::steady_clock::now() + kDaemonRunLimit;
    while (outOpen || errOpen) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(child, SIGKILL);
            ADD_FAILURE() << launch.executable << " ran past " << kDaemonRunLimit.count() << " s";
            break;
        }
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        if (!outOpen) fds[0].fd = -1;
        if (!errOpen) fds[1].fd = -1;
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) drainInto(out[0], run.standardOutput, outOpen);
        if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) drainInto(err[0], run.standardError, errOpen);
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

// Every entry below `root` (and `root` itself), or an empty map when it does
// not exist.
inline std::map<std::string, std::string> treeSnapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    const auto describe = [](const fs::path& path) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) return std::string("gone");
        return std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid) +
               " " + (S_ISDIR(info.st_mode) ? std::string("-") : std::to_string(info.st_size));
    };
    std::error_code error;
    if (!fs::exists(fs::symlink_status(root, error))) return entries;
    entries[root.string()] = describe(root);
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        entries[it->path().string()] = describe(it->path());
    }
    return entries;
}

}  // namespace orvel::orvel_trusted_core::daemon_process_test_support
