/*
 * These tests run the control socket over real Unix sockets in folders of their own: where the
 * socket is placed, which folders and leftovers a listener accepts, whose requests are answered,
 * and how the server goes on after a failure. Most server tests hand a DriveControlListener's
 * descriptor to a DriveControlServer, call run() on a second thread and talk to it as a client.
 * They then call stop() and join the thread before they read the counters and log lines its
 * callbacks wrote. The user id comes in through the context or the server options, so another user
 * can be played by adding one to it, without root.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/FileProvider/DriveControlServer.hpp"
#include "Platform/FileProvider/DriveControlSocket.hpp"
#include "PlatformFileProviderFuseTests/ControlSocketTestFolders.hpp"

namespace {

using namespace orvel::platform::file_provider;
using orvel::platform::file_provider::fuse::testing::connectTo;
using orvel::platform::file_provider::fuse::testing::ControlSocketFolderTest;
using orvel::platform::file_provider::fuse::testing::unixAddress;
using orvel::platform::files::UniqueFd;
using orvel::platform::system::Environment;
using SocketCode = DriveControlSocketError::Code;

// A request handler answering every request with an empty outcome and
// counting them in `handled`.
auto countingHandler(int& handled) {
    // The counter is captured by reference and not locked, so it must outlive the server and be
    // read only once the serving thread was joined.
    return [&handled](const DriveControlRequest&) {
        ++handled;
        return DriveControlOutcome{};
    };
}

// Adds to the folder fixture a way to say which environment and user the socket code sees. The
// tests never change the real process environment.
class DriveControlSocketTest : public ControlSocketFolderTest {
protected:
    DriveControlSocketTest() : ControlSocketFolderTest("control-socket") {}

    // Starts from the effective user of the test process; a test that needs a stranger changes
    // `uid` in the context it gets back.
    DriveControlSocketContext context(Environment environment) const {
        return {std::move(environment), home, ::geteuid()};
    }
    // Spelled out here and not asked of the code under test, so that a moved fallback path shows
    // up as a failure.
    std::filesystem::path homeSocket() const { return home / ".orvel-file-provider/control.sock"; }
};

// XDG_RUNTIME_DIR counts only when it is an absolute path to a real folder that belongs to the
// given user and that neither group nor others may write. Anything else falls back to the home
// folder without raising an error.
TEST_F(DriveControlSocketTest, TheRuntimeFolderIsUsedOnlyWhenItIsThisUsersAndNobodyElseWritesIt) {
    const auto runtimeSocket = runtime / "orvel-file-provider.sock";
    // The mode is set by a separate chmod because the umask takes bits away at creation: under
    // umask 022 a folder made with 0777 comes out as 0755 and would no longer test what others may
    // write.
    std::filesystem::create_directories(root / "shared");
    ::chmod((root / "shared").c_str(), 0777);
    std::filesystem::create_directories(root / "group");
    ::chmod((root / "group").c_str(), 0770);
    // Points at the very folder that the first case accepts, so being a link is the one reason
    // left to refuse it.
    std::filesystem::create_symlink(runtime, root / "link");
    std::ofstream(root / "file") << "x";
    struct Case {
        const char* name;
        std::function<DriveControlSocketContext()> context;
        std::filesystem::path expected;
    };
    const std::vector<Case> cases = {
        {"a private runtime folder", [&] { return context({{"XDG_RUNTIME_DIR", runtime.string()}}); }, runtimeSocket},
        {"no runtime folder", [&] { return context({}); }, homeSocket()},
        {"an empty value", [&] { return context({{"XDG_RUNTIME_DIR", ""}}); }, homeSocket()},
        {"a relative value", [&] { return context({{"XDG_RUNTIME_DIR", "run"}}); }, homeSocket()},
        {"a missing folder", [&] { return context({{"XDG_RUNTIME_DIR", (root / "none").string()}}); }, homeSocket()},
        {"others may write", [&] { return context({{"XDG_RUNTIME_DIR", (root / "shared").string()}}); }, homeSocket()},
        {"the group may write", [&] { return context({{"XDG_RUNTIME_DIR", (root / "group").string()}}); }, homeSocket()},
        {"a symbolic link", [&] { return context({{"XDG_RUNTIME_DIR", (root / "link").string()}}); }, homeSocket()},
        {"a file", [&] { return context({{"XDG_RUNTIME_DIR", (root / "file").string()}}); }, homeSocket()},
        {"another user's folder",
         [&] {
             // The folder stays this user's and the expected user moves by one, which gives the
             // same mismatch as a folder owned by someone else.
             auto other = context({{"XDG_RUNTIME_DIR", runtime.string()}});
             other.uid += 1;
             return other;
         },
         homeSocket()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto place = controlSocketPlace(c.context());
        EXPECT_EQ(place.path, c.expected);
        // The flag must agree with the path: set for the home fallback, clear for the runtime
        // folder.
        EXPECT_EQ(place.inHomeFolder, c.expected == homeSocket());
    }
}

// A missing folder is made with mode 0700, but an existing one is not repaired: 0755 or 0750 is
// refused even though it belongs to the user.
TEST_F(DriveControlSocketTest, TheHomeSocketFolderIsMadePrivateAndAnyOtherIsRefused) {
    const auto folder = home / ".orvel-file-provider";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        // Added to the effective user id; 1 makes the test's own folder look like another user's.
        uid_t uidOffset;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"missing: made 0700", [] {}, 0, false},
        {"a 0700 folder of this user", [&] { std::filesystem::create_directory(folder), ::chmod(folder.c_str(), 0700); }, 0,
         false},
        {"a 0755 folder", [&] { std::filesystem::create_directory(folder), ::chmod(folder.c_str(), 0755); }, 0, true},
        {"a 0750 folder", [&] { std::filesystem::create_directory(folder), ::chmod(folder.c_str(), 0750); }, 0, true},
        {"another user's folder", [&] { std::filesystem::create_directory(folder), ::chmod(folder.c_str(), 0700); }, 1,
         true},
        {"a symbolic link to a private folder", [&] { std::filesystem::create_directory_symlink(runtime, folder); }, 0,
         true},
        {"a file", [&] { std::ofstream(folder) << "x"; }, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left. remove_all removes a symbolic link itself and not
        // its target, so the runtime folder outlives the link case.
        std::filesystem::remove_all(folder);
        c.prepare();
        const auto uid = ::geteuid() + c.uidOffset;
        if (c.refused) {
            try {
                checkPrivateSocketFolder(folder, uid, true);
                ADD_FAILURE() << "accepted";
            } catch (const DriveControlSocketError& error) {
                EXPECT_EQ(error.code(), SocketCode::folderRefused) << error.what();
            }
            // With an empty environment the listener falls back to the home folder, so it has to
            // meet the same refusal on its own way to the socket.
            auto refusedContext = context({});
            refusedContext.uid = uid;
            EXPECT_THROW(DriveControlListener{refusedContext}, DriveControlSocketError);
            continue;
        }
        EXPECT_NO_THROW(checkPrivateSocketFolder(folder, uid, true));
        // lstat does not follow a link, so a link in the folder's place could not pass for a
        // folder. The mask 07777 takes in the setuid, setgid and sticky bits, which makes this an
        // exact match on 0700.
        struct stat info{};
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
}

// Takes one path through its states in turn: a live socket, nothing, a dead socket, an ordinary
// file. Each step builds on what the one before left at the path, so they cannot be reordered.
TEST_F(DriveControlSocketTest, TheSocketIsMode0600AndAStaleOneIsReplacedButALiveOneOrAFileIsNot) {
    const auto here = context({{"XDG_RUNTIME_DIR", runtime.string()}});
    const auto socketPath = runtime / "orvel-file-provider.sock";
    {
        // The listener lives for this block only. Its destructor has to remove the socket file,
        // which is checked right after the block.
        DriveControlListener listener(here);
        EXPECT_EQ(listener.path(), socketPath);
        struct stat info{};
        ASSERT_EQ(::lstat(socketPath.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        try {
            // The path is taken while the first listener is alive, so the second has to fail
            // without touching the socket; the connection below shows that the first can still be
            // reached.
            DriveControlListener second(here);
            ADD_FAILURE() << "a second listener took a live socket";
        } catch (const DriveControlSocketError& error) {
            EXPECT_EQ(error.code(), SocketCode::socketInUse);
        }
        EXPECT_NO_THROW(connectControlSocket(here));
    }
    EXPECT_FALSE(std::filesystem::exists(socketPath));
    try {
        connectControlSocket(here);
        ADD_FAILURE() << "connected without a host";
    } catch (const DriveControlSocketError& error) {
        EXPECT_EQ(error.code(), SocketCode::notReachable);
    }

    // A socket whose host died: nothing answers, so it is replaced.
    {
        // Binding creates the socket file and closing the descriptor does not remove it. What
        // stays behind is a socket that refuses connections, as after a host that ended without
        // cleaning up.
        UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
        const sockaddr_un address = unixAddress(socketPath);
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    // Without this check the next step might find a free path and prove nothing about replacing a
    // stale socket.
    ASSERT_TRUE(std::filesystem::is_socket(socketPath));
    { EXPECT_NO_THROW(DriveControlListener{here}); }

    // The listener made just above has already removed its socket again, so this creates an
    // ordinary file at a free path.
    std::ofstream(socketPath) << "not a socket";
    try {
        DriveControlListener occupied(here);
        ADD_FAILURE() << "replaced a file";
    } catch (const DriveControlSocketError& error) {
        EXPECT_EQ(error.code(), SocketCode::pathOccupied);
    }
    // The refusal must also leave the file where it was.
    EXPECT_TRUE(std::filesystem::is_regular_file(socketPath));
}

// Checks the peer's user first on bare descriptors, then through a running server that expects
// somebody else.
TEST_F(DriveControlSocketTest, APeerIsAcceptedOnlyWhenItsUserIsTheInjectedOne) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    UniqueFd a(ends[0]);
    UniqueFd b(ends[1]);
    // Both ends of the pair belong to this process, so the peer's user is the test's own.
    ASSERT_EQ(peerUser(a.get()), ::geteuid());
    EXPECT_TRUE(peerIsUser(a.get(), ::geteuid()));
    EXPECT_FALSE(peerIsUser(a.get(), ::geteuid() + 1));
    // Not a socket: the kernel names no peer.
    const UniqueFd device(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(peerUser(device.get()).has_value());
    // An unknown peer counts as a mismatch, not as a match.
    EXPECT_FALSE(peerIsUser(device.get(), ::geteuid()));

    // A server for another user closes this user's connections unanswered.
    DriveControlListener listener(context({{"XDG_RUNTIME_DIR", runtime.string()}}));
    std::vector<std::string> logged;
    int handled = 0;
    // Expecting the next user id turns this process's own connection into a stranger's.
    DriveControlServer server(
        listener.descriptor(),
        countingHandler(handled),
        {.uid = ::geteuid() + 1, .log = [&](std::string_view line) { logged.emplace_back(line); }});
    std::thread serving([&] { server.run(); });
    const UniqueFd client = connectTo(listener.path());
    ASSERT_TRUE(client.valid());
    try {
        // The server may close before the request is even written.
        writeControlLine(client.get(), encodeRequest(DriveControlRequest::list()));
        readControlLine(client.get());
        ADD_FAILURE() << "answered";
    } catch (const DriveControlProtocolError& error) {
        // Timing decides which one comes: if the server closes early, the exchange can break off
        // as a failed connection; if it closes later, the client reads an end without a newline.
        EXPECT_TRUE(error.code() == DriveControlProtocolError::Code::truncated ||
                    error.code() == DriveControlProtocolError::Code::connectionFailed)
            << error.what();
    }
    server.stop();
    serving.join();
    // The connection is dropped before the handler sees a request, and the single log line names
    // the user id the peer really has, not the one the server expected.
    EXPECT_EQ(handled, 0);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "control connection of another user refused: uid " + std::to_string(::geteuid()));
}

// Needs root: a child process becomes another user and connects.
TEST_F(DriveControlSocketTest, AProcessOfAnotherUserIsClosedWithoutAnAnswer) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "becoming another user to connect needs root";
    }
    // Another user may reach the socket only through folders it can search.
    ::chmod(root.c_str(), 0755);
    ::chmod(runtime.c_str(), 0755);
    // The listener makes its socket 0600, which would stop the other user at connect(). It is
    // opened to 0666 next so that the connection gets through and the server's own check is what
    // turns it away.
    DriveControlListener listener(context({{"XDG_RUNTIME_DIR", runtime.string()}}));
    ::chmod(listener.path().c_str(), 0666);
    int handled = 0;
    DriveControlServer server(
        listener.descriptor(),
        countingHandler(handled),
        {.uid = ::geteuid(), .log = {}});
    std::thread serving([&] { server.run(); });
    // The child holds only the forking thread, so it has no serving thread of its own. It leaves
    // through _exit on each path, which keeps it from running the test's destructors or the rest
    // of the test program.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group changes first, because after setuid the process no longer has the right to
        // change it. The exit codes tell the parent which step failed: 3 for the change of user, 4
        // for the connection, 5 for an answer that should not have come, and 0 for the expected
        // refusal.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        UniqueFd client(::socket(AF_UNIX, SOCK_STREAM, 0));
        const sockaddr_un address = unixAddress(listener.path());
        if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
        try {
            writeControlLine(client.get(), encodeRequest(DriveControlRequest::list()));
            readControlLine(client.get());
            ::_exit(5);  // answered
        } catch (const DriveControlProtocolError&) {
            ::_exit(0);
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Stopped and joined before the ASSERT below: a fatal assertion returns from the test, and
    // destroying a thread that is still joinable ends the process.
    server.stop();
    serving.join();
    // WEXITSTATUS means something only after a normal exit, so a child killed by a signal has to
    // be caught here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(handled, 0);
}

}  // namespace

namespace {

using orvel::platform::file_provider::DriveControlOutcome;

// An outcome pairs an answer with an action to run after it. The action must wait for a successful
// send, and be dropped when the answer asked for could not go out.
TEST_F(DriveControlSocketTest, WhatFollowsAnAnswerRunsOnlyWhenTheAnswerWasSent) {
    struct Case {
        const char* name;
        DriveControlResponse response;
        // The peer is gone before the answer.
        bool peerGone;
        // Whether the action is expected to run.
        bool followed;
    };
    DriveControlResponse unencodable;
    // The byte 0xFF never occurs in UTF-8, so this answer cannot be written as a line.
    unencodable.domains.push_back({"d", "not \xff" "UTF-8", std::nullopt});
    const std::vector<Case> cases = {
        {"an answer sent", {}, false, true},
        {"an answer that cannot be encoded", unencodable, false, false},
        {"a peer gone before the answer", {}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> logged;
        bool followed = false;
        // serve() is called directly with one end of a pair, so no listening socket is needed. It
        // runs on the test's own thread, and the variables its callbacks write need no lock.
        DriveControlServer server(
            -1,
            [&](const DriveControlRequest&) {
                return DriveControlOutcome{c.response, [&] { followed = true; }};
            },
            {.uid = ::geteuid(), .log = [&](std::string_view line) { logged.emplace_back(line); }});
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        UniqueFd client(ends[0]);
        // Written before serve() starts: the request waits in the socket buffer, which lets one
        // thread play both sides.
        writeControlLine(client.get(), encodeRequest(DriveControlRequest::list()));
        // The request already sent stays readable for the server; it is the answer that finds
        // nobody.
        if (c.peerGone) client.reset();
        // The server's end is handed over by value, so the test must not use or close ends[1]
        // after this.
        server.serve(UniqueFd(ends[1]));
        EXPECT_EQ(followed, c.followed);
        if (!c.peerGone) {
            const auto answer = decodeResponse(readControlLine(client.get()));
            // The client is not left without a word when the answer cannot be encoded: an error
            // arrives in its place, and the action still does not run.
            EXPECT_EQ(answer.error.has_value(), !c.followed);
        }
        if (!c.followed) {
            EXPECT_FALSE(logged.empty());
        }
    }
}

TEST_F(DriveControlSocketTest, AFailureAfterAnAnswerIsLoggedAndTheServerServesOn) {
    DriveControlListener listener(context({{"XDG_RUNTIME_DIR", runtime.string()}}));
    std::mutex mutex;
    std::vector<std::string> logged;
    int handled = 0;
    DriveControlServer server(
        listener.descriptor(),
        [&](const DriveControlRequest&) {
            std::lock_guard lock(mutex);
            ++handled;
            // The answer itself is an empty success, so the client sees no error even though the
            // action throws afterwards.
            return DriveControlOutcome{{}, [] { throw std::runtime_error("the folder is busy"); }};
        },
        {.uid = ::geteuid(), .log = [&](std::string_view line) {
             std::lock_guard lock(mutex);
             logged.emplace_back(line);
         }});
    std::thread serving([&] { server.run(); });
    // The second round shows that the exception of the first did not end the serving loop.
    for (int round = 0; round < 2; ++round) {
        const auto connection = connectControlSocket(context({{"XDG_RUNTIME_DIR", runtime.string()}}));
        writeControlLine(connection.get(), encodeRequest(DriveControlRequest::list()));
        EXPECT_FALSE(decodeResponse(readControlLine(connection.get())).error);
    }
    server.stop();
    serving.join();
    EXPECT_EQ(handled, 2);
    // One line for each round, made of a fixed prefix and the exception's own text.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "after answering: the folder is busy"), 2);
}

}  // namespace

namespace {

// A failing accept leaves the connection queued and the listener readable. The injected accept
// function plays the failures, and the number of attempts shows whether the server paused between
// them.
TEST_F(DriveControlSocketTest, OutOfDescriptorsTheServerPausesBeforeAcceptingAgain) {
    DriveControlListener listener(context({{"XDG_RUNTIME_DIR", runtime.string()}}));
    struct Case {
        const char* name;
        int failure;
        // Failures before accepting for real (-1: every time).
        int failures;
        // How long the server waits after a failed accept. With an hour, a second attempt within
        // the test means that the pause was skipped.
        std::chrono::milliseconds delay;
    };
    const std::vector<Case> cases = {
        {"this process out of descriptors, for good", EMFILE, -1, std::chrono::hours(1)},
        {"the system out of descriptors, for good", ENFILE, -1, std::chrono::hours(1)},
        {"out of descriptors for a while", EMFILE, 2, std::chrono::milliseconds(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        int attempts = 0;
        // Tells the test thread that the server has reached its first accept, so that the watching
        // time below starts after it. A promise can be set once only, hence the check for attempt
        // 1.
        std::promise<void> firstAttempt;
        DriveControlServer server(
            listener.descriptor(), [](const DriveControlRequest&) { return DriveControlOutcome{}; },
            {.uid = ::geteuid(),
             .log = {},
             .clock = {},
             .accept =
                 [&](int socket) {
                     std::lock_guard lock(mutex);
                     if (++attempts == 1) firstAttempt.set_value();
                     // A negative count fails for good. With failures = 2, attempts 1 and 2 fail
                     // and attempt 3 accepts for real.
                     if (c.failures < 0 || attempts <= c.failures) {
                         errno = c.failure;
                         return -1;
                     }
                     return ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
                 },
             .acceptRetryDelay = c.delay});
        std::thread serving([&] { server.run(); });
        // Connecting and writing succeed although nobody has accepted yet, because the kernel
        // queues the connection on the listening socket.
        auto client = connectTo(listener.path());
        ASSERT_TRUE(client.valid());
        writeControlLine(client.get(), encodeRequest(DriveControlRequest::list()));
        firstAttempt.get_future().wait();
        if (c.failures < 0) {
            // The queued connection keeps the listener readable: without a
            // pause the server would try again at once, over and over.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // The server is in the middle of its hour-long pause here. stop() has to cut that
            // short, or join() would wait it out.
            server.stop();
            serving.join();
            EXPECT_EQ(attempts, 1);
            // Drain the connection still queued for the next case.
            UniqueFd(::accept4(listener.descriptor(), nullptr, nullptr, SOCK_CLOEXEC));
        } else {
            EXPECT_FALSE(decodeResponse(readControlLine(client.get())).error);
            server.stop();
            serving.join();
            // Two failures and one real accept make three attempts.
            EXPECT_EQ(attempts, c.failures + 1);
        }
    }
}

// The deadline covers the whole request line, so a client cannot stretch it by sending a byte now
// and then. A manual clock lets ten seconds pass without waiting for them.
TEST_F(DriveControlSocketTest, ARequestTricklingInIsCutOffAtItsDeadline) {
    DriveControlListener listener(context({{"XDG_RUNTIME_DIR", runtime.string()}}));
    auto clock = std::make_shared<orvel::platform::system::ManualClock>();
    std::mutex mutex;
    std::vector<std::string> logged;
    int handled = 0;
    // Set when the first connection is accepted. The later client passes through the same accept
    // function, and setting the promise twice would throw; `first` prevents that.
    std::promise<void> accepted;
    bool first = true;
    DriveControlServer server(
        listener.descriptor(),
        [&](const DriveControlRequest&) {
            std::lock_guard lock(mutex);
            ++handled;
            return DriveControlOutcome{};
        },
        {.uid = ::geteuid(),
         .requestTimeout = std::chrono::seconds(10),
         .log =
             [&](std::string_view line) {
                 std::lock_guard lock(mutex);
                 logged.emplace_back(line);
             },
         .clock = clock,
         // The request's deadline is taken once the connection is accepted.
         .accept =
             [&](int socket) {
                 const int connection = ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
                 if (std::exchange(first, false)) accepted.set_value();
                 return connection;
             }});
    std::thread serving([&] { server.run(); });
    auto slow = connectTo(listener.path());
    ASSERT_TRUE(slow.valid());
    const auto line = encodeRequest(DriveControlRequest::list());
    // One byte without a newline leaves the server waiting in the middle of a line.
    ASSERT_EQ(::send(slow.get(), line.data(), 1, MSG_NOSIGNAL), 1);
    accepted.get_future().wait();
    // Each byte comes within any per-read time-out; the whole line does not.
    clock->advance(std::chrono::seconds(11));
    // (The server may have closed already.)
    [[maybe_unused]] const auto sent = ::send(slow.get(), line.data() + 1, 1, MSG_NOSIGNAL);
    try {
        readControlLine(slow.get());
        ADD_FAILURE() << "answered";
    } catch (const DriveControlProtocolError& error) {
        // Closed without an answer (reset, as the server left bytes unread).
        EXPECT_TRUE(error.code() == DriveControlProtocolError::Code::truncated ||
                    error.code() == DriveControlProtocolError::Code::connectionFailed)
            << error.what();
    }
    // The next connection is served.
    auto next = connectTo(listener.path());
    // The clock is not moved again, so this connection has its full time and its request arrives
    // whole.
    writeControlLine(next.get(), line);
    EXPECT_FALSE(decodeResponse(readControlLine(next.get())).error);
    server.stop();
    serving.join();
    // Only the second client's request reached the handler; the first was dropped before it could
    // be decoded.
    EXPECT_EQ(handled, 1);
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(logged[0].find("the line did not arrive whole in time"), std::string::npos) << logged[0];
}

}  // namespace
