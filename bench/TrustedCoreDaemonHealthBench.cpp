// Host-control health calls per second against a running test deployment of
// the trusted core, with one client and with four, next to a bare Unix-socket
// echo of the same request and reply frames in the same run. A plain program
// with its own timing; needs root (the deployment's installed state is
// root's).
//
//   TrustedCoreDaemonHealthBench [calls per client]
//   ORVEL_BENCH_DAEMON=<program>   serve with this test-deployment daemon
//                                  instead of the bench's own copy (another
//                                  build's, to compare two in one run)
//
// It provisions a temporary system root, installs itself there as the host
// control client (with that role's identity manifest) and the bench's copy of
// the test-deployment daemon, starts the daemon, and runs its installed copy
// in client mode ("client <root> <build> <clients> <calls>"), which times
// both transports in rounds that alternate between them on the same
// connections and prints each one's median rate and the median and range of
// the rounds' own ratios; the ratio column is that median.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "OrvelTrustedCore/TrustedStoredFileIdentity.hpp"
#include "OrvelTrustedIPC/TrustedBoundedXPCFrame/TrustedBoundedXPCFrameCodec.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPC.hpp"
#include "OrvelTrustedIPCClient/TrustedHostControlClient.hpp"
#include "Platform/Bundle/BundleInfo.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "Platform/XPC/XpcMessageCodec.hpp"
#include "TestSupport/TrustedCoreTestProvisioning.hpp"

#include "BenchGoals.hpp"

namespace {

using namespace orvel;
using Clock = std::chrono::steady_clock;

const std::string kHealth = "trusted-unified-authority-recovered-gate-c-ready";

// The frames of one health call as the wire carries them, length prefix
// included: the client's request and the daemon's status-0 reply.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> healthFrames() {
    const trusted_ipc::TrustedBoundedXPCContext context(1, 2, 3, 4);
    trusted_ipc::TrustedXPCSessionRequest request;
    request.sessionID = "00000000-0000-4000-8000-000000000001";
    request.peerSessionBindingHash = std::string(64, 'b');
    request.requestID = "1750000000000-00000000-0000-4000-8000-000000000002";
    request.sequence = 2;
    const auto requestFrame = trusted_ipc::TrustedBoundedXPCFrameCodec::makeRequest(
        trusted_ipc::TrustedBoundedXPCOperation::health, 2, context,
        trusted_ipc::TrustedCanonicalXPCPayloadCodec::encode(request));
    trusted_ipc::TrustedXPCReply reply;
    reply.ok = true;
    reply.code = "ok";
    reply.message = kHealth;
    reply.status = kHealth;
    const auto replyFrame = trusted_ipc::TrustedBoundedXPCFrameCodec::makeResponse(
        nullptr, trusted_ipc::TrustedBoundedXPCOperation::health, 2, 0, context,
        trusted_ipc::TrustedCanonicalXPCPayloadCodec::encode(reply));
    const auto a = platform::xpc::XpcMessageCodec::frameMessage(requestFrame);
    const auto b = platform::xpc::XpcMessageCodec::frameMessage(replyFrame);
    return {std::vector<std::uint8_t>(a.begin(), a.end()), std::vector<std::uint8_t>(b.begin(), b.end())};
}

bool readExactly(int fd, std::uint8_t* to, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, to + done, size - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}
bool writeAll(int fd, const std::uint8_t* from, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, from + done, size - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One caller per client thread, each a call that answers whether it got the
// expected reply.
using Callers = std::vector<std::function<bool()>>;

// Calls per second of one round: each caller on its own thread makes `calls`
// calls, all started together; the clock runs from the start to the last.
double timedRound(Callers& callers, int calls) {
    const int clients = static_cast<int>(callers.size());
    std::barrier start(clients + 1);
    std::barrier finish(clients + 1);
    std::vector<std::thread> threads;
    std::atomic<bool> failed{false};
    for (auto& call : callers) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < calls; ++i) failed = failed || !call();
            finish.arrive_and_wait();
        });
    }
    start.arrive_and_wait();
    const auto began = Clock::now();
    finish.arrive_and_wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    for (auto& thread : threads) thread.join();
    if (failed) throw std::runtime_error("a call failed");
    return static_cast<double>(clients) * calls / seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The rounds alternate between the daemon and the echo on the same
