// Connecting to the worker: a worker that starts late is reached by the
// connect retry, and a worker that refuses the bridge has the client closed
// at once without retrying.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "SocketBridgeTests/BridgeHarness.hpp"
#include "SocketBridgeTests/SocketBridge/SocketBridgeTesting.hpp"

using namespace bridge_test;
using namespace std::chrono_literals;

namespace {

using bridge_test::PrintTo;

// Well inside the 30 seconds that a connection keeps retrying a missing
// worker: a client closed before this was closed without retrying.
constexpr auto kPrompt = 5s;

// Separates two kinds of connect failure by what the client sees. For a missing or refusing socket
// the client stays open while the bridge tries again, and its request must arrive once the worker
// listens. For errors that waiting will not cure, the client must be closed within kPrompt. Both
// tests prepare the state of the backend path first, then start the bridge, and only then connect,
// since the first connection launches the bridge and its first attempt.
struct LateWorkerCase {
    const char* name;
    bool socketFileExists;  // bound but not listening: connections are refused
};

class LateWorkerTest : public SocketBridgeTest, public testing::WithParamInterface<LateWorkerCase> {};

TEST_P(LateWorkerTest, WorkerThatStartsLateIsReachedByTheConnectRetry) {
    TestWorker worker(backend_, std::ref(script_));
    if (GetParam().socketFileExists) {
        // Creates the socket file without a listener, so connecting gives "connection refused";
        // without this call the path does not exist at all.
        worker.bind();
    }
    auto& bridge = startBridgeTo(backend_);

    Fd client = connectClient();
    // Sent while no worker is reachable. The line has to wait until the connect succeeds, and the
    // reply proves it was not lost.
    ASSERT_TRUE(writeAll(client.get(), "late\n"));
    // The connection thread has failed at least once and waits to retry.
    ASSERT_TRUE(waitUntil(
        [&] { return someThreadSleeping(bridge.pid()).value_or(taskCount(bridge.pid()).value_or(0) >= 2); }, kIo));
    // Comes only after the wait above; a worker listening earlier could be reached at the first
    // attempt, and the retry would go untested.
    worker.listen();

    const auto reply = readToEof(client.get(), kIo);
    EXPECT_TRUE(reply.eof);
    EXPECT_EQ(reply.data, "reply:late\n");
}

INSTANTIATE_TEST_SUITE_P(Retry, LateWorkerTest,
                         testing::Values(LateWorkerCase{"SocketFileMissing", false},
                                         LateWorkerCase{"NobodyListening", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each value stands for a different connect error on Linux: EACCES, ENOTDIR and EPROTOTYPE.
enum class Refusal { PermissionDenied, NotADirectory, WrongSocketType };

class RefusedBackendTest : public SocketBridgeTest, public testing::WithParamInterface<Refusal> {};

TEST_P(RefusedBackendTest, ClosesTheClientAtOnceWithoutRetrying) {
    TestWorker worker(backend_, std::ref(script_));
    // Lives outside the switch so that the socket stays open for the whole test. Once closed, its
    // file would refuse connections, which is the case that is retried.
    Fd datagram;
    std::string backend = backend_;
    BridgeOptions options;
    switch (GetParam()) {
    case Refusal::PermissionDenied:
        worker.listen();
        // Connecting to a Unix socket needs write permission on its file, so mode 0 shuts out a
        // bridge without root's powers although the worker is listening. The file must exist
        // first, hence listen() before this.
        ASSERT_EQ(chmod(backend_.c_str(), 0), 0);
        if (geteuid() == 0) {
            // Root passes permission checks; run the bridge without that power.
            const std::string setpriv = findProgram("setpriv");
            if (setpriv.empty()) {
                GTEST_SKIP() << "running as root without setpriv: access cannot be denied";
            }
            // Capabilities removed from the bounding set are not regained on exec, so the programs
            // started through this wrapper, down to the bridge, run without them.
            options.wrapper = {setpriv, "--bounding-set=-dac_override,-dac_read_search", "--"};
            // Tries the same setpriv options on /bin/true first, because dropping capabilities can
            // itself be forbidden, for example in a container. A failure then skips the test
            // instead of looking like a bridge error.
            ChildProcess probe({setpriv, "--bounding-set=-dac_override,-dac_read_search", "--", "/bin/true"},
                               baseEnvironment(), tmp_.path() + "/probe.log");
            const auto status = probe.waitExit(kIo);
            if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
                GTEST_SKIP() << "running as root and cannot drop the permission override";
            }
        }
        break;
    case Refusal::NotADirectory:
        // The temporary stream closes at the end of the statement, so the file is in place before
        // the bridge starts.
        std::ofstream(tmp_.path() + "/file") << "not a folder";
        // Uses that regular file as a folder in the path, which makes the lookup fail with
        // ENOTDIR.
        backend = tmp_.path() + "/file/worker.sock";
        break;
    case Refusal::WrongSocketType: {
        datagram = Fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // copy() adds no terminator; the zeroed struct and the limit of one byte less than the
        // array leave a final zero.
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
    // A bridge that kept retrying would still hold the client open after these 5 seconds, and the
    // closed() check below would fail.
    const auto reply = readToEof(client.get(), kPrompt);
    // An accepted connection means the permission bits did not apply in this environment, so the
    // case proves nothing and is skipped.
    if (GetParam() == Refusal::PermissionDenied && worker.accepted() > 0) {
        GTEST_SKIP() << "the bridge was not denied access here";
    }

    EXPECT_TRUE(reply.closed()) << strerror(reply.error);
    EXPECT_EQ(reply.data, "");
    EXPECT_EQ(worker.accepted(), 0);
    EXPECT_TRUE(bridge.running());
    // Compares with the local backend, which differs from backend_ in the NotADirectory case.
    EXPECT_EQ(bridge.bridgeLines(), std::vector<std::string>{activatedLine("QuillbankControl", backend)})
        << "nothing is logged for a connection";
}

INSTANTIATE_TEST_SUITE_P(ConnectErrors, RefusedBackendTest,
                         testing::Values(Refusal::PermissionDenied, Refusal::NotADirectory, Refusal::WrongSocketType),
                         [](const auto& info) {
                             // The parameter is a bare enum without a name member, so the test
                             // suffix is spelled out here for each value.
                             switch (info.param) {
                             case Refusal::PermissionDenied:
                                 return "PermissionDenied";
                             case Refusal::NotADirectory:
                                 return "NotADirectory";
                             case Refusal::WrongSocketType:
                                 return "WrongSocketType";
                             }
                             // Gives the lambda a value on the path after the switch, which has no
                             // default.
                             return "Unknown";
                         });

}  // namespace
