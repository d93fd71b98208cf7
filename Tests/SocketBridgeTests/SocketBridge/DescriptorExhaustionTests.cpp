// A bridge out of descriptors: a failed accept is logged and the bridge
// serves on, and while accepts keep failing they are paced and service
// resumes once there is room.

#include <errno.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "SocketBridgeTests/BridgeHarness.hpp"
#include "SocketBridgeTests/SocketBridge/SocketBridgeTesting.hpp"

using namespace bridge_test;
using namespace std::chrono_literals;

namespace {

using bridge_test::PrintTo;

TEST_F(SocketBridgeTest, FailedAcceptIsLoggedAndTheBridgeKeepsServing) {
    const std::string prlimit = findProgram("prlimit");
    if (prlimit.empty()) {
        GTEST_SKIP() << "prlimit is not installed";
    }
    TestWorker worker(backend_, std::ref(script_));
    worker.listen();
    // Descriptors 0-2, the listener and one spliced connection (client and
    // backend) fill a limit of 6; the next accept fails with EMFILE.
    BridgeOptions options;
    options.env = {"ORVEL_DAEMON_BACKEND_SOCKET=" + backend_};
    options.wrapper = {prlimit, "--nofile=6:6"};
    auto& bridge = startBridge(options);

    Fd first = connectClient();
    ASSERT_TRUE(writeAll(first.get(), "first\n"));
    ASSERT_EQ(readToEof(first.get(), kIo).data, "reply:first\n");  // kept open: the connection still holds both
    Fd second = connectClient();
    ASSERT_TRUE(writeAll(second.get(), "second\n"));
    const std::string logged = "orvel socket bridge: accept failed: " + std::string(strerror(EMFILE)) + "\n";
    ASSERT_TRUE(waitUntil([&] { return bridge.output().find(logged) != std::string::npos; }, kIo)) << bridge.output();

    first = Fd();
    const auto reply = readToEof(second.get(), kIo);
    EXPECT_EQ(reply.data, "reply:second\n");
    EXPECT_TRUE(bridge.running());
}

// How the descriptors that a held connection takes are given back.
enum class Release {
    ClientCloses,  // the client closes; the worker sees end of input and closes too
    WorkerCloses,  // the client has half-closed; the worker closes when told
};

struct AcceptExhaustionCase {
    const char* name;
    Release release;
};

class AcceptExhaustionTest : public SocketBridgeTest, public testing::WithParamInterface<AcceptExhaustionCase> {};

// A fault check: while descriptors are exhausted, the pending connection stays
// queued and every accept fails; the loop must pause between attempts rather
// than spin and flood standard error, and must serve it once there is room.
TEST_P(AcceptExhaustionTest, FailedAcceptsArePacedAndServiceResumes) {
    const std::string prlimit = findProgram("prlimit");
    if (prlimit.empty()) {
        GTEST_SKIP() << "prlimit is not installed";
    }
    std::atomic<bool> released{false};
    TestWorker worker(backend_, [&](int fd) {
        const auto line = readLine(fd, kIo);
        if (!line) {
            return;
        }
        writeAll(fd, "reply:" + *line);
        if (*line == "hold until end of input\n") {
            readToEof(fd, 60s);
        } else if (*line == "hold until released\n") {
            waitUntil([&] { return released.load(); }, 60s);
        }
    });
    worker.listen();
    // Descriptors 0-2, the listener and one spliced connection (client and
    // backend) fill a limit of 6; the next accept fails with EMFILE.
    BridgeOptions options;
    options.env = {"ORVEL_DAEMON_BACKEND_SOCKET=" + backend_};
    options.wrapper = {prlimit, "--nofile=6:6"};
    auto& bridge = startBridge(options);

    const bool clientCloses = GetParam().release == Release::ClientCloses;
    const std::string request = clientCloses ? "hold until end of input\n" : "hold until released\n";
    Fd first = connectClient();
    ASSERT_TRUE(writeAll(first.get(), request));
    ASSERT_EQ(readLine(first.get(), kIo), "reply:" + request);
    if (!clientCloses) {
        ASSERT_EQ(shutdown(first.get(), SHUT_WR), 0);
    }
    Fd second = connectClient();
    ASSERT_TRUE(writeAll(second.get(), "second\n"));
    const std::string logged = "orvel socket bridge: accept failed: " + std::string(strerror(EMFILE)) + "\n";
    auto failures = [&] {
        const auto lines = bridge.bridgeLines();
        return std::count(lines.begin(), lines.end(), logged);
    };
    ASSERT_TRUE(waitUntil([&] { return failures() >= 1; }, kIo)) << bridge.output();

    // About one second of exhaustion: a pause of about 100 ms after each
    // failure allows about ten lines; a spinning loop writes thousands.
    std::this_thread::sleep_for(1s);
    const auto duringExhaustion = failures();
    EXPECT_LE(duringExhaustion, 20) << "\"accept failed\" lines in about one second";
    EXPECT_TRUE(bridge.running());

    if (clientCloses) {
        first = Fd();
    } else {
        released.store(true);
    }
    const auto reply = readToEof(second.get(), kIo);
    EXPECT_TRUE(reply.eof);
    EXPECT_EQ(reply.data, "reply:second\n");
    second = Fd();  // its connection gives its descriptors back in turn
    EXPECT_EQ(roundTrip("third\n").data, "reply:third\n");
    const auto lines = bridge.bridgeLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), activatedLine("QuillbankControl", backend_));
    EXPECT_EQ(failures(), static_cast<std::ptrdiff_t>(lines.size()) - 1) << "only accept failures are logged";
}

INSTANTIATE_TEST_SUITE_P(Descriptors, AcceptExhaustionTest,
                         testing::Values(AcceptExhaustionCase{"ClientCloses", Release::ClientCloses},
                                         AcceptExhaustionCase{"WorkerCloses", Release::WorkerCloses}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
