// The trusted clients through their whole stack (client, role transport,
// wire client, service connection on a socket file, the trusted-core test
// server with its real session authorizer and back), each next to a bare
// exchange on a socket file of messages of exactly the same sizes (a 4-byte
// length and the body, one write each way, the server on its own thread):
//
//   BM_HostControlHealth          one health round trip
//   BM_BareHealthSizedExchange    the same sizes, bare
//   BM_MountAdapterRead128KiB     32 sequential 4096-byte data-plane reads
//   BM_BareReadSizedExchanges     the same 32 exchanges, bare
//   BM_BareReadSizedExchangesHandedOver
//                                 the same, each reply handed from a
//                                 receive thread to the waiting caller
//
// The message sizes are those of a real exchange, measured once by a client
// whose connection counts the bytes it sends and receives. Real scheduler
// and clock; the server's code identity is fixed (no executable is hashed).
// Compare medians: full stack / bare.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneOperation.hpp"
#include "OrvelTrustedIPCClient/TrustedBoundedXPCRoleTransports.hpp"
#include "OrvelTrustedIPCClient/TrustedHostControlClient.hpp"
#include "OrvelTrustedIPCClient/TrustedMountAdapterClient.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientPeerFacts.hpp"
#include "TestSupport/TrustedCoreTestServer.hpp"

#include "BenchGoalRun.hpp"

namespace {

namespace ipc = orvel::trusted_ipc;
namespace client = orvel::trusted_ipc_client;
namespace xpc = orvel::platform::xpc;
using orvel::platform::crypto::Bytes;
using orvel::test_support::TrustedCoreTestServer;
using Role = ipc::TrustedXPCRole;

constexpr int readsPerIteration = 32;
constexpr std::size_t readBytes = 4096;

class TempRoot {
public:
    TempRoot() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvel-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempRoot() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A service connection that keeps the size of the last message each way
// (the encoded dictionaries, without their length prefixes).
class MeasuringConnection final : public xpc::XpcConnection {
public:
    explicit MeasuringConnection(std::shared_ptr<xpc::XpcConnection> inner) : inner_(std::move(inner)) {}

    void sendWithReply(const xpc::XpcDictionary& message, ReplyHandler handler) override {
        const Bytes body = xpc::XpcMessageCodec::encode(message);
        sendEncodedWithReply(body, std::move(handler));
    }
    void sendEncodedWithReply(xpc::ByteView body, ReplyHandler handler) override {
        lastRequest = body.size();
        inner_->sendEncodedWithReply(body, [this, handler = std::move(handler)](xpc::XpcReplyResult reply) {
            if (const auto* dictionary = std::get_if<xpc::XpcDictionary>(&reply)) {
                lastReply = xpc::XpcMessageCodec::encode(*dictionary).size();
            }
            handler(std::move(reply));
        });
    }
    void cancel() override { inner_->cancel(); }
    bool isCancelled() const override { return inner_->isCancelled(); }
    bool holdsDescriptor() const override { return inner_->holdsDescriptor(); }
    std::shared_ptr<const xpc::XpcPeerProcess> peer() const override { return inner_->peer(); }

    std::atomic<std::size_t> lastRequest{0};
    std::atomic<std::size_t> lastReply{0};

private:
    std::shared_ptr<xpc::XpcConnection> inner_;
};

// A trusted-core test server for `role` in a temporary root and a client of
// that role using the production transports; with `measure`, the client's
// connection counts its message sizes.
template <typename Client, typename Transport, Role role>
struct Stack {
    TempRoot root;
    std::unique_ptr<TrustedCoreTestServer> server;
    std::shared_ptr<MeasuringConnection> measuring;
    std::unique_ptr<Client> client;

