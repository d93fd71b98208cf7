#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "Platform/XPC/XpcListener.hpp"
#include "Platform/XPC/XpcMessageCodec.hpp"
#include "Platform/XPC/XpcSocket.hpp"
#include "PlatformXPCTests/XpcTestSupport.hpp"

// What one listener gives its peers: at most its limit of connections at
// once (one more is closed unserved, and said once per burst), a connection
// that stays idle past the time-out is closed, and a connection that ends
// gives back its thread and descriptors without waiting for the next one.

namespace orvel::platform::xpc::xpc_listener_limits_tests {

using namespace std::chrono_literals;
using xpc_test::openDescriptorCount;
using xpc_test::rawConnect;
using xpc_test::TemporaryFolder;
using xpc_test::threadCount;

// Polls a condition that another thread makes true (never a timing assertion).
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 20000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

// Answers every message with itself; a connection counts while its handler
// holds it.
XpcConnectionHandler echo() {
    return [](XpcServerConnection&) -> std::optional<XpcMessageHandler> {
        return XpcMessageHandler([](XpcServerConnection&, ByteView message) -> std::optional<Bytes> {
            return Bytes(message.begin(), message.end());
        });
    };
}

Bytes frame(std::uint64_t n) {
    XpcDictionary message;
    message.setUInt64("n", n);
    return XpcMessageCodec::frameMessage(message);
}

// Sends one message and waits for its reply; false when the server closed
// the connection instead.
bool answered(int fd, std::uint64_t n) {
    const Bytes bytes = frame(n);
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return false;
    std::size_t received = 0;
    std::uint8_t buffer[256];
    while (received < bytes.size()) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        received += static_cast<std::size_t>(got);
    }
    return true;
}

// Two thousand connections, in bursts of 250 held open together, against a
// limit of 16: in each burst the listener serves at most 16 and closes the
// others unserved, and says so once. Once the clients close, the listener is
// back to its resting descriptors and threads with no further connection to
// make it look.
TEST(XpcListenerLimits, ServesAtMostItsLimitAndGivesEveryEndedConnectionBack) {
    TemporaryFolder folder;
    constexpr std::size_t kLimit = 16;
    constexpr int kBursts = 8;
    constexpr int kPerBurst = 250;
    std::atomic<int> refusalsTold{0};
    XpcListenerOptions options;
    options.maximumConnections = kLimit;
    options.connectionLimitObserver = [&](const std::filesystem::path& path, std::size_t limit) {
        EXPECT_EQ(path, folder.path() / "svc");
        EXPECT_EQ(limit, kLimit);
        ++refusalsTold;
    };
    auto listener = XpcListener::listen(folder.path() / "svc", echo(), options);
    const std::size_t restingDescriptors = openDescriptorCount();
    const std::size_t restingThreads = threadCount();

    int served = 0;
    for (int burst = 0; burst < kBursts; ++burst) {
        SCOPED_TRACE(burst);
        std::vector<files::UniqueFd> clients;
        for (int i = 0; i < kPerBurst; ++i) clients.push_back(rawConnect(folder.path() / "svc"));
        int answeredHere = 0;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (answered(clients[i].get(), i)) ++answeredHere;
        }
        EXPECT_GE(answeredHere, 1);
        EXPECT_LE(answeredHere, static_cast<int>(kLimit));
        EXPECT_LE(listener->connectionCount(), kLimit);
        served += answeredHere;
        clients.clear();
        ASSERT_TRUE(eventually([&] { return listener->connectionCount() == 0; }));
    }
    EXPECT_GE(served, kBursts);
    EXPECT_EQ(refusalsTold.load(), kBursts);

    EXPECT_TRUE(eventually([&] { return openDescriptorCount() == restingDescriptors; }))
        << openDescriptorCount() << " descriptors open, " << restingDescriptors << " at rest";
    EXPECT_TRUE(eventually([&] { return threadCount() == restingThreads; }))
        << threadCount() << " threads, " << restingThreads << " at rest";

    // Still serving, up to the limit again.
    auto client = rawConnect(folder.path() / "svc");
    EXPECT_TRUE(answered(client.get(), 1));
}

