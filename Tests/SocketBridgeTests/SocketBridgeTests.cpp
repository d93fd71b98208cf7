// Integration tests of orvel-socket-bridge: the real program runs under
// systemd-socket-activate with a listening socket in a temporary folder and
// forwards to a worker thread of this process on another Unix socket.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>

#include "Platform/Crypto/Sha256.hpp"
#include "SocketBridgeTests/BridgeHarness.hpp"

using namespace bridge_test;
using namespace std::chrono_literals;

namespace {

// Deadline for anything that should happen at once; only reached on failure.
constexpr auto kIo = 10s;
// Well inside the 30 seconds that a connection keeps retrying a missing
// worker: a client closed before this was closed without retrying.
constexpr auto kPrompt = 5s;

const std::string kBridge = ORVEL_SOCKET_BRIDGE_PATH;
const std::string kConfigMessage = "orvel socket bridge: backend configuration is missing or too long\n";

// Test cases print as their names.
template <typename Case>
    requires requires(const Case& c) { std::string(c.name); }
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

std::string activatedLine(const std::string& name, const std::string& backend) {
    return "orvel socket bridge: activated " + name + "; backend=" + backend + "\n";
}

std::string activationFailure(const std::string& name, int result, size_t count) {
    return "orvel socket bridge: launch_activate_socket(" + name + ") failed (" + std::to_string(result) +
           ", count=" + std::to_string(count) + ")\n";
}

std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

// Waits until the peer has gone entirely (or the worker is stopping).
void waitForHangUp(int fd) {
    pollfd entry{fd, 0, 0};
    poll(&entry, 1, 60'000);
}

// The worker's behaviour is chosen by the first line of each connection:
//   "echo"   echo every following byte until end of input
//   "bulk echo"  the same in pieces of up to 1 MiB, each written back whole
//            before the next read, so the worker stops reading while its
//            writes wait for room
//   "flood"  write 8 MiB (or until the writes fail)
//   "slam"   close at once without reading anything more
//   "hold"   read until end of input, count it in `holdersAtEof`, then keep
//            the connection open until the peer goes away
//   other    answer "reply:<line>" and close
struct ScriptedWorker {
    std::atomic<int> holdersAtEof{0};
    std::atomic<int> holdersGone{0};

    void operator()(int fd) {
        const auto line = readLine(fd, kIo);
        if (!line) {
            return;
        }
        if (*line == "echo\n") {
            char buffer[65536];
            for (;;) {
                const ssize_t n = read(fd, buffer, sizeof buffer);
                if (n <= 0 || !writeAll(fd, std::string_view(buffer, static_cast<size_t>(n)))) {
                    return;
                }
            }
        } else if (*line == "bulk echo\n") {
            std::string buffer(1 << 20, '\0');
            for (;;) {
                const ssize_t n = read(fd, buffer.data(), buffer.size());
                if (n <= 0 || !writeAll(fd, std::string_view(buffer.data(), static_cast<size_t>(n)))) {
                    return;
                }
            }
        } else if (*line == "flood\n") {
            const std::string chunk(64 * 1024, 'f');
            for (int i = 0; i < 128 && writeAll(fd, chunk); ++i) {
            }
        } else if (*line == "slam\n") {
            return;
        } else if (*line == "hold\n") {
            if (readToEof(fd, 60s).eof) {
                holdersAtEof.fetch_add(1);
            }
            waitForHangUp(fd);
            holdersGone.fetch_add(1);
        } else {
            writeAll(fd, "reply:" + *line);
        }
    }
};

struct BridgeOptions {
    std::vector<std::string> env;     // NAME=VALUE entries for the bridge
    std::vector<std::string> listen;  // listening socket paths; the control socket when empty
    std::string fdNames = "QuillbankControl";
    std::vector<std::string> wrapper;  // a program (full path) and options to run it under
};

class SocketBridgeTest : public testing::Test {
protected:
    void TearDown() override {
        if (bridge_) {
            const std::string output = bridge_->output();
            EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
            EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
        }
    }

    static std::vector<std::string> baseEnvironment() {
        std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) {
                env.push_back(std::string(name) + "=" + value);
            }
        }
        return env;
    }

