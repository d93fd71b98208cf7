/*
 * Puts a SocketBridgeProcess in front of a ContentTestWorker and talks to it as a client would,
 * over a Unix stream socket with one newline-terminated line per connection. The fixture starts
 * the worker before a test body runs, because options() passes the worker's socket path to each
 * bridge. The tests then compare what the client gets back with what the worker recorded, and
 * check who may hold the listening path when two bridges share one home.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Files/UniqueFd.hpp"
#include "TestSupport/AppGroupTestHome.hpp"
#include "TestSupport/ContentTestWorker.hpp"
#include "TestSupport/SocketBridgeProcess.hpp"
#include "TestSupport/TemporaryRoots.hpp"

namespace orvel::file_provider::socket_bridge_process_tests {
namespace {

using sync_model::testing::ContentTestWorker;
using test_support::AppGroupTestHome;
using test_support::SocketBridgeProcess;

// One line sent on a new connection to `socket` and the line answered
// (without its newline); none when nothing comes back within ten seconds.
std::optional<std::string> exchangeLine(const std::filesystem::path& socket, const std::string& line) {
    platform::files::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    const std::string sent = line + "\n";
    if (::write(client.get(), sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) return std::nullopt;
    std::string answer;
    // A stream socket may deliver one answer in several pieces, so chunks are gathered until a
    // newline appears; bytes after the first newline are dropped.
    for (;;) {
        pollfd ready{client.get(), POLLIN, 0};
        // The ten seconds apply to each wait and start again after every chunk. A timeout (0) and
        // a poll error (-1) both end in no answer.
        if (::poll(&ready, 1, 10'000) <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t got = ::read(client.get(), chunk, sizeof chunk);
        // Zero means the peer closed before sending a newline, so a partial answer is discarded
        // rather than returned.
        if (got <= 0) return std::nullopt;
        answer.append(chunk, static_cast<std::size_t>(got));
        if (const auto end = answer.find('\n'); end != std::string::npos) return answer.substr(0, end);
    }
}

class SocketBridgeProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip returns from SetUp here, which leaves `worker` null; TearDown still runs and
        // therefore checks it.
        if (const auto reason = SocketBridgeProcess::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        worker = std::make_unique<ContentTestWorker>(roots.folder() / "worker.sock");
        worker->start();
    }
    void TearDown() override {
        if (worker) worker->stop();
    }

    // Dereferences `worker`, so it can be called only once SetUp has created it.
    SocketBridgeProcess::Options options() const {
        SocketBridgeProcess::Options made;
        made.home = roots.home();
        made.workerSocket = worker->socketPath();
        return made;
    }

    // Declared before `worker` so that it is destroyed after it: the folder holding the worker's
    // socket outlives the worker.
    test_support::TemporaryRoots roots{"qb-bridge-process"};
    std::unique_ptr<ContentTestWorker> worker;
};

// The bridge listens where the tray and the drive extension connect and
// hands each line to the worker unchanged, the worker's answer back.
TEST_F(SocketBridgeProcessTest, ALineOnTheControlSocketReachesTheWorkerAndItsAnswerComesBack) {
    SocketBridgeProcess bridge(options());
    EXPECT_EQ(bridge.listenPath(), AppGroupTestHome::controlSocket(std::filesystem::weakly_canonical(roots.home())));
    const std::string line = R"({"id":"7","method":"status.nothing"})";
    const auto answer = exchangeLine(bridge.listenPath(), line);
    ASSERT_TRUE(answer) << bridge.log();
    EXPECT_NE(answer->find("unknown_method: status.nothing"), std::string::npos) << *answer;
    const auto received = worker->requests();
    ASSERT_EQ(received.size(), 1u);
    // Compares the whole text, so a bridge that parsed and rewrote the JSON with other spacing or
    // key order would fail.
    EXPECT_EQ(received[0].line, line);
    EXPECT_EQ(bridge.stop(), 0) << bridge.log();
    EXPECT_EQ(bridge.leftovers(), std::vector<std::string>{});
}

// A bridge that still listens keeps its socket; a socket file nobody
// answers on (what a killed agent leaves) is taken over.
TEST_F(SocketBridgeProcessTest, ALiveBridgeKeepsItsSocketAndAStaleSocketFileIsTakenOver) {
    auto first = std::make_unique<SocketBridgeProcess>(options());
    // The same options mean the same home, hence the same listening path as `first`.
    EXPECT_THROW(SocketBridgeProcess second(options()), std::runtime_error);
    ASSERT_TRUE(exchangeLine(first->listenPath(), R"({"method":"status.first"})")) << first->log();
    const auto path = first->listenPath();
    EXPECT_EQ(first->stop(), 0) << first->log();
    first.reset();

    {
        // Binding creates the socket file, and closing the descriptor at the end of the block does
        // not remove it. The bind would fail with EADDRINUSE if the stopped bridge had left its
        // own file there.
        platform::files::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    ASSERT_TRUE(std::filesystem::is_socket(path));
    SocketBridgeProcess next(options());
    const auto answer = exchangeLine(next.listenPath(), R"({"method":"status.next"})");
    ASSERT_TRUE(answer) << next.log();
    EXPECT_NE(answer->find("unknown_method: status.next"), std::string::npos);
}

}  // namespace
}  // namespace orvel::file_provider::socket_bridge_process_tests
