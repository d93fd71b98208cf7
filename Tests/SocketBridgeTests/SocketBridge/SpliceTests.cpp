// Moving the bytes: bulk traffic in both directions with room for two pipes,
// one or none comes back whole and in order, and a half-closed idle
// connection sleeps instead of using the processor.

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/Crypto/Sha256.hpp"
#include "SocketBridgeTests/BridgeHarness.hpp"
#include "SocketBridgeTests/SocketBridge/SocketBridgeTesting.hpp"

using namespace bridge_test;
using namespace std::chrono_literals;

namespace {

using bridge_test::PrintTo;

struct BulkEchoCase {
    const char* name;
    int descriptorLimit;  // 0: no limit set
    const char* mode;     // the worker's first line
    size_t size;
};

class BulkEchoTest : public SocketBridgeTest, public testing::WithParamInterface<BulkEchoCase> {};

// Bulk traffic in both directions at once, with room for a pipe per
// direction, for one pipe only, or for none: whatever way each direction
// moves its bytes, every byte arrives in order and end of input passes on.
//
// The "bulk echo" rows are a fault check: the client writes 64 MiB while it
// reads the echo, and the worker reads up to 1 MiB before writing it back
// whole. Once the worker's writes wait for room it stops reading; a bridge
// that blocked in a write to the worker would then stop reading the worker
// too, and neither side would move again.
TEST_P(BulkEchoTest, EveryByteComesBackInOrder) {
    BridgeOptions options;
    options.env = {"ORVEL_DAEMON_BACKEND_SOCKET=" + backend_};
    if (GetParam().descriptorLimit > 0) {
        const std::string prlimit = findProgram("prlimit");
        if (prlimit.empty()) {
            GTEST_SKIP() << "prlimit is not installed";
        }
        const std::string limit = std::to_string(GetParam().descriptorLimit);
        options.wrapper = {prlimit, "--nofile=" + limit + ":" + limit};
    }
    TestWorker worker(backend_, std::ref(script_));
    worker.listen();
    auto& bridge = startBridge(options);

    for (unsigned round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::string payload = randomBytes(GetParam().size + round, 100 + round);
        Fd client = connectClient();
        ASSERT_TRUE(writeAll(client.get(), std::string(GetParam().mode) + "\n"));
        std::thread writer([&] {
            writeAll(client.get(), payload);
            shutdown(client.get(), SHUT_WR);
        });
        const auto echoed = readToEof(client.get(), 60s);
        if (!echoed.eof) {
            shutdown(client.get(), SHUT_RDWR);  // frees a writer that is stuck
        }
        writer.join();
        ASSERT_TRUE(echoed.eof) << "stalled after " << echoed.data.size() << " of " << payload.size() << " bytes";
        EXPECT_EQ(echoed.data.size(), payload.size());
        using orvel::platform::crypto::Sha256;
        EXPECT_EQ(Sha256::hex(std::string_view(echoed.data)), Sha256::hex(std::string_view(payload)));
    }
    EXPECT_TRUE(bridge.running());
    EXPECT_EQ(bridge.bridgeLines(), std::vector<std::string>{activatedLine("QuillbankControl", backend_)});
}

// 0-2, the listener, the client and the backend fill a limit of 6 (no room
// for a pipe); a limit of 8 leaves room for one pipe, so one direction
// splices and the other copies.
INSTANTIATE_TEST_SUITE_P(Splice, BulkEchoTest,
                         testing::Values(BulkEchoCase{"RoomForBothPipes", 0, "echo", (8 << 20) + 12345},
                                         BulkEchoCase{"NoRoomForAPipe", 6, "echo", (8 << 20) + 12345},
                                         BulkEchoCase{"RoomForOnePipe", 8, "echo", (8 << 20) + 12345},
                                         BulkEchoCase{"FullDuplexThroughPipes", 0, "bulk echo", 64 << 20},
                                         BulkEchoCase{"FullDuplexThroughBuffers", 6, "bulk echo", 64 << 20},
                                         BulkEchoCase{"FullDuplexOnePipeOneBuffer", 8, "bulk echo", 64 << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

struct IdleCase {
    const char* name;
    bool clientLeaves;  // false: the worker answers and leaves, the client stays
};

class IdleHalfClosedTest : public SocketBridgeTest, public testing::WithParamInterface<IdleCase> {};

// A fault check, not a speed measurement: a connection with one direction
// closed and the other idle must sleep in poll rather than wake over and over.
TEST_P(IdleHalfClosedTest, UsesNoCpu) {
    TestWorker worker(backend_, std::ref(script_));
    worker.listen();
    auto& bridge = startBridgeTo(backend_);

    Fd client = connectClient();
    if (GetParam().clientLeaves) {
        ASSERT_TRUE(writeAll(client.get(), "hold\n"));
        client = Fd();
        // The worker has seen end of input, so the bridge has closed that direction.
        ASSERT_TRUE(waitUntil([&] { return script_.holdersAtEof.load() == 1; }, kIo));
    } else {
        ASSERT_TRUE(writeAll(client.get(), "answer and leave\n"));
        const auto reply = readToEof(client.get(), kIo);
        ASSERT_TRUE(reply.eof);
        ASSERT_EQ(reply.data, "reply:answer and leave\n");
    }
    const auto before = cpuTime(bridge.pid());
    std::this_thread::sleep_for(1500ms);
    const auto after = cpuTime(bridge.pid());

    ASSERT_TRUE(before && after);
    EXPECT_LT((*after - *before).count(), 100) << "milliseconds of CPU time while idle";
    // The half-closed connection was open all along.
    if (GetParam().clientLeaves) {
        EXPECT_EQ(script_.holdersGone.load(), 0) << "the bridge closed the worker's side";
    } else {
        pollfd entry{client.get(), 0, 0};
        EXPECT_EQ(poll(&entry, 1, 0), 0) << "the bridge closed the client's side (revents " << entry.revents << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Splice, IdleHalfClosedTest,
                         testing::Values(IdleCase{"WorkerLeftClientStays", false},
                                         IdleCase{"ClientLeftWorkerStays", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
