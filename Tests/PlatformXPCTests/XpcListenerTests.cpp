/*
 * Runs real listeners on sockets in temporary folders and checks how they bind, refuse and shut
 * down. Peers are either XpcConnection clients, whose outcome is a reply or an event, or raw
 * descriptors that can send half a message or stop reading. The listener works on other threads,
 * so state it changes in its own time is polled with eventually; a plain comparison straight after
 * a call means the call itself must have finished that work.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "Platform/XPC/XpcConnection.hpp"
#include "Platform/XPC/XpcListener.hpp"
#include "Platform/XPC/XpcSocket.hpp"
#include "PlatformXPCTests/XpcTestSupport.hpp"
#include "PlatformXPCTests/XpcTransportTestSupport.hpp"

namespace orvel::platform::xpc {
namespace {

using namespace std::chrono_literals;
using xpc_test::connectionLengthPrefix;
using xpc_test::echo;
using xpc_test::eventually;
using xpc_test::isEvent;
using xpc_test::numbered;
using xpc_test::openDescriptorCount;
using xpc_test::rawConnect;
using xpc_test::ReplyBox;
using xpc_test::roundTrip;
using xpc_test::TemporaryFolder;
using xpc_test::writeAll;

// The announced length alone must end the connection. A server that waited for the body would
// leave the recv below blocked, as nothing more is sent.
TEST(XpcListener, ServerRefusesAnOverLongLengthBeforeTheBodyArrives) {
    TemporaryFolder folder;
    std::atomic<int> handled{0};
    XpcListenerOptions options;
    options.maximumMessageBytes = 1024;
    auto listener = XpcListener::listen(
        folder.path() / "svc",
        [&](XpcServerConnection&) -> std::optional<XpcMessageHandler> {
            return XpcMessageHandler([&](XpcServerConnection&, ByteView) -> std::optional<Bytes> {
                ++handled;
                return std::nullopt;
            });
        },
        options);
    // 1025 is one past the bound of 1024, and 0xffffffff is the largest value a 32-bit length can
    // hold.
    for (std::uint32_t announced : {1025u, 0xffffffffu}) {
        SCOPED_TRACE(announced);
        auto raw = rawConnect(folder.path() / "svc");
        writeAll(raw.get(), connectionLengthPrefix(announced));  // the body never comes
        std::uint8_t byte = 0;
        // Zero is an orderly end of stream; a reply byte would give 1 and a socket error -1.
        EXPECT_EQ(::recv(raw.get(), &byte, 1, 0), 0);  // closed by the server
    }
    EXPECT_EQ(handled.load(), 0);
    EXPECT_TRUE(eventually([&] { return listener->connectionCount() == 0; }));
}

// What already stands at the path decides the outcome: a socket file nobody serves is replaced,
// while a served socket or an ordinary file makes listen throw and is left in place.
TEST(XpcListener, BindingReplacesAStaleSocketButRefusesALiveOneOrAnythingElse) {
    TemporaryFolder folder;
    const auto path = folder.path() / "svc";
    {
        // A stale socket file: bound, then its socket closed without removing it.
        sockaddr_un address{};
        ASSERT_TRUE(XpcSocket::address(path, address));
        files::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    // Closing a bound socket leaves its file behind. Without that file, the listen below would
    // only test binding to a free path.
    ASSERT_TRUE(std::filesystem::is_socket(path));
    auto listener = XpcListener::listen(path, echo());
    EXPECT_EQ(listener->socketPath(), path);
    // The default mode lets every user read and write; on Linux, connecting to a Unix socket needs
    // write permission on its file.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              static_cast<std::filesystem::perms>(0666));
    auto client = XpcConnection::toService(path);
    EXPECT_TRUE(std::holds_alternative<XpcDictionary>(roundTrip(*client, numbered(1))));

    // A live listener is never replaced; the first keeps serving.
    EXPECT_THROW(XpcListener::listen(path, echo()), std::system_error);
    EXPECT_TRUE(std::holds_alternative<XpcDictionary>(roundTrip(*client, numbered(2))));

    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before listen looks at it.
    std::ofstream(folder.path() / "file") << "not a socket";
    EXPECT_THROW(XpcListener::listen(folder.path() / "file", echo()), std::runtime_error);
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "file"));
    // The parent folder does not exist, and listen reports that instead of creating it.
    EXPECT_THROW(XpcListener::listen(folder.path() / "missing" / "svc", echo()), std::system_error);

    XpcListenerOptions privateMode;
    privateMode.socketMode = 0600;
    auto second = XpcListener::listen(folder.path() / "private", echo(), privateMode);
    EXPECT_EQ(std::filesystem::status(folder.path() / "private").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    listener->cancel();
    EXPECT_FALSE(std::filesystem::exists(path));
    // A second cancel must be harmless, even with the socket file already gone.
    listener->cancel();
}

TEST(XpcListener, TheSocketFileGetsItsModeWhateverTheUmask) {
    TemporaryFolder folder;
    // The trusted core runs under umask 077; its peers are other users.
    const mode_t previous = ::umask(077);
    // A plain bind under this umask would lose the group and other bits: 0666 & ~077 is 0600. The
    // umask belongs to the whole process, so it is put back as soon as the socket exists.
    auto listener = XpcListener::listen(folder.path() / "svc", echo());
    ::umask(previous);
    EXPECT_EQ(std::filesystem::status(folder.path() / "svc").permissions() & std::filesystem::perms::all,
              static_cast<std::filesystem::perms>(0666));
    listener->cancel();
}

TEST(XpcListener, CancelClosesEveryConnectionJoinsAndLeaksNothing) {
    // Counted before the folder, listener and clients exist, and compared after the inner block
    // has destroyed them all.
    const std::size_t before = openDescriptorCount();
    {
        TemporaryFolder folder;
        auto listener = XpcListener::listen(folder.path() / "svc", echo());
        std::vector<std::shared_ptr<XpcConnection>> clients;
        for (int i = 0; i < 5; ++i) {
            clients.push_back(XpcConnection::toService(folder.path() / "svc"));
            // The completed round trip proves that the listener has accepted this client, so the
            // count of 5 below needs no polling.
            ASSERT_TRUE(std::holds_alternative<XpcDictionary>(roundTrip(*clients.back(), numbered(i))));
        }
        EXPECT_EQ(listener->connectionCount(), 5u);
        std::vector<std::unique_ptr<ReplyBox>> boxes;
        listener->cancel();
        // Checked without polling: cancel must have ended its connections by the time it returns.
        EXPECT_EQ(listener->connectionCount(), 0u);
        for (auto& client : clients) {
            // The client notices the closed socket on its own time, hence the wait. Sending
            // earlier could meet the old connection instead of a failed connect.
            EXPECT_TRUE(eventually([&] { return !client->holdsDescriptor(); }));
            // The service is gone: the next send cannot connect.
            EXPECT_TRUE(isEvent(roundTrip(*client, numbered(9)), XpcConnectionEvent::invalidated));
        }
    }
    EXPECT_EQ(openDescriptorCount(), before);
}

// A handler's raw write to a client that does not read waits for the
// socket; cancelling the listener meanwhile shuts the socket down and ends
// that write instead of waiting behind it.
TEST(XpcListener, CancelEndsARawWriteToAClientThatDoesNotRead) {
    TemporaryFolder folder;
    std::promise<void> writing;
    std::atomic<bool> entered{false};
    auto listener = XpcListener::listen(folder.path() / "svc", [&](XpcServerConnection&) {
        return std::optional<XpcMessageHandler>([&](XpcServerConnection& c, ByteView) -> std::optional<Bytes> {
            // A promise throws if it is set twice, so only the first call to the handler sets it.
            if (!entered.exchange(true)) writing.set_value();
            // 32 << 20 is 33,554,432 bytes.
            c.writeRawAndClose(Bytes(std::size_t{32} << 20, 0x5a));  // far beyond the socket's buffers
            return std::nullopt;
        });
    });
    auto raw = rawConnect(folder.path() / "svc");
    writeAll(raw.get(), XpcMessageCodec::frameMessage(numbered(1)));
    writing.get_future().wait();
    // Bytes have arrived: the write is under way, and it cannot end while nobody reads.
    ASSERT_TRUE(eventually([&] {
        // FIONREAD tells how many bytes are queued without taking them, so the check frees no room
        // for the blocked write.
        int queued = 0;
        return ::ioctl(raw.get(), FIONREAD, &queued) == 0 && queued > 0;
    }));

    // Cancel runs on its own thread so that a hang becomes a failed expectation after 20 seconds
    // instead of stopping the whole run.
    auto cancelled = std::async(std::launch::async, [&] { listener->cancel(); });
    const bool ended = cancelled.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "cancel waited behind the raw write";
    if (!ended) raw.reset();  // lets the write fail so the test can end
    cancelled.wait();
    EXPECT_EQ(listener->connectionCount(), 0u);
}

// An empty optional from the connection handler turns the peer away. The client did connect before
// it was closed, so it sees interrupted, unlike the invalidated it gets when no service can be
// reached.
TEST(XpcListener, AConnectionHandlerMayRefuseAConnection) {
    TemporaryFolder folder;
    auto listener = XpcListener::listen(folder.path() / "svc",
                                        [](XpcServerConnection&) { return std::optional<XpcMessageHandler>(); });
    auto client = XpcConnection::toService(folder.path() / "svc");
    EXPECT_TRUE(isEvent(roundTrip(*client, numbered(1)), XpcConnectionEvent::interrupted));
    EXPECT_TRUE(eventually([&] { return listener->connectionCount() == 0; }));
}

}  // namespace
}  // namespace orvel::platform::xpc
