// Service connections: one request and its reply through XpcConnection and a
// served connection (in-process pair and socket file), next to the same
// length-prefixed exchange over a bare Unix socket pair with an echo thread,
// for a small message and a 4 KiB data-plane sized one. Also the cost of the
// per-message peer liveness check.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "Platform/XPC/XpcConnection.hpp"
#include "Platform/XPC/XpcListener.hpp"
#include "Platform/XPC/XpcPeerProcess.hpp"

#include "BenchGoalRun.hpp"

namespace {

using namespace orvel::platform;
using namespace orvel::platform::xpc;

// The payload size is the only part that varies between runs; the three integer fields are fixed,
// so a 4096 argument gives an encoded message somewhat larger than 4096 bytes.
XpcDictionary message(std::size_t payloadBytes) {
    XpcDictionary d;
    d.setUInt64("version", 1);
    d.setUInt64("operation", 7);
    d.setUInt64("sequence", 42);
    d.setData("payload", Bytes(payloadBytes, 0x5a));
    return d;
}

// A stream socket may hand over a frame in pieces, so this loops until size bytes are in. End of
// file and read errors both give false; a size of 0 gives true without reading.
bool readFull(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Echoes length-prefixed frames: header read, body read, one writev back.
void bareEcho(int fd) {
    // Kept outside the loop so that later frames of the same size reuse its storage.
    Bytes body;
    std::uint8_t header[4];
    while (readFull(fd, header, 4)) {
        // The length counts the body only: a body of 100 bytes goes back as 104 with its header.
        const std::uint32_t length = XpcMessageCodec::messageLength(ByteView(header, 4));
        body.resize(length);
        if (!readFull(fd, body.data(), length)) return;
        iovec parts[2] = {{header, 4}, {body.data(), length}};
        // A short write ends the echo; the rest of the frame is not resumed.
        if (::writev(fd, parts, 2) != static_cast<ssize_t>(4 + length)) return;
    }
}

void BM_BareSocketRoundTrip(benchmark::State& state) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    std::thread echo(bareEcho, ends[1]);
    // Framed once before the loop, so the timed part is only the write, the echo and the read
    // back.
    const Bytes framed = XpcMessageCodec::frameMessage(message(static_cast<std::size_t>(state.range(0))));
    Bytes reply(framed.size());
    for (auto _ : state) {
        if (::write(ends[0], framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) std::abort();
        if (!readFull(ends[0], reply.data(), reply.size())) std::abort();
        benchmark::DoNotOptimize(reply.data());
    }
    ::shutdown(ends[0], SHUT_RDWR);
    // The shutdown makes the echo thread's read return 0, which ends its loop; without it this
    // join would wait forever. The descriptors are closed after the join because the thread uses
    // ends[1] until then.
    echo.join();
    ::close(ends[0]);
    ::close(ends[1]);
}

// The outer function runs for a connection and supplies its message handler, which returns a copy
// of the request's bytes. The reply is therefore a valid dictionary, as roundTrips demands.
XpcConnectionHandler echoHandler() {
    return [](XpcServerConnection&) -> std::optional<XpcMessageHandler> {
        return XpcMessageHandler(
            [](XpcServerConnection&, ByteView m) -> std::optional<Bytes> { return Bytes(m.begin(), m.end()); });
    };
}

// Sends and blocks until the reply has come, as a blocking client call does.
void roundTrips(benchmark::State& state, XpcConnection& client) {
    const XpcDictionary request = message(static_cast<std::size_t>(state.range(0)));
    std::mutex mutex;
    std::condition_variable arrived;
    for (auto _ : state) {
        // The callback holds these by reference, so the iteration must not end before done is set.
        bool done = false;
        bool ok = false;
        client.sendWithReply(request, [&](XpcReplyResult result) {
            // Notifying under the lock keeps the waiter from returning, and destroying the
            // condition variable, before the callback has finished with it.
            std::lock_guard lock(mutex);
            ok = std::holds_alternative<XpcDictionary>(result);
            done = true;
            arrived.notify_one();
        });
        std::unique_lock lock(mutex);
        // The predicate covers a reply that arrives before the wait begins, as well as spurious
        // wakeups.
        arrived.wait(lock, [&] { return done; });
        if (!ok) std::abort();
    }
}

void BM_XpcPairRoundTrip(benchmark::State& state) {
    auto pair = XpcConnectionPair::make(echoHandler());
    roundTrips(state, *pair.client);
    pair.client->cancel();
}

void BM_XpcListenerRoundTrip(benchmark::State& state) {
    char folder[] = "/tmp/xpc-bench-XXXXXX";
    // mkdtemp writes the final name into the array, so it must be writable and not a string
    // literal.
    if (::mkdtemp(folder) == nullptr) std::abort();
    const std::filesystem::path path = std::filesystem::path(folder) / "svc";
    {
        // The inner scope destroys the client, then the listener, before the folder is removed.
        auto listener = XpcListener::listen(path, echoHandler());
        auto client = XpcConnection::toService(path);
        roundTrips(state, *client);
        client->cancel();
    }
    std::filesystem::remove_all(folder);
}

void BM_PeerIsSameProcess(benchmark::State& state) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    // Both ends belong to this process, so the peer examined is the benchmark itself. The lookup
    // stays outside the timed loop.
    const auto peer = XpcPeerProcess::fromSocket(ends[0]);
    if (!peer) std::abort();
    for (auto _ : state) benchmark::DoNotOptimize(peer->isSameProcess());
    ::close(ends[0]);
    ::close(ends[1]);
}

}  // namespace

// Wall time is used because part of each round trip runs on another thread while the caller
// blocks.
BENCHMARK(BM_BareSocketRoundTrip)->Arg(16)->Arg(4096)->UseRealTime();
BENCHMARK(BM_XpcPairRoundTrip)->Arg(16)->Arg(4096)->UseRealTime();
BENCHMARK(BM_XpcListenerRoundTrip)->Arg(16)->Arg(4096)->UseRealTime();
BENCHMARK(BM_PeerIsSameProcess);

int main(int argc, char** argv) {
    return orvel::bench::runBenchmarksWithGoals(argc, argv, [](const orvel::bench::BenchmarkResults& runs) {
        using orvel::bench::Goal;
        runs.reportTimeRatio("connection pair / bare socket pair, 16 bytes", "BM_XpcPairRoundTrip/16",
                             "BM_BareSocketRoundTrip/16", Goal::none());
        runs.reportTimeRatio("socket-file connection / bare socket pair, 16 bytes", "BM_XpcListenerRoundTrip/16",
                             "BM_BareSocketRoundTrip/16", Goal::none());
        runs.reportTimeRatio("socket-file connection / bare socket pair, 4 KiB", "BM_XpcListenerRoundTrip/4096",
                             "BM_BareSocketRoundTrip/4096", Goal::none());
    });
}
