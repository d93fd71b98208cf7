// Socket activation: the socket activated by its configured name, names and
// counts that do not match, hand-overs that are missing or meant for another
// process, and a listener that is not open.

#include <errno.h>
#include <poll.h>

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

// Builds the whole log line, newline included, because the tests compare the bridge's lines for
// exact equality. Both numbers are printed in decimal, so on Linux
// `activationFailure("QuillbankControl", ENOENT, 0)` ends in `failed (2, count=0)`.
std::string activationFailure(const std::string& name, int result, size_t count) {
    return "orvel socket bridge: launch_activate_socket(" + name + ") failed (" + std::to_string(result) +
           ", count=" + std::to_string(count) + ")\n";
}

// `name` becomes the suffix of the generated test name, so it must be unique in its suite and hold
// only characters GoogleTest accepts there. `fdName` is the name the listener is handed over
// under; `expected` is the name the bridge must report.
struct SocketNameCase {
    const char* name;
    std::vector<std::string> env;
    std::string fdName;
    std::string expected;
};

class SocketNameTest : public SocketBridgeTest, public testing::WithParamInterface<SocketNameCase> {};

TEST_P(SocketNameTest, ActivatesTheNamedSocket) {
    // `std::ref` makes the worker call the fixture's own `script_` rather than a copy, so the
    // fixture has to outlive the worker. It does, since the worker is local to the test body.
    TestWorker worker(backend_, std::ref(script_));
    worker.listen();
    BridgeOptions options;
    options.env = GetParam().env;
    options.env.push_back("ORVEL_DAEMON_BACKEND_SOCKET=" + backend_);
    options.fdNames = GetParam().fdName;
    auto& bridge = startBridge(options);

    const auto reply = roundTrip("named\n");

    EXPECT_EQ(reply.data, "reply:named\n");
    // Comparing the complete list also proves that nothing else was logged, neither a warning nor
    // a second activation.
    EXPECT_EQ(bridge.bridgeLines(), std::vector<std::string>{activatedLine(GetParam().expected, backend_)});
}

// An empty variable must behave like an unset one and select `QuillbankControl`. In the custom
// case the variable and the descriptor name change together, as activation succeeds only when they
// agree.
INSTANTIATE_TEST_SUITE_P(
    Names, SocketNameTest,
    testing::Values(SocketNameCase{"Unset", {}, "QuillbankControl", "QuillbankControl"},
                    SocketNameCase{"Empty", {"ORVEL_LAUNCHD_SOCKET_NAME="}, "QuillbankControl", "QuillbankControl"},
                    SocketNameCase{"Custom", {"ORVEL_LAUNCHD_SOCKET_NAME=Custom"}, "Custom", "Custom"}),
    [](const auto& info) { return std::string(info.param.name); });

// `listeners` is 1 or 2; `fdNames` lists their names separated by colons. `expected` is the full
// log line, not just a name.
struct ActivationMismatchCase {
    const char* name;
    std::vector<std::string> env;
    int listeners;
    std::string fdNames;
    std::string expected;
};

class ActivationMismatchTest : public SocketBridgeTest, public testing::WithParamInterface<ActivationMismatchCase> {};

TEST_P(ActivationMismatchTest, ExitsWithSoftwareError) {
    BridgeOptions options;
    options.env = GetParam().env;
    options.env.push_back("ORVEL_DAEMON_BACKEND_SOCKET=" + backend_);
    options.listen = {control_};
    // The second listener needs a path of its own, since two sockets cannot be bound to the same
    // file.
    if (GetParam().listeners == 2) {
        options.listen.push_back(tmp_.path() + "/s2");
    }
    options.fdNames = GetParam().fdNames;
    auto& bridge = startBridge(options);

    Fd client = connectClient();  // starts the bridge
    ASSERT_TRUE(client.valid());

    // The exit is awaited before the log is read, so the output is complete when it is compared.
    expectExit(bridge, 70);
    EXPECT_EQ(bridge.bridgeLines(), std::vector<std::string>{GetParam().expected});
}

