/*
 * Runs the built host program as a real process and judges it from outside, by its exit status,
 * its standard error and the files it leaves. Two tests start it through a command runner with a
 * fresh HOME and expect it to refuse: once because this process already holds the instance lock,
 * once because it was given an argument. The last test forks a host and a client as one user, lets
 * the client talk to the host over the control socket, and then stops the host with a signal. The
 * client has to be reaped before that signal, or the host could end while a request is still open.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Platform/FileProvider/SocketFileProviderSystem.hpp"
#include "Platform/FileProvider/Fuse/FuseMount.hpp"
#include "Platform/FileProvider/Fuse/HostInstanceLock.hpp"
#include "Platform/Process/CommandRunner.hpp"

namespace {

using orvel::platform::file_provider::fuse::HostInstanceLock;
using orvel::platform::process::CommandTermination;

// The built orvel-file-provider: below ORVEL_BINARY_DIR when CTest runs the
// suite, else beside this test's own build folder.
std::filesystem::path hostExecutable() {
    std::filesystem::path build;
    // A variable that is set but empty counts as unset; taken as it is, it would make the result a
    // path relative to the working directory.
    if (const char* binary = std::getenv("ORVEL_BINARY_DIR"); binary != nullptr && *binary != '\0') {
        build = binary;
    } else {
        // For a test at build/Tests/Suite/binary the three steps drop binary, Suite and Tests in
        // turn and leave build.
        build = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
    }
    return build / "Sources/orvel-file-provider/orvel-file-provider";
}

TEST(HostExecutable, ASecondInstanceExitsNonZeroAndSaysAnotherOneRuns) {
    const auto executable = hostExecutable();
    ASSERT_TRUE(std::filesystem::exists(executable)) << executable;
    // mkdtemp writes the chosen name over the X's, so the pattern needs a buffer of its own that
    // can be changed.
    std::string pattern = (std::filesystem::temp_directory_path() / "host-executable-XXXXXX").string();
    const std::filesystem::path home(::mkdtemp(pattern.data()));
    {
        // This process stands for the instance that runs.
        const auto held = HostInstanceLock::tryAcquire(home);
        // Without the lock the program would meet no rival and could go on to serve, so the test
        // stops here before starting it.
        ASSERT_TRUE(held);
        orvel::platform::process::PosixCommandRunner runner;
        // env puts HOME into the environment and then becomes the program, so the status and the
        // error text are the program's own.
        const auto outcome = runner.run("/usr/bin/env", {"HOME=" + home.string(), executable.string()}, {});
        EXPECT_EQ(outcome.termination, (CommandTermination{CommandTermination::Kind::exited, 1}));
        const std::string standardError(outcome.standardError.begin(), outcome.standardError.end());
        EXPECT_EQ(standardError,
                  "orvel-file-provider: another instance already runs for this user (it holds " +
                      (home / "Library/Application Support/FileProvider/orvel-file-provider.lock").string() + ")\n");
        // It stopped before touching the control socket.
        EXPECT_FALSE(std::filesystem::exists(home / ".orvel-file-provider"));
    }
    // The lock went out of scope with the block above, so its file is removed after its release.
    std::filesystem::remove_all(home);
}

TEST(HostExecutable, AnyArgumentEndsItAtOnceWithItsReason) {
    const auto executable = hostExecutable();
    ASSERT_TRUE(std::filesystem::exists(executable)) << executable;
    std::string pattern = (std::filesystem::temp_directory_path() / "host-executable-XXXXXX").string();
    const std::filesystem::path home(::mkdtemp(pattern.data()));
    // The empty string matters here: it is still an argument, so a check of the text instead of
    // the count would miss it.
    for (const std::string argument : {"--help", "", "serve"}) {
        SCOPED_TRACE(argument);
        orvel::platform::process::PosixCommandRunner runner;
        const auto outcome =
            runner.run("/usr/bin/env", {"HOME=" + home.string(), executable.string(), argument}, {});
        EXPECT_EQ(outcome.termination, (CommandTermination{CommandTermination::Kind::exited, 1}));
        const std::string standardError(outcome.standardError.begin(), outcome.standardError.end());
        EXPECT_EQ(standardError, "orvel-file-provider: takes no arguments\n");
    }
    // Nothing was started: no lock, no socket.
    EXPECT_TRUE(std::filesystem::is_empty(home));
    std::filesystem::remove_all(home);
}

// Becomes `uid` (when it is not this process's user) in a child process that
// runs `body`, and answers the child: its exit status is body's answer.
pid_t startAs(uid_t uid, const std::function<int()>& body) {
    // The child works on a copy of this process's memory, so whatever body captured by reference
    // stays valid there. It leaves through _exit, which skips the exit handlers and buffered
    // output inherited from the test.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group changes first, because after setuid has given up root, setgid would be
        // refused. Status 90 sets a failed switch apart from body's own answers.
        if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(90);
        ::_exit(body());
    }
    return child;
}

int exitStatusOf(pid_t child) {
    int status = 0;
    // waitpid also fails when a signal interrupts it, and the wait then starts again. The caller
    // passes a child that has not been reaped yet.
    while (::waitpid(child, &status, 0) < 0) {
    }
    // A death by signal becomes 128 plus its number: an unhandled SIGTERM (15) gives 143, which
    // cannot pass for a clean 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A host that cannot mount (no access to /dev/fuse) still serves its
// control socket, answers an addition with the reason and registers
// nothing; SIGTERM ends it with status 0.
TEST(HostExecutable, WithoutFuseTheHostAnswersAdditionsWithTheReasonAndEndsOnSigterm) {
    // Root could open the device, so a run as root hands both processes to user 65534; any other
    // user runs them as itself.
    const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
    if (::geteuid() != 0 && orvel::platform::file_provider::fuse::fuseUnavailableReason().empty()) {
        GTEST_SKIP() << "this user can mount; the test needs one who cannot (run it as root to use nobody)";
    }
    const auto executable = hostExecutable();
    std::string pattern = (std::filesystem::temp_directory_path() / "host-nofuse-XXXXXX").string();
    const std::filesystem::path root(::mkdtemp(pattern.data()));
    const auto home = root / "home";
    // mkdtemp makes the root with mode 0700, so it is widened below for another user to pass
    // through. Home then goes to that user, since the host has to create files in it.
    std::filesystem::create_directory(home);
    ::chmod(root.c_str(), 0755);
    ASSERT_EQ(::chown(home.c_str(), user, user), 0);
    // Made in advance because the root still belongs to this process's user: the host's user may
    // write this file but not create one beside it.
    std::ofstream(root / "host.log").close();
    ASSERT_EQ(::chown((root / "host.log").c_str(), user, user), 0);

    const std::string homeVariable = "HOME=" + home.string();
    const pid_t hostProcess = startAs(user, [&] {
        std::string path = "PATH=/usr/bin:/bin";
        std::string homeText = homeVariable;
        std::string program = executable.string();
        // These strings must live until execve replaces the process. The host sees just HOME and
        // PATH, nothing else of the test's environment.
        char* argv[] = {program.data(), nullptr};
        char* envp[] = {homeText.data(), path.data(), nullptr};
        const int log = ::open((root / "host.log").c_str(), O_WRONLY | O_CLOEXEC);
        // dup2 does not pass on the close-on-exec flag, so standard error stays open in the host
        // while the first descriptor closes.
        if (log < 0 || ::dup2(log, STDERR_FILENO) < 0) return 92;
        ::execve(program.c_str(), argv, envp);
        return 91;
    });
    // Each answer names the step that went wrong: 10 the host never served, 11 the addition was
    // accepted, 12 another error code, 13 a reason without the device, 14 a domain was registered
    // all the same.
    const pid_t client = startAs(user, [&] {
        using namespace orvel::platform::file_provider;
        SocketFileProviderSystem system({orvel::platform::system::Environment{}, home, user});
        // Bounded wait for the host to start serving.
        bool up = false;
        // 1200 attempts with 50 ms between them give the host about a minute.
        for (int attempt = 0; attempt < 1200 && !up; ++attempt) {
            try {
                system.listDomains();
                up = true;
            } catch (const FileProviderError&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        if (!up) return 10;
        try {
            system.addDomain({"com.vorne.orvel.drive", "Quillbank", std::nullopt});
            return 11;
        } catch (const FileProviderError& error) {
            if (error.code() != FileProviderError::Code::operationFailed) return 12;
            if (std::string(error.what()).find("/dev/fuse") == std::string::npos) return 13;
        }
        return system.listDomains().empty() ? 0 : 14;
    });
    // A failed expectation does not end the test, so the host is still signalled and reaped when
    // the client reports a problem.
    EXPECT_EQ(exitStatusOf(client), 0);
    ::kill(hostProcess, SIGTERM);
    EXPECT_EQ(exitStatusOf(hostProcess), 0);
    // It said why it cannot mount.
    std::ifstream logged(root / "host.log");
    // Read after the host has ended, so its log is complete.
    const std::string log(std::istreambuf_iterator<char>(logged), {});
    EXPECT_NE(log.find("drives cannot be mounted (/dev/fuse cannot be opened"), std::string::npos) << log;
    std::ifstream table("/proc/self/mountinfo");
    const std::string mounts(std::istreambuf_iterator<char>(table), {});
    EXPECT_EQ(mounts.find(home.string()), std::string::npos);
    std::filesystem::remove_all(root);
}

}  // namespace
