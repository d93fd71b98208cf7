/*
 * Checks how a connected peer is identified and recognised again later, and where service sockets
 * live. The peer tests read made-up proc folders for the parsing rules and real forked processes
 * for exit and pid reuse. A peer is described by its pid and start time, and optionally by a
 * pidfd, an image identity and an open handle on its proc folder; the checks are then repeated
 * after the process or those facts have changed. The pid reuse test runs in a forked role that
 * reports through its exit code. The last tests cover socket paths and the preparation of the
 * folder that holds them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "Platform/XPC/XpcPeerProcess.hpp"
#include "Platform/XPC/XpcServiceDirectory.hpp"
#include "PlatformXPCTests/XpcTestSupport.hpp"
#include "TestSupport/ForkedChild.hpp"

namespace orvel::platform::xpc {
namespace {

using ::orvel::test_support::ForkedChild;
using xpc_test::TemporaryFolder;

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so the
// text is flushed and the file closed before this returns.
void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A stat line with the given command name, session (field 6) and start time (field 22).
std::string statLine(const std::string& name, const std::string& session, const std::string& start) {
    // Session and start time are strings so that a case can put text there that is not a number.
    return "4242 (" + name + ") S 1 4242 " + session + " 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " + start +
           " 1000 100 18446744073709551615\n";
}

TEST(XpcPeerProcess, AuditSessionAndStartTimeFromAProcFolder) {
    struct Case {
        std::string label;
        std::optional<std::string> sessionid;  // nothing: the kernel keeps no audit sessions
        std::optional<std::string> stat;
        std::optional<std::int32_t> session;
        std::optional<std::uint64_t> start;
    };
    // 4294967295 is all ones in 32 bits and so reads as -1, while 4294967296 no longer fits and
    // gives nothing. A session file that is present but unreadable as a number does not fall back
    // to the session 7 in stat. The name "a) (b c)" shows that fields are counted from the last
    // closing parenthesis. A start time of "12x" is refused whole, not read as 12.
    const std::vector<Case> cases = {
        {"audit session", "42", statLine("app", "7", "9000"), 42, 9000},
        {"unset audit session reads -1", "4294967295", statLine("app", "7", "9000"), -1, 9000},
        {"no audit sessions: the POSIX session", std::nullopt, statLine("app", "777", "1"), 777, 1},
        {"name with spaces and parentheses", "5", statLine("a) (b c)", "1", "123456789"), 5, 123456789},
        {"garbage session file", "forty-two", statLine("app", "7", "9000"), std::nullopt, 9000},
        {"session over 32 bits", "4294967296", statLine("app", "7", "9000"), std::nullopt, 9000},
        {"truncated stat", std::nullopt, "4242 (app) S 1 4242 3\n", std::nullopt, std::nullopt},
        {"non-numeric start time", "1", statLine("app", "7", "12x"), 1, std::nullopt},
        {"no such pid", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TemporaryFolder proc;
        if (c.sessionid) writeFile(proc.path() / "4242" / "sessionid", *c.sessionid + "\n");
        if (c.stat) writeFile(proc.path() / "4242" / "stat", *c.stat);
        EXPECT_EQ(XpcPeerProcess::auditSessionIdentifier(proc.path(), 4242), c.session);
        EXPECT_EQ(XpcPeerProcess::startTime(proc.path(), 4242), c.start);
    }
    // Zero and negative numbers name no single process, so they give nothing even with the real
    // /proc.
    EXPECT_EQ(XpcPeerProcess::auditSessionIdentifier("/proc", 0), std::nullopt);
    EXPECT_EQ(XpcPeerProcess::startTime("/proc", -1), std::nullopt);
}

TEST(XpcPeerProcess, ThisProcessReadsLikeProc) {
    const auto pid = static_cast<std::int32_t>(::getpid());
    std::ifstream sessionFile("/proc/self/sessionid");
    // Wider than the result, because an unset session is listed as 4294967295; the casts below
    // turn that into -1, as the reader does.
    std::int64_t expected = 0;
    if (sessionFile >> expected) {
        EXPECT_EQ(XpcPeerProcess::auditSessionIdentifier("/proc", pid),
                  static_cast<std::int32_t>(static_cast<std::uint32_t>(expected)));
    } else {
        // Reached when the session file is missing or holds no number; the POSIX session is then
        // the expected answer.
        EXPECT_EQ(XpcPeerProcess::auditSessionIdentifier("/proc", pid), static_cast<std::int32_t>(::getsid(0)));
    }
    const auto start = XpcPeerProcess::startTime("/proc", pid);
    ASSERT_TRUE(start);
    EXPECT_GT(*start, 0u);
}

// The kernel records the creator of a socket pair as the peer of both ends, so this process sees
// itself.
TEST(XpcPeerProcess, SocketPairPeerIsThisProcess) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    files::UniqueFd a(fds[0]), b(fds[1]);
    const auto peer = XpcPeerProcess::fromSocket(a.get());
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->facts(), xpc_test::thisProcessFacts());
    EXPECT_TRUE(peer->isSameProcess());
}

// A pipe end is an open descriptor but no socket, and -1 is no descriptor at all; both give a null
// pointer, not an exception.
TEST(XpcPeerProcess, NothingForADescriptorThatIsNoConnectedSocket) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    files::UniqueFd a(fds[0]), b(fds[1]);
    EXPECT_EQ(XpcPeerProcess::fromSocket(a.get()), nullptr);
    EXPECT_EQ(XpcPeerProcess::fromSocket(-1), nullptr);
}

TEST(XpcPeerProcess, AnExitedPeerIsNoLongerTheSameProcess) {
    // The child creates the pair, so it is the peer the kernel records.
    int channel[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
    files::UniqueFd parentEnd(channel[0]), childEnd(channel[1]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on every path, so it never returns into the test runner it
    // was forked from. Exit codes 1 to 3 tell which step failed.
    if (child == 0) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) ::_exit(1);
        if (!xpc_test::sendDescriptor(childEnd.get(), pair[0])) ::_exit(2);
        char go = 0;
        // Waiting for this byte keeps the child alive until the parent has made its checks on a
        // living peer.
        if (::read(childEnd.get(), &go, 1) != 1) ::_exit(3);
        ::_exit(0);
    }
    // With the parent's copy closed, the child holds the only other end, so its early death shows
    // up as end of stream on parentEnd.
    childEnd.reset();
    // Every wait below is bounded; the child does not outlive the test.
    struct Reaper {
        // Covers the early returns of the ASSERT macros: unless the test has reaped the child
        // itself, it is killed and waited for here.
        pid_t child;
        bool reaped = false;
        ~Reaper() {
            if (reaped) return;
            ::kill(child, SIGKILL);
            (void)ForkedChild::waitForProcess(child);
        }
    } reaper{child};
    ASSERT_TRUE(ForkedChild::awaitReadable(parentEnd.get()));
    files::UniqueFd received = xpc_test::receiveDescriptor(parentEnd.get());
    ASSERT_TRUE(received.valid());
    const auto peer = XpcPeerProcess::fromSocket(received.get());
    ASSERT_NE(peer, nullptr);
    // The descriptor was received from the child, but the facts name the process that created the
    // pair, not the one that holds an end now.
    EXPECT_EQ(peer->facts().processIdentifier, child);
    EXPECT_TRUE(peer->isSameProcess());
    EXPECT_TRUE(peer->isSamePinnedImage());
    const char go = 1;
    ASSERT_EQ(::write(parentEnd.get(), &go, 1), 1);
    // Exited but not yet reaped: its pid is still taken, yet it is gone. The
    // one-lookup check of a message says so as well as the pidfd does.
    ASSERT_TRUE(ForkedChild::awaitEndWithoutReaping(child));
    EXPECT_FALSE(peer->isSameProcess());
    EXPECT_FALSE(peer->isSamePinnedImage());
    // Set before the wait, so that the destructor does not send a signal to a pid that may already
    // belong to another process.
    reaper.reaped = true;
    ASSERT_TRUE(ForkedChild::waitForProcess(child).has_value());
    // Asked again now that the pid is free, since the zombie state above and a vanished process
    // look different in /proc.
    EXPECT_FALSE(peer->isSameProcess());
    EXPECT_FALSE(peer->isSamePinnedImage());
}

// Exit codes of the pid-reuse role below.
constexpr int kReuseSound = 0;
// The codes pass through exit statuses, so they must fit in eight bits and stay distinct from each
// other and from the 99 used for a death by signal.
constexpr int kReuseNoNamespace = 5;       // no pid namespace of its own, or its pids cannot be steered
constexpr int kReuseNotPinned = 10;        // the live peer was not recognised
constexpr int kReuseNotReused = 11;        // the pid went to no new process
constexpr int kReuseAccepted = 12;         // the new holder of the pid passed as the pinned peer
constexpr int kReuseNewHolderRefused = 13;  // the new holder, pinned afresh, did not pass

// Returns only in the parent, with -1 if the fork failed. The child loops because pause() comes
// back after a handled signal.
pid_t forkSleeper() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (;;) ::pause();
    }
    return pid;
}

void endProcess(pid_t pid) {
    ::kill(pid, SIGKILL);
    // Reaping is essential here: a killed process that has not been waited for still occupies its
    // pid, and the pid could not be given out again.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// The first process of a pid namespace of its own, with its own /proc: pins
// a child, ends and reaps it, gives its pid to a new child running the same
// executable, and asks the pinned peer again.
int pinAcrossAReusedPid() {
    // The inherited /proc still shows the pids of the outer namespace, so it has to be mounted
    // anew before any pid from here is looked up in it.
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return kReuseNoNamespace;
    // Builds a peer the way a connection would be pinned, but with an empty pidfd, so the answer
    // has to come from the proc folder handle, the start time and the image. The handle is opened
    // while the process lives and stays tied to that process, not to its number.
    const auto pin = [](pid_t pid) {
        XpcConnectionFacts facts;
        facts.processIdentifier = pid;
        facts.processStartTime = XpcPeerProcess::startTime("/proc", pid).value_or(0);
        files::UniqueFd directory(
            ::open(("/proc/" + std::to_string(pid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        return std::make_unique<XpcPeerProcess>(facts, files::UniqueFd{}, "/proc",
                                                XpcPeerProcess::imageIdentity("/proc", pid), std::move(directory));
    };
    const pid_t first = forkSleeper();
    if (first < 0) return kReuseNotPinned;
    const auto peer = pin(first);
    // Without this check, a peer that was never recognised would also be refused after the reuse,
    // and the test would prove nothing.
    if (!peer->isSamePinnedImage()) {
        endProcess(first);
        return kReuseNotPinned;
    }
    endProcess(first);
    const int lastPid = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    // The kernel hands out the pid following the last one, so writing first - 1 makes the next
    // fork receive first again. With first at 2, writing 1 gives the second sleeper pid 2.
    const std::string before = std::to_string(first - 1);
    const bool steered = lastPid >= 0 && ::write(lastPid, before.data(), before.size()) ==
                                             static_cast<ssize_t>(before.size());
    if (lastPid >= 0) ::close(lastPid);
    if (!steered) return kReuseNoNamespace;
    const pid_t second = forkSleeper();
    if (second < 0) return kReuseNotReused;
    int result = kReuseSound;
    // A different pid means the reuse did not happen, so the peer's answer would say nothing and
    // is not looked at.
    if (second != first) {
        result = kReuseNotReused;
    } else if (peer->isSamePinnedImage() || peer->isSameImage()) {
        result = kReuseAccepted;
    } else if (!pin(second)->isSamePinnedImage()) {
        // The counterpart to the refusal: the new process passes when pinned itself, so the old
        // peer was turned away for being another process and not because the check refuses
        // everyone.
        result = kReuseNewHolderRefused;
    }
    endProcess(second);
    return result;
}

// Registered during static initialisation under the name that the pid reuse test passes to
// ForkedChild; the two strings must stay the same.
const ForkedChild::RegisterRole pidReuseRole("xpc-peer-process-pid-reuse",
                                             [](const ForkedChild::Channel&, const std::vector<std::string>&) {
                                                 // Mounts are made private throughout the tree before
                                                 // /proc is mounted, otherwise that mount could
                                                 // spread to the namespace the tests run in.
                                                 if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 ||
                                                     ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                                                     return kReuseNoNamespace;
                                                 }
                                                 // Unsharing the pid namespace does not move the
                                                 // caller, only the children it forks afterwards.
                                                 // This first child becomes pid 1 there, and when it
                                                 // exits the kernel ends whatever is left in the
                                                 // namespace.
                                                 const pid_t first = ::fork();
                                                 if (first < 0) return kReuseNoNamespace;
                                                 if (first == 0) ::_exit(pinAcrossAReusedPid());
                                                 int status = 0;
                                                 while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
                                                 }
                                                 // 99 matches none of the codes above, so a death by
                                                 // signal fails the final comparison.
                                                 return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
                                             });

// Only the exact value "true" counts; an unset variable or "1" does not. Where it holds, a missing
// precondition fails the test, so that a skip cannot hide it.
bool requiredHere() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

// A pinned peer's directory keeps naming the process that connected: once
// that process is reaped and its pid given to a new process running the very
// same executable, the pinned peer is nobody, though "/proc/<pid>/exe" names
// the same file again.
TEST(XpcPeerProcess, AReusedPidIsNotThePinnedPeer) {
    if (::geteuid() != 0) {
        if (requiredHere()) FAIL() << "runs as root in CI: it steers pids in a pid namespace of its own";
        GTEST_SKIP() << "needs root: a pid is given again by steering the pids of a pid namespace of its own";
    }
    ForkedChild child("xpc-peer-process-pid-reuse", {});
    const int status = child.wait();
    // Handled before the expectations, because this code means that the reuse could not be tried,
    // not that the peer was wrongly accepted.
    if (status == kReuseNoNamespace) {
        if (requiredHere()) FAIL() << "no pid namespace whose pids can be steered";
        GTEST_SKIP() << "needs a pid namespace whose pids can be steered";
    }
    // A separate expectation, so that this outcome is named in the output; the next one catches
    // all other codes.
    EXPECT_NE(status, kReuseAccepted) << "the new holder of the pid passed as the pinned peer";
    EXPECT_EQ(status, kReuseSound);
}

// Pinned in a folder that is no procfs (a stand-in), the check of a message
// cannot learn from the image whether the process lives, so it asks both:
// a matching image with another start time, or the start time with another
// image, is not the pinned peer.
TEST(XpcPeerProcess, OutsideProcfsTheMessageCheckAsksProcessAndImage) {
    TemporaryFolder proc;
    writeFile(proc.path() / "4242" / "stat", statLine("app", "1", "9000"));
    writeFile(proc.path() / "4242" / "exe", "code");
    const auto image = XpcPeerProcess::imageIdentity(proc.path(), 4242);
    ASSERT_TRUE(image);
    auto otherImage = *image;
    // One changed inode number is enough to make it the identity of another file.
    otherImage.inode += 1;
    struct Case {
        std::string label;
        std::uint64_t startTime;
        XpcPeerProcess::ImageIdentity image;
        bool pinned;
    };
    const std::vector<Case> cases = {
        {"same process, same image", 9000, *image, true},
        {"same image, another start time", 9001, *image, false},
        {"same process, another image", 9000, otherImage, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        XpcConnectionFacts facts;
        facts.processIdentifier = 4242;
        facts.processStartTime = c.startTime;
        // A handle on an ordinary folder: it stays valid whether or not a process 4242 exists,
        // which is why the handle alone proves nothing here.
        files::UniqueFd directory(::open((proc.path() / "4242").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(directory.valid());
        const XpcPeerProcess peer(facts, files::UniqueFd{}, proc.path(), c.image, std::move(directory));
        EXPECT_EQ(peer.isSamePinnedImage(), c.pinned);
        // Ties the combined check to the two separate ones: it may be true only when both are. The
        // second case fails on the process alone, the third on the image alone.
        EXPECT_EQ(peer.isSamePinnedImage(), peer.isSameProcess() && peer.isSameImage());
    }
}

// With an empty pidfd the recorded start time is compared with the one in stat: 9000 matches and
// 9001 does not. Pid 4243 has no folder, so there is no start time to match.
TEST(XpcPeerProcess, WithoutAPidfdTheStartTimeTells) {
    TemporaryFolder proc;
    writeFile(proc.path() / "4242" / "stat", statLine("app", "1", "9000"));
    XpcConnectionFacts facts;
    facts.processIdentifier = 4242;
    facts.processStartTime = 9000;
    EXPECT_TRUE(XpcPeerProcess(facts, files::UniqueFd{}, proc.path()).isSameProcess());
    facts.processStartTime = 9001;
    EXPECT_FALSE(XpcPeerProcess(facts, files::UniqueFd{}, proc.path()).isSameProcess());
    facts.processIdentifier = 4243;
    EXPECT_FALSE(XpcPeerProcess(facts, files::UniqueFd{}, proc.path()).isSameProcess());
}

TEST(XpcServiceDirectory, SocketPathIsOneFileInTheServiceFolder) {
    const system::SystemRoots roots("/home/u", "/tmp/root");
    EXPECT_EQ(XpcServiceDirectory::socketPath(roots, "com.vorne.orvel.trusted-core.mount-adapter"),
              std::filesystem::path("/tmp/root/run/orvel-trusted-core/com.vorne.orvel.trusted-core.mount-adapter"));
    // A root of "/" must give a plain "/run" path, without a doubled slash or a missing prefix.
    EXPECT_EQ(XpcServiceDirectory::socketPath(system::SystemRoots("/home/u", "/"), "svc"),
              std::filesystem::path("/run/orvel-trusted-core/svc"));
    EXPECT_EQ(XpcServiceDirectory::folder(roots), std::filesystem::path("/tmp/root/run/orvel-trusted-core"));
    // The longest name accepted is 100 characters; the list below holds the same name with 101.
    EXPECT_NO_THROW(XpcServiceDirectory::socketPath(roots, std::string(100, 'a')));
    // Each name is empty, too long, or would not name one file directly in the folder. The
    // explicit length 3 keeps the embedded NUL; without it the string would end at "a", which is a
    // valid name.
    const std::vector<std::string> refused = {"", ".", "..", "a/b", "/a", std::string("a\0b", 3),
                                              std::string(101, 'a')};
    for (const auto& name : refused) {
        SCOPED_TRACE(name);
        EXPECT_THROW(XpcServiceDirectory::socketPath(roots, name), std::invalid_argument);
    }
}

}  // namespace
}  // namespace orvel::platform::xpc

namespace orvel::platform::xpc {
namespace {

using xpc_test::TemporaryFolder;

// The mode bits of `path`, without following a link.
mode_t serviceFolderModeOf(const std::filesystem::path& path) {
    // Zeroed first, so that a failed lstat records a failure and returns mode 0 instead of stray
    // bits.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    // The mask drops the file type and keeps the permission, set-id and sticky bits.
    return info.st_mode & 07777;
}

TEST(XpcServiceDirectory, PreparingTheFolderGivesItsModeWhateverTheUmaskAndKeepsAnExistingOne) {
    TemporaryFolder root;
    const system::SystemRoots roots(root.path(), root.path());
    // Preparing makes the last folder only, so its parent has to exist beforehand.
    std::filesystem::create_directories(root.path() / "run");
    const auto socket = XpcServiceDirectory::socketPath(roots, "svc");

    // A harsh umask that a plain mkdir would obey: 0755 would come out as 0500. The umask belongs
    // to the whole process, so it is put back before anything else is created.
    const mode_t previous = ::umask(0277);
    XpcServiceDirectory::prepareFolder(socket);
    ::umask(previous);
    EXPECT_EQ(serviceFolderModeOf(XpcServiceDirectory::folder(roots)), XpcServiceDirectory::serviceFolderMode);

    // One made by someone else (systemd, for the unit) stays as it is.
    std::filesystem::permissions(XpcServiceDirectory::folder(roots), std::filesystem::perms::owner_all);
    XpcServiceDirectory::prepareFolder(socket);
    EXPECT_EQ(serviceFolderModeOf(XpcServiceDirectory::folder(roots)), 0700u);
}

TEST(XpcServiceDirectory, PreparingTheFolderRefusesAMissingParentAndANonDirectory) {
    TemporaryFolder root;
    const system::SystemRoots roots(root.path(), root.path());
    // No "<root>/run": only the last folder is ever made.
    EXPECT_THROW(XpcServiceDirectory::prepareFolder(XpcServiceDirectory::socketPath(roots, "svc")), std::system_error);
    // The refusal must leave nothing behind, not even the missing parent.
    EXPECT_FALSE(std::filesystem::exists(root.path() / "run"));

    std::filesystem::create_directories(root.path() / "run");
    // A regular file now occupies the folder's name; its existence must not be taken for a folder
    // that is already there.
    std::ofstream(XpcServiceDirectory::folder(roots)) << "x";
    EXPECT_THROW(XpcServiceDirectory::prepareFolder(XpcServiceDirectory::socketPath(roots, "svc")), std::system_error);
    std::filesystem::remove(XpcServiceDirectory::folder(roots));
    // The link leads to a real directory, so a check that followed links would accept it. The file
    // has to be removed first, because a link cannot be created over an existing name.
    std::filesystem::create_directory_symlink(root.path(), XpcServiceDirectory::folder(roots));
    EXPECT_THROW(XpcServiceDirectory::prepareFolder(XpcServiceDirectory::socketPath(roots, "svc")), std::system_error);
}

}  // namespace
}  // namespace orvel::platform::xpc
