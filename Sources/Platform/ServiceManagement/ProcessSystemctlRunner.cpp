/*
 * Runs a program with the given arguments and reports its output and how it ended, all under one
 * deadline. The child writes into two pipes, which are drained together until both close; only
 * then is its exit awaited. A child that overruns, or whose pipes can no longer be polled, is
 * killed and reaped and its output dropped. If the setup or the spawn fails, a default result is
 * returned.
 */
#include "Platform/ServiceManagement/ProcessSystemctlRunner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>

extern char** environ;

namespace orvel::platform::service_management {

namespace {

// Closes the descriptors it holds on every path out.
class PipePair {
public:
    PipePair() {
        // Both ends become -1 together, which is why valid() needs to look at only one.
        if (::pipe2(fds_.data(), O_CLOEXEC) != 0) fds_ = {-1, -1};
    }
    ~PipePair() {
        closeRead();
        closeWrite();
    }
    PipePair(const PipePair&) = delete;
    PipePair& operator=(const PipePair&) = delete;

    bool valid() const { return fds_[0] >= 0; }
    int readEnd() const { return fds_[0]; }
    int writeEnd() const { return fds_[1]; }
    void closeRead() { closeAt(0); }
    void closeWrite() { closeAt(1); }

private:
    // Setting -1 makes a second close do nothing; the old number may by then belong to another
    // descriptor. The reading loop also takes -1 as the sign of a finished pipe.
    void closeAt(std::size_t index) {
        if (fds_[index] >= 0) ::close(fds_[index]);
        fds_[index] = -1;
    }
    std::array<int, 2> fds_{-1, -1};
};

class SpawnActions {
public:
    SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    // Standard input from /dev/null, output and error into the pipes, and
    // every other descriptor closed: one that the process left inheritable
    // (a lock file, a socket) must not outlive it in the child.
    bool redirect(int stdoutFd, int stderrFd) {
        // The child performs these in the order added. Closing from 3 up must come last, as it
        // also closes the pipe ends that the two dup2 steps copy.
        return ok_ && ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
               ::posix_spawn_file_actions_adddup2(&actions_, stdoutFd, 1) == 0 &&
               ::posix_spawn_file_actions_adddup2(&actions_, stderrFd, 2) == 0 &&
               ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0;
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

// Reaps the child, blocking until it has ended.
void reap(pid_t pid) {
    int status = 0;
    // Retries when a signal interrupts the wait, so that the child does not remain a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

struct Ending {
    // -1 when a signal ended the child.
    int exitStatus = -1;
    int signal = 0;
};

// How the child ended once it has, or nullopt when it is still running at
// the deadline.
std::optional<Ending> waitUntil(pid_t pid, const system::Clock& clock, std::int64_t deadline) {
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status)) return Ending{WEXITSTATUS(status), 0};
            return Ending{-1, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
        }
        if (done < 0 && errno != EINTR) return Ending{};
        // Tested after waitpid, so a child that has already ended is reported even when the
        // deadline has passed.
        if (clock.monotonicMillis() >= deadline) return std::nullopt;
        ::poll(nullptr, 0, 10);
    }
}

}  // namespace

ProcessSystemctlRunner::ProcessSystemctlRunner(system::Clock& clock, std::chrono::milliseconds timeout,
                                               std::string program, std::size_t outputLimit)
    : clock_(clock), timeout_(timeout), program_(std::move(program)), outputLimit_(outputLimit) {}

SystemctlResult ProcessSystemctlRunner::run(const std::vector<std::string>& arguments) {
    PipePair out;
    PipePair err;
    SpawnActions actions;
    if (!out.valid() || !err.valid() || !actions.redirect(out.writeEnd(), err.writeEnd())) return {};

    std::vector<char*> argv;
    argv.push_back(program_.data());
    // argv needs writable pointers. All copies exist before the first pointer is taken, so no
    // reallocation can move them.
    std::vector<std::string> copies(arguments);
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    // The program is used as a path, without a PATH search, and inherits this process's
    // environment.
    if (::posix_spawn(&pid, program_.c_str(), actions.get(), nullptr, argv.data(), environ) != 0) return {};
    // While the parent holds a write end, the pipe never reports end of file, and the loop below
    // would run until the deadline.
    out.closeWrite();
    err.closeWrite();

    SystemctlResult result;
    const std::int64_t deadline = clock_.monotonicMillis() + timeout_.count();
    std::array<PipePair*, 2> pipes{&out, &err};
    std::array<std::string*, 2> sinks{&result.standardOutput, &result.standardError};
    // Set when the child is to be killed: at the deadline, or when its
    // output can no longer be watched.
    bool stop = false;
    bool timedOut = false;
    while (out.readEnd() >= 0 || err.readEnd() >= 0) {
        const std::int64_t remaining = deadline - clock_.monotonicMillis();
        if (remaining <= 0) {
            stop = timedOut = true;
            break;
        }
        // poll() ignores negative descriptors, so a finished pipe keeps its slot and k still
        // matches pipes and sinks.
        std::array<pollfd, 2> polled{pollfd{out.readEnd(), POLLIN, 0}, pollfd{err.readEnd(), POLLIN, 0}};
        const int slice = static_cast<int>(std::min<std::int64_t>(remaining, 100));
        const int ready = ::poll(polled.data(), polled.size(), slice);
        if (ready < 0 && errno != EINTR) {
            stop = true;
            break;
        }
        for (std::size_t k = 0; k < polled.size(); ++k) {
            // A hang-up also leads to a read: it fetches what is left in the pipe and finally
            // returns 0, which closes this end.
            if (polled[k].fd < 0 || (polled[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(polled[k].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                pipes[k]->closeRead();
                continue;
            }
            auto& sink = *sinks[k];
            // Output past the limit is still read but thrown away, so the child does not block on
            // a full pipe. With a limit of 5000 and 4096 bytes stored, 904 of the next 4096 are
            // kept.
            const std::size_t room = outputLimit_ > sink.size() ? outputLimit_ - sink.size() : 0;
            sink.append(buffer, std::min(room, static_cast<std::size_t>(got)));
        }
    }
    // The child may close both outputs and run on, so the wait has the same deadline as the
    // reading.
    const auto ending = stop ? std::nullopt : waitUntil(pid, clock_, deadline);
    if (!ending) {
        ::kill(pid, SIGKILL);
        // The child has not been reaped before this point, so its pid cannot have been reused when
        // the kill is sent.
        reap(pid);
        SystemctlResult stopped;
        // If stop is false, waitUntil() ran out of time, which is a timeout too; only a failed
        // poll leaves this false.
        stopped.timedOut = timedOut || !stop;
        return stopped;
    }
    result.exitStatus = ending->exitStatus;
    result.terminatingSignal = ending->signal;
    result.completed = true;
    return result;
}

}  // namespace orvel::platform::service_management
