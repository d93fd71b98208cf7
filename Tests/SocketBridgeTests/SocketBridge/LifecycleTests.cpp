// The bridge's life and robustness: a signal ends it with connections open,
// finished connections leave no thread or descriptor behind, and hostile
// traffic never ends it.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SocketBridgeTests/BridgeHarness.hpp"
#include "SocketBridgeTests/SocketBridge/SocketBridgeTesting.hpp"

using namespace bridge_test;
using namespace std::chrono_literals;

namespace {

using bridge_test::PrintTo;

// Checks how the bridge ends and what it keeps, by watching its process from outside: exit status,
// thread count, and open sockets and pipes. Clients send a keyword that makes the scripted worker
// hold, echo, flood or drop the connection, which puts the bridge into the wanted state. Bridge
// threads change state on their own schedule, so tests poll with waitUntil before they signal or
// judge a count. StopCase supplies the signal and whether a worker is there to connect to.
struct StopCase {
    const char* name;
    int signal;
    bool workerListening;  // false: the connections wait in the connect retry
};

class StopTest : public SocketBridgeTest, public testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, SignalEndsTheBridgeWithOpenConnections) {
    // Built in either case, but without listen() nothing accepts on backend_, and the bridge's
    // connections stay in their retry.
    TestWorker worker(backend_, std::ref(script_));
    if (GetParam().workerListening) {
        worker.listen();
    }
    auto& bridge = startBridgeTo(backend_);

    std::vector<Fd> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(connectClient());
        // "hold" keeps the worker's side open too, so no connection ends by itself before the
        // signal.
        ASSERT_TRUE(writeAll(clients.back().get(), "hold\n"));
    }
    if (GetParam().workerListening) {
        ASSERT_TRUE(waitUntil([&] { return worker.accepted() == 3; }, kIo));
    } else {
        // With no accepts to count, the thread count stands in: the main thread and three more
        // make 4. An unreadable count becomes 0 and is polled again.
        ASSERT_TRUE(waitUntil([&] { return taskCount(bridge.pid()).value_or(0) >= 4; }, kIo));
    }
    ASSERT_EQ(kill(bridge.pid(), GetParam().signal), 0);

    // Requires a normal exit with status 0, so a bridge killed by the signal's default action
    // fails here.
    expectExit(bridge, 0);
    for (auto& client : clients) {
        // The clients are still open on this side, so the end they read comes from the bridge.
        EXPECT_TRUE(readToEof(client.get(), kIo).closed());
    }
}

// The last argument turns each case's name into the test's suffix, such as "/TermWhileSplicing".
INSTANTIATE_TEST_SUITE_P(Signals, StopTest,
                         testing::Values(StopCase{"TermWhileSplicing", SIGTERM, true},
                                         StopCase{"IntWhileSplicing", SIGINT, true},
                                         StopCase{"TermWhileConnecting", SIGTERM, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The threads that wait for connections: besides the main thread, at most
// this many stay once their connections have ended.
constexpr int kMostWaitingThreads = 4;

TEST_F(SocketBridgeTest, FinishedConnectionsLeaveNoThreadOrDescriptorBehind) {
    TestWorker worker(backend_, std::ref(script_));
    worker.listen();
    auto& bridge = startBridgeTo(backend_);
    ASSERT_EQ(roundTrip("first\n").data, "reply:first\n");
    // The main thread and the threads that wait for the next connection.
    std::optional<int> waiting;
    // Settled means two polls in a row gave the same count: readings of 3, 2, 2 end the wait at
    // the third. The has_value check matters because two empty optionals also compare equal.
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto previous = waiting;
            waiting = taskCount(bridge.pid());
            return waiting.has_value() && waiting == previous;
        },
        kIo));
    EXPECT_GE(*waiting, 2) << "a thread waits for the next connection";
    // At most 1 + 4 = 5 tasks, counting the main thread.
    EXPECT_LE(*waiting, 1 + kMostWaitingThreads);

    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(roundTrip("again\n").data, "reply:again\n");
    }
    // Each descriptor closes at the end of its iteration, so the worker's readLine gets no line
    // and the script returns without answering.
    for (int i = 0; i < 5; ++i) {
        Fd silent = connectClient();  // gone without a word
    }
    for (int i = 0; i < 5; ++i) {
        Fd halfClosed = connectClient();
        writeAll(halfClosed.get(), "bye\n");
        shutdown(halfClosed.get(), SHUT_WR);
        EXPECT_EQ(readToEof(halfClosed.get(), kIo).data, "reply:bye\n");
    }

    // Overlapping connections may have left a few more threads waiting; of
    // the sockets and pipes only the listener stays.
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto tasks = taskCount(bridge.pid());
            // An empty streamCount does not equal 1, so a failed reading leads to another poll
            // instead of a pass.
            return tasks && *tasks <= 1 + kMostWaitingThreads && streamCount(bridge.pid()) == 1;
        },
        kIo))
        << "threads " << taskCount(bridge.pid()).value_or(-1) << ", sockets and pipes "
        << streamCount(bridge.pid()).value_or(-1);
}