    // Starts the bridge under systemd-socket-activate, which runs it on the
    // first connection to one of its sockets.
    ChildProcess& startBridge(BridgeOptions options) {
        static const std::string activate = findProgram("systemd-socket-activate");
        if (activate.empty()) {
            throw std::runtime_error("systemd-socket-activate is not on PATH");
        }
        std::vector<std::string> argv = options.wrapper;
        argv.push_back(activate);
        if (options.listen.empty()) {
            options.listen.push_back(control_);
        }
        for (const auto& path : options.listen) {
            argv.push_back("--listen=" + path);
        }
        if (!options.fdNames.empty()) {
            argv.push_back("--fdname=" + options.fdNames);
        }
        for (const auto& entry : options.env) {
            argv.push_back("--setenv=" + entry);
        }
        argv.push_back(kBridge);
        bridge_ = std::make_unique<ChildProcess>(argv, baseEnvironment(), tmp_.path() + "/bridge.log");
        return *bridge_;
    }

    ChildProcess& startBridgeTo(const std::string& backend) {
        BridgeOptions options;
        options.env = {"ORVEL_DAEMON_BACKEND_SOCKET=" + backend};
        return startBridge(options);
    }

    // Runs the bridge directly under /bin/sh: `script` prepares the
    // environment and ends with `exec "$0"`.
    ChildProcess& runBridgeUnderShell(const std::string& script, std::vector<std::string> env) {
        std::vector<std::string> environment = baseEnvironment();
        environment.insert(environment.end(), env.begin(), env.end());
        bridge_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sh", "-c", script, kBridge},
                                                 environment, tmp_.path() + "/bridge.log");
        return *bridge_;
    }

    Fd connectClient() { return connectUnix(control_, kIo); }

    // One request line through the bridge; the reply up to end of input.
    ReadResult roundTrip(const std::string& line) {
        Fd client = connectClient();
        if (!client.valid() || !writeAll(client.get(), line)) {
            return {};
        }
        return readToEof(client.get(), kIo);
    }

    // Exits with `status` within the I/O deadline (the first connection
    // starts the bridge).
    void expectExit(ChildProcess& bridge, int status) {
        const auto result = bridge.waitExit(kIo);
        ASSERT_TRUE(result.has_value()) << "still running";
        ASSERT_TRUE(WIFEXITED(*result)) << "wait status " << *result << "\n" << bridge.output();
        EXPECT_EQ(WEXITSTATUS(*result), status) << bridge.output();
    }

    // A path of exactly `length` bytes in the temporary folder.
    std::string pathOfLength(size_t length) const {
        const std::string prefix = tmp_.path() + "/";
        const std::string suffix = ".sock";
        return prefix + std::string(length - prefix.size() - suffix.size(), 'w') + suffix;
    }

    TempDir tmp_;
    std::string control_ = tmp_.path() + "/s";
    std::string home_ = tmp_.path() + "/home";
    std::string homeBackend_ = home_ + "/Library/Application Support/Quillbank/daemon-worker.sock";
    std::string backend_ = tmp_.path() + "/worker.sock";
    ScriptedWorker script_;
    std::unique_ptr<ChildProcess> bridge_;
};

// ---------------------------------------------------------------------------
// Forwarding

TEST_F(SocketBridgeTest, RequestLineReachesWorkerAndReplyComesBack) {
    TestWorker worker(backend_, std::ref(script_));
    worker.listen();
    auto& bridge = startBridgeTo(backend_);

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
        writeAll(fd, (request.eof ? "eof:" : "no-eof:") + request.data + tail);
    });
    worker.listen();
    startBridgeTo(backend_);

    Fd client = connectClient();
    ASSERT_TRUE(writeAll(client.get(), "request\n"));
    ASSERT_EQ(shutdown(client.get(), SHUT_WR), 0);
    const auto reply = readToEof(client.get(), kIo);

    EXPECT_TRUE(reply.eof);
    EXPECT_TRUE(reply.data == "eof:request\n" + tail) << reply.data.substr(0, 64) << " (" << reply.data.size() << " bytes)";
}

TEST_F(SocketBridgeTest, WorkerThatHalfClosesStillReceivesTheClientsBytes) {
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
    options.listen = {other, control_};
    options.fdNames = "Other:QuillbankControl";
    startBridge(options);

    const auto reply = roundTrip("named\n");  // on the second descriptor

    EXPECT_TRUE(reply.eof);
    EXPECT_EQ(reply.data, "reply:named\n");
    EXPECT_FALSE(connectUnix(other, 0s).valid()) << "the unnamed socket should have been closed";
}

// ---------------------------------------------------------------------------
// Connecting to the worker

struct LateWorkerCase {
    const char* name;
    bool socketFileExists;  // bound but not listening: connections are refused
};

class LateWorkerTest : public SocketBridgeTest, public testing::WithParamInterface<LateWorkerCase> {};

