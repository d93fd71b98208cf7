// What the shutdown's look at the processes below this one sees: a process
// the system leaves behind by leaving its parent (a daemon's double fork)
// is still below this one, and is reported; once it has ended it is not.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include "SystemEndToEndTests/EndToEndSystem.hpp"

namespace orvel::system_end_to_end::leftover_process_tests {

bool isBelow(pid_t pid) {
    const auto below = EndToEndSystem::descendants();
    return std::any_of(below.begin(), below.end(), [pid](const auto& entry) { return entry.first == pid; });
}

TEST(WholeSystemLeftovers, AProcessWhoseParentLeftIsStillFoundBelowThisOne) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t launcher = ::fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
        // The launcher starts the daemon and exits at once.
        ::close(report[0]);
        const pid_t daemon = ::fork();
        if (daemon == 0) {
            ::close(report[1]);
            ::pause();
            ::_exit(0);
        }
        const bool told = daemon > 0 && ::write(report[1], &daemon, sizeof daemon) == sizeof daemon;
        ::_exit(told ? 0 : 1);
    }
    ::close(report[1]);
    pid_t daemon = -1;
    const bool read = ::read(report[0], &daemon, sizeof daemon) == sizeof daemon;
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
    ASSERT_TRUE(read && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the launcher did not start its daemon";

    const bool found = isBelow(daemon);
    ::kill(daemon, SIGKILL);
    // This process is its subreaper now, so it can reap it (bounded: it
    // was killed).
    const pid_t reaped = ::waitpid(daemon, &status, 0);
    EXPECT_TRUE(found) << "the daemon " << daemon << " whose launcher exited is not seen below this process";
    EXPECT_EQ(reaped, daemon) << "the orphaned daemon was not handed to this process";
    EXPECT_FALSE(isBelow(daemon));
}

}  // namespace orvel::system_end_to_end::leftover_process_tests
