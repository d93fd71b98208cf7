/*
 * Starts a program with posix_spawn, collects its standard output and standard error through two
 * pipes, and turns the way it ended into a CommandOutcome. One ppoll loop in run watches the pipes
 * and the program's pidfd while a phase with its own end time moves from running through SIGTERM
 * and SIGKILL to draining. SpawnedChild keeps the leader unreaped until its group has been killed,
 * because the pid names that group only until then. Launch problems throw CommandLaunchError;
 * failed reads, polls or waits and pipes that stay open throw CommandRunError.
 */
#include "Platform/Process/CommandRunner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace orvel::platform::process {

// The base class is initialised first, so description is still intact for the message when it is
// moved into the member. For drainsDidNotTerminate the message leaves the description out.
CommandRunError::CommandRunError(Kind kind, std::string description)
    : std::runtime_error(kind == Kind::drainsDidNotTerminate ? "command output drains did not terminate"
                                                              : "command output read failed: " + description),
      kind_(kind),
      description_(std::move(description)) {}

namespace {

using MonotonicClock = std::chrono::steady_clock;

// Called through syscall(2): this C library declares the wrappers without C
// linkage for C++ callers.
int openPidDescriptor(pid_t pid) noexcept { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

// A pidfd stays bound to its process, so a signal sent here cannot reach another program that was
// given the same pid later.
int sendThroughPidDescriptor(int pidfd, int number) noexcept {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0u));
}

constexpr std::size_t readChunkSize = 16384;

// Closes its descriptor on destruction; -1 means it holds none. Copying is deleted because two
// owners would close the same number twice.
class OwnedDescriptor {
public:
    OwnedDescriptor() = default;
    explicit OwnedDescriptor(int fd) : fd_(fd) {}
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
    ~OwnedDescriptor() { reset(); }
    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Closes the held descriptor before taking the new one, so it must not be passed the
    // descriptor it already holds.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// One captured pipe. readEnd is valid while more output may come and is closed at end of file, at
// the limit or on an error; failure holds the errno of that error, or 0.
struct OutputStream {
    OwnedDescriptor readEnd;
    std::vector<std::uint8_t> bytes;
    bool exceeded = false;
    int failure = 0;
};

// Owns the spawned program until it is reaped. Whatever way the run leaves,
// the program's group is killed while its leader is still unreaped (so the
// group id cannot belong to anyone else yet), and the leader is reaped through
// its pidfd.
class SpawnedChild {
public:
    SpawnedChild(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    SpawnedChild(const SpawnedChild&) = delete;
    SpawnedChild& operator=(const SpawnedChild&) = delete;
    // Does the work when run is left by an exception, such as a failed allocation while output is
    // stored. The signal through the pidfd also reaches a leader that has moved to another group.
    ~SpawnedChild() {
        if (!reaped_) {
            killGroup();
            signal(SIGKILL);
            siginfo_t ignored{};
            reap(ignored);
        }
    }

    int pidfd() const noexcept { return pidfd_.get(); }

    void signal(int number) noexcept { sendThroughPidDescriptor(pidfd_.get(), number); }

    // Only while the leader is unreaped: its pid still names this group.
    void killGroup() noexcept {
        if (!reaped_) ::killpg(pid_, SIGKILL);
    }

    // Blocks until the leader has ended; returns the waitid error or 0.
    int reap(siginfo_t& info) noexcept {
        int rc;
        do {
            rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED);
        } while (rc != 0 && errno == EINTR);
        // errno is saved before closing the pidfd can change it. reaped_ is set even when waitid
        // fails, so neither killGroup nor the destructor uses the pid again.
        const int error = rc == 0 ? 0 : errno;
        reaped_ = true;
        pidfd_.reset();
        return error;
    }

private:
    pid_t pid_;
    OwnedDescriptor pidfd_;
    bool reaped_ = false;
};

// Clamped at zero because ppoll rejects a negative timeout. With 2.5 seconds left the result is 2
// seconds and 500000000 nanoseconds.
timespec remainingUntil(MonotonicClock::time_point end) {
    auto left = end - MonotonicClock::now();
    if (left < MonotonicClock::duration::zero()) left = MonotonicClock::duration::zero();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds);
    return timespec{static_cast<time_t>(seconds.count()), static_cast<long>(nanos.count())};
}

// Ties the two spawn objects to a scope, so they are destroyed also when failLaunch throws halfway
// through the setup.
class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

[[noreturn]] void failLaunch(int code) { throw CommandLaunchError(code, std::strerror(code)); }

}  // namespace

