// What the bridge forwards: a request line and its reply, half-closed
// connections in either direction, many connections at once, and the
// activated socket picked by its name.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "SocketBridgeTests/BridgeHarness.hpp"
#include "SocketBridgeTests/SocketBridge/SocketBridgeTesting.hpp"

using namespace bridge_test;
using namespace std::chrono_literals;

namespace {

// Runs the real bridge between clients on control_ and a TestWorker on backend_, then compares the
// bytes that come out on each side. Each test has the worker listen before it starts the bridge,
// and the bridge process itself begins only with the first client connection. Handlers are either
// the fixture's script_, which answers an ordinary line with "reply:" plus that line, or lambdas
// that control when a side stops reading or writing. Reads and waits carry the kIo deadline, so
// lost bytes or a lost end of input show up as a failed check.
TEST_F(SocketBridgeTest, RequestLineReachesWorkerAndReplyComesBack) {
    TestWorker worker(backend_, std::ref(script_));
    worker.listen();
    auto& bridge = startBridgeTo(backend_);

    // The escaped slash would change if anything parsed and rewrote the JSON, so the comparison
    // below demands the very same bytes.
    const auto reply = roundTrip("{\"id\":7,\"method\":\"status\",\"path\":\"a\\/b\"}\n");

    EXPECT_TRUE(reply.eof);
    EXPECT_EQ(reply.data, "reply:{\"id\":7,\"method\":\"status\",\"path\":\"a\\/b\"}\n");
    EXPECT_TRUE(bridge.running());
    EXPECT_EQ(bridge.bridgeLines(), std::vector<std::string>{activatedLine("QuillbankControl", backend_)});
}

TEST_F(SocketBridgeTest, ClientThatHalfClosesStillReceivesTheWholeReply) {
    // The worker answers only once it has seen end of input, and at length.
    const std::string tail(1 << 20, 'r');
    TestWorker worker(backend_, [&](int fd) {
        const auto request = readToEof(fd, kIo);
        // The prefix tells a real end of input from a read that gave up at its deadline.
        writeAll(fd, (request.eof ? "eof:" : "no-eof:") + request.data + tail);
    });
    worker.listen();
    startBridgeTo(backend_);

    Fd client = connectClient();
    ASSERT_TRUE(writeAll(client.get(), "request\n"));
    // Ends only the client's sending side. The worker's readToEof waits for this, and the 1 MiB
    // reply must still flow the other way.
    ASSERT_EQ(shutdown(client.get(), SHUT_WR), 0);
    const auto reply = readToEof(client.get(), kIo);

    EXPECT_TRUE(reply.eof);
    // Compares inside EXPECT_TRUE so that a mismatch prints 64 bytes and a size instead of a
    // megabyte.
    EXPECT_TRUE(reply.data == "eof:request\n" + tail) << reply.data.substr(0, 64) << " (" << reply.data.size() << " bytes)";
}

TEST_F(SocketBridgeTest, WorkerThatHalfClosesStillReceivesTheClientsBytes) {
    // Declared before the worker, so it is destroyed after it.
    std::promise<ReadResult> afterHalfClose;
    TestWorker worker(backend_, [&](int fd) {
        const auto line = readLine(fd, kIo);
        writeAll(fd, "reply:" + line.value_or("?"));
        shutdown(fd, SHUT_WR);
        afterHalfClose.set_value(readToEof(fd, kIo));
    });
    worker.listen();
    startBridgeTo(backend_);

    Fd client = connectClient();
    ASSERT_TRUE(writeAll(client.get(), "first\n"));
    const auto reply = readToEof(client.get(), kIo);
    ASSERT_TRUE(reply.eof);
    EXPECT_EQ(reply.data, "reply:first\n");
    ASSERT_TRUE(writeAll(client.get(), "after the worker's end of output\n"));
    ASSERT_EQ(shutdown(client.get(), SHUT_WR), 0);

    auto received = afterHalfClose.get_future();
    // The bounded wait keeps get() from blocking forever when the handler never reaches set_value.
    ASSERT_EQ(received.wait_for(kIo), std::future_status::ready);
    const auto rest = received.get();
    EXPECT_TRUE(rest.eof);
    EXPECT_EQ(rest.data, "after the worker's end of output\n");
}

TEST_F(SocketBridgeTest, TwoHundredConcurrentConnectionsEachGetTheirOwnReply) {
    constexpr int kClients = 200;
    // The worker holds every answer until all connections have arrived, so
    // they are all open through the bridge at the same time.
    std::atomic<int> arrived{0};
    TestWorker worker(backend_, [&](int fd) {
        const auto line = readLine(fd, kIo);
        // Counted after the line was read, so an arrival means the bridge has already carried
        // bytes for that connection.
        arrived.fetch_add(1);
        waitUntil([&] { return arrived.load() >= kClients; }, kIo);
        writeAll(fd, "reply:" + line.value_or("?"));
    });
    worker.listen();
    startBridgeTo(backend_);

    std::vector<Fd> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(connectClient());
        ASSERT_TRUE(clients.back().valid()) << i;
        ASSERT_TRUE(writeAll(clients.back().get(), "client-" + std::to_string(i) + "\n"));
    }
    // Replies need a loop of their own: client 0 gets its answer only after client 199 has sent
    // its line.
    for (int i = 0; i < kClients; ++i) {
        const auto reply = readToEof(clients[i].get(), kIo);
        EXPECT_TRUE(reply.eof) << i;
        EXPECT_EQ(reply.data, "reply:client-" + std::to_string(i) + "\n");
    }
    EXPECT_EQ(worker.accepted(), kClients);
}

TEST_F(SocketBridgeTest, PicksTheActivatedSocketByNameAndClosesTheOthers) {
    TestWorker worker(backend_, std::ref(script_));
    worker.listen();
    const std::string other = tmp_.path() + "/other";
    BridgeOptions options;
    options.env = {"ORVEL_DAEMON_BACKEND_SOCKET=" + backend_};
    // An explicit list replaces the default control socket, so control_ must be in it for
    // roundTrip to connect. The order pairs with fdNames: the first path is "Other", the second
    // "QuillbankControl".
    options.listen = {other, control_};
    options.fdNames = "Other:QuillbankControl";
    startBridge(options);

    const auto reply = roundTrip("named\n");  // on the second descriptor

    EXPECT_TRUE(reply.eof);
    EXPECT_EQ(reply.data, "reply:named\n");
    // Must follow the round trip, because an earlier connection to this path would itself start
    // the bridge.
    EXPECT_FALSE(connectUnix(other, 0s).valid()) << "the unnamed socket should have been closed";
}

}  // namespace
