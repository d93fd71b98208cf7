// The bridge's configuration: the length of the worker's socket path, the
// home path used when none is set, and a configuration missing altogether.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "SocketBridgeTests/BridgeHarness.hpp"
#include "SocketBridgeTests/SocketBridge/SocketBridgeTesting.hpp"

using namespace bridge_test;
using namespace std::chrono_literals;

namespace {

using bridge_test::PrintTo;

// One message covers both a missing and an overlong path, so the tests below tell these apart only
// by the environment they set up.
const std::string kConfigMessage = "orvel socket bridge: backend configuration is missing or too long\n";

// `length` counts the bytes of the path without a terminating zero.
struct BackendPathCase {
    const char* name;
    size_t length;
    bool accepted;
};

class BackendPathLengthTest : public SocketBridgeTest, public testing::WithParamInterface<BackendPathCase> {};

TEST_P(BackendPathLengthTest, PathMustBeShorterThan104Bytes) {
    const std::string path = pathOfLength(GetParam().length);
    // Guards the boundary itself: a path one byte off would turn the 103 and 104 cases into a test
    // of something else.
    ASSERT_EQ(path.size(), GetParam().length);
    TestWorker worker(path, std::ref(script_));
    worker.listen();  // Linux can bind it either way
    auto& bridge = startBridgeTo(path);

    // Used for both outcomes: the connection starts the bridge even when it is going to refuse its
    // configuration, and the reply is then empty.
    const auto reply = roundTrip("long\n");

    if (GetParam().accepted) {
        EXPECT_EQ(reply.data, "reply:long\n");
        EXPECT_TRUE(bridge.running());
        EXPECT_EQ(bridge.bridgeLines(), std::vector<std::string>{activatedLine("QuillbankControl", path)});
    } else {
        EXPECT_EQ(reply.data, "");
        expectExit(bridge, 78);
        EXPECT_EQ(bridge.bridgeLines(), std::vector<std::string>{kConfigMessage});
        // The worker was listening all along, so zero accepted connections shows that the bridge
        // gave up before connecting, not that the worker was unreachable.
        EXPECT_EQ(worker.accepted(), 0);
    }
}

// 103 and 104 sit on either side of the limit. 107 bytes plus the terminating zero fill the 108
// bytes of a Linux socket address, so that path is valid to the system and is refused by the
// bridge's own rule.
INSTANTIATE_TEST_SUITE_P(Limits, BackendPathLengthTest,
                         testing::Values(BackendPathCase{"Bytes103Accepted", 103, true},
                                         BackendPathCase{"Bytes104Refused", 104, false},
                                         BackendPathCase{"Bytes107Refused", 107, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct HomeFallbackCase {
    const char* name;
    std::vector<std::string> env;
};

class HomeFallbackTest : public SocketBridgeTest, public testing::WithParamInterface<HomeFallbackCase> {};

// The worker listens only on the path below the home folder, so a reply proves that the bridge
// worked out that path from `HOME`. The activation line must show the same resolved path.
TEST_P(HomeFallbackTest, UnsetOrEmptyBackendUsesTheHomePath) {
    TestWorker worker(homeBackend_, std::ref(script_));
    worker.listen();
    BridgeOptions options;
    options.env = GetParam().env;
    options.env.push_back("HOME=" + home_);
    auto& bridge = startBridge(options);

    const auto reply = roundTrip("home\n");

    EXPECT_EQ(reply.data, "reply:home\n");
    EXPECT_EQ(bridge.bridgeLines(), std::vector<std::string>{activatedLine("QuillbankControl", homeBackend_)});
}

INSTANTIATE_TEST_SUITE_P(Backend, HomeFallbackTest,
                         testing::Values(HomeFallbackCase{"Unset", {}},
                                         HomeFallbackCase{"Empty", {"ORVEL_DAEMON_BACKEND_SOCKET="}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct MissingBackendCase {
    const char* name;
    std::vector<std::string> env;
};

class MissingBackendTest : public SocketBridgeTest, public testing::WithParamInterface<MissingBackendCase> {};

// Unlike the tests above, nothing is added to the case's environment, so no usable backend path
// can come from this test.
TEST_P(MissingBackendTest, ExitsWithConfigurationError) {
    BridgeOptions options;
    options.env = GetParam().env;
    auto& bridge = startBridge(options);

    Fd client = connectClient();  // starts the bridge
    ASSERT_TRUE(client.valid());

    expectExit(bridge, 78);
    EXPECT_EQ(bridge.bridgeLines(), std::vector<std::string>{kConfigMessage});
    // The client never gets an answer, but must not be left hanging either. `closed()` accepts end
    // of input as well as a reset, since which one arrives depends on whether unread input was
    // pending.
    EXPECT_TRUE(readToEof(client.get(), kIo).closed());
}

// An empty `HOME` counts as no home at all rather than as a path starting at the root. In the last
// case the slash and 46 letters make 47 bytes, and with the 57 appended the path has 104, where
// 103 is the longest accepted.
INSTANTIATE_TEST_SUITE_P(
    Backend, MissingBackendTest,
    testing::Values(MissingBackendCase{"EmptyAndNoHome", {"ORVEL_DAEMON_BACKEND_SOCKET="}},
                    MissingBackendCase{"UnsetAndNoHome", {}},
                    MissingBackendCase{"UnsetAndEmptyHome", {"HOME="}},
                    // 47 + 57 bytes: one byte too long
                    MissingBackendCase{"HomePathTooLong", {"HOME=/" + std::string(46, 'h')}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
