/*
 * Runs real programs through PosixCommandRunner and checks how each run ends, what output it keeps
 * and what it leaves behind. Most tests pass a script to shell(), which starts /bin/sh under the
 * bounds made by limits(). The fixture makes the test process a subreaper, so a background process
 * orphaned by a script becomes its child and can be waited for. Such a script writes the process
 * id to pidFile(), and expectKilledOrphan() then reads the fate of that process.
 */
#include "Platform/Process/CommandRunner.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace orvel::platform::process {
namespace {

class CommandRunnerTest : public ::testing::Test {
protected:
    using Kind = CommandTermination::Kind;

    // The default deadline of 20 seconds is shorter than the 30 second sleeps in the scripts, so a
    // program that should have been stopped early shows up as a timeout and not as a normal exit.
    static CommandRunLimits limits(std::size_t outputLimit = 1024,
                                   std::chrono::nanoseconds deadline = std::chrono::seconds(20)) {
        CommandRunLimits bounds;
        bounds.outputLimit = outputLimit;
        bounds.deadline = deadline;
        // Both graces are short so that the tests which use them up still end quickly.
        bounds.terminationGrace = std::chrono::milliseconds(200);
        bounds.drainGrace = std::chrono::milliseconds(300);
        return bounds;
    }

    static CommandOutcome shell(const std::string& script, const CommandRunLimits& bounds = limits()) {
        PosixCommandRunner runner;
        return runner.run("/bin/sh", {"-c", script}, bounds);
    }

    static std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

    std::string pidFile() const { return directory_ + "/pid"; }

    static pid_t readPid(const std::string& path) {
        std::ifstream in(path);
        // Stays 0 if the file is missing or empty, which expectKilledOrphan() rejects.
        pid_t pid = 0;
        in >> pid;
        return pid;
    }

    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/command-runner-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
        // Orphans of the runs come to us, so a test can see how they ended.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }

    void TearDown() override {
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        // The file goes first, since rmdir removes only an empty directory.
        std::remove(pidFile().c_str());
        ::rmdir(directory_.c_str());
    }

    // Reaps the orphan (this process is its subreaper) and says whether the
    // run's group kill ended it.
    static void expectKilledOrphan(pid_t pid) {
        ASSERT_GT(pid, 0);
        int status = 0;
        // Blocks until the orphan has ended. A sleep that ran its full time would end by exit, not
        // by signal, and fail the next check.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status));
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), SIGKILL);
        }
    }

    std::string directory_;
};

struct CommandRunnerEndingCase {
    const char* name;
    const char* script;
    CommandTermination expected;
    // Zero where the output limit was passed: the bytes read up to then are not handed back.
    std::size_t standardOutputBytes;
};

TEST_F(CommandRunnerTest, EndingsOfRealPrograms) {
    const std::vector<CommandRunnerEndingCase> cases = {
        {"exactly the limit", "head -c 1024 /dev/zero", {Kind::exited, 0}, 1024},
        // The program is terminated: it would otherwise sleep past the deadline.
        {"one byte more", "head -c 1025 /dev/zero; exec sleep 30", {Kind::outputLimitExceeded, 0}, 0},
        {"limit passed on standard error", "head -c 1025 /dev/zero >&2; exec sleep 30",
         {Kind::outputLimitExceeded, 0}, 0},
        {"exit 3", "exit 3", {Kind::exited, 3}, 0},
        {"uncaught signal", "kill -USR1 $$", {Kind::signalled, SIGUSR1}, 0},
        {"killed", "kill -KILL $$", {Kind::signalled, SIGKILL}, 0},
    };
    for (const auto& ending : cases) {
        SCOPED_TRACE(ending.name);
        const auto outcome = shell(ending.script);
        EXPECT_EQ(outcome.termination, ending.expected);
        EXPECT_EQ(outcome.standardOutput.size(), ending.standardOutputBytes);
    }
}

TEST_F(CommandRunnerTest, ExactLimitKeepsEveryByteOfBothStreams) {
    // 3 + 1021 = 1024 bytes fill standard output exactly. The 3 bytes on standard error don't
    // count against it, so the limit holds for each stream by itself.
    const auto outcome = shell("printf 'out' ; printf 'err' >&2; head -c 1021 /dev/zero");
    EXPECT_EQ(outcome.termination, (CommandTermination{Kind::exited, 0}));
    ASSERT_EQ(outcome.standardOutput.size(), 1024u);
    EXPECT_EQ(text(outcome.standardOutput).substr(0, 3), "out");
    EXPECT_EQ(text(outcome.standardError), "err");
}

