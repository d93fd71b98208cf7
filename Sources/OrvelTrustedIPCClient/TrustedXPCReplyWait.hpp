#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "OrvelTrustedIPCClient/TrustedXPCClientError.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCTransportFailure.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCTransports.hpp"
#include "Platform/System/Scheduler.hpp"
#include "Platform/XPC/XpcReplyAwait.hpp"

namespace orvel::trusted_ipc_client {

// Turns one callback-style transport call into one blocking call with a
// deadline. The deadline is armed on `scheduler` before `body` hands the
// request to the transport; whichever of reply and deadline comes first
// decides, the other is dropped. A failure is thrown as
// TrustedXPCClientError::transport(reason), the deadline as
// transport("request deadline exceeded"). A late reply has no effect.
struct TrustedXPCReplyWait {
    static constexpr const char* deadlineExceeded = "request deadline exceeded";

    static trusted_ipc::TrustedXPCReply awaitReply(double timeoutSeconds, platform::system::Scheduler& scheduler,
                                                   const std::function<void(TrustedXPCReplyCompletion)>& body);
    static trusted_ipc::TrustedXPCDataPlaneReply awaitDataPlaneReply(
        double timeoutSeconds, platform::system::Scheduler& scheduler,
        const std::function<void(TrustedXPCDataPlaneReplyCompletion)>& body);

    // The same wait for any reply type a transport completes with; `body`
    // is called once with the completion, on this thread.
    template <typename Reply>
    using Completion = std::function<void(std::variant<Reply, TrustedXPCTransportFailure>)>;
    template <typename Reply, typename Body>
    static Reply awaitOne(double timeoutSeconds, platform::system::Scheduler& scheduler, Body&& body);

    // The delay a wait arms for `timeoutSeconds`: none for a non-positive
    // value or NaN, at most maximumWaitSeconds.
    static std::chrono::nanoseconds deadlineDelay(double timeoutSeconds) {
        if (!(timeoutSeconds > 0)) return std::chrono::nanoseconds(0);  // also NaN
        const double seconds = timeoutSeconds > maximumWaitSeconds ? maximumWaitSeconds : timeoutSeconds;
        return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
    }

private:
    // Longest deadline a wait arms; far beyond any accepted request timeout,
    // it only keeps the conversion to nanoseconds in range.
    static constexpr double maximumWaitSeconds = 3600;

    // Decides once between the reply and the deadline, then wakes the
    // waiter. The waiter blocks in `arrival`: it reads its own reply from the
    // connection when its send took the offer (no hand-over between threads),
    // or sleeps on a futex until the winner completes it.
    template <typename Reply>
    struct ReplyOnce {
        std::atomic<bool> completed{false};  // a side has won; the other does nothing
        std::optional<Reply> reply;
        std::optional<TrustedXPCClientError> error;
        platform::xpc::XpcReplyAwait arrival;

        // True for the one caller that wins.
        bool claim() { return !completed.exchange(true, std::memory_order_acq_rel); }

        // By the winner only, once.
        void deliver(std::optional<Reply> value, std::optional<TrustedXPCClientError> failure) {
            reply = std::move(value);
            error = std::move(failure);
            arrival.complete();
        }
    };
};

template <typename Reply, typename Body>
Reply TrustedXPCReplyWait::awaitOne(double timeoutSeconds, platform::system::Scheduler& scheduler, Body&& body) {
    using Result = std::variant<Reply, TrustedXPCTransportFailure>;
    auto once = std::make_shared<ReplyOnce<Reply>>();

    // The deadline is armed before the request reaches the transport.
    const platform::system::Scheduler::Token deadline = scheduler.schedule(deadlineDelay(timeoutSeconds), [once] {
        if (!once->claim()) return;
        once->deliver(std::nullopt, TrustedXPCClientError::transport(deadlineExceeded));
    });

    // The completion may run on any thread, also after this wait has
    // returned; it touches the scheduler only when it wins, and the waiter
    // is still blocked then.
    platform::system::Scheduler* deadlineScheduler = &scheduler;
    auto completion = [once, deadlineScheduler, deadline](Result result) {
        if (!once->claim()) return;
        deadlineScheduler->cancel(deadline);
        if (auto* reply = std::get_if<Reply>(&result)) {
            once->deliver(std::move(*reply), std::nullopt);
        } else {
            once->deliver(std::nullopt,
                          TrustedXPCClientError::transport(std::get<TrustedXPCTransportFailure>(result).reason()));
        }
    };

    try {
        // A send the body makes on an idle connection leaves the reply for
        // this thread to read.
        const platform::xpc::XpcReplyAwait::Offer offer(once->arrival);
        body(Completion<Reply>(std::move(completion)));
    } catch (...) {
        // Nothing was handed over; the wait ends with the body's failure.
        once->arrival.withdraw();
        if (once->claim()) scheduler.cancel(deadline);
        throw;
    }

    once->arrival.wait();
    if (once->error) throw *once->error;
    return std::move(*once->reply);
}

}  // namespace orvel::trusted_ipc_client