TEST_F(SocketBridgeTest, ThreadsOfManyConnectionsEndWithThemButForAFewWaiting) {
    TestWorker worker(backend_, std::ref(script_));
    worker.listen();
    auto& bridge = startBridgeTo(backend_);
    ASSERT_EQ(roundTrip("first\n").data, "reply:first\n");

    // Echo connections: once a client has gone, the worker sees end of
    // input and closes its side too.
    std::vector<Fd> held;
    for (int i = 0; i < 40; ++i) {
        held.push_back(connectClient());
        ASSERT_TRUE(writeAll(held.back().get(), "echo\n"));
    }
    // 41 is the first round trip plus the 40 held connections; accepted() counts from the worker's
    // start.
    ASSERT_TRUE(waitUntil([&] { return worker.accepted() == 41; }, kIo));
    EXPECT_GE(taskCount(bridge.pid()).value_or(0), 1 + 40 + 1) << "a thread per connection and one waiting";
    // Closes all 40 clients at once, so the count has to fall from at least 42 tasks to at most 5.
    held.clear();

    EXPECT_TRUE(waitUntil(
        [&] {
            const auto tasks = taskCount(bridge.pid());
            return tasks && *tasks <= 1 + kMostWaitingThreads && streamCount(bridge.pid()) == 1;
        },
        kIo))
        << "threads " << taskCount(bridge.pid()).value_or(-1) << ", sockets and pipes "
        << streamCount(bridge.pid()).value_or(-1);
    // The threads that remain must still be able to serve a new connection.
    EXPECT_EQ(roundTrip("after\n").data, "reply:after\n");
}

TEST_F(SocketBridgeTest, HostileTrafficNeverEndsTheBridge) {
    TestWorker worker(backend_, std::ref(script_));
    worker.listen();
    auto& bridge = startBridgeTo(backend_);

    {
        SCOPED_TRACE("16 MiB of binary bytes, echoed while still being written");
        // The fixed seed gives the same 16 MiB on each run.
        const std::string payload = randomBytes(16 << 20, 16);
        Fd client = connectClient();
        ASSERT_TRUE(writeAll(client.get(), "echo\n"));
        // Writing needs its own thread. If this one sent everything before reading, the unread
        // echo would fill the buffers, the worker would block in its write and stop reading, and
        // the sending would stall as well.
        std::thread writer([&] {
            writeAll(client.get(), payload);
            shutdown(client.get(), SHUT_WR);
        });
        const auto echoed = readToEof(client.get(), kIo);
        // The thread uses client and payload by reference, so it must end before they leave scope.
        writer.join();
        EXPECT_TRUE(echoed.eof);
        EXPECT_TRUE(echoed.data == payload) << echoed.data.size() << " of " << payload.size() << " bytes";
    }
    {
        SCOPED_TRACE("a client that leaves in the middle of a large reply (writes to it fail)");
        Fd client = connectClient();
        ASSERT_TRUE(writeAll(client.get(), "flood\n"));
        char buffer[1024];
        // One successful read proves the reply is under way. At most 1024 of its 8 MiB are taken
        // before the block closes the client.
        ASSERT_GT(read(client.get(), buffer, sizeof buffer), 0);
    }
    {
        SCOPED_TRACE("a worker that leaves in the middle of a large request");
        Fd client = connectClient();
        ASSERT_TRUE(writeAll(client.get(), "slam\n"));
        // The result is ignored because the worker leaves right after "slam", so this write may
        // fail partway.
        writeAll(client.get(), randomBytes(8 << 20, 8));
        EXPECT_TRUE(readToEof(client.get(), kIo).closed());
    }
    {
        SCOPED_TRACE("binary garbage with no line end, then silence");
        Fd client = connectClient();
        writeAll(client.get(), randomBytes(4096, 4));
    }

    // An ordinary request after all four scenes shows that the bridge still accepts and forwards,
    // beyond merely being alive.
    EXPECT_EQ(roundTrip("still there\n").data, "reply:still there\n");
    EXPECT_TRUE(bridge.running());
    // Exactly one line is expected, so anything logged about the broken connections fails the
    // test.
    EXPECT_EQ(bridge.bridgeLines(), std::vector<std::string>{activatedLine("QuillbankControl", backend_)});
}

}  // namespace