TEST_F(CommandRunnerTest, SigtermIgnoredIsKilledAndTimedOut) {
    // An ignored signal stays ignored across exec, so sleep doesn't react to SIGTERM either and
    // has to be killed.
    const auto outcome = shell("trap '' TERM; exec sleep 30", limits(1024, std::chrono::milliseconds(200)));
    EXPECT_EQ(outcome.termination, (CommandTermination{Kind::timedOut, 0}));
}

TEST_F(CommandRunnerTest, TimeoutTakesPrecedenceOverTheOutputLimit) {
    // The 2048 bytes pass the limit of 1024, and the program won't end by itself before the
    // deadline of 300 ms. The outcome has to name the timeout.
    const auto outcome = shell("trap '' TERM; head -c 2048 /dev/zero; exec sleep 30",
                               limits(1024, std::chrono::milliseconds(300)));
    EXPECT_EQ(outcome.termination, (CommandTermination{Kind::timedOut, 0}));
}

TEST_F(CommandRunnerTest, MissingOrRelativeExecutableFailsAtLaunch) {
    PosixCommandRunner runner;
    // A search through PATH would find "sh", so ENOENT shows that the name is not looked up there.
    for (const std::string executable : {"/nonexistent/command-runner-tool", "sh", ""}) {
        SCOPED_TRACE(executable);
        try {
            runner.run(executable, {}, limits());
            ADD_FAILURE() << "launched";
        } catch (const CommandLaunchError& error) {
            EXPECT_EQ(error.code(), ENOENT);
        }
    }
}

TEST_F(CommandRunnerTest, GrandchildHoldingThePipeIsKilledWithTheGroup) {
    try {
        // The background sleep inherits the output pipes and keeps them open after the shell exits
        // with 0, so the streams don't reach their end within the drain grace.
        shell("sleep 30 & echo $! > " + pidFile() + "; exit 0");
        ADD_FAILURE() << "the run returned although a stream stayed open";
    } catch (const CommandRunError& error) {
        EXPECT_EQ(error.kind(), CommandRunError::Kind::drainsDidNotTerminate);
        EXPECT_STREQ(error.what(), "command output drains did not terminate");
    }
    // The group must be killed even though the run ended in an exception.
    expectKilledOrphan(readPid(pidFile()));
}

TEST_F(CommandRunnerTest, NothingOfTheGroupOutlivesAFinishedRun) {
    // Here sleep has both streams redirected, so the pipes close with the shell and the run
    // returns normally. The orphan must still be gone.
    const auto outcome = shell("sleep 30 >/dev/null 2>&1 & echo $! > " + pidFile());
    EXPECT_EQ(outcome.termination, (CommandTermination{Kind::exited, 0}));
    expectKilledOrphan(readPid(pidFile()));
}

TEST_F(CommandRunnerTest, ChildInheritsNoEnvironmentStdinOrDescriptor) {
    ASSERT_EQ(::setenv("COMMAND_RUNNER_TEST_SECRET", "leak", 1), 0);
    // A descriptor deliberately left without close-on-exec.
    const int open = ::open("/dev/zero", O_RDONLY);
    ASSERT_GE(open, 0);
    // F_DUPFD takes the lowest free number from 57 up and clears close-on-exec on the copy, so a
    // plain exec would pass it on.
    const int inherited = ::fcntl(open, F_DUPFD, 57);
    ::close(open);
    ASSERT_GE(inherited, 57);
    ASSERT_EQ(::fcntl(inherited, F_GETFD) & FD_CLOEXEC, 0);

    PosixCommandRunner runner;
    const auto environment = runner.run("/usr/bin/env", {}, limits());
    // The exact match shows that the child gets a fixed environment of two variables and not the
    // one changed above.
    EXPECT_EQ(text(environment.standardOutput), "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n");
    const auto input = runner.run("/usr/bin/readlink", {"/proc/self/fd/0"}, limits());
    EXPECT_EQ(text(input.standardOutput), "/dev/null\n");
    // ls holds its own descriptor 3 on the listed directory.
    const auto descriptors = runner.run("/bin/ls", {"-1", "/proc/self/fd"}, limits());
    // The descriptor at 57 or above would be listed here if the child had inherited it.
    EXPECT_EQ(text(descriptors.standardOutput), "0\n1\n2\n3\n");
    // Its own process group: the group id is its own pid.
    const auto group = runner.run("/usr/bin/cut", {"-d", " ", "-f", "1,5", "/proc/self/stat"}, limits());
    const auto fields = text(group.standardOutput);
    const auto space = fields.find(' ');
    ASSERT_NE(space, std::string::npos);
    // Fields 1 and 5 of stat are the process id and the group id. The output has the form "123
    // 123\n", so the first part needs a newline added to equal the rest.
    EXPECT_EQ(fields.substr(0, space) + "\n", fields.substr(space + 1));

    ::close(inherited);
    ::unsetenv("COMMAND_RUNNER_TEST_SECRET");
}