    explicit Stack(bool measure) {
        TrustedCoreTestServer::Options options;
        options.role = role;
        // Millions of requests: the server keeps their count, not each one.
        options.keepRequests = false;
        server = TrustedCoreTestServer::listen(root.path(), options);
        // The real scheduler and clock.
        const client::TrustedXPCClientEnvironment environment = server->clientEnvironment();
        const std::string build = server->options().build;
        const auto peer = client::TrustedXPCClientPeerFacts::currentProcess(environment.procRoot);
        typename Client::TransportFactory factory = [this, measure, build, environment] {
            if (!measure) return std::make_shared<Transport>(build, environment);
            auto connection = std::make_shared<MeasuringConnection>(xpc::XpcConnection::toService(
                server->socketPath(), client::TrustedBoundedXPCWireClient::connectionOptions(build, environment)));
            measuring = connection;
            return std::make_shared<Transport>(
                std::make_shared<client::TrustedBoundedXPCWireClient>(role, build, environment, connection));
        };
        client = std::make_unique<Client>(build, server->profile().authenticatedBuildIdentity(), peer, nullptr,
                                          nullptr, Client::defaultRequestTimeoutSeconds, std::move(factory),
                                          environment);
    }
    ~Stack() {
        client.reset();
        server.reset();
    }
};

using HostStack = Stack<client::TrustedHostControlClient, client::TrustedBoundedXPCHostControlTransport,
                        Role::hostControl>;
using MountStack = Stack<client::TrustedMountAdapterClient, client::TrustedBoundedXPCMountAdapterTransport,
                         Role::mountAdapter>;

// A mount with a lease and the scope of reads under it.
struct MountedView {
    ipc::TrustedXPCDataPlaneScope scope;
};

MountedView mountView(client::TrustedMountAdapterClient& adapter) {
    const std::string view(64, 'd');
    const auto access =
        adapter.mount("account-1", "checkout-1", "instance-1", "namespace-1", "15.4", std::string(64, 'e'));
    const auto lease = adapter.acquire(access.mountID, view, 60000);
    return {{"account-1", "checkout-1", "namespace-1", access.mountID, access.mountIncarnationID, lease.first, view,
             std::string(64, 'c')}};
}

const Bytes& readRequestPayload() {
    static const Bytes payload = [] {
        const std::string text = R"({"length":4096,"offset":0})";
        return Bytes(text.begin(), text.end());
    }();
    return payload;
}

ipc::TrustedXPCDataPlaneReply readOnce(client::TrustedMountAdapterClient& adapter, const MountedView& mounted) {
    return adapter.dataPlane(ipc::TrustedXPCDataPlaneOperation::read, mounted.scope, std::nullopt,
                             std::string("open-1"), std::nullopt, 0, true, readRequestPayload());
}

struct MessageSizes {
    std::size_t request = 0;
    std::size_t reply = 0;
};

// The sizes of a health exchange on a negotiated session.
const MessageSizes& healthSizes() {
    static const MessageSizes sizes = [] {
        HostStack stack(true);
        stack.client->health();
        stack.client->health();
        return MessageSizes{stack.measuring->lastRequest.load(), stack.measuring->lastReply.load()};
    }();
    return sizes;
}

// The sizes of one 4096-byte read on a mounted view.
const MessageSizes& readSizes() {
    static const MessageSizes sizes = [] {
        MountStack stack(true);
        const MountedView mounted = mountView(*stack.client);
        readOnce(*stack.client, mounted);
        readOnce(*stack.client, mounted);
        return MessageSizes{stack.measuring->lastRequest.load(), stack.measuring->lastReply.load()};
    }();
    return sizes;
}

// ------------------------------------------------------------------ bare pair

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool readAll(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

Bytes lengthPrefixed(std::size_t bodyBytes, std::uint8_t fill) {
    Bytes message(4 + bodyBytes, fill);
    message[0] = static_cast<std::uint8_t>(bodyBytes >> 24);
    message[1] = static_cast<std::uint8_t>(bodyBytes >> 16);
    message[2] = static_cast<std::uint8_t>(bodyBytes >> 8);
    message[3] = static_cast<std::uint8_t>(bodyBytes);
    return message;
}

// Reads one length-prefixed message into `buffer`.
bool readMessage(int fd, Bytes& buffer) {
    std::uint8_t header[4];
    if (!readAll(fd, header, 4)) return false;
    const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                               (std::size_t{header[2]} << 8) | std::size_t{header[3]};
    buffer.resize(length);
    return readAll(fd, buffer.data(), length);
}

// A server on a socket file answering every length-prefixed message with one
// of `replyBytes`, on its own thread, and a connected client.
class BarePair {
public:
    BarePair(const std::filesystem::path& path, std::size_t replyBytes) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string text = path.string();
        if (text.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
        text.copy(address.sun_path, text.size());
        listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listening_ < 0 || ::bind(listening_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listening_, 4) != 0) {
            throw std::runtime_error("cannot listen");
        }
        server_ = std::thread([this, reply = lengthPrefixed(replyBytes, 0x5a)] {
            const int connection = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            Bytes request;
            while (readMessage(connection, request)) {
                if (!writeAll(connection, reply.data(), reply.size())) break;
            }
            ::close(connection);
        });
        client_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client_ < 0 || ::connect(client_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot connect");
        }
    }
    ~BarePair() {
        ::shutdown(client_, SHUT_RDWR);
        if (receiver_.joinable()) receiver_.join();
        ::close(client_);
        server_.join();
        ::close(listening_);
    }

    // One exchange: the request in one write, the reply read whole.
    bool exchange(const Bytes& request, Bytes& reply) {
        return writeAll(client_, request.data(), request.size()) && readMessage(client_, reply);
    }

    // The same, the reply read by a receive thread and handed over.
    bool exchangeHandedOver(const Bytes& request, Bytes& reply) {
        if (!receiver_.joinable()) {
            receiver_ = std::thread([this] {
                Bytes received;
                while (readMessage(client_, received)) {
                    std::lock_guard lock(mutex_);
                    handed_.swap(received);
                    ready_ = true;
                    arrived_.notify_one();
                }
                std::lock_guard lock(mutex_);
                closed_ = true;
                arrived_.notify_one();
            });
        }
        if (!writeAll(client_, request.data(), request.size())) return false;
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return ready_ || closed_; });
        if (!ready_) return false;
        ready_ = false;
        reply.swap(handed_);
        return true;
    }

private:
    int listening_ = -1;
    int client_ = -1;
    std::thread server_;
    std::thread receiver_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    Bytes handed_;
    bool ready_ = false;
    bool closed_ = false;
};

