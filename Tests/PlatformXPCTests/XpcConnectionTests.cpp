/*
 * Tests a client connection, the served end it talks to and the socket wait beneath them, over
 * real Unix sockets within one process. The parameterized tests build a client and a service over
 * either a socket file or a connected pair, so one body checks both transports. The later tests
 * mostly put a raw socket on the server side and write frames by hand, which lets them stall,
 * break off or send malformed replies. Results come back through one-shot boxes and promises
 * filled by reply handlers, often on another thread, so what a handler uses has to outlive the
 * connection or be waited for first.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <variant>
#include <thread>

#include "Platform/XPC/XpcConnection.hpp"
#include "Platform/XPC/XpcListener.hpp"
#include "Platform/XPC/XpcReplyAwait.hpp"
#include "Platform/XPC/XpcSocket.hpp"
#include "PlatformXPCTests/XpcTestSupport.hpp"
#include "PlatformXPCTests/XpcTransportTestSupport.hpp"
#include "TestSupport/RawXpcMessage.hpp"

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
using xpc_test::thisProcessFacts;
using xpc_test::writeAll;

// Takes the one result a handler of encoded replies gets, the bytes copied
// out while the handler runs.
class EncodedReplyBox {
public:
    using Result = std::variant<Bytes, XpcConnectionEvent>;
    // The returned handler captures this box by pointer, so the box must stay alive until the
    // handler has run. A second call is reported as a test failure through the exchanged flag.
    XpcConnection::EncodedReplyHandler handler() {
        return [this](XpcEncodedReplyResult result) {
            EXPECT_FALSE(delivered_.exchange(true)) << "handler called twice";
            if (const auto* bytes = std::get_if<ByteView>(&result)) {
                // The view is turned into owned bytes here because the test reads the result after
                // the handler has returned, when the view may no longer hold.
                promise_.set_value(Bytes(bytes->begin(), bytes->end()));
            } else {
                promise_.set_value(std::get<XpcConnectionEvent>(result));
            }
        };
    }
    // Waits at most 20 seconds, so a lost reply shows up as a failure and not as a hung run. The
    // event returned on timeout is only a filler. A second call would throw, since the future
    // gives up its value once.
    Result get() {
        if (future_.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "no result";
            return XpcConnectionEvent::invalidated;
        }
        return future_.get();
    }

private:
    std::promise<Result> promise_;
    // Initialized from the promise above it, so the two members must stay in this order.
    std::future<Result> future_ = promise_.get_future();
    std::atomic<bool> delivered_{false};
};

// Reads `count` framed messages from a raw socket; nothing when it ends first.
std::optional<std::vector<Bytes>> readFrames(int fd, std::size_t count,
                                             std::size_t maximum = XpcMessageReader::defaultMaximumMessageBytes) {
    // The reader lives only for this call: bytes read past the last wanted frame are dropped with
    // it. Callers therefore ask in one call for all the frames they expect to be on their way
    // together.
    XpcMessageReader reader(maximum);
    std::vector<Bytes> frames;
    while (frames.size() < count) {
        // Frames already buffered are taken before the socket is read again. One read can bring in
        // several frames, and reading while the wanted one is already here could block for good.
        if (auto message = reader.nextEncoded()) {
            frames.emplace_back(message->begin(), message->end());
            continue;
        }
        std::uint8_t* space = reader.prepare(4096);
        const long n = XpcSocket::readSome(fd, space, reader.preparedBytes());
        // Zero is the end of the stream and a negative count a failed read; both mean the wanted
        // frames did not all arrive.
        if (n <= 0) return std::nullopt;
        reader.commit(static_cast<std::size_t>(n));
    }
    return frames;
}

// The two ways a client reaches a server: a socket file or an in-process pair.
struct Endpoint {
    // Members are destroyed in reverse order: the client goes first, then the pair and the
    // listener, and the folder holding the socket file last. The folder and listener stay null for
    // a pair.
    std::unique_ptr<TemporaryFolder> folder;
    std::unique_ptr<XpcListener> listener;
    XpcConnectionPair pair;
    // The client the tests use on either transport. For a pair it shares ownership with the client
    // held in the pair.
    std::shared_ptr<XpcConnection> client;
};

enum class Transport { listener, pair };

// Builds a served end and a client for the chosen transport, with the same handler and options on
// both. The listener is set up before its client, so the socket is there when the first send
// connects.
Endpoint makeEndpoint(Transport transport, XpcConnectionHandler handler, XpcConnectionOptions clientOptions = {},
                      XpcListenerOptions serverOptions = {}) {
    Endpoint endpoint;
    if (transport == Transport::listener) {
        endpoint.folder = std::make_unique<TemporaryFolder>();
        endpoint.listener = XpcListener::listen(endpoint.folder->path() / "svc", std::move(handler), serverOptions);
        endpoint.client = XpcConnection::toService(endpoint.folder->path() / "svc", std::move(clientOptions));
    } else {
        endpoint.pair = XpcConnectionPair::make(std::move(handler), std::move(clientOptions), serverOptions);
        endpoint.client = endpoint.pair.client;
    }
    return endpoint;
}

// Each TEST_P below runs once per transport and reads its choice with GetParam().
class XpcTransport : public ::testing::TestWithParam<Transport> {};

// The lambda names the two runs, so a failure report tells which transport it came from.
INSTANTIATE_TEST_SUITE_P(Both, XpcTransport, ::testing::Values(Transport::listener, Transport::pair),
                         [](const auto& info) { return info.param == Transport::listener ? "Listener" : "Pair"; });

// The served end tells its handler the limits every message handed to it
// has been checked under: the connection's own, on both transports.
TEST_P(XpcTransport, TheServedEndNamesTheLimitsItsMessagesWereCheckedUnder) {
    XpcListenerOptions serverOptions;
    // The values are unusual on purpose of comparison: 7 entries and 5000 bytes must come back
    // unchanged from the served connection, in that order.
    serverOptions.limits = XpcDecodeLimits{7, 5000};
    std::promise<std::optional<XpcDecodeLimits>> served;
    auto endpoint = makeEndpoint(
        GetParam(),
        [&](XpcServerConnection& connection) {
            // Runs when the connection is set up, before it has a message handler. The echo
            // received below therefore proves the promise is already filled.
            served.set_value(connection.checkedMessageLimits());
            return echo()(connection);
        },
        {}, serverOptions);
    const auto reply = roundTrip(*endpoint.client, numbered(1, 1));
    ASSERT_TRUE(std::holds_alternative<XpcDictionary>(reply));
    const auto limits = served.get_future().get();
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->maximumEntries, 7u);
    EXPECT_EQ(limits->maximumBytes, 5000u);
}

TEST_P(XpcTransport, EchoRoundTripAndPeerFactsOfThisProcess) {
    // Counted before the endpoint exists and compared after the inner scope has destroyed it, so a
    // descriptor leaked by either end shows as a difference.
    const std::size_t before = openDescriptorCount();
    {
        std::promise<XpcConnectionFacts> serverSaw;
        auto endpoint = makeEndpoint(GetParam(), [&](XpcServerConnection& connection) {
            // A promise can be set only once, so this also relies on all the sends below sharing
            // one connection.
            serverSaw.set_value(connection.facts());
            return echo()(connection);
        });
        EXPECT_EQ(endpoint.client->peer(), nullptr);  // nothing before the first send
        // The payload grows from nothing to 300000 bytes, which covers an empty value as well as
        // messages far larger than a 4096-byte block.
        for (std::uint64_t size : {0u, 1u, 4096u, 300000u}) {
            const auto reply = roundTrip(*endpoint.client, numbered(size, size));
            ASSERT_TRUE(std::holds_alternative<XpcDictionary>(reply));
            EXPECT_EQ(std::get<XpcDictionary>(reply), numbered(size, size));
        }
        EXPECT_EQ(serverSaw.get_future().get(), thisProcessFacts());
        ASSERT_NE(endpoint.client->peer(), nullptr);
        EXPECT_EQ(endpoint.client->peer()->facts(), thisProcessFacts());
        EXPECT_TRUE(endpoint.client->peer()->isSameProcess());
        EXPECT_TRUE(endpoint.client->holdsDescriptor());
        // Cancelling here, with the client object still alive, shows that the descriptor is let go
        // by the cancel itself and not just by the destructor.
        endpoint.client->cancel();
        EXPECT_FALSE(endpoint.client->holdsDescriptor());
    }
    EXPECT_EQ(openDescriptorCount(), before);
}

// A handler that answers from a buffer of its own: every reply is the view
// it returns, written out before the next message is handed over.
TEST_P(XpcTransport, AnInPlaceHandlerAnswersFromItsOwnBuffer) {
    // Shared between the test and the handler's copies, so the memory behind a returned view lives
    // as long as any of them.
    auto buffer = std::make_shared<Bytes>();
    auto endpoint = makeEndpoint(GetParam(), [buffer](XpcServerConnection&) -> std::optional<XpcMessageHandler> {
        return XpcMessageHandler::inPlace([buffer](XpcServerConnection&, ByteView message) -> std::optional<ByteView> {
            const auto n = XpcMessageCodec::decode(message).uint64("n").value_or(0);
            // Overwrites the previous reply in place. For a request of 3 the answer is
            // numbered(103, 3), so a plain echo of the request could not pass for it.
            XpcMessageCodec::encode(numbered(n + 100, n), *buffer);
            return ByteView(buffer->data(), buffer->size());
        });
    });
    // Large replies come first, so each later, shorter one is written over a longer leftover.
    // Stale bytes or a stale length would make the comparison fail.
    for (std::uint64_t n : {300000u, 4096u, 3u, 0u}) {
        const auto reply = roundTrip(*endpoint.client, numbered(n));
        ASSERT_TRUE(std::holds_alternative<XpcDictionary>(reply));
        EXPECT_EQ(std::get<XpcDictionary>(reply), numbered(n + 100, n));
    }
}

// A reply handed over as it arrived is the service's message byte for byte,
// whether the receive thread reads it or the caller waiting for it does.
TEST_P(XpcTransport, AnEncodedReplyIsHandedOverAsTheServiceWroteIt) {
    auto endpoint = makeEndpoint(GetParam(), echo());
    for (const bool callerReads : {false, true}) {
        for (std::uint64_t size : {0u, 4096u, 300000u}) {
            SCOPED_TRACE(std::string(callerReads ? "caller reads, " : "receive thread reads, ") +
                         std::to_string(size));
            // The request is kept encoded because the echoed reply is compared as bytes, not as a
            // decoded dictionary that could hide a difference in encoding.
            const Bytes request = XpcMessageCodec::encode(numbered(size, size));
            EncodedReplyBox box;
            std::thread::id readBy;
            // Shared with the handler: it may still be completing it when
            // the wait returns.
            const auto await = std::make_shared<XpcReplyAwait>();
            {
                std::optional<XpcReplyAwait::Offer> offer;
                // An offer that exists while the request is sent lets the waiting caller read the
                // reply itself. Without one the receive thread does. The inner scope ends the
                // offer before the wait begins.
                if (callerReads) offer.emplace(*await);
                endpoint.client->sendEncodedWithEncodedReply(
                    request, [&readBy, await, handler = box.handler()](XpcEncodedReplyResult result) {
                        // Written before complete() and read after wait() and the box's future, so
                        // the plain variable needs no lock of its own.
                        readBy = std::this_thread::get_id();
                        handler(std::move(result));
                        // Completing comes last: it releases the waiting test, which then goes on
                        // to read what the handler has stored.
                        await->complete();
                    });
            }
            await->wait();
            const auto reply = box.get();
            ASSERT_TRUE(std::holds_alternative<Bytes>(reply));
            EXPECT_EQ(std::get<Bytes>(reply), request);
            // Checks that the reply took the intended path, since both paths would otherwise give
            // the same bytes.
            EXPECT_EQ(readBy == std::this_thread::get_id(), callerReads);
        }
    }
}

// The reply a handler is handed stays as it came while that handler cancels
// its connection or sends on it again, whichever thread reads it: the bytes
// are read only after the handler's own call on the connection returned.
TEST_P(XpcTransport, AnEncodedReplyLastsWhileItsHandlerCancelsOrSendsAgain) {
    for (const bool callerReads : {false, true}) {
        for (const bool cancels : {false, true}) {
            SCOPED_TRACE(std::string(callerReads ? "caller reads, " : "receive thread reads, ") +
                         (cancels ? "cancels" : "sends again"));
            // Each combination gets a fresh endpoint, because the cancelling case leaves its
            // connection unusable.
            auto endpoint = makeEndpoint(GetParam(), echo());
            const auto client = endpoint.client;
            const Bytes request = XpcMessageCodec::encode(numbered(7, 300000));
            ReplyBox again;
            std::promise<Bytes> seen;
            auto seenFuture = seen.get_future();
            const auto await = std::make_shared<XpcReplyAwait>();
            {
                std::optional<XpcReplyAwait::Offer> offer;
                if (callerReads) offer.emplace(*await);
                client->sendEncodedWithEncodedReply(
                    request, [&, client, await, cancels](XpcEncodedReplyResult result) {
                        // Only the pointer to the view is taken here. The bytes behind it are left
                        // unread until after the cancel or the new send, which is the moment at
                        // which they could have been released or overwritten.
                        const auto* bytes = std::get_if<ByteView>(&result);
                        if (cancels) {
                            client->cancel();
                        } else {
                            client->sendWithReply(numbered(8), again.handler());
                        }
                        // An event in place of a reply becomes empty bytes, so the comparison
                        // below fails instead of the test waiting forever on the promise.
                        seen.set_value(bytes != nullptr ? Bytes(bytes->begin(), bytes->end()) : Bytes{});
                        await->complete();
                    });
            }
            await->wait();
            EXPECT_EQ(seenFuture.get(), request);
            if (!cancels) {
                const auto reply = again.get();
                ASSERT_TRUE(std::holds_alternative<XpcDictionary>(reply));
                EXPECT_EQ(std::get<XpcDictionary>(reply), numbered(8));
            }
        }
    }
}

TEST_P(XpcTransport, RepliesMatchRequestsFirstInFirstOutAcrossThreads) {
    auto endpoint = makeEndpoint(GetParam(), echo());
    constexpr int threads = 4;
    constexpr int perThread = 250;
    // Atomic because the sending threads are not the ones that count: the reply handlers do, on
    // whichever thread runs them.
    std::atomic<int> matched{0}, mismatched{0}, failed{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // Gives every request its own number: thread 2 at step 5 sends 200005, and 250
                // steps never reach the next thread's range. The payload is n % 97 bytes, here 88,
                // so neighbouring frames differ in length too.
                const std::uint64_t n = static_cast<std::uint64_t>(t) * 100000 + i;
                // Each handler remembers its own request, so a reply handed to the wrong one is
                // counted as mismatched even though it is well formed.
                endpoint.client->sendWithReply(numbered(n, n % 97), [&, n](XpcReplyResult result) {
                    if (const auto* d = std::get_if<XpcDictionary>(&result)) {
                        (*d == numbered(n, n % 97) ? matched : mismatched)++;
                    } else {
                        failed++;
                    }
                });
            }
        });
    }
    for (auto& sender : senders) sender.join();
    // Waits for the sum of all three counters, so wrong or failed replies end the wait as well and
    // are then told apart below.
    EXPECT_TRUE(eventually([&] { return matched + mismatched + failed == threads * perThread; }));
    EXPECT_EQ(matched.load(), threads * perThread);
    EXPECT_EQ(mismatched.load(), 0);
    EXPECT_EQ(failed.load(), 0);
}

TEST_P(XpcTransport, CancelGivesWaitingHandlersInvalidatedAndLaterSendsFailAtOnce) {
    std::atomic<int> received{0};
    auto endpoint = makeEndpoint(GetParam(), [&](XpcServerConnection&) -> std::optional<XpcMessageHandler> {
        // Returning no value sends no reply but leaves the connection open, which keeps the
        // client's handlers waiting.
        return XpcMessageHandler([&](XpcServerConnection&, ByteView) -> std::optional<Bytes> {
            ++received;
            return std::nullopt;  // never answers
        });
    });
    std::vector<std::unique_ptr<ReplyBox>> boxes;
    for (int i = 0; i < 3; ++i) {
        boxes.push_back(std::make_unique<ReplyBox>());
        endpoint.client->sendWithReply(numbered(i), boxes.back()->handler());
    }
    // Once the service has received all three, the requests are past the sending stage and the
    // handlers wait for replies alone.
    ASSERT_TRUE(eventually([&] { return received == 3; }));
    for (auto& box : boxes) EXPECT_FALSE(box->ready());
    endpoint.client->cancel();
    // The cancelled state is lasting: the send further down fails without a new connection being
    // tried.
    EXPECT_TRUE(endpoint.client->isCancelled());
    EXPECT_FALSE(endpoint.client->holdsDescriptor());
    for (auto& box : boxes) {
        ASSERT_TRUE(box->ready());  // delivered before cancel returned
        EXPECT_TRUE(isEvent(box->get(), XpcConnectionEvent::invalidated));
    }
    ReplyBox later;
    endpoint.client->sendWithReply(numbered(9), later.handler());
    ASSERT_TRUE(later.ready());  // answered on this thread, without blocking
    EXPECT_TRUE(isEvent(later.get(), XpcConnectionEvent::invalidated));
    endpoint.client->cancel();  // twice is harmless
}

TEST_P(XpcTransport, AcceptPeerRefusingEndsSendsInterruptedAndHoldsNothing) {
    std::atomic<int> judged{0};
    XpcConnectionOptions options;
    // Called with the peer before the connection is used. Returning false turns it down, and the
    // count shows how many connections were judged.
    options.acceptPeer = [&](const XpcPeerProcess& peer) {
        EXPECT_EQ(peer.facts(), thisProcessFacts());
        ++judged;
        return false;
    };
    auto endpoint = makeEndpoint(GetParam(), echo(), options);
    // The refused send still gets its handler called, with the same event as a connection that
    // broke.
    EXPECT_TRUE(isEvent(roundTrip(*endpoint.client, numbered(1)), XpcConnectionEvent::interrupted));
    EXPECT_FALSE(endpoint.client->holdsDescriptor());
    EXPECT_EQ(endpoint.client->peer(), nullptr);
    // A service connection judges each new connection; an adopted socket is gone.
    const auto second = roundTrip(*endpoint.client, numbered(2));
    if (GetParam() == Transport::listener) {
        EXPECT_TRUE(isEvent(second, XpcConnectionEvent::interrupted));
        EXPECT_EQ(judged.load(), 2);
    } else {
        EXPECT_TRUE(isEvent(second, XpcConnectionEvent::invalidated));
        EXPECT_EQ(judged.load(), 1);
    }
    EXPECT_FALSE(endpoint.client->holdsDescriptor());
}

TEST_P(XpcTransport, AClientFrameOverTheServersBoundClosesTheConnection) {
    std::atomic<int> handled{0};
    XpcListenerOptions serverOptions;
    // Bounds what the server takes in, while the client keeps its defaults. The oversized message
    // is thus sent by the client and refused at the other end.
    serverOptions.maximumMessageBytes = 1024;
    auto endpoint = makeEndpoint(
        GetParam(),
        [&](XpcServerConnection&) -> std::optional<XpcMessageHandler> {
            return XpcMessageHandler([&](XpcServerConnection&, ByteView m) -> std::optional<Bytes> {
                ++handled;
                return Bytes(m.begin(), m.end());
            });
        },
        {}, serverOptions);
    // A 100-byte payload fits the 1024-byte bound and is echoed, which shows the connection worked
    // before the 2000-byte one ended it.
    EXPECT_TRUE(std::holds_alternative<XpcDictionary>(roundTrip(*endpoint.client, numbered(1, 100))));
    EXPECT_TRUE(isEvent(roundTrip(*endpoint.client, numbered(2, 2000)), XpcConnectionEvent::interrupted));
    // Still 1 after two requests: the handler saw the small message and not the large one.
    EXPECT_EQ(handled.load(), 1);
    EXPECT_FALSE(endpoint.client->holdsDescriptor());
}

TEST_P(XpcTransport, AMalformedClientFrameClosesTheConnection) {
    auto endpoint = makeEndpoint(GetParam(), echo());
    const Bytes garbage = {0, 0, 0, 1, 0, 1, 'k', 7};  // unknown value type
    ReplyBox box;
    // The bytes are sent as they are, without passing through the encoder, so the client can
    // deliver a message that the service has to reject.
    endpoint.client->sendEncodedWithReply(garbage, box.handler());
    EXPECT_TRUE(isEvent(box.get(), XpcConnectionEvent::interrupted));
    EXPECT_FALSE(endpoint.client->holdsDescriptor());
}

// The served end hands its handler only messages well formed under the
// connection's limits (handlers may rely on it and not check again): every
// other message closes the connection before any handler sees it.
TEST_P(XpcTransport, AMessageNotWellFormedUnderTheServersLimitsNeverReachesTheHandler) {
    const auto entries = [](std::initializer_list<std::string> keys) {
        std::vector<test_support::RawXpcEntry> raw;
        for (const auto& key : keys) raw.push_back({key, 7, {}});
        return test_support::rawXpcMessage(raw);
    };
    // A valid message with one byte added: everything up to the end decodes, and only the leftover
    // is wrong.
    Bytes trailing = XpcMessageCodec::encode(numbered(1));
    trailing.push_back(0);
    struct Case {
        std::string name;
        Bytes message;
    };
    const std::vector<Case> cases = {
        {"an unknown value type", {0, 0, 0, 1, 0, 1, 'k', 7}},
        {"a truncated value", {0, 0, 0, 1, 0, 1, 'k', static_cast<std::uint8_t>(XpcType::uint64), 0, 0}},
        {"a trailing byte", trailing},
        {"a repeated key", entries({"n", "n"})},
        {"more entries than the server's bound", entries({"a", "b", "c"})},
        {"more bytes than the server's bound", XpcMessageCodec::encode(numbered(2, 2000))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> handled{0};
        XpcListenerOptions serverOptions;
        // Two entries and 1000 bytes at most. The message with three keys breaks the first limit,
        // the one with a 2000-byte payload the second.
        serverOptions.limits = XpcDecodeLimits{2, 1000};
        auto endpoint = makeEndpoint(
            GetParam(),
            [&](XpcServerConnection&) -> std::optional<XpcMessageHandler> {
                return XpcMessageHandler::inPlace([&](XpcServerConnection&, ByteView m) -> std::optional<ByteView> {
                    ++handled;
                    return m;
                });
            },
            {}, serverOptions);
        // A well-formed message goes first and is handled. The count of 1 checked below then means
        // the bad message added nothing, not that the handler was never reachable.
        EXPECT_TRUE(std::holds_alternative<XpcDictionary>(roundTrip(*endpoint.client, numbered(1))));
        ReplyBox box;
        endpoint.client->sendEncodedWithReply(c.message, box.handler());
        EXPECT_TRUE(isEvent(box.get(), XpcConnectionEvent::interrupted));
        EXPECT_EQ(handled.load(), 1);
        EXPECT_FALSE(endpoint.client->holdsDescriptor());
    }
}

TEST_P(XpcTransport, CancelFromAReplyHandlerDoesNotDeadlock) {
    auto endpoint = makeEndpoint(GetParam(), echo());
    std::promise<bool> cancelled;
    auto client = endpoint.client;
    // The handler holds its own reference to the client, so the connection cannot be destroyed
    // while the handler is still using it.
    client->sendWithReply(numbered(1), [&, client](XpcReplyResult) {
        client->cancel();
        cancelled.set_value(client->isCancelled());
    });
    EXPECT_TRUE(cancelled.get_future().get());
    // Polled, because the handler reports from inside its own call and the descriptor may be let
    // go a little later.
    EXPECT_TRUE(eventually([&] { return !client->holdsDescriptor(); }));
}

TEST_P(XpcTransport, AHandlerMaySendAgain) {
    auto endpoint = makeEndpoint(GetParam(), echo());
    ReplyBox second;
    auto client = endpoint.client;
    client->sendWithReply(numbered(1), [&, client](XpcReplyResult) { client->sendWithReply(numbered(2), second.handler()); });
    const auto reply = second.get();
    ASSERT_TRUE(std::holds_alternative<XpcDictionary>(reply));
    EXPECT_EQ(std::get<XpcDictionary>(reply), numbered(2));
}

TEST(XpcConnection, ReconnectsOnTheNextSendAfterTheServerClosed) {
    TemporaryFolder folder;
    // Guards the count, which is raised by the served side and read by the test's thread.
    std::mutex mutex;
    int served = 0;
    auto listener = XpcListener::listen(folder.path() / "svc", [&](XpcServerConnection&) {
        {
            std::lock_guard lock(mutex);
            ++served;
        }
        return std::optional<XpcMessageHandler>([](XpcServerConnection& c, ByteView m) -> std::optional<Bytes> {
            // The served connection is cancelled before its answer is returned, yet the client
            // still receives that answer: the close takes effect after it.
            c.cancel();  // answers once, then closes
            return Bytes(m.begin(), m.end());
        });
    });
    auto client = XpcConnection::toService(folder.path() / "svc");
    // The peer as pinned while each connection was up.
    const auto peerAtReply = [&](std::uint64_t n) {
        std::promise<std::shared_ptr<const XpcPeerProcess>> pinned;
        client->sendWithReply(numbered(n), [&](XpcReplyResult result) {
            EXPECT_TRUE(std::holds_alternative<XpcDictionary>(result));
            // The peer is read inside the handler, while the connection is still up. Once the
            // server's close has been noticed, peer() gives null.
            pinned.set_value(client->peer());
        });
        return pinned.get_future().get();
    };
    const auto firstPeer = peerAtReply(1);
    ASSERT_NE(firstPeer, nullptr);
    // The next send must not go out on the connection that is closing, where it could end
    // interrupted. Waiting for the descriptor to go makes sure it opens a new one.
    ASSERT_TRUE(eventually([&] { return !client->holdsDescriptor(); }));
    EXPECT_EQ(client->peer(), nullptr);
    const auto secondPeer = peerAtReply(2);
    ASSERT_NE(secondPeer, nullptr);
    // The first peer is still held here, so its address cannot be reused and different pointers
    // really mean different objects.
    EXPECT_NE(secondPeer, firstPeer);
    EXPECT_EQ(secondPeer->facts(), thisProcessFacts());
    std::lock_guard lock(mutex);
    EXPECT_EQ(served, 2);  // a new server-side connection
}

TEST(XpcConnection, CouldNotConnectIsInvalidatedAndTriedAgainLater) {
    TemporaryFolder folder;
    auto client = XpcConnection::toService(folder.path() / "svc");
    // No socket file exists yet. The send fails as invalidated, but the connection is not
    // cancelled, so the same client succeeds once a listener is there.
    EXPECT_TRUE(isEvent(roundTrip(*client, numbered(1)), XpcConnectionEvent::invalidated));
    EXPECT_FALSE(client->isCancelled());
    auto listener = XpcListener::listen(folder.path() / "svc", echo());
    EXPECT_TRUE(std::holds_alternative<XpcDictionary>(roundTrip(*client, numbered(2))));
    // A name of 200 characters cannot fit the path field of a Unix socket address, which holds 108
    // bytes on Linux. The failure is reported through the handler like any other.
    auto tooLong = XpcConnection::toService(folder.path() / std::string(200, 'x'));
    EXPECT_TRUE(isEvent(roundTrip(*tooLong, numbered(1)), XpcConnectionEvent::invalidated));
}

// A client over one end of a raw pair, the test playing the server on the other.
struct RawServer {
    // Declared before the client, so the client is destroyed first, while this end is still open.
    // Dropping a RawServer therefore looks like a local cancel and not like a server that closed.
    files::UniqueFd serverEnd;
    std::shared_ptr<XpcConnection> client;

    explicit RawServer(XpcConnectionOptions options = {}) {
        int ends[2];
        // EXPECT and not ASSERT, because ASSERT returns from the function with a value-less return
        // that a constructor cannot use.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        serverEnd.reset(ends[1]);
        client = XpcConnection::adopt(files::UniqueFd(ends[0]), std::move(options));
    }
};

TEST(XpcConnection, BrokenRepliesInterruptEveryWaitingHandlerAndReleaseTheSocket) {
    struct Case {
        std::string label;
        std::size_t clientMaximum;
        std::function<void(int fd)> serverAnswers;  // after both requests arrived
        bool thenCloses;                            // otherwise the client must close by itself
    };
    // The two oversized cases write a length prefix and no body. The client has to give up on the
    // announced length alone: 1025 is already one more than its bound of 1024, and waiting for the
    // body would hang.
    const std::vector<Case> cases = {
        {"server closes mid-frame", XpcMessageReader::defaultMaximumMessageBytes,
         [](int fd) {
             Bytes half = XpcMessageCodec::frameMessage(numbered(1, 100));
             // Half a frame followed by a close: the client has read a length it can accept, but
             // the rest of that message will not come.
             half.resize(half.size() / 2);
             writeAll(fd, half);
         },
         true},
        {"server closes between frames", XpcMessageReader::defaultMaximumMessageBytes, [](int) {}, true},
        {"frame over the client's bound", 1024, [](int fd) { writeAll(fd, connectionLengthPrefix(0xffffffffu)); }, false},
        {"frame one byte over the client's bound", 1024, [](int fd) { writeAll(fd, connectionLengthPrefix(1025)); }, false},
        {"malformed reply", XpcMessageReader::defaultMaximumMessageBytes,
         [](int fd) {
             // The prefix matches the five bytes that follow, so the frame itself is whole and
             // only decoding its content fails.
             Bytes bad = connectionLengthPrefix(5);
             const Bytes body = {0, 0, 0, 0, 9};  // trailing byte
             bad.insert(bad.end(), body.begin(), body.end());
             writeAll(fd, bad);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::size_t before = openDescriptorCount();
        {
            XpcConnectionOptions options;
            options.maximumMessageBytes = c.clientMaximum;
            RawServer raw(options);
            // One reply awaited decoded, one as it arrives: neither is
            // handed a broken frame.
            ReplyBox first;
            EncodedReplyBox second;
            raw.client->sendWithReply(numbered(1), first.handler());
            raw.client->sendEncodedWithEncodedReply(XpcMessageCodec::encode(numbered(2)), second.handler());
            // Reading both requests first makes sure both handlers are waiting when the broken
            // answer arrives.
            ASSERT_TRUE(readFrames(raw.serverEnd.get(), 2));
            c.serverAnswers(raw.serverEnd.get());
            if (c.thenCloses) raw.serverEnd.reset();
            EXPECT_TRUE(isEvent(first.get(), XpcConnectionEvent::interrupted));
            const auto secondResult = second.get();
            const auto* secondEvent = std::get_if<XpcConnectionEvent>(&secondResult);
            EXPECT_TRUE(secondEvent != nullptr && *secondEvent == XpcConnectionEvent::interrupted);
            // The client let go of its socket before it reported the interruption.
            EXPECT_FALSE(raw.client->holdsDescriptor());
            // An adopted socket never connects again.
            EXPECT_TRUE(isEvent(roundTrip(*raw.client, numbered(3)), XpcConnectionEvent::invalidated));
            if (!c.thenCloses) {
                std::uint8_t byte = 0;
                // A result of 0 is the end of the stream. If the client still held its end, this
                // call would block instead.
                EXPECT_EQ(::recv(raw.serverEnd.get(), &byte, 1, 0), 0);  // the client closed its end
            }
            raw.serverEnd.reset();
        }
        EXPECT_EQ(openDescriptorCount(), before);
    }
}

TEST(XpcConnection, AReplyNobodyAskedForInterrupts) {
    RawServer raw;
    ReplyBox box;
    raw.client->sendWithReply(numbered(1), box.handler());
    ASSERT_TRUE(readFrames(raw.serverEnd.get(), 1));
    // Both frames go out in one write. The first answers the only request, so the second arrives
    // with no handler left to take it.
    Bytes two = XpcMessageCodec::frameMessage(numbered(1));
    const Bytes extra = XpcMessageCodec::frameMessage(numbered(2));
    two.insert(two.end(), extra.begin(), extra.end());
    writeAll(raw.serverEnd.get(), two);
    EXPECT_TRUE(std::holds_alternative<XpcDictionary>(box.get()));
    EXPECT_TRUE(eventually([&] { return !raw.client->holdsDescriptor(); }));
}

TEST(XpcConnection, CancelWakesASendBlockedOnAFullSocket) {
    RawServer raw;
    // Nobody reads the server end: a large message fills the socket buffers.
    std::promise<XpcReplyResult> result;
    std::thread sender([&] {
        // The payload is 8 << 20, or 8388608 bytes, sent from a thread of its own so the test can
        // cancel in the meantime.
        raw.client->sendWithReply(numbered(1, 8 << 20),
                                  [&](XpcReplyResult r) { result.set_value(std::move(r)); });
    });
    // Wait until the sender is inside its write (the socket holds bytes).
    ASSERT_TRUE(eventually([&] {
        int queued = 0;
        return ::ioctl(raw.serverEnd.get(), FIONREAD, &queued) == 0 && queued > 0;
    }));
    raw.client->cancel();
    // Returns only if the send has returned, so a sender left stuck by the cancel would stop the
    // test here.
    sender.join();
    auto future = result.get_future();
    // Checked with a time limit before the value is taken, so a handler that is not called gives a
    // failure and not a hang.
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(isEvent(future.get(), XpcConnectionEvent::invalidated));
    EXPECT_FALSE(raw.client->holdsDescriptor());
}

// The service stops reading while a large message is on its way. Sends
// from another thread and from a reply handler on the receive thread still
// return at once (neither waits for the socket nor for a sender that does),
// and once the service reads again every message arrives in the order sent.
TEST(XpcConnection, SendsNeverWaitForAServiceThatIsNotReading) {
    ReplyBox first, big, fromHandler;
    std::promise<void> handlerSent;
    RawServer raw;  // cancelled before the boxes go
    raw.client->sendWithReply(numbered(1), [&](XpcReplyResult result) {
        raw.client->sendWithReply(numbered(3), fromHandler.handler());
        // Set after the inner send has returned, so waiting on it measures whether that send
        // blocked the handler.
        handlerSent.set_value();
        first.handler()(std::move(result));
    });
    ASSERT_TRUE(readFrames(raw.serverEnd.get(), 1));

    // 8 MiB cannot fit the socket buffers while nobody reads.
    auto sent = std::async(std::launch::async, [&] { raw.client->sendWithReply(numbered(2, 8 << 20), big.handler()); });
    ASSERT_EQ(sent.wait_for(20s), std::future_status::ready) << "a send waited for the socket";
    ASSERT_TRUE(eventually([&] {
        int queued = 0;
        return ::ioctl(raw.serverEnd.get(), FIONREAD, &queued) == 0 && queued > 0;
    }));

    // The reply to message 1 reaches the receive thread, whose handler sends.
    writeAll(raw.serverEnd.get(), XpcMessageCodec::frameMessage(numbered(1)));
    auto handlerDone = handlerSent.get_future();
    ASSERT_EQ(handlerDone.wait_for(20s), std::future_status::ready) << "a handler's send waited for the socket";
    ASSERT_TRUE(std::holds_alternative<XpcDictionary>(first.get()));

    // The bound of 16 << 20 bytes leaves room for the payload of 8 << 20 bytes plus the rest of
    // its message.
    const auto frames = readFrames(raw.serverEnd.get(), 2, 16 << 20);
    ASSERT_TRUE(frames);
    EXPECT_EQ((*frames)[0], XpcMessageCodec::encode(numbered(2, 8 << 20)));
    EXPECT_EQ(XpcMessageCodec::decode((*frames)[1]), numbered(3));
    // Replies are matched by order alone, so they are written in the order of the requests: 2,
    // then 3.
    writeAll(raw.serverEnd.get(), XpcMessageCodec::frameMessage(numbered(2)));
    writeAll(raw.serverEnd.get(), XpcMessageCodec::frameMessage(numbered(3)));
    EXPECT_EQ(std::get<XpcDictionary>(big.get()), numbered(2));
    EXPECT_EQ(std::get<XpcDictionary>(fromHandler.get()), numbered(3));
}

// Messages queued beyond the bound give the connection up instead of
// growing without end: the send and every waiting handler end interrupted.
TEST(XpcConnection, QueuedBytesBeyondTheBoundInterruptTheConnection) {
    XpcConnectionOptions options;
    // The second message has a payload of 8192 bytes, twice this bound, so it cannot be queued
    // whatever its framing adds.
    options.maximumQueuedBytes = 4096;
    ReplyBox waiting, over;
    RawServer raw(options);
    raw.client->sendWithReply(numbered(1), waiting.handler());
    // Takes request 1 out of the socket, leaving its handler waiting for a reply when the second
    // send breaks the bound.
    ASSERT_TRUE(readFrames(raw.serverEnd.get(), 1));
    raw.client->sendWithReply(numbered(2, 8192), over.handler());
    // The handler has already run on return, before any other thread had to act.
    ASSERT_TRUE(over.ready()) << "refused before it was queued";
    EXPECT_TRUE(isEvent(over.get(), XpcConnectionEvent::interrupted));
    EXPECT_TRUE(isEvent(waiting.get(), XpcConnectionEvent::interrupted));
    EXPECT_FALSE(raw.client->holdsDescriptor());
}

// With room in the socket, the sending thread writes its message itself:
// the bytes are in the socket when the send returns, and the writer thread
// took nothing on.
TEST(XpcConnection, AMessageTheSocketHasRoomForIsWrittenByTheSender) {
    XpcConnectionOptions options;
    // The options are copied into the connection, but the pointer in them is shared, so the test
    // reads the same counter that the connection raises.
    options.writerThreadWrites = std::make_shared<std::atomic<std::uint64_t>>(0);
    RawServer raw(options);
    for (std::uint64_t n = 1; n <= 3; ++n) {
        ReplyBox box;
        raw.client->sendWithReply(numbered(n, 1000), box.handler());
        int queued = 0;
        ASSERT_EQ(::ioctl(raw.serverEnd.get(), FIONREAD, &queued), 0);
        // The count is exact because each round empties the socket before the next begins. It
        // equals one whole frame, length prefix included.
        EXPECT_EQ(static_cast<std::size_t>(queued), XpcMessageCodec::frameMessage(numbered(n, 1000)).size());
        const auto frames = readFrames(raw.serverEnd.get(), 1);
        ASSERT_TRUE(frames);
        EXPECT_EQ(XpcMessageCodec::decode((*frames)[0]), numbered(n, 1000));
        writeAll(raw.serverEnd.get(), XpcMessageCodec::frameMessage(numbered(n)));
        // The box belongs to this round of the loop, so its reply is awaited before the box goes
        // out of scope.
        EXPECT_EQ(std::get<XpcDictionary>(box.get()), numbered(n));
    }
    EXPECT_EQ(options.writerThreadWrites->load(), 0u);
}

// A message the socket takes only in part: the sender returns, the writer
// thread writes the rest, and messages sent meanwhile follow it whole and in
// order (none slips in between its parts).
TEST(XpcConnection, ThePartOfAMessageTheSocketCannotTakeIsWrittenBeforeLaterMessages) {
    XpcConnectionOptions options;
    options.maximumMessageBytes = 16 << 20;
    options.writerThreadWrites = std::make_shared<std::atomic<std::uint64_t>>(0);
    ReplyBox big, second, third;
    RawServer raw(options);
    // Nothing reads the server end until all three sends are done, so a payload of 4 << 20 bytes
    // (4194304) is still unfinished when the two small ones are sent.
    raw.client->sendWithReply(numbered(1, 4 << 20), big.handler());
    raw.client->sendWithReply(numbered(2, 10), second.handler());
    raw.client->sendWithReply(numbered(3, 3000), third.handler());
    const auto frames = readFrames(raw.serverEnd.get(), 3, 16 << 20);
    ASSERT_TRUE(frames);
    EXPECT_EQ((*frames)[0], XpcMessageCodec::encode(numbered(1, 4 << 20)));
    EXPECT_EQ((*frames)[1], XpcMessageCodec::encode(numbered(2, 10)));
    EXPECT_EQ((*frames)[2], XpcMessageCodec::encode(numbered(3, 3000)));
    // Only a lower bound: how many writes the rest takes depends on how much the socket accepts at
    // a time.
    EXPECT_GE(options.writerThreadWrites->load(), 1u);
    for (std::uint64_t n = 1; n <= 3; ++n) writeAll(raw.serverEnd.get(), XpcMessageCodec::frameMessage(numbered(n)));
    EXPECT_EQ(std::get<XpcDictionary>(big.get()), numbered(1));
    EXPECT_EQ(std::get<XpcDictionary>(second.get()), numbered(2));
    EXPECT_EQ(std::get<XpcDictionary>(third.get()), numbered(3));
}

TEST(XpcConnection, DroppingTheLastReferenceCancels) {
    const std::size_t before = openDescriptorCount();
    // Outlives the inner scope, since its handler is called while the connection in there is being
    // destroyed.
    ReplyBox box;
    {
        RawServer raw;
        raw.client->sendWithReply(numbered(1), box.handler());
        // With the request read, the handler is waiting on a reply when the last reference goes.
        ASSERT_TRUE(readFrames(raw.serverEnd.get(), 1));
    }
    EXPECT_TRUE(isEvent(box.get(), XpcConnectionEvent::invalidated));
    EXPECT_EQ(openDescriptorCount(), before);
}

// A served connection's wait for its next request outlasts a signal: it ends
// only once there is something to read, the stream ended or the wait failed.
TEST(XpcSocket, AWaitForInputOutlastsSignals) {
    struct sigaction interrupting {};
    // An empty function, not SIG_IGN: an ignored signal would not interrupt the wait, and the
    // default action of SIGUSR1 would end the process.
    interrupting.sa_handler = [](int) {};
    sigemptyset(&interrupting.sa_mask);
    interrupting.sa_flags = 0;  // no SA_RESTART: a wait it interrupts fails with EINTR
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &interrupting, &previous), 0);
    int ends[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const files::UniqueFd served(ends[0]), peer(ends[1]);
    std::atomic<bool> returned{false};
    bool readable = false;
    std::thread waiter([&] {
        // A plain bool is enough here: it is written before the thread ends and read only after
        // the join.
        readable = XpcSocket::waitReadable(served.get());
        returned = true;
    });
    // Signals sent while it waits (some may come before the wait begins).
    for (int i = 0; i < 20; ++i) {
        ::pthread_kill(waiter.native_handle(), SIGUSR1);
        // Twenty rounds of 5 ms spread the signals over about 100 ms, so later ones still find the
        // thread waiting if the first came too early.
        std::this_thread::sleep_for(5ms);
    }
    // After all the signals the wait must still be going on, since nothing has been written and
    // the peer is still open.
    EXPECT_FALSE(returned.load());
    const std::uint8_t byte = 1;
    // One byte is what ends the wait. MSG_NOSIGNAL makes a closed peer show up as a failed send
    // and not as SIGPIPE.
    EXPECT_EQ(::send(peer.get(), &byte, 1, MSG_NOSIGNAL), 1);
    waiter.join();
    EXPECT_TRUE(readable);
    ::sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
}  // namespace orvel::platform::xpc