// A name that matches nothing gives ENOENT with a count of 0. With two sockets of the same name
// the lookup itself succeeds, hence result 0, but the count of 2 is still refused: the bridge
// accepts exactly one listener.
INSTANTIATE_TEST_SUITE_P(
    Activation, ActivationMismatchTest,
    testing::Values(
        ActivationMismatchCase{"OtherName", {}, 1, "Other", activationFailure("QuillbankControl", ENOENT, 0)},
        ActivationMismatchCase{"NoNames", {}, 1, "", activationFailure("QuillbankControl", ENOENT, 0)},
        ActivationMismatchCase{
            "TwoNamedSo", {}, 2, "QuillbankControl:QuillbankControl", activationFailure("QuillbankControl", 0, 2)},
        ActivationMismatchCase{
            "ConfiguredNameAbsent", {"ORVEL_LAUNCHD_SOCKET_NAME=Elsewhere"}, 1, "QuillbankControl",
            activationFailure("Elsewhere", ENOENT, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

// `exports` is pasted directly in front of `exec`, so it must be empty or end with a semicolon.
// `result` is the error number expected in the log; the count is 0 in every case.
struct HandOverCase {
    const char* name;
    std::string exports;  // shell commands run before the bridge, with $$ its pid
    int result;
};

class HandOverTest : public SocketBridgeTest, public testing::WithParamInterface<HandOverCase> {};

// The shell replaces itself with `exec`, which keeps the process id. A `LISTEN_PID=$$` exported
// beforehand therefore names the bridge itself, and the cases can fail on one variable at a time.
TEST_P(HandOverTest, MissingOrForeignHandOverExitsWithSoftwareError) {
    // Descriptors 3 and 4 are closed so nothing can pass for a socket.
    auto& bridge = runBridgeUnderShell("exec 3>&- 4>&-; " + GetParam().exports + " exec \"$0\"",
                                       {"ORVEL_DAEMON_BACKEND_SOCKET=" + backend_});

    expectExit(bridge, 70);
    EXPECT_EQ(bridge.bridgeLines(), std::vector<std::string>{activationFailure("QuillbankControl", GetParam().result, 0)});
}

// An absent, foreign or malformed pid or count means there is no hand-over, reported as ESRCH. A
// count of 0 is a valid hand-over without sockets, so the name lookup fails with ENOENT instead.
// The count 2147483644 parses and, added to the first descriptor 3, gives exactly 2147483647, the
// largest 32-bit int, so it must be refused without relying on an overflow.
INSTANTIATE_TEST_SUITE_P(
    Activation, HandOverTest,
    testing::Values(
        HandOverCase{"NoVariables", "", ESRCH},
        HandOverCase{"AnotherProcess", "export LISTEN_PID=1 LISTEN_FDS=1 LISTEN_FDNAMES=QuillbankControl;", ESRCH},
        HandOverCase{"NoCount", "export LISTEN_PID=$$ LISTEN_FDNAMES=QuillbankControl;", ESRCH},
        HandOverCase{"NoPid", "export LISTEN_FDS=1 LISTEN_FDNAMES=QuillbankControl;", ESRCH},
        HandOverCase{"EmptyCount", "export LISTEN_PID=$$ LISTEN_FDS= LISTEN_FDNAMES=QuillbankControl;", ESRCH},
        HandOverCase{"WordCount", "export LISTEN_PID=$$ LISTEN_FDS=one LISTEN_FDNAMES=QuillbankControl;", ESRCH},
        HandOverCase{"NegativeCount", "export LISTEN_PID=$$ LISTEN_FDS=-1 LISTEN_FDNAMES=QuillbankControl;", ESRCH},
        HandOverCase{"OverflowingCount",
                     "export LISTEN_PID=$$ LISTEN_FDS=99999999999999999999 LISTEN_FDNAMES=QuillbankControl;", ESRCH},
        HandOverCase{"CountBeyondDescriptorLimit",
                     "export LISTEN_PID=$$ LISTEN_FDS=2147483644 LISTEN_FDNAMES=QuillbankControl;", ESRCH},
        HandOverCase{"SignedPid", "export LISTEN_PID=+$$ LISTEN_FDS=1 LISTEN_FDNAMES=QuillbankControl;", ESRCH},
        HandOverCase{"ZeroDescriptors", "export LISTEN_PID=$$ LISTEN_FDS=0;", ENOENT}),
    [](const auto& info) { return std::string(info.param.name); });

// Here the pid, count and name are all valid and only descriptor 3 is closed. Activation goes by
// the variables and succeeds, so the fault shows up later, when polling the descriptor.
TEST_F(SocketBridgeTest, ListenerThatIsNotOpenEndsTheBridgeWithIoError) {
    auto& bridge = runBridgeUnderShell(
        "exec 3>&-; export LISTEN_PID=$$ LISTEN_FDS=1 LISTEN_FDNAMES=QuillbankControl; exec \"$0\"",
        {"ORVEL_DAEMON_BACKEND_SOCKET=" + backend_});

    expectExit(bridge, 74);
    // The order is part of the check: the activation line comes first, then the failure. `poll`
    // reports a closed descriptor as POLLNVAL in `revents`, which is 32 on Linux.
    EXPECT_EQ(bridge.bridgeLines(),
              (std::vector<std::string>{activatedLine("QuillbankControl", backend_),
                                        "orvel socket bridge: listener became invalid (revents=" +
                                            std::to_string(POLLNVAL) + ")\n"}));
}

}  // namespace