TEST_P(LateWorkerTest, WorkerThatStartsLateIsReachedByTheConnectRetry) {
    TestWorker worker(backend_, std::ref(script_));
    if (GetParam().socketFileExists) {
        worker.bind();
    }
    auto& bridge = startBridgeTo(backend_);

    Fd client = connectClient();
    ASSERT_TRUE(writeAll(client.get(), "late\n"));
    // The connection thread has failed at least once and waits to retry.
    ASSERT_TRUE(waitUntil(
        [&] { return someThreadSleeping(bridge.pid()).value_or(taskCount(bridge.pid()).value_or(0) >= 2); }, kIo));
    worker.listen();

    const auto reply = readToEof(client.get(), kIo);
    EXPECT_TRUE(reply.eof);
    EXPECT_EQ(reply.data, "reply:late\n");
}

INSTANTIATE_TEST_SUITE_P(Retry, LateWorkerTest,
                         testing::Values(LateWorkerCase{"SocketFileMissing", false},
                                         LateWorkerCase{"NobodyListening", true}),
                         [](const auto& info) { return std::string(info.param.name); });

enum class Refusal { PermissionDenied, NotADirectory, WrongSocketType };

class RefusedBackendTest : public SocketBridgeTest, public testing::WithParamInterface<Refusal> {};

