#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "Platform/XPC/XpcConnection.hpp"
#include "Platform/XPC/XpcListener.hpp"
#include "Platform/XPC/XpcReplyAwait.hpp"
#include "PlatformXPCTests/XpcTestSupport.hpp"

namespace orvel::platform::xpc {
namespace reply_await_test {
namespace {

using namespace std::chrono_literals;
using xpc_test::TemporaryFolder;

XpcDictionary counted(std::uint64_t n) {
    XpcDictionary d;
    d.setUInt64("n", n);
    return d;
}

// Answers every message with itself, but leaves a message with "n" = 0
// unanswered until `release` is set.
struct Service {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    XpcConnectionHandler handler() {
        auto held = released;
        return [held](XpcServerConnection&) -> std::optional<XpcMessageHandler> {
            return XpcMessageHandler([held](XpcServerConnection&, ByteView message) -> std::optional<Bytes> {
                if (XpcMessageCodec::decode(message).uint64("n") == 0) held.wait();
                return Bytes(message.begin(), message.end());
            });
        };
    }
};

// What a blocking caller sees of one reply it waits for.
struct Awaited {
    std::optional<std::uint64_t> n;
    std::thread::id handlerThread;
};

// Sends `message` with `await`'s offer installed and returns what the handler
// got; `beforeWait` runs between the send and the wait.
Awaited sendAndWait(XpcConnection& connection, std::uint64_t n, XpcReplyAwait& await,
                    const std::function<void()>& beforeWait = {}) {
    auto seen = std::make_shared<Awaited>();
    {
        const XpcReplyAwait::Offer offer(await);
        connection.sendWithReply(counted(n), [seen, &await](XpcReplyResult result) {
            if (const auto* reply = std::get_if<XpcDictionary>(&result)) seen->n = reply->uint64("n");
            seen->handlerThread = std::this_thread::get_id();
            await.complete();
        });
    }
    if (beforeWait) beforeWait();
    await.wait();
    return *seen;
}

bool eventuallyTrue(const std::function<bool()>& condition) {
    for (int i = 0; i < 20000 && !condition(); ++i) std::this_thread::sleep_for(1ms);
    return condition();
}

enum class Case {
    idleConnection,           // the offer is taken: the waiting thread reads and runs its own handler
    behindAnotherReply,       // a reply is awaited already: the receive thread reads both
    completedFromElsewhere,   // the reply never comes; a completion on another thread ends the read
    withdrawnWithoutWaiting,  // the caller gives the reading back; the receive thread answers later sends
};

class XpcReplyAwaitCases : public ::testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(All, XpcReplyAwaitCases,
                         ::testing::Values(Case::idleConnection, Case::behindAnotherReply,
                                           Case::completedFromElsewhere, Case::withdrawnWithoutWaiting));

TEST_P(XpcReplyAwaitCases, AWaitingCallerReadsItsOwnReplyOnlyOnAnIdleConnection) {
    TemporaryFolder folder;
    Service service;
    auto listener = XpcListener::listen(folder.path() / "svc", service.handler());
    // Completed on the receive thread: it outlives the connection, whose end
    // joins that thread, so no completion touches it once it is gone.
    XpcReplyAwait completedOnTheReceiveThread;
    auto connection = XpcConnection::toService(folder.path() / "svc");
    const auto self = std::this_thread::get_id();
    // Connected, and the receive thread watching the idle socket.
    XpcReplyAwait first;
    ASSERT_EQ(sendAndWait(*connection, 1, first).n, 1u);

    switch (GetParam()) {
        case Case::idleConnection: {
            XpcReplyAwait await;
            const Awaited seen = sendAndWait(*connection, 2, await);
            EXPECT_EQ(seen.n, 2u);
            EXPECT_EQ(seen.handlerThread, self);
            break;
        }
        case Case::behindAnotherReply: {
            std::promise<std::thread::id> heldHandler;
            connection->sendWithReply(counted(0), [&](XpcReplyResult) {
                heldHandler.set_value(std::this_thread::get_id());
            });
            std::optional<Awaited> seen;
            std::promise<void> sent;
            std::thread waiter([&] {
                seen = sendAndWait(*connection, 3, completedOnTheReceiveThread, [&] { sent.set_value(); });
            });
            sent.get_future().wait();
            service.release.set_value();
            waiter.join();
            ASSERT_TRUE(seen.has_value());
            EXPECT_EQ(seen->n, 3u);
            EXPECT_NE(seen->handlerThread, self);
            EXPECT_EQ(heldHandler.get_future().get(), seen->handlerThread);  // both on the receive thread
            break;
        }
        case Case::completedFromElsewhere: {
            XpcReplyAwait await;
            std::thread completer;
            auto seen = std::make_shared<Awaited>();
            {
                const XpcReplyAwait::Offer offer(await);
                connection->sendWithReply(counted(0), [seen](XpcReplyResult result) {
                    if (const auto* reply = std::get_if<XpcDictionary>(&result)) seen->n = reply->uint64("n");
                });
            }
            completer = std::thread([&] {
                std::this_thread::sleep_for(20ms);
                await.complete();
            });
            await.wait();  // ends although no reply came
            completer.join();
            EXPECT_FALSE(seen->n.has_value());
            // The late reply still reaches its handler, read by the receive
            // thread, and the connection goes on serving.
            service.release.set_value();
            EXPECT_TRUE(eventuallyTrue([&] { return seen->n.has_value(); }));
            XpcReplyAwait next;
            EXPECT_EQ(sendAndWait(*connection, 4, next).n, 4u);
            break;
        }
        case Case::withdrawnWithoutWaiting: {
            XpcReplyAwait await;
            std::promise<std::uint64_t> got;
            {
                const XpcReplyAwait::Offer offer(await);
                connection->sendWithReply(counted(5), [&](XpcReplyResult result) {
                    got.set_value(std::get<XpcDictionary>(result).uint64("n").value_or(0));
                });
            }
            await.withdraw();
            auto future = got.get_future();
            ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
            EXPECT_EQ(future.get(), 5u);
            break;
        }
    }
    // Whoever read last, a service that closes the idle connection is seen
    // and the socket let go.
    listener->cancel();
    EXPECT_TRUE(eventuallyTrue([&] { return !connection->holdsDescriptor(); }));
}

// A caller waits for the receive thread to hand the reading over while that
// thread runs another reply's handler, which in turn waits for the call to
// end (it holds what the handler wants): a completion from elsewhere, as its
// deadline, still ends the wait, so the two never wait on each other.
TEST(XpcReplyAwait, ACompletionFromElsewhereEndsAWaitForTheReadingToBeHandedOver) {
    TemporaryFolder folder;
    Service service;
    auto listener = XpcListener::listen(folder.path() / "svc", service.handler());
    auto connection = XpcConnection::toService(folder.path() / "svc");
    XpcReplyAwait first;
    ASSERT_EQ(sendAndWait(*connection, 1, first).n, 1u);

    std::promise<void> callEnded;
    const std::shared_future<void> ended = callEnded.get_future().share();
    std::promise<void> handlerRuns;
    std::promise<bool> handlerReleasedByTheCall;
    connection->sendWithReply(counted(2), [&, ended](XpcReplyResult) {
        handlerRuns.set_value();
        handlerReleasedByTheCall.set_value(ended.wait_for(10s) == std::future_status::ready);
    });
    handlerRuns.get_future().wait();

    XpcReplyAwait await;
    {
        const XpcReplyAwait::Offer offer(await);
        connection->sendWithReply(counted(3), [](XpcReplyResult) {});
    }
    std::thread deadline([&] {
        std::this_thread::sleep_for(50ms);  // lets the caller reach its wait first
        await.complete();
    });
    await.wait();
    callEnded.set_value();
    deadline.join();
    EXPECT_TRUE(handlerReleasedByTheCall.get_future().get());
}

// A link given up while a caller runs the handler of a reply it read: the
// other waiting handlers are reported only after that handler has returned,
// never beside it, and a cancel from elsewhere returns only once it has (after
// a cancel no handler of the connection runs on). A handler that cancels its
// own connection is not waited for.
enum class BreakCase {
    overfullQueue,       // another thread's send finds the queue full
    cancelledElsewhere,  // another thread cancels the connection
    cancelledInHandler,  // the running handler itself cancels it
};

class XpcReplyAwaitBreakCases : public ::testing::TestWithParam<BreakCase> {};

INSTANTIATE_TEST_SUITE_P(All, XpcReplyAwaitBreakCases,
                         ::testing::Values(BreakCase::overfullQueue, BreakCase::cancelledElsewhere,
                                           BreakCase::cancelledInHandler));

TEST_P(XpcReplyAwaitBreakCases, ALinkGivenUpWhileACallerRunsAHandlerWaitsForIt) {
    TemporaryFolder folder;
    Service service;
    auto listener = XpcListener::listen(folder.path() / "svc", service.handler());
    XpcConnectionOptions options;
    options.maximumQueuedBytes = 1024;
    auto connection = XpcConnection::toService(folder.path() / "svc", options);
    XpcReplyAwait first;
    ASSERT_EQ(sendAndWait(*connection, 1, first).n, 1u);
    const auto self = std::this_thread::get_id();

    std::atomic<bool> callerHandlerRuns{false};
    std::atomic<bool> besideTheCallerHandler{false};  // another handler ran, or a cancel returned, meanwhile
    std::atomic<int> reports{0};
    std::promise<std::optional<XpcConnectionEvent>> otherOutcome;
    const auto otherReported = std::make_shared<std::promise<void>>();
    const std::shared_future<void> reported = otherReported->get_future().share();
    const auto other = [&, otherReported](XpcReplyResult result) {
        if (++reports != 1) return;
        if (GetParam() == BreakCase::overfullQueue && callerHandlerRuns.load()) besideTheCallerHandler = true;
        const auto* event = std::get_if<XpcConnectionEvent>(&result);
        otherOutcome.set_value(event ? std::optional(*event) : std::nullopt);
        otherReported->set_value();
    };

    XpcReplyAwait await;
    std::thread::id handlerThread;
    std::thread canceller;
    {
        const XpcReplyAwait::Offer offer(await);
        connection->sendWithReply(counted(2), [&](XpcReplyResult) {
            handlerThread = std::this_thread::get_id();
            callerHandlerRuns = true;
            std::thread([&] { connection->sendWithReply(counted(0), other); }).join();  // held by the service
            switch (GetParam()) {
                case BreakCase::overfullQueue: {
                    std::thread([&] {
                        XpcDictionary large;
                        large.setData("d", Bytes(4096, 7));
                        connection->sendWithReply(large, [](XpcReplyResult) {});
                    }).join();
                    (void)reported.wait_for(300ms);  // a report beside this handler would come now
                    break;
                }
                case BreakCase::cancelledElsewhere: {
                    canceller = std::thread([&] {
                        connection->cancel();
                        if (callerHandlerRuns.load()) besideTheCallerHandler = true;
                    });
                    (void)reported.wait_for(20s);
                    std::this_thread::sleep_for(300ms);  // a cancel that does not wait returns now
                    break;
                }
                case BreakCase::cancelledInHandler:
                    connection->cancel();
                    break;
            }
            callerHandlerRuns = false;
            await.complete();
        });
    }
    await.wait();
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(handlerThread, self);
    EXPECT_FALSE(besideTheCallerHandler.load());
    ASSERT_EQ(reported.wait_for(20s), std::future_status::ready);
    const auto outcome = otherOutcome.get_future().get();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, GetParam() == BreakCase::overfullQueue ? XpcConnectionEvent::interrupted
                                                               : XpcConnectionEvent::invalidated);
    service.release.set_value();
    connection.reset();
    EXPECT_EQ(reports.load(), 1);
}

// A service and a connection to it that has answered one blocking call (the
// receive thread is then in its pause after a caller read).
class XpcReplyAwaitServed : public ::testing::Test {
protected:
    void SetUp() override {
        listener = XpcListener::listen(folder.path() / "svc", service.handler());
        connection = XpcConnection::toService(folder.path() / "svc");
        XpcReplyAwait first;
        ASSERT_EQ(sendAndWait(*connection, 1, first).n, 1u);
    }

