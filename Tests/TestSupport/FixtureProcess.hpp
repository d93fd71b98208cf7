#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// What the fixtures that run one of this system's executables as a process
// of its own share: a private folder, a start with an environment of the
// fixture's choosing, bounded waits and a look at what is left running.
namespace orvel::test_support::fixture_process {

// A fresh folder under the temporary directory, canonical. Throws
// std::runtime_error.
std::filesystem::path makeFolder(const std::string& prefix);

// NAME=value of this process's PATH (or "/usr/bin:/bin") and of the sanitizer
// options it has, for a child started with an environment of its own.
std::vector<std::string> baseEnvironment();

// Starts `program` with `arguments` and exactly `environment` (NAME=value
// entries), standard input from /dev/null, standard output and error
// appended to `log`. The child is killed when the calling thread ends.
// Throws std::runtime_error saying why it could not be started.
pid_t start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment, const std::filesystem::path& log);

// Whether the child is still running (not reaped). A child that ended is
// reaped and its status stored in `status` when given.
bool running(pid_t child, int* status = nullptr);

// Whether the child has not ended yet; never reaps it.
bool alive(pid_t child);

// SIGTERM, then up to `timeout` for the child to end, then SIGKILL; reaped.
// The exit status, or 128 + the signal that ended it.
int terminate(pid_t child, std::chrono::milliseconds timeout);

// The exit status of a waitpid status (128 + signal for a signal).
int exitStatus(int waitStatus);

// Polls `done` (every few milliseconds) until it answers true or the deadline
// passes; answers its last answer.
bool waitUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done);

// The processes (other than this one) whose executable is `executable`.
std::vector<pid_t> processesRunning(const std::filesystem::path& executable);

// The whole file; empty when it cannot be read.
std::string fileText(const std::filesystem::path& path);

// Removes the folder and everything below it; never throws.
void removeFolder(const std::filesystem::path& folder) noexcept;

}  // namespace orvel::test_support::fixture_process
