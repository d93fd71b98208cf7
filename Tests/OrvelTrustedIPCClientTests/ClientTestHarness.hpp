/*
 * Builds a client of either role over a scripted core, with time moved by hand and request
 * identifiers that can be counted. Harness makes the core first, takes the transport factory from
 * it and gives both to the client's construction along with the shared clock and scheduler. Pauses
 * go through RecordingClock, while reply deadlines wait on the ManualScheduler. A test can block a
 * call on another thread with runAsync, then use expireDeadlineOf from its own thread, and read
 * the outcome through the errorOf helpers.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPCClient/TrustedHostControlClient.hpp"
#include "OrvelTrustedIPCClient/TrustedMountAdapterClient.hpp"
#include "OrvelTrustedIPCClient/TrustedXPCClientError.hpp"
#include "Platform/Crypto/RandomSource.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Scheduler.hpp"
#include "TestSupport/ScriptedTrustedTransports.hpp"

namespace orvel::trusted_ipc_client::client_test {

using test_support::ScriptedRequest;
using test_support::ScriptedStep;
using test_support::ScriptedTrustedCore;
using ErrorCase = TrustedXPCClientError::Case;

// Harness gives the same facts to the core and to the client, so the two ends agree about the
// peer.
inline const trusted_ipc::TrustedXPCPeerFacts kPeer{100007, 501, 20, 4242};
inline const std::string kServiceBuild = "1.2.3+4";
inline const std::string kDeadline = "request deadline exceeded";
// Has to equal the 5.0 seconds that Harness passes to the client: expireDeadlineOf advances by
// this much, and a longer client timeout would leave the wait pending.
constexpr std::chrono::seconds kTimeout{5};

// Hashes nothing: hashOf('a') is 64 letters a, the length of a SHA-256 digest in hexadecimal.
inline std::string hashOf(char c) { return std::string(64, c); }

// Numbered identifiers; counts how many were drawn.
class CountingRequestIDSource final : public TrustedXPCRequestIDSource {
public:
    // The first identifier is req-1. The increment is one atomic step, so calls from several
    // threads still get distinct numbers.
    std::string requestID() override { return "req-" + std::to_string(++calls_); }
    int calls() const { return calls_.load(); }

private:
    std::atomic<int> calls_{0};
};

// Gives back a copy of the caught error, or nullopt if the body returned normally. An exception of
// another type is not caught and reaches the test, so nullopt cannot hide it.
template <typename Error>
std::optional<Error> errorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}

inline std::optional<TrustedXPCClientError> clientErrorOf(const std::function<void()>& body) {
    return errorOf<TrustedXPCClientError>(body);
}
inline std::optional<trusted_ipc::TrustedXPCError> xpcErrorOf(const std::function<void()>& body) {
    return errorOf<trusted_ipc::TrustedXPCError>(body);
}
inline std::optional<trusted_ipc::TrustedXPCDataPlaneFailure> dataPlaneErrorOf(const std::function<void()>& body) {
    return errorOf<trusted_ipc::TrustedXPCDataPlaneFailure>(body);
}

// A hand-moved clock that also keeps every pause asked of it, in order.
class RecordingClock final : public platform::system::Clock {
public:
    explicit RecordingClock(std::shared_ptr<platform::system::ManualClock> clock) : clock_(std::move(clock)) {}
    std::int64_t wallMillis() const override { return clock_->wallMillis(); }
    std::int64_t monotonicMillis() const override { return clock_->monotonicMillis(); }
    void sleepFor(std::chrono::milliseconds duration) override {
        std::function<void()> hook;
        {
            // The lock covers the bookkeeping only. The hook runs after it is released, because a
            // hook that calls sleeps() or duringNextSleep() would otherwise lock the same
            // non-recursive mutex again.
            std::lock_guard lock(mutex_);
            sleeps_.push_back(duration.count());
            hook = std::move(onSleep_);
            // A moved-from std::function has an unspecified content, so it is cleared here to make
            // sure the hook runs once.
            onSleep_ = nullptr;
        }
        clock_->sleepFor(duration);
        // Runs after the manual clock has handled the pause and before the pausing caller goes on.
        if (hook) hook();
    }
    // Runs `hook` once, during the next pause (on the pausing thread).
    void duringNextSleep(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        onSleep_ = std::move(hook);
    }
    // Returns a copy made under the lock, so a test can read the list while a client thread is
    // still adding pauses.
    std::vector<std::int64_t> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

private:
    std::shared_ptr<platform::system::ManualClock> clock_;
    mutable std::mutex mutex_;
    std::vector<std::int64_t> sleeps_;
    std::function<void()> onSleep_;
};

// A scripted core, hand-moved time and a client of one role over them.
template <typename Client>
struct Harness {
    std::shared_ptr<platform::system::ManualScheduler> scheduler = std::make_shared<platform::system::ManualScheduler>();
    std::shared_ptr<platform::system::ManualClock> clock = std::make_shared<platform::system::ManualClock>();
    // Wraps the same ManualClock as the member above, which must therefore be declared first;
    // moving `clock` moves the client's time too.
    std::shared_ptr<RecordingClock> recordingClock = std::make_shared<RecordingClock>(clock);
    std::shared_ptr<ScriptedTrustedCore> core;
    std::shared_ptr<CountingRequestIDSource> ids = std::make_shared<CountingRequestIDSource>();
    // Declared last, so it is destroyed first, while the harness still holds the core, the
    // scheduler and the clocks.
    std::unique_ptr<Client> client;

    explicit Harness(std::shared_ptr<trusted_ipc::TrustedXPCNonceSource> clientNonces = nullptr,
                     std::optional<std::string> clientBuild = std::nullopt,
                     std::shared_ptr<TrustedXPCRequestIDSource> requestIDs = nullptr) {
        constexpr bool host = std::is_same_v<Client, TrustedHostControlClient>;
        core = std::make_shared<ScriptedTrustedCore>(
            host ? trusted_ipc::TrustedXPCRole::hostControl : trusted_ipc::TrustedXPCRole::mountAdapter, kServiceBuild,
            kPeer);
        if (!clientNonces) {
            clientNonces = std::make_shared<trusted_ipc::TrustedSystemNonceSource>(
                std::make_shared<platform::crypto::SeededRandomSource>(7));
        }
        TrustedXPCClientEnvironment environment;
        environment.scheduler = scheduler;
        environment.clock = recordingClock;
        typename Client::TransportFactory factory;
        // The branch not taken is discarded for each Client, so only the matching factory type has
        // to be assignable. A plain if would need both assignments to compile.
        if constexpr (host) {
            factory = core->hostControlFactory();
        } else {
            factory = core->mountAdapterFactory();
        }
        // A clientBuild argument replaces the build the core expects, which lets a test create a
        // mismatch. When requestIDs is given, `ids` is not used by the client and its count stays
        // 0.
        client = std::make_unique<Client>(kServiceBuild, clientBuild.value_or(core->clientBuild()), kPeer,
                                          std::move(clientNonces), requestIDs ? std::move(requestIDs) : ids, 5.0,
                                          std::move(factory), environment);
    }

    // Lets the reply wait that is blocked on request number `requestCount`
    // run into its deadline.
    void expireDeadlineOf(std::size_t requestCount) {
        // Both waits must come before time moves: if the deadline were not yet scheduled,
        // advancing would expire nothing and the call would stay blocked. A failed ASSERT_TRUE
        // leaves only this function, not the calling test.
        ASSERT_TRUE(core->waitForRequests(requestCount));
        ASSERT_TRUE(scheduler->waitForPending(1, std::chrono::seconds(10)));
        scheduler->advance(kTimeout);
    }

    std::size_t requestCount() const { return core->requests().size(); }
};

using HostHarness = Harness<TrustedHostControlClient>;
using MountHarness = Harness<TrustedMountAdapterClient>;

// The async policy forces a separate thread; a deferred body would not start until the result was
// asked for. Keep the returned future, since its destructor waits for the body and dropping it at
// once makes the call synchronous.
template <typename Body>
auto runAsync(Body body) {
    return std::async(std::launch::async, std::move(body));
}

// Waits (in real time, bounded) until `condition` holds.
inline bool eventually(const std::function<bool()>& condition) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Uses the real steady clock, since manual time does not pass by itself. The condition is
    // tested before the limit, so one that already holds succeeds at once; it runs on the calling
    // thread and must tolerate changes from others.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

// Keeps order and duplicates, so a retried operation shows up as often as it was sent.
inline std::vector<std::string> operationsOf(const std::vector<ScriptedRequest>& requests) {
    std::vector<std::string> operations;
    for (const auto& request : requests) operations.push_back(request.operation);
    return operations;
}

}  // namespace orvel::trusted_ipc_client::client_test
