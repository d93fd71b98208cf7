/*
 * Starts programs for tests with an environment given in full, follows them by pid and ends them,
 * and can search /proc for processes of a given executable. `start` yields a child that the caller
 * must reap, through `running` or `terminate`. An exit status can be collected just once:
 * `running` consumes it when it finds the child ended, whereas `alive` looks without consuming.
 */
#include "TestSupport/FixtureProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "TestSupport/ChildDaemon.hpp"
#include "TestSupport/TemporaryRoots.hpp"

namespace orvel::test_support::fixture_process {

std::filesystem::path makeFolder(const std::string& prefix) {
    // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards. Resolving
    // symlinks then makes paths below it comparable as text with those the kernel reports.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    return std::filesystem::weakly_canonical(std::filesystem::path(pattern));
}

std::vector<std::string> baseEnvironment() {
    const char* path = std::getenv("PATH");
    // An empty PATH counts as unset. The sanitizer options are passed on because `start` clears
    // everything not listed here.
    std::vector<std::string> entries{std::string("PATH=") + (path != nullptr && *path != '\0' ? path : "/usr/bin:/bin")};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name); value != nullptr) {
            entries.push_back(std::string(name) + "=" + value);
        }
    }
    return entries;
}

pid_t start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment, const std::filesystem::path& log) {
    // env(1) replaces the environment and then becomes the program, so the
    // child's pid is the program's.
    std::vector<std::string> argv{"/usr/bin/env", "-i"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(program.string());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const int input = child_daemon::openOrThrow("/dev/null", O_RDONLY);
    int output = -1;
    try {
        // Output and errors share one appending descriptor, so they interleave in the log without
        // overwriting each other or an earlier run's text.
        output = child_daemon::openOrThrow(log, O_WRONLY | O_CREAT | O_APPEND);
        const pid_t child = child_daemon::spawn(argv, input, output, output);
        ::close(input);
        ::close(output);
        return child;
    } catch (...) {
        ::close(input);
        if (output >= 0) ::close(output);
        throw;
    }
}

int exitStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    // Follows the shell convention: a child ended by SIGKILL (9) gives 137, while a plain exit
    // with 3 gives 3.
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

bool running(pid_t child, int* status) {
    // Zero and negative pids would make waitpid wait for a process group or any child, and so reap
    // the wrong one.
    if (child <= 0) return false;
    int waitStatus = 0;
    pid_t got;
    do {
        got = ::waitpid(child, &waitStatus, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return true;
    // Only the call that reaps the child writes the status. A later call fails in waitpid, returns
    // false and leaves `*status` untouched.
    if (got == child && status != nullptr) *status = exitStatus(waitStatus);
    return false;
}

bool alive(pid_t child) {
    if (child <= 0) return false;
    siginfo_t info{};
    int result;
    do {
        // WNOWAIT leaves an ended child unreaped, so a later `running` or `terminate` can still
        // collect its status.
        result = ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    // Not a child of this process (or gone): running when it still exists.
    if (result < 0) return ::kill(child, 0) == 0;
    // `info` starts zeroed, and `si_pid` stays 0 when the child has not ended.
    return info.si_pid == 0;
}

int terminate(pid_t child, std::chrono::milliseconds timeout) {
    ::kill(child, SIGTERM);
    int status = -1;
    // A child that dies of SIGTERM gives 143, one that handles it and exits gives its own code.
    // The -1 remains if the child had already been reaped.
    const bool ended = waitUntil(std::chrono::steady_clock::now() + timeout, [&] { return !running(child, &status); });
    if (!ended) {
        ::kill(child, SIGKILL);
        int waitStatus = 0;
        while (::waitpid(child, &waitStatus, 0) < 0 && errno == EINTR) {
        }
        status = exitStatus(waitStatus);
    }
    return status;
}

bool waitUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
    for (;;) {
        if (done()) return true;
        // One last check, so a condition that became true during the final sleep still counts.
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<pid_t> processesRunning(const std::filesystem::path& executable) {
    std::vector<pid_t> found;
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == ::getpid()) continue;
        std::error_code unreadable;
        const auto target = std::filesystem::read_symlink(entry->path() / "exe", unreadable);
        if (unreadable) continue;
        const std::string text = target.string();
        // The comparison is textual, so `executable` must be absolute and free of symlinks. Linux
        // appends " (deleted)" once the file is unlinked; accepting it finds processes that
        // outlive their program file.
        if (text == executable.string() || text == executable.string() + " (deleted)") {
            // A zombie child of this process still shows its executable.
            if (std::ifstream stat(entry->path() / "stat"); stat) {
                std::string line((std::istreambuf_iterator<char>(stat)), {});
                // The process name sits in parentheses and may itself contain spaces or ")", so
                // the last one is taken: in "42 (a) b) Z 1" the state is two characters after it.
                const auto close = line.rfind(')');
                if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
            }
            found.push_back(pid);
        }
    }
    return found;
}

std::string fileText(const std::filesystem::path& path) { return child_daemon::fileText(path); }

void removeFolder(const std::filesystem::path& folder) noexcept {
    if (folder.empty()) return;
    removeTemporaryFolder(folder);
}

}  // namespace orvel::test_support::fixture_process
