/*
 * Exercises a blocking wait that hands a completion to a body and ends with whatever decides
 * first: a reply, which it returns, or a transport failure or deadline, which it throws as a
 * client error. With a manual scheduler the deadline moves only when a test advances the time, and
 * the pending count shows whether it is still armed. The last test races a reply against a real
 * scheduler.
 */
#include "OrvelTrustedIPCClient/TrustedXPCReplyWait.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ClientTestHarness.hpp"

namespace orvel::trusted_ipc_client::trusted_xpc_reply_wait_tests {
namespace {

using client_test::clientErrorOf;
using client_test::ErrorCase;
using platform::system::ManualScheduler;
using trusted_ipc::TrustedXPCReply;

TrustedXPCReply okReply(std::string status) {
    TrustedXPCReply reply;
    reply.ok = true;
    reply.code = "ok";
    reply.status = std::move(status);
    return reply;
}

TEST(TrustedXPCReplyWaitTests, AReplyWinsAndCancelsTheDeadline) {
    ManualScheduler scheduler;
    std::size_t pendingDuringBody = 0;
    const TrustedXPCReply reply =
        TrustedXPCReplyWait::awaitReply(5, scheduler, [&](TrustedXPCReplyCompletion completion) {
            pendingDuringBody = scheduler.pendingCount();  // armed before the body runs
            completion(okReply("healthy"));
        });
    EXPECT_EQ(pendingDuringBody, 1u);
    EXPECT_EQ(reply.status, "healthy");
    // No time has passed on this scheduler, so the count can only have dropped because the reply
    // removed the deadline.
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST(TrustedXPCReplyWaitTests, ATransportFailureIsThrownAsTransportWithItsReason) {
    ManualScheduler scheduler;
    const auto error = clientErrorOf([&] {
        TrustedXPCReplyWait::awaitDataPlaneReply(5, scheduler, [](TrustedXPCDataPlaneReplyCompletion completion) {
            completion(TrustedXPCTransportFailure("invalid bounded XPC reply"));
        });
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, TrustedXPCClientError::transport("invalid bounded XPC reply"));
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST(TrustedXPCReplyWaitTests, TheDeadlineWinsAtExactlyTheTimeoutAndALateReplyIsDropped) {
    auto scheduler = std::make_shared<ManualScheduler>();
    // Declared outside the wait so that the completion can still be called after the wait has
    // ended.
    TrustedXPCReplyCompletion kept;
    std::promise<void> handedOver;
    // The wait blocks its caller, so it runs on a second thread while this one moves the clock.
    auto waiting = std::async(std::launch::async, [&] {
        return clientErrorOf([&] {
            TrustedXPCReplyWait::awaitReply(1.5, *scheduler, [&](TrustedXPCReplyCompletion completion) {
                kept = std::move(completion);
                handedOver.set_value();
            });
        });
    });
    // Waiting on the promise also orders the write to kept on the other thread before its use
    // here.
    handedOver.get_future().wait();
    ASSERT_TRUE(scheduler->waitForPending(1, std::chrono::seconds(10)));
    // The timeout of 1.5 s is 1,500,000,000 ns. This step stops one nanosecond short, so the wait
    // must still be blocked; the next step of 1 ns lands exactly on the deadline.
    scheduler->advance(std::chrono::nanoseconds(1'499'999'999));
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    scheduler->advance(std::chrono::nanoseconds(1));
    const auto error = waiting.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, TrustedXPCClientError::transport("request deadline exceeded"));
    kept(okReply("late"));  // nothing left to resume: no effect
    EXPECT_EQ(scheduler->pendingCount(), 0u);
}

TEST(TrustedXPCReplyWaitTests, ABodyThatThrowsDisarmsTheDeadline) {
    ManualScheduler scheduler;
    // The body's exception reaches the caller with its own type. The scheduler outlives the wait,
    // so a deadline left armed would later fire for a wait that is gone.
    EXPECT_THROW(TrustedXPCReplyWait::awaitReply(5, scheduler,
                                                 [](TrustedXPCReplyCompletion) { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST(TrustedXPCReplyWaitTests, ACompletionCalledTwiceCountsOnce) {
    ManualScheduler scheduler;
    const TrustedXPCReply reply =
        TrustedXPCReplyWait::awaitReply(5, scheduler, [](TrustedXPCReplyCompletion completion) {
            completion(okReply("first"));
            completion(TrustedXPCTransportFailure("second"));
            completion(okReply("third"));
        });
    EXPECT_EQ(reply.status, "first");
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

// The reply comes from another thread while a real scheduler runs a deadline
// that is already due: exactly one of them decides each wait, and the loser's
// late call touches nothing that the finished wait owned.
TEST(TrustedXPCReplyWaitTests, AReplyRacingTheDeadlineOnOtherThreadsDecidesOnce) {
    platform::system::ThreadScheduler scheduler;
    int replies = 0;
    int deadlines = 0;
    for (int round = 0; round < 200; ++round) {
        // Lives outside the body and the wait, so it can be joined even in a round that the
        // deadline ends by throwing.
        std::thread replier;
        const auto error = clientErrorOf([&] {
            const TrustedXPCReply reply =
                TrustedXPCReplyWait::awaitReply(0, scheduler, [&](TrustedXPCReplyCompletion completion) {
                    replier = std::thread([completion = std::move(completion)] { completion(okReply("raced")); });
                });
            EXPECT_EQ(reply.status, "raced");
            ++replies;
        });
        // A deadline throws past the reply counter, so a round raises one counter or the other.
        if (error) {
            EXPECT_EQ(*error, TrustedXPCClientError::transport("request deadline exceeded"));
            ++deadlines;
        }
        // Joining lets a losing completion run to its end within its own round; destroying a
        // thread that is still joinable would terminate the process.
        replier.join();
    }
    // How the rounds split depends on thread timing, so only the sum is fixed.
    EXPECT_EQ(replies + deadlines, 200);
}

}  // namespace
}  // namespace orvel::trusted_ipc_client::trusted_xpc_reply_wait_tests
