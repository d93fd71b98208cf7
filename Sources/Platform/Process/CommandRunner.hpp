#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvel::platform::process {

// The bounds of one command run.
struct CommandRunLimits {
    // Bytes kept per stream; a stream that passes it ends the run as
    // outputLimitExceeded and the program is asked to terminate.
    std::size_t outputLimit = 1048576;
    // How long the program may run before it is asked to terminate.
    std::chrono::nanoseconds deadline = std::chrono::seconds(30);
    // How long SIGTERM, and then SIGKILL, is given to end the program.
    std::chrono::nanoseconds terminationGrace = std::chrono::seconds(2);
    // How long both streams may stay open after the program has ended.
    std::chrono::nanoseconds drainGrace = std::chrono::seconds(5);
};

struct CommandTermination {
    enum class Kind { exited, signalled, timedOut, outputLimitExceeded };
    Kind kind = Kind::exited;
    // The exit status for exited, the signal number for signalled, else 0.
    std::int32_t value = 0;

    friend bool operator==(const CommandTermination&, const CommandTermination&) = default;
};

struct CommandOutcome {
    CommandTermination termination;
    std::vector<std::uint8_t> standardOutput;
    std::vector<std::uint8_t> standardError;

    friend bool operator==(const CommandOutcome&, const CommandOutcome&) = default;
};

// The program could not be started; nothing ran. Carries the system's error.
class CommandLaunchError : public std::runtime_error {
public:
    CommandLaunchError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

// The program ran but its run could not be completed as bounded.
class CommandRunError : public std::runtime_error {
public:
    enum class Kind {
        // A stream stayed open past the drain grace; the group was killed.
        drainsDidNotTerminate,
        // Reading a stream failed; description() is the system's text.
        readFailed,
    };
    CommandRunError(Kind kind, std::string description);
    Kind kind() const noexcept { return kind_; }
    const std::string& description() const noexcept { return description_; }

private:
    Kind kind_;
    std::string description_;
};

// Runs one external program by absolute path with an argument vector (never
// through a shell) and captures its two output streams within the limits.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // arguments excludes the program name; argv[0] is the executable path.
    virtual CommandOutcome run(const std::string& executable, const std::vector<std::string>& arguments,
                               const CommandRunLimits& limits) = 0;
};

// The Linux runner: posix_spawn with standard input from /dev/null, the fixed
// environment PATH=/usr/sbin:/usr/bin:/sbin:/bin and LC_ALL=C, every other
// descriptor closed, signal dispositions and mask reset, in a process group of
// its own. The program is signalled and reaped only through its pidfd; one poll
// loop drains both pipes against the monotonic deadline. Nothing the run
// started outlives it: the group is killed before the leader is reaped.
class PosixCommandRunner final : public CommandRunner {
public:
    CommandOutcome run(const std::string& executable, const std::vector<std::string>& arguments,
                       const CommandRunLimits& limits) override;

    static std::shared_ptr<CommandRunner> shared();
};

}  // namespace orvel::platform::process