    TemporaryFolder folder;
    Service service;
    std::unique_ptr<XpcListener> listener;
    std::shared_ptr<XpcConnection> connection;
};

// A send that takes the offer while the receive thread already waits on the
// idle socket (its pause after the last caller read is over) asks it off the
// socket, so the caller still reads its reply and runs its handler itself.
TEST_F(XpcReplyAwaitServed, ACallerTakesTheReadingFromAReceiveThreadWatchingTheIdleSocket) {
    std::this_thread::sleep_for(100ms);  // the receive thread is back on the socket
    XpcReplyAwait await;
    const Awaited seen = sendAndWait(*connection, 2, await);
    EXPECT_EQ(seen.n, 2u);
    EXPECT_EQ(seen.handlerThread, std::this_thread::get_id());
}

// A caller reading its reply runs the handler of another thread's reply, and
// that handler blocks for a reply of its own on the same connection: it does
// not take the reading the caller holds (handlers stay one at a time, in
// order), so it waits until a completion from elsewhere (its deadline) ends
// it. Nothing waits for good, both late replies still reach their handlers,
// and the connection goes on serving.
TEST_F(XpcReplyAwaitServed, AHandlerRunByAReadingCallerThatBlocksOnTheSameConnectionEndsByItsDeadline) {
    const auto self = std::this_thread::get_id();

    XpcReplyAwait await;
    std::atomic<int> order{0};
    std::atomic<int> heldReplySeenAt{0};
    {
        const XpcReplyAwait::Offer offer(await);
        connection->sendWithReply(counted(0), [&](XpcReplyResult) { heldReplySeenAt = ++order; });
    }
    std::thread::id otherHandlerThread;
    int otherHandlerSeenAt = 0;
    bool nestedEndedEarly = true;
    auto nestedReply = std::make_shared<std::promise<std::uint64_t>>();
    XpcReplyAwait nested;
    std::thread([&] {
        connection->sendWithReply(counted(2), [&, nestedReply](XpcReplyResult) {
            otherHandlerThread = std::this_thread::get_id();
            otherHandlerSeenAt = ++order;
            {
                const XpcReplyAwait::Offer offer(nested);
                connection->sendWithReply(counted(3), [nestedReply](XpcReplyResult result) {
                    nestedReply->set_value(std::get<XpcDictionary>(result).uint64("n").value_or(0));
                });
            }
            std::thread deadline([&] {
                std::this_thread::sleep_for(50ms);
                nested.complete();
            });
            nested.wait();
            deadline.join();
            nestedEndedEarly = false;
            await.complete();
        });
    }).join();
    service.release.set_value();
    await.wait();
    EXPECT_EQ(otherHandlerThread, self);
    EXPECT_EQ(heldReplySeenAt.load(), 1);
    EXPECT_EQ(otherHandlerSeenAt, 2);
    EXPECT_FALSE(nestedEndedEarly);
    auto late = nestedReply->get_future();
    ASSERT_EQ(late.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(late.get(), 3u);
    XpcReplyAwait next;
    EXPECT_EQ(sendAndWait(*connection, 4, next).n, 4u);
}

// The connection destroyed on another thread while a caller waits on the
// socket for its reply: the caller's handler is told `invalidated` once, its
// wait ends, and nothing of the connection outlives it.
TEST_F(XpcReplyAwaitServed, ConnectionDestroyedWhileACallerWaitsOnTheSocketEndsTheCallOnce) {

    auto await = std::make_shared<XpcReplyAwait>();
    std::atomic<int> reports{0};
    std::optional<XpcConnectionEvent> event;
    {
        const XpcReplyAwait::Offer offer(*await);
        connection->sendWithReply(counted(0), [&, await](XpcReplyResult result) {
            ++reports;
            if (const auto* e = std::get_if<XpcConnectionEvent>(&result)) event = *e;
            await->complete();
        });
    }
    std::thread destroyer([&] {
        std::this_thread::sleep_for(50ms);  // lets the caller reach the socket first
        connection.reset();
    });
    await->wait();
    destroyer.join();
    service.release.set_value();
    EXPECT_EQ(reports.load(), 1);
    EXPECT_EQ(event, XpcConnectionEvent::invalidated);
}

}  // namespace
}  // namespace reply_await_test
}  // namespace orvel::platform::xpc
