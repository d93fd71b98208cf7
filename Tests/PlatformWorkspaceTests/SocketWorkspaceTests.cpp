/*
 * Exercises the registry, the listener and the workspace over real Unix sockets in a temporary
 * tree. A socket file named after a process, in a folder for its bundle, is both the entry that
 * lists the process and the way to activate it. A listener creates that file, and a workspace on
 * the same registry reads the names and asks for an activation, which the listener acknowledges
 * after calling its handler. Both ends usually run in the test process, so its own pid is the one
 * found at the other end. The helpers work below the classes, to leave dead sockets and to send
 * malformed lines.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "DurableFileTestSupport/TempTree.hpp"
#include "Platform/Workspace/FakeWorkspace.hpp"
#include "Platform/Workspace/SocketWorkspace.hpp"
#include "Platform/Workspace/WorkspaceError.hpp"

using namespace orvel::platform::workspace;
using orvel::platform::system::Environment;
namespace fs = std::filesystem;

namespace {

constexpr const char* workspaceBundle = "com.vorne.orvel.app";

// Uses lstat, so the mode is that of the entry itself and not of a link's target. The mask drops
// the file type but keeps the setuid, setgid and sticky bits, so comparing with 0700 also fails
// when one of those is set.
mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// A socket bound at `path` and closed again: the file stays, nobody listens.
void leaveSocketFile(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field into a zeroed struct, so the path stays
    // null-terminated. A longer path would be cut short, so the tree's root has to be short
    // enough.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // bind() alone creates the file. ASSERT returns from the function it stands in, which
    // therefore has to return void.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << path;
    ::close(fd);
}

// Sends `bytes` to the socket at `path`, then reads what comes back until
// the listener closes.
std::string exchangeRaw(const fs::path& path, const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // EXPECT rather than ASSERT, because this function returns a value.
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buffer[64];
    // The write side is shut by now, so a listener still waiting for a newline sees the end of the
    // input and this loop does not hang. Zero means the peer closed and a negative result an error
    // such as a reset; either ends the loop and keeps what has arrived.
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return reply;
}

// Collects what a listener hands to its handler. The mutex covers calls made on another thread
// than the test's. The handler keeps a pointer to the recorder, so declare the recorder before its
// listener, which is then destroyed first.
struct Recorder {
    std::mutex mutex;
    std::vector<ActivationOptions> calls;
    ActivationListener::Handler handler() {
        return [this](ActivationOptions options) {
            std::lock_guard lock(mutex);
            calls.push_back(options);
        };
    }
    // Returns a copy made under the lock, so a comparison never reads a list that is still
    // growing.
    std::vector<ActivationOptions> taken() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

}  // namespace

TEST(WorkspaceRegistry, RuntimeFolderOrPrivateHomeFolder) {
    struct Case {
        Environment environment;
        fs::path expected;
    };
    // An empty XDG_RUNTIME_DIR counts as unset, as the second and third cases share one result.
    const Case cases[] = {
        {{{"XDG_RUNTIME_DIR", "/run/user/1000"}}, "/run/user/1000/quillbank"},
        {{{"XDG_RUNTIME_DIR", ""}}, "/home/alice/.quillbank-runtime"},
        {{}, "/home/alice/.quillbank-runtime"},
    };
    for (const auto& c : cases) {
        const auto registry = WorkspaceRegistry::forUser(c.environment, "/home/alice", 1000);
        EXPECT_EQ(registry.folder, c.expected);
        EXPECT_EQ(registry.socketPath(workspaceBundle, 42), c.expected / workspaceBundle / "42.sock");
    }
    // These names would leave the bundle's own folder or break its path. The length 3 matters:
    // without it the literal would end at its null and become the valid name "a". Asking for the
    // path throws, while listing gives an empty result.
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", std::string("a\0b", 3), "a\nb"}) {
        const WorkspaceRegistry registry{"/run/user/1000/quillbank", 1000};
        EXPECT_THROW(registry.socketPath(bad, 42), WorkspaceError) << bad;
        SocketWorkspace workspace(registry);
        EXPECT_TRUE(workspace.runningApplications(bad).empty()) << bad;
    }
}

TEST(SocketWorkspace, LiveInstanceIsListedAndActivatedThroughItsPrivateSocket) {
    orvel::test_support::TempTree tree;
    const WorkspaceRegistry registry{tree / "quillbank", ::getuid()};
    Recorder recorder;
    ActivationListener listener(registry, workspaceBundle, ::getpid(), recorder.handler());

    EXPECT_EQ(modeOf(registry.folder), 0700u);
    EXPECT_EQ(modeOf(registry.bundleFolder(workspaceBundle)), 0700u);
    EXPECT_EQ(modeOf(listener.socketPath()), 0600u);

    SocketWorkspace workspace(registry);
    const auto running = workspace.runningApplications(workspaceBundle);
    ASSERT_EQ(running, (std::vector<RunningApplication>{{::getpid(), workspaceBundle}}));
    EXPECT_TRUE(workspace.runningApplications("com.vorne.orvel.other").empty());
    // The recorder is read straight afterwards without waiting, which relies on the handler having
    // run before activate() returns true.
    ASSERT_TRUE(workspace.activate(running[0], ActivationOptions::activateAllWindows));
    EXPECT_EQ(recorder.taken(), std::vector<ActivationOptions>{ActivationOptions::activateAllWindows});
}

TEST(SocketWorkspace, StaleSocketsOfDeadProcessesAreRemovedAndStrangersIgnored) {
    orvel::test_support::TempTree tree;
    const WorkspaceRegistry registry{tree / "quillbank", ::getuid()};
    Recorder recorder;
    ActivationListener listener(registry, workspaceBundle, ::getpid(), recorder.handler());
    const fs::path folder = registry.bundleFolder(workspaceBundle);

    // Entries for one listing: a dead process, a live one without a listener, a number with a
    // leading zero, a name that is no number, and a plain file. Only the first may be deleted.
    leaveSocketFile(folder / "4000001.sock");  // dead
    leaveSocketFile(folder / "4000002.sock");  // alive, listed although nobody answers
    leaveSocketFile(folder / "0123.sock");
    leaveSocketFile(folder / "12x.sock");
    orvel::test_support::writeFile(folder / "4000003.sock", "");  // not a socket

    // This check replaces the question to the system, so the result does not depend on which pids
    // happen to exist on the machine.
    SocketWorkspace workspace(registry, [](pid_t pid) { return pid != 4000001; });
    // The listing itself removes the dead entry; no separate cleanup is called.
    const auto running = workspace.runningApplications(workspaceBundle);
    std::vector<pid_t> pids;
    for (const auto& application : running) {
        pids.push_back(application.processIdentifier);
    }
    const pid_t self = ::getpid();
    std::vector<pid_t> expected = {self, 4000002};
    // The listing comes in ascending order, but our own pid may lie on either side of 4000002, so
    // the expectation is sorted. Pid 5000 would give {5000, 4000002}.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pids, expected);
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "4000001.sock")));
    for (const char* kept : {"4000002.sock", "0123.sock", "12x.sock", "4000003.sock"}) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(folder / kept))) << kept;
    }
    // Nobody listens on the live one's socket: activation says so.
    EXPECT_FALSE(workspace.activate({4000002, workspaceBundle}, ActivationOptions::activateAllWindows));
    EXPECT_TRUE(recorder.taken().empty());
}

TEST(SocketWorkspace, ActivationRequiresTheListedProcessAtTheOtherEnd) {
    orvel::test_support::TempTree tree;
    const WorkspaceRegistry registry{tree / "quillbank", ::getuid()};
    Recorder recorder;
    // Registered under a pid that is not the listening process's.
    const pid_t claimed = ::getpid() + 1;
    ActivationListener listener(registry, workspaceBundle, claimed, recorder.handler());
    // Every pid passes as alive and the socket does answer, so the mismatch between the claimed
    // pid and the listening process is the one thing left to refuse.
    SocketWorkspace workspace(registry, [](pid_t) { return true; });
    EXPECT_FALSE(workspace.activate({claimed, workspaceBundle}, ActivationOptions::activateAllWindows));
    EXPECT_TRUE(recorder.taken().empty());
}

TEST(ActivationListener, OnlyAWellFormedActivationLineIsHandledAndAcknowledged) {
    orvel::test_support::TempTree tree;
    const WorkspaceRegistry registry{tree / "quillbank", ::getuid()};
    Recorder recorder;
    ActivationListener listener(registry, workspaceBundle, ::getpid(), recorder.handler());
    struct Case {
        std::string sent;
        std::string reply;
        std::vector<ActivationOptions> calls;
    };
    // The newline, the exact lower-case word and a known number are all required; a trailing
    // space, a sign or a number too large for the type is turned away. In the last case the digits
    // alone fill maximumLine, so the prefix takes the line past the limit.
    const Case cases[] = {
        {"activate 1\n", "ok\n", {ActivationOptions::activateAllWindows}},
        {"activate 0\n", "ok\n", {ActivationOptions::none}},
        {"activate 1", "", {}},
        {"activate \n", "", {}},
        {"activate x\n", "", {}},
        {"activate 1 \n", "", {}},
        {"activate -1\n", "", {}},
        {"activate 99999999999\n", "", {}},
        {"Activate 1\n", "", {}},
        {"hello\n", "", {}},
        {"activate " + std::string(ActivationListener::maximumLine, '1') + "\n", "", {}},
    };
    for (const auto& c : cases) {
        recorder.calls.clear();
        // exchangeRaw reads until the listener closes, so an empty reply means it hung up without
        // an answer.
        EXPECT_EQ(exchangeRaw(listener.socketPath(), c.sent), c.reply) << c.sent;
        EXPECT_EQ(recorder.taken(), c.calls) << c.sent;
    }
}

TEST(ActivationListener, FoldersAreMadePrivateAndLinksRefused) {
    orvel::test_support::TempTree tree;
    const WorkspaceRegistry registry{tree / "quillbank", ::getuid()};
    // The folder exists beforehand with a wider mode, so the listener has to tighten one it did
    // not create.
    fs::create_directories(registry.folder);
    ::chmod(registry.folder.c_str(), 0755);
    {
        ActivationListener listener(registry, workspaceBundle, ::getpid(), [](ActivationOptions) {});
        EXPECT_EQ(modeOf(registry.folder), 0700u);
    }
    // The listener removed its socket when it ended.
    EXPECT_TRUE(fs::is_empty(registry.bundleFolder(workspaceBundle)));

    fs::create_directories(tree / "elsewhere");
    // The link stands exactly where the listener expects its bundle folder.
    fs::create_symlink(tree / "elsewhere", registry.bundleFolder("com.vorne.orvel.linked"));
    // Written out instead of EXPECT_THROW, so that the error's case can be checked too.
    try {
        ActivationListener listener(registry, "com.vorne.orvel.linked", ::getpid(), [](ActivationOptions) {});
        FAIL() << "a linked folder was used";
    } catch (const WorkspaceError& error) {
        EXPECT_EQ(error.errorCase(), WorkspaceError::Case::unsafeFolder);
    }
    // The refusal has to come before anything is created behind the link.
    EXPECT_TRUE(fs::is_empty(tree / "elsewhere"));
    // The reading side treats the same link as an empty listing and does not throw.
    SocketWorkspace workspace(registry);
    EXPECT_TRUE(workspace.runningApplications("com.vorne.orvel.linked").empty());
}

TEST(FakeWorkspace, ListsByBundleAndRecordsActivations) {
    FakeWorkspace workspace({{10, "a"}, {11, "b"}, {12, "a"}});
    EXPECT_EQ(workspace.runningApplications("a"), (std::vector<RunningApplication>{{10, "a"}, {12, "a"}}));
    EXPECT_TRUE(workspace.activate({12, "a"}, ActivationOptions::activateAllWindows));
    ASSERT_EQ(workspace.activations().size(), 1u);
    EXPECT_EQ(workspace.activations()[0].first.processIdentifier, 12);
    // One entry, because only one listing was asked for; activating does not add to it.
    EXPECT_EQ(workspace.listedBundles(), std::vector<std::string>{"a"});
}

TEST(ActivationListener, APeerOfAnotherUserIsNeverHeard) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user; the folders' modes already keep others out";
    }
    orvel::test_support::TempTree tree;
    const WorkspaceRegistry registry{tree / "quillbank", ::getuid()};
    Recorder recorder;
    ActivationListener listener(registry, workspaceBundle, ::getpid(), recorder.handler());
    // Opened up on purpose, so that only the peer check stands in the way.
    ::chmod(tree.root().c_str(), 0711);
    ::chmod(registry.folder.c_str(), 0711);
    ::chmod(registry.bundleFolder(workspaceBundle).c_str(), 0711);
    ::chmod(listener.socketPath().c_str(), 0666);

    // For the other user, 0711 allows passing through a folder without listing it, and 0666 gives
    // the write permission that connect() needs. The address is filled in before the fork, as the
    // child should not allocate memory.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, listener.socketPath().c_str(), sizeof(address.sun_path) - 1);
    const pid_t child = ::fork();
    // The group is changed before the user, because giving up root first would take away the right
    // to change it. The exit codes tell the failures apart: 10 for the change of user, 11 for the
    // connection, 13 for an unexpected reply.
    if (child == 0) {
        // Only async-signal-safe calls until _exit.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) ::_exit(11);
        const char line[] = "activate 1\n";
        // The listener may already have closed: the send then fails, without SIGPIPE.
        ::send(fd, line, sizeof(line) - 1, MSG_NOSIGNAL);
        char reply[8];
        // It closes without a word (a reset, as the line was never read).
        ::_exit(::read(fd, reply, sizeof(reply)) <= 0 ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WEXITSTATUS means something only after a normal exit, so that is asserted first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(recorder.taken().empty());
    // The listener still serves its own user afterwards.
    SocketWorkspace workspace(registry);
    // Exactly one recorded call afterwards also shows that the stranger's line was not handled
    // late.
    EXPECT_TRUE(workspace.activate({::getpid(), workspaceBundle}, ActivationOptions::activateAllWindows));
    EXPECT_EQ(recorder.taken().size(), 1u);
}