CommandOutcome PosixCommandRunner::run(const std::string& executable, const std::vector<std::string>& arguments,
                                       const CommandRunLimits& limits) {
    // An absolute path is executed as it is: no search, no shell.
    if (executable.empty() || executable.front() != '/') failLaunch(ENOENT);

    std::array<OutputStream, 2> streams;
    OwnedDescriptor writeEnds[2];
    for (int i = 0; i < 2; ++i) {
        int ends[2];
        // Close-on-exec keeps programs started elsewhere in this process from inheriting a write
        // end, which would hold the pipe open after this program has ended.
        if (::pipe2(ends, O_CLOEXEC) != 0) failLaunch(errno);
        streams[i].readEnd.reset(ends[0]);
        writeEnds[i].reset(ends[1]);
    }

    pid_t pid = 0;
    {
        SpawnSetup setup;
        int rc = ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions, writeEnds[0].get(), STDOUT_FILENO);
        if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions, writeEnds[1].get(), STDERR_FILENO);
        // Has to come after the two dup2 actions, which still need the write ends this closes in
        // the child.
        if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
        sigset_t emptyMask;
        sigset_t everySignal;
        sigemptyset(&emptyMask);
        // With an empty mask and default dispositions the program does not start out with SIGTERM
        // blocked or ignored because the caller had it so.
        sigfillset(&everySignal);
        if (rc == 0)
            rc = ::posix_spawnattr_setflags(&setup.attributes,
                                            POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        // Group 0 makes the program the leader of a new group whose id is its own pid. killGroup
        // relies on this; otherwise the program would share the caller's group.
        if (rc == 0) rc = ::posix_spawnattr_setpgroup(&setup.attributes, 0);
        if (rc == 0) rc = ::posix_spawnattr_setsigmask(&setup.attributes, &emptyMask);
        if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&setup.attributes, &everySignal);
        if (rc != 0) failLaunch(rc);

        std::vector<char*> argv;
        // Two more than the arguments: the executable path in front and the closing null pointer.
        // The entries point into the caller's strings, which outlive the spawn call.
        argv.reserve(arguments.size() + 2);
        argv.push_back(const_cast<char*>(executable.c_str()));
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        char pathEntry[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
        char localeEntry[] = "LC_ALL=C";
        char* environment[] = {pathEntry, localeEntry, nullptr};

        // posix_spawn returns its error code instead of setting errno, hence the use of rc.
        rc = ::posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, argv.data(), environment);
        if (rc != 0) failLaunch(rc);
    }
    // As long as this process held a write end, the reads would never see end of file.
    writeEnds[0].reset();
    writeEnds[1].reset();

    const int pidfd = openPidDescriptor(pid);
    if (pidfd < 0) {
        // Without a pidfd the program cannot be signalled safely later. It is
        // still our unreaped child here, so its pid cannot name anyone else.
        const int error = errno;
        ::kill(pid, SIGKILL);
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
        failLaunch(error);
    }
    // From here on every way out of run, exceptions included, kills and reaps the program through
    // this object.
    SpawnedChild child(pid, pidfd);

    // drain reads until nothing is left, so a blocking pipe would stall it there and the time
    // limits would go unchecked.
    for (auto& stream : streams) {
        const int flags = ::fcntl(stream.readEnd.get(), F_GETFL);
        ::fcntl(stream.readEnd.get(), F_SETFL, flags | O_NONBLOCK);
    }

    bool askedToTerminate = false;
    // SIGTERM is sent at most once, whether the deadline, the output limit or a read error asks
    // for it first.
    const auto askToTerminate = [&] {
        if (!askedToTerminate) {
            child.signal(SIGTERM);
            askedToTerminate = true;
        }
    };

    // With the default limits, a program that never ends gets SIGTERM at 30 s and SIGKILL at 32 s,
    // draining begins at 34 s, and pipes still open at 39 s fail the run. An earlier exit goes
    // straight to draining.
    enum class Phase { running, terminating, killing, draining };
    Phase phase = Phase::running;
    auto phaseEnd = MonotonicClock::now() + limits.deadline;
    bool exited = false;
    bool timedOut = false;
    std::array<std::uint8_t, readChunkSize> buffer;

    const auto drain = [&](OutputStream& stream) {
        for (;;) {
            const ssize_t count = ::read(stream.readEnd.get(), buffer.data(), buffer.size());
            if (count > 0) {
                const auto size = static_cast<std::size_t>(count);
                // Output of exactly the limit is kept; the next byte exceeds it. Closing the read
                // end stops the collecting, and the bytes stored so far stay in the outcome.
                if (stream.bytes.size() + size > limits.outputLimit) {
                    // The chunk that would pass the limit is dropped whole.
                    stream.exceeded = true;
                    stream.readEnd.reset();
                    askToTerminate();
                    return;
                }
                stream.bytes.insert(stream.bytes.end(), buffer.data(), buffer.data() + size);
                continue;
            }
            if (count == 0) {
                stream.readEnd.reset();
                return;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            stream.failure = errno;
            stream.readEnd.reset();
            askToTerminate();
            return;
        }
    };

    for (;;) {
        const bool streamsOpen = streams[0].readEnd.valid() || streams[1].readEnd.valid();
        // Closed pipes alone do not end the loop, since a program may close its output and run on.
        // Draining also ends it without an exit, once SIGKILL has had its grace.
        if (!streamsOpen && (exited || phase == Phase::draining)) break;

        auto now = MonotonicClock::now();
        if (now >= phaseEnd) {
            switch (phase) {
                case Phase::running:
                    timedOut = true;
                    askToTerminate();
                    phase = Phase::terminating;
                    phaseEnd = now + limits.terminationGrace;
                    break;
                case Phase::terminating:
                    child.signal(SIGKILL);
                    phase = Phase::killing;
                    phaseEnd = now + limits.terminationGrace;
                    break;
                case Phase::killing:
                    phase = Phase::draining;
                    phaseEnd = now + limits.drainGrace;
                    break;
                case Phase::draining: {
                    // A stream is still held open (by a descendant that
                    // escaped the kill, or one that kept the pipe): kill the
                    // whole group, close our ends and fail. Nothing the run
                    // started outlives it.
                    child.killGroup();
                    child.signal(SIGKILL);
                    streams[0].readEnd.reset();
                    streams[1].readEnd.reset();
                    siginfo_t ignored{};
                    child.reap(ignored);
                    throw CommandRunError(CommandRunError::Kind::drainsDidNotTerminate, {});
                }
            }
            continue;
        }

        std::array<pollfd, 3> watched{};
        nfds_t count = 0;
        // Closed streams are left out, so positions shift: with stream 0 closed, stream 1 is entry
        // 0 and the pidfd entry 1.
        int streamAt[2] = {-1, -1};
        for (int i = 0; i < 2; ++i) {
            if (!streams[i].readEnd.valid()) continue;
            streamAt[i] = static_cast<int>(count);
            watched[count++] = pollfd{streams[i].readEnd.get(), POLLIN, 0};
        }
        int pidfdAt = -1;
        if (!exited) {
            pidfdAt = static_cast<int>(count);
            watched[count++] = pollfd{child.pidfd(), POLLIN, 0};
        }
        const timespec timeout = remainingUntil(phaseEnd);
        const int ready = ::ppoll(watched.data(), count, &timeout, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            // A failed poll is reported as a read failure through stream 0, unless that stream
            // already has an error of its own.
            streams[0].failure = streams[0].failure ? streams[0].failure : error;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event counts, as a closed pipe may report a hang-up without POLLIN; the read
            // then returns 0.
            if (streamAt[i] >= 0 && watched[static_cast<std::size_t>(streamAt[i])].revents != 0) drain(streams[i]);
        }
        // The exit does not end the loop while a pipe is open, since output may still be waiting
        // in it. The drain grace starts once and is not extended if draining has already begun.
        if (pidfdAt >= 0 && watched[static_cast<std::size_t>(pidfdAt)].revents != 0) {
            exited = true;
            if (phase != Phase::draining) {
                phase = Phase::draining;
                phaseEnd = MonotonicClock::now() + limits.drainGrace;
            }
        }
    }

    streams[0].readEnd.reset();
    streams[1].readEnd.reset();
    // The leader is unreaped, so its pid still names the group: whatever the
    // program left behind in its group ends with the run.
    child.killGroup();
    // Reached without an exit after a failed poll or when SIGKILL's grace ran out; the blocking
    // reap below must not wait for a program that was never killed.
    if (!exited) child.signal(SIGKILL);
    siginfo_t info{};
    const int waitError = child.reap(info);

    // Errors take precedence over any outcome, and standard output's error is reported first.
    for (const auto& stream : streams) {
        if (stream.failure != 0)
            throw CommandRunError(CommandRunError::Kind::readFailed, std::strerror(stream.failure));
    }
    if (waitError != 0) throw CommandRunError(CommandRunError::Kind::readFailed, std::strerror(waitError));

    CommandOutcome outcome;
    // The order decides: a program that answers SIGTERM by exiting with 0 after the deadline still
    // counts as timedOut. In the last two branches si_status is the exit status or the signal
    // number.
    if (timedOut) {
        outcome.termination = {CommandTermination::Kind::timedOut, 0};
    } else if (streams[0].exceeded || streams[1].exceeded) {
        outcome.termination = {CommandTermination::Kind::outputLimitExceeded, 0};
    } else if (info.si_code == CLD_EXITED) {
        outcome.termination = {CommandTermination::Kind::exited, info.si_status};
    } else {
        outcome.termination = {CommandTermination::Kind::signalled, info.si_status};
    }
    outcome.standardOutput = std::move(streams[0].bytes);
    outcome.standardError = std::move(streams[1].bytes);
    return outcome;
}

// The static is initialised once, even with concurrent first calls. run keeps its state in local
// variables, so callers can share the runner.
std::shared_ptr<CommandRunner> PosixCommandRunner::shared() {
    static const std::shared_ptr<CommandRunner> runner = std::make_shared<PosixCommandRunner>();
    return runner;
}

}  // namespace orvel::platform::process