// The bare pair with the client's threading: the caller writes, a receive
// thread reads each reply and hands it to the caller, who waits for it on a
// condition variable (as a blocking client call waits for its reply).
class HandedOverPair {
public:
    HandedOverPair(const std::filesystem::path& path, std::size_t replyBytes) : pair_(path, replyBytes) {}

    bool exchange(const Bytes& request, Bytes& reply) {
        return pair_.exchangeHandedOver(request, reply);
    }

private:
    BarePair pair_;
};

// ------------------------------------------------------------------ benches

void BM_HostControlHealth(benchmark::State& state) {
    const MessageSizes sizes = healthSizes();
    HostStack stack(false);
    stack.client->connect();
    for (auto _ : state) {
        std::string status = stack.client->health();
        benchmark::DoNotOptimize(status.data());
    }
    state.counters["request_bytes"] = static_cast<double>(sizes.request);
    state.counters["reply_bytes"] = static_cast<double>(sizes.reply);
}

void BM_BareHealthSizedExchange(benchmark::State& state) {
    const MessageSizes sizes = healthSizes();
    TempRoot root;
    BarePair pair(root.path() / "bare.sock", sizes.reply);
    const Bytes request = lengthPrefixed(sizes.request, 0x61);
    Bytes reply;
    for (auto _ : state) {
        if (!pair.exchange(request, reply)) {
            state.SkipWithError("bare exchange failed");
            break;
        }
        benchmark::DoNotOptimize(reply.data());
    }
    state.counters["request_bytes"] = static_cast<double>(sizes.request);
    state.counters["reply_bytes"] = static_cast<double>(sizes.reply);
}

void BM_MountAdapterRead128KiB(benchmark::State& state) {
    const MessageSizes sizes = readSizes();
    MountStack stack(false);
    const MountedView mounted = mountView(*stack.client);
    for (auto _ : state) {
        for (int read = 0; read < readsPerIteration; ++read) {
            const ipc::TrustedXPCDataPlaneReply reply = readOnce(*stack.client, mounted);
            if (reply.payload().size() != readBytes) {
                state.SkipWithError("short read");
                return;
            }
            benchmark::DoNotOptimize(reply.payload().data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * readsPerIteration * readBytes);
    state.counters["request_bytes"] = static_cast<double>(sizes.request);
    state.counters["reply_bytes"] = static_cast<double>(sizes.reply);
}

// The 32 read exchanges over a bare pair of sockets of type Pair, with the
// same message sizes as the client's reads.
template <typename Pair>
void bareReadExchanges(benchmark::State& state) {
    const MessageSizes sizes = readSizes();
    TempRoot root;
    Pair pair(root.path() / "bare.sock", sizes.reply);
    const Bytes request = lengthPrefixed(sizes.request, 0x61);
    Bytes reply;
    for (auto _ : state) {
        for (int read = 0; read < readsPerIteration; ++read) {
            if (!pair.exchange(request, reply)) {
                state.SkipWithError("bare exchange failed");
                return;
            }
            benchmark::DoNotOptimize(reply.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * readsPerIteration * readBytes);
    state.counters["request_bytes"] = static_cast<double>(sizes.request);
    state.counters["reply_bytes"] = static_cast<double>(sizes.reply);
}

void BM_BareReadSizedExchanges(benchmark::State& state) { bareReadExchanges<BarePair>(state); }

// The bare read exchanges again, with the reply handed from a receive
// thread to the waiting caller: the part of the gap that is the client's
// threading rather than its work.
void BM_BareReadSizedExchangesHandedOver(benchmark::State& state) { bareReadExchanges<HandedOverPair>(state); }

BENCHMARK(BM_HostControlHealth)->UseRealTime()->Repetitions(10)->DisplayAggregatesOnly(true);
BENCHMARK(BM_BareHealthSizedExchange)->UseRealTime()->Repetitions(10)->DisplayAggregatesOnly(true);
BENCHMARK(BM_MountAdapterRead128KiB)->UseRealTime()->Repetitions(10)->DisplayAggregatesOnly(true);
BENCHMARK(BM_BareReadSizedExchanges)->UseRealTime()->Repetitions(10)->DisplayAggregatesOnly(true);
BENCHMARK(BM_BareReadSizedExchangesHandedOver)->UseRealTime()->Repetitions(10)->DisplayAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    return orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
        using orvel::bench::Goal;
        runs.reportTimeRatio("host-control health round trip / bare exchange", "BM_HostControlHealth",
                             "BM_BareHealthSizedExchange", Goal::atMost(2));
        runs.reportTimeRatio("128 KiB mount-adapter reads / bare exchanges", "BM_MountAdapterRead128KiB",
                             "BM_BareReadSizedExchanges", Goal::atMost(1.5));
        runs.reportTimeRatio("128 KiB mount-adapter reads / bare exchanges handed over", "BM_MountAdapterRead128KiB",
                             "BM_BareReadSizedExchangesHandedOver", Goal::none());
    });
}