TEST_P(RefusedBackendTest, ClosesTheClientAtOnceWithoutRetrying) {
    TestWorker worker(backend_, std::ref(script_));
    Fd datagram;
    std::string backend = backend_;
    BridgeOptions options;
    switch (GetParam()) {
    case Refusal::PermissionDenied:
        worker.listen();
        ASSERT_EQ(chmod(backend_.c_str(), 0), 0);
        if (geteuid() == 0) {
            // Root passes permission checks; run the bridge without that power.
            const std::string setpriv = findProgram("setpriv");
            if (setpriv.empty()) {
                GTEST_SKIP() << "running as root without setpriv: access cannot be denied";
            }
            options.wrapper = {setpriv, "--bounding-set=-dac_override,-dac_read_search", "--"};
            ChildProcess probe({setpriv, "--bounding-set=-dac_override,-dac_read_search", "--", "/bin/true"},
                               baseEnvironment(), tmp_.path() + "/probe.log");
            const auto status = probe.waitExit(kIo);
            if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
                GTEST_SKIP() << "running as root and cannot drop the permission override";
            }
        }
        break;
    case Refusal::NotADirectory:
        std::ofstream(tmp_.path() + "/file") << "not a folder";
        backend = tmp_.path() + "/file/worker.sock";
        break;
    case Refusal::WrongSocketType: {
        datagram = Fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        backend_.copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(bind(datagram.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        break;
    }
    }
    options.env = {"ORVEL_DAEMON_BACKEND_SOCKET=" + backend};
    auto& bridge = startBridge(options);

    Fd client = connectClient();
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(writeAll(client.get(), "refused\n"));
    const auto reply = readToEof(client.get(), kPrompt);
    if (GetParam() == Refusal::PermissionDenied && worker.accepted() > 0) {
        GTEST_SKIP() << "the bridge was not denied access here";
    }

    EXPECT_TRUE(reply.closed()) << strerror(reply.error);
    EXPECT_EQ(reply.data, "");
    EXPECT_EQ(worker.accepted(), 0);
    EXPECT_TRUE(bridge.running());
    EXPECT_EQ(bridge.bridgeLines(), std::vector<std::string>{activatedLine("QuillbankControl", backend)})
        << "nothing is logged for a connection";
}

INSTANTIATE_TEST_SUITE_P(ConnectErrors, RefusedBackendTest,
                         testing::Values(Refusal::PermissionDenied, Refusal::NotADirectory, Refusal::WrongSocketType),
                         [](const auto& info) {
                             switch (info.param) {
                             case Refusal::PermissionDenied:
                                 return "PermissionDenied";
                             case Refusal::NotADirectory:
                                 return "NotADirectory";
                             case Refusal::WrongSocketType:
                                 return "WrongSocketType";
                             }
                             return "Unknown";
                         });

// ---------------------------------------------------------------------------
// Configuration

struct BackendPathCase {
    const char* name;
    size_t length;
    bool accepted;
};

class BackendPathLengthTest : public SocketBridgeTest, public testing::WithParamInterface<BackendPathCase> {};

TEST_P(BackendPathLengthTest, PathMustBeShorterThan104Bytes) {
    const std::string path = pathOfLength(GetParam().length);
    ASSERT_EQ(path.size(), GetParam().length);
    TestWorker worker(path, std::ref(script_));
    worker.listen();  // Linux can bind it either way
    auto& bridge = startBridgeTo(path);

    const auto reply = roundTrip("long\n");

    if (GetParam().accepted) {
        EXPECT_EQ(reply.data, "reply:long\n");
        EXPECT_TRUE(bridge.running());
        EXPECT_EQ(bridge.bridgeLines(), std::vector<std::string>{activatedLine("QuillbankControl", path)});
    } else {
        EXPECT_EQ(reply.data, "");
        expectExit(bridge, 78);
        EXPECT_EQ(bridge.bridgeLines(), std::vector<std::string>{kConfigMessage});
        EXPECT_EQ(worker.accepted(), 0);
    }
}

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

TEST_P(MissingBackendTest, ExitsWithConfigurationError) {
    BridgeOptions options;
    options.env = GetParam().env;
    auto& bridge = startBridge(options);

    Fd client = connectClient();  // starts the bridge
    ASSERT_TRUE(client.valid());

    expectExit(bridge, 78);
    EXPECT_EQ(bridge.bridgeLines(), std::vector<std::string>{kConfigMessage});
    EXPECT_TRUE(readToEof(client.get(), kIo).closed());
}

INSTANTIATE_TEST_SUITE_P(
    Backend, MissingBackendTest,
    testing::Values(MissingBackendCase{"EmptyAndNoHome", {"ORVEL_DAEMON_BACKEND_SOCKET="}},
                    MissingBackendCase{"UnsetAndNoHome", {}},
                    MissingBackendCase{"UnsetAndEmptyHome", {"HOME="}},
                    // 47 + 57 bytes: one byte too long
                    MissingBackendCase{"HomePathTooLong", {"HOME=/" + std::string(46, 'h')}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Activation

struct SocketNameCase {
    const char* name;
    std::vector<std::string> env;
    std::string fdName;
    std::string expected;
};

class SocketNameTest : public SocketBridgeTest, public testing::WithParamInterface<SocketNameCase> {};

TEST_P(SocketNameTest, ActivatesTheNamedSocket) {
    TestWorker worker(backend_, std::ref(script_));
    worker.listen();
    BridgeOptions options;
    options.env = GetParam().env;
    options.env.push_back("ORVEL_DAEMON_BACKEND_SOCKET=" + backend_);
    options.fdNames = GetParam().fdName;
    auto& bridge = startBridge(options);

    const auto reply = roundTrip("named\n");

    EXPECT_EQ(reply.data, "reply:named\n");
    EXPECT_EQ(bridge.bridgeLines(), std::vector<std::string>{activatedLine(GetParam().expected, backend_)});
}

INSTANTIATE_TEST_SUITE_P(
    Names, SocketNameTest,
    testing::Values(SocketNameCase{"Unset", {}, "QuillbankControl", "QuillbankControl"},
                    SocketNameCase{"Empty", {"ORVEL_LAUNCHD_SOCKET_NAME="}, "QuillbankControl", "QuillbankControl"},
                    SocketNameCase{"Custom", {"ORVEL_LAUNCHD_SOCKET_NAME=Custom"}, "Custom", "Custom"}),
    [](const auto& info) { return std::string(info.param.name); });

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
    if (GetParam().listeners == 2) {
        options.listen.push_back(tmp_.path() + "/s2");
    }
    options.fdNames = GetParam().fdNames;
    auto& bridge = startBridge(options);

    Fd client = connectClient();  // starts the bridge
    ASSERT_TRUE(client.valid());

    expectExit(bridge, 70);
    EXPECT_EQ(bridge.bridgeLines(), std::vector<std::string>{GetParam().expected});
}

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

struct HandOverCase {
    const char* name;
    std::string exports;  // shell commands run before the bridge, with $$ its pid
    int result;
};

class HandOverTest : public SocketBridgeTest, public testing::WithParamInterface<HandOverCase> {};

TEST_P(HandOverTest, MissingOrForeignHandOverExitsWithSoftwareError) {
    // Descriptors 3 and 4 are closed so nothing can pass for a socket.
    auto& bridge = runBridgeUnderShell("exec 3>&- 4>&-; " + GetParam().exports + " exec \"$0\"",
                                       {"ORVEL_DAEMON_BACKEND_SOCKET=" + backend_});

    expectExit(bridge, 70);
    EXPECT_EQ(bridge.bridgeLines(), std::vector<std::string>{activationFailure("QuillbankControl", GetParam().result, 0)});
}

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

TEST_F(SocketBridgeTest, ListenerThatIsNotOpenEndsTheBridgeWithIoError) {
    auto& bridge = runBridgeUnderShell(
        "exec 3>&-; export LISTEN_PID=$$ LISTEN_FDS=1 LISTEN_FDNAMES=QuillbankControl; exec \"$0\"",
        {"ORVEL_DAEMON_BACKEND_SOCKET=" + backend_});

    expectExit(bridge, 74);
    EXPECT_EQ(bridge.bridgeLines(),
              (std::vector<std::string>{activatedLine("QuillbankControl", backend_),
                                        "orvel socket bridge: listener became invalid (revents=" +
                                            std::to_string(POLLNVAL) + ")\n"}));
}

// ---------------------------------------------------------------------------
// Lifecycle and robustness

struct StopCase {
    const char* name;
    int signal;
    bool workerListening;  // false: the connections wait in the connect retry
};

class StopTest : public SocketBridgeTest, public testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, SignalEndsTheBridgeWithOpenConnections) {
    TestWorker worker(backend_, std::ref(script_));
    if (GetParam().workerListening) {
        worker.listen();
    }
    auto& bridge = startBridgeTo(backend_);

    std::vector<Fd> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(connectClient());
        ASSERT_TRUE(writeAll(clients.back().get(), "hold\n"));
    }
    if (GetParam().workerListening) {
        ASSERT_TRUE(waitUntil([&] { return worker.accepted() == 3; }, kIo));
    } else {
        ASSERT_TRUE(waitUntil([&] { return taskCount(bridge.pid()).value_or(0) >= 4; }, kIo));
    }
    ASSERT_EQ(kill(bridge.pid(), GetParam().signal), 0);

    expectExit(bridge, 0);
    for (auto& client : clients) {
        EXPECT_TRUE(readToEof(client.get(), kIo).closed());
    }
}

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
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto previous = waiting;
            waiting = taskCount(bridge.pid());
            return waiting.has_value() && waiting == previous;
        },
        kIo));
    EXPECT_GE(*waiting, 2) << "a thread waits for the next connection";
    EXPECT_LE(*waiting, 1 + kMostWaitingThreads);

    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(roundTrip("again\n").data, "reply:again\n");
    }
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
    ASSERT_TRUE(waitUntil([&] { return worker.accepted() == 41; }, kIo));
    EXPECT_GE(taskCount(bridge.pid()).value_or(0), 1 + 40 + 1) << "a thread per connection and one waiting";
    held.clear();

    EXPECT_TRUE(waitUntil(
        [&] {
            const auto tasks = taskCount(bridge.pid());
            return tasks && *tasks <= 1 + kMostWaitingThreads && streamCount(bridge.pid()) == 1;
        },
        kIo))
        << "threads " << taskCount(bridge.pid()).value_or(-1) << ", sockets and pipes "
        << streamCount(bridge.pid()).value_or(-1);
    EXPECT_EQ(roundTrip("after\n").data, "reply:after\n");
}