// A connection that sends nothing for the time-out is closed and given
// back; one that keeps talking, or whose message is still being answered,
// is not idle.
TEST(XpcListenerLimits, ClosesAConnectionIdlePastItsTimeOut) {
    TemporaryFolder folder;
    XpcListenerOptions options;
    options.idleTimeout = 1s;
    std::atomic<bool> slow{false};
    auto listener = XpcListener::listen(
        folder.path() / "svc",
        [&](XpcServerConnection&) -> std::optional<XpcMessageHandler> {
            return XpcMessageHandler([&](XpcServerConnection&, ByteView message) -> std::optional<Bytes> {
                if (slow.load()) std::this_thread::sleep_for(1500ms);
                return Bytes(message.begin(), message.end());
            });
        },
        options);
    const std::size_t restingDescriptors = openDescriptorCount();

    auto idle = rawConnect(folder.path() / "svc");
    auto talking = rawConnect(folder.path() / "svc");
    ASSERT_TRUE(answered(idle.get(), 1));
    ASSERT_TRUE(answered(talking.get(), 1));
    // The idle one is closed by the listener: its next read ends.
    std::uint8_t byte = 0;
    for (int i = 0; i < 40 && ::recv(idle.get(), &byte, 1, MSG_DONTWAIT) != 0; ++i) {
        EXPECT_TRUE(answered(talking.get(), static_cast<std::uint64_t>(i + 2)));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(::recv(idle.get(), &byte, 1, 0), 0);
    EXPECT_TRUE(eventually([&] { return listener->connectionCount() == 1; }));
    // A message answered for longer than the time-out keeps its connection.
    slow = true;
    EXPECT_TRUE(answered(talking.get(), 100));
    slow = false;
    EXPECT_TRUE(answered(talking.get(), 101));
    EXPECT_EQ(listener->connectionCount(), 1u);

    idle.reset();
    talking.reset();
    EXPECT_TRUE(eventually([&] { return listener->connectionCount() == 0; }));
    EXPECT_TRUE(eventually([&] { return openDescriptorCount() == restingDescriptors; }));
}

// What a peer sent before it stopped sending is all read: requests followed
// by the end of its sending side are each answered before the connection
// ends, and a request sent just before the peer went away is still handled.
TEST(XpcListenerLimits, HandlesWhatThePeerSentBeforeItStopped) {
    TemporaryFolder folder;
    std::atomic<std::uint64_t> handled{0};
    auto listener = XpcListener::listen(
        folder.path() / "svc",
        [&](XpcServerConnection&) -> std::optional<XpcMessageHandler> {
            return XpcMessageHandler([&](XpcServerConnection&, ByteView message) -> std::optional<Bytes> {
                ++handled;
                return Bytes(message.begin(), message.end());
            });
        },
        XpcListenerOptions{});
    for (const bool goesAway : {false, true}) {
        SCOPED_TRACE(goesAway ? "the peer closes" : "the peer shuts its sending side");
        handled = 0;
        auto peer = rawConnect(folder.path() / "svc");
        const std::uint64_t requests = goesAway ? 1 : 3;
        Bytes sent;
        for (std::uint64_t n = 1; n <= requests; ++n) {
            const Bytes one = frame(n);
            sent.insert(sent.end(), one.begin(), one.end());
        }
        ASSERT_EQ(::send(peer.get(), sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
        if (goesAway) {
            peer.reset();
        } else {
            ASSERT_EQ(::shutdown(peer.get(), SHUT_WR), 0);
            Bytes received;
            std::uint8_t buffer[256];
            while (true) {
                const ssize_t got = ::recv(peer.get(), buffer, sizeof buffer, 0);
                if (got <= 0) break;
                received.insert(received.end(), buffer, buffer + got);
            }
            EXPECT_EQ(received, sent);
        }
        EXPECT_TRUE(eventually([&] { return handled.load() == requests; }));
        EXPECT_TRUE(eventually([&] { return listener->connectionCount() == 0; }));
    }
}

}  // namespace orvel::platform::xpc::xpc_listener_limits_tests