TEST_F(CommandRunnerTest, OutputStillBufferedWhenTheProgramEndsIsReadWhole) {
    // Both streams well past a pipe's buffer at the largest limit, and a small
    // write left in the pipe by a program that has already ended.
    const auto large = shell("head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2",
                             limits(1048576));
    EXPECT_EQ(large.termination, (CommandTermination{Kind::exited, 0}));
    EXPECT_EQ(large.standardOutput.size(), 1048576u);
    EXPECT_EQ(large.standardError.size(), 1048576u);
    // 60003 bytes fit into a pipe of the usual 64 KiB, so the program can exit with 7 before
    // anything is read; the trailing "end" shows that the tail isn't lost.
    const auto buffered = shell("head -c 60000 /dev/zero; printf end; exit 7", limits(1048576));
    EXPECT_EQ(buffered.termination, (CommandTermination{Kind::exited, 7}));
    ASSERT_EQ(buffered.standardOutput.size(), 60003u);
    EXPECT_EQ(text(buffered.standardOutput).substr(60000), "end");
}

TEST_F(CommandRunnerTest, EveryEndingClosesEveryDescriptorItOpened) {
    const auto openDescriptors = [] {
        std::size_t count = 0;
        // F_GETFD fails on a number that isn't open, so this counts the open descriptors below
        // 1024.
        for (int fd = 0; fd < 1024; ++fd)
            if (::fcntl(fd, F_GETFD) != -1) ++count;
        return count;
    };
    const std::size_t before = openDescriptors();
    PosixCommandRunner runner;
    // One run for each way to end: clean exit, output limit, deadline, signal, a pipe held open
    // and a failed launch.
    const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
        {"/bin/sh", {"-c", "exit 0"}},
        {"/bin/sh", {"-c", "head -c 2048 /dev/zero; exec sleep 30"}},
        {"/bin/sh", {"-c", "trap '' TERM; exec sleep 30"}},
        {"/bin/sh", {"-c", "kill -KILL $$"}},
        {"/bin/sh", {"-c", "sleep 30 & exit 0"}},
        {"/nonexistent/command-runner-tool", {}},
    };
    for (const auto& [executable, arguments] : runs) {
        SCOPED_TRACE(executable + (arguments.empty() ? std::string() : " " + arguments.back()));
        // How a run ends doesn't matter here, so both exceptions are dropped and the count is
        // compared in any case.
        try {
            runner.run(executable, arguments, limits(1024, std::chrono::milliseconds(300)));
        } catch (const CommandLaunchError&) {
        } catch (const CommandRunError&) {
        }
        // Compared after each run, so that the trace names the one that left a descriptor open.
        EXPECT_EQ(openDescriptors(), before);
    }
    // The orphan of the held-pipe run was killed with its group.
    int status = 0;
    // Reaps whatever has ended without waiting. The loop stops at 0, when children are still
    // running, and at -1, when none are left.
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
}

TEST_F(CommandRunnerTest, ArgumentsReachTheProgramUnchanged) {
    PosixCommandRunner runner;
    // printf repeats its format for each further argument, so the bars show where one ends.
    // "$HOME" and the quote arrive as written because no shell reads them, and the empty argument
    // still gives its own bar.
    const auto outcome = runner.run("/usr/bin/printf", {"%s|", "a b", "$HOME", "'", ""}, limits());
    EXPECT_EQ(text(outcome.standardOutput), "a b|$HOME|'||");
}

}  // namespace
}  // namespace orvel::platform::process