// connections, so that both meet the same machine: the echo's own rate
// swings several-fold with the load of the cores, and a ratio of two rates
// taken seconds apart swings with it.
constexpr int kRounds = 5;

int client(const std::string& root, const std::string& build, int clients, int calls) {
    // The daemon: the host application's client, one per thread.
    trusted_ipc_client::TrustedXPCClientEnvironment environment;
    environment.systemRoot = root;
    const platform::bundle::BundleInfo bundle(platform::json::Json{
        {"CFBundleIdentifier", std::string(trusted_ipc::TrustedXPC::hostControlBundleIdentifier)},
        {"CFBundleVersion", build}});
    Callers daemon;
    for (int c = 0; c < clients; ++c) {
        std::shared_ptr<trusted_ipc_client::TrustedHostControlClient> made =
            trusted_ipc_client::TrustedHostControlClient::current(bundle, environment);
        made->connect();
        daemon.emplace_back([made] { return made->health() == kHealth; });
    }

    // The echo: a server thread per connection answering each request frame
    // with the reply frame.
    const auto [request, reply] = healthFrames();
    const std::string path = root + "/echo.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
        throw std::runtime_error("echo socket");
    }
    std::vector<std::thread> servers;
    std::thread acceptor([&, reply = reply] {
        for (int c = 0; c < clients; ++c) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            servers.emplace_back([fd, reply] {
                std::vector<std::uint8_t> buffer(1 << 16);
                while (true) {
                    if (!readExactly(fd, buffer.data(), 4)) break;
                    const std::uint32_t length = (std::uint32_t{buffer[0]} << 24) | (std::uint32_t{buffer[1]} << 16) |
                                                 (std::uint32_t{buffer[2]} << 8) | buffer[3];
                    if (length > buffer.size() || !readExactly(fd, buffer.data(), length)) break;
                    if (!writeAll(fd, reply.data(), reply.size())) break;
                }
                ::close(fd);
            });
        }
    });
    std::vector<int> connections;
    Callers echo;
    for (int c = 0; c < clients; ++c) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("echo connect");
        }
        connections.push_back(fd);
        echo.emplace_back([fd, request = request, buffer = std::vector<std::uint8_t>(reply.size())]() mutable {
            return writeAll(fd, request.data(), request.size()) && readExactly(fd, buffer.data(), buffer.size());
        });
    }

    // Warm-up, then the rounds; each transport makes `calls` timed calls per
    // client in all.
    timedRound(daemon, 20);
    timedRound(echo, 20);
    const int perRound = std::max(1, calls / kRounds);
    std::vector<double> daemonRates;
    std::vector<double> echoRates;
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
        // Which goes first changes every round, so that neither transport
        // always meets what the other left behind (the daemon's late work,
        // a core just warmed).
        if (round % 2 == 0) {
            daemonRates.push_back(timedRound(daemon, perRound));
            echoRates.push_back(timedRound(echo, perRound));
        } else {
            echoRates.push_back(timedRound(echo, perRound));
            daemonRates.push_back(timedRound(daemon, perRound));
        }
        ratios.push_back(echoRates.back() / daemonRates.back());
    }

    for (const int fd : connections) ::shutdown(fd, SHUT_RDWR);
    acceptor.join();
    for (auto& server : servers) server.join();
    for (const int fd : connections) ::close(fd);
    ::close(listener);
    std::printf("daemon %d %.0f\necho %d %.0f\nratio %d %.3f\nlowest %d %.3f\nhighest %d %.3f\n", clients,
                median(daemonRates), clients, median(echoRates), clients, median(ratios), clients,
                *std::min_element(ratios.begin(), ratios.end()), clients,
                *std::max_element(ratios.begin(), ratios.end()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "client") {
        return client(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
    }
    if (::geteuid() != 0) {
        std::printf("TrustedCoreDaemonHealthBench: skipped: the test deployment's installed state is root's; run as root\n");
        orvel::bench::reportNotMeasured("echo rate / health call rate", orvel::bench::Goal::atMost(3), "needs root");
        return 0;
    }
    const int calls = argc > 1 ? std::atoi(argv[1]) : 5000;
    char pattern[] = "/tmp/orvel-health-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const std::filesystem::path folder = pattern;
    test_support::TrustedCoreTestProvision provision;
    provision.systemRoot = folder / "root";
    const char* daemonProgram = std::getenv("ORVEL_BENCH_DAEMON");
    provision.daemonProgram = daemonProgram != nullptr && *daemonProgram != 0 ? daemonProgram : ORVEL_BENCH_TEST_DEPLOYMENT;
    provision.peerProgram = std::filesystem::read_symlink("/proc/self/exe");
    const auto deployment = test_support::TrustedCoreTestProvisioning::provision(provision);

    int errors[2];
    if (::pipe2(errors, O_CLOEXEC) != 0) return 1;
    const pid_t daemon = ::fork();
    if (daemon == 0) {
        ::dup2(errors[1], 2);
        ::setenv("ORVEL_TEST_SYSTEM_ROOT", deployment.systemRoot.c_str(), 1);
        ::setenv("ORVEL_TRUSTED_CHECKOUT_ID", deployment.checkoutID.c_str(), 1);
        ::execl(deployment.daemon->c_str(), deployment.daemon->c_str(), nullptr);
        ::_exit(127);
    }
    ::close(errors[1]);
    std::string log;
    char buffer[512];
    while (log.find("protected service listeners activated") == std::string::npos) {
        const ssize_t n = ::read(errors[0], buffer, sizeof buffer);
        if (n <= 0) {
            std::fprintf(stderr, "the daemon did not come up: %s\n", log.c_str());
            return 1;
        }
        log.append(buffer, static_cast<std::size_t>(n));
    }

    // Provisioning wrote every store file just now, and the daemon's start
    // recovered them; a daemon serves health long after. The stores take a
    // file as proved by its identity only once it has settled past the file
    // system's timestamp granularity, so the calls are timed from then on.
    std::this_thread::sleep_for(
        std::chrono::nanoseconds(trusted_core::TrustedStoredFileIdentity::settledMarginNanoseconds) +
        std::chrono::milliseconds(200));

    int status = 0;
    std::printf("host-control health calls per second, %d calls per client in %d rounds alternating with the echo\n",
                calls, kRounds);
    std::printf("%-8s %14s %14s %8s %17s\n", "clients", "daemon", "echo", "ratio", "rounds' range");
    for (const int clients : {1, 4}) {
        const std::string command = "'" + deployment.peers.at("host-control").string() + "' client '" +
                                    deployment.systemRoot.string() + "' " + deployment.serviceBuild + " " +
                                    std::to_string(clients) + " " + std::to_string(calls);
        FILE* out = ::popen(command.c_str(), "r");
        double daemonRate = 0;
        double echoRate = 0;
        double medianRatio = 0;
        double lowest = 0;
        double highest = 0;
        int n = 0;
        char kind[16];
        double value = 0;
        while (out != nullptr && std::fscanf(out, "%15s %d %lf", kind, &n, &value) == 3) {
            const std::string line(kind);
            if (line == "daemon") daemonRate = value;
            if (line == "echo") echoRate = value;
            if (line == "ratio") medianRatio = value;
            if (line == "lowest") lowest = value;
            if (line == "highest") highest = value;
        }
        const std::string ratio = "echo rate / health call rate, " + std::to_string(clients) +
                                  (clients == 1 ? " client" : " clients");
        if (out == nullptr || ::pclose(out) != 0 || daemonRate == 0 || medianRatio == 0) {
            std::fprintf(stderr, "the client run failed\n");
            orvel::bench::reportNotMeasured(ratio, orvel::bench::Goal::atMost(3), "the client run failed");
            status = 1;
            break;
        }
        std::printf("%-8d %14.0f %14.0f %7.2fx   %6.2fx - %5.2fx\n", clients, daemonRate, echoRate, medianRatio, lowest,
                    highest);
        orvel::bench::reportRatio(ratio, medianRatio, orvel::bench::Goal::atMost(3));
    }
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}