TEST_F(SocketBridgeTest, HostileTrafficNeverEndsTheBridge) {
    TestWorker worker(backend_, std::ref(script_));
    worker.listen();
    auto& bridge = startBridgeTo(backend_);

    {
        SCOPED_TRACE("16 MiB of binary bytes, echoed while still being written");
        const std::string payload = randomBytes(16 << 20, 16);
        Fd client = connectClient();
        ASSERT_TRUE(writeAll(client.get(), "echo\n"));
        std::thread writer([&] {
            writeAll(client.get(), payload);
            shutdown(client.get(), SHUT_WR);
        });
        const auto echoed = readToEof(client.get(), kIo);
        writer.join();
        EXPECT_TRUE(echoed.eof);
        EXPECT_TRUE(echoed.data == payload) << echoed.data.size() << " of " << payload.size() << " bytes";
    }
    {
        SCOPED_TRACE("a client that leaves in the middle of a large reply (writes to it fail)");
        Fd client = connectClient();
        ASSERT_TRUE(writeAll(client.get(), "flood\n"));
        char buffer[1024];
        ASSERT_GT(read(client.get(), buffer, sizeof buffer), 0);
    }
    {
        SCOPED_TRACE("a worker that leaves in the middle of a large request");
        Fd client = connectClient();
        ASSERT_TRUE(writeAll(client.get(), "slam\n"));
        writeAll(client.get(), randomBytes(8 << 20, 8));
        EXPECT_TRUE(readToEof(client.get(), kIo).closed());
    }
    {
        SCOPED_TRACE("binary garbage with no line end, then silence");
        Fd client = connectClient();
        writeAll(client.get(), randomBytes(4096, 4));
    }

    EXPECT_EQ(roundTrip("still there\n").data, "reply:still there\n");
    EXPECT_TRUE(bridge.running());
    EXPECT_EQ(bridge.bridgeLines(), std::vector<std::string>{activatedLine("QuillbankControl", backend_)});
}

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
