/*
 * Drives the reaper of expired provisional mounts on a manual scheduler and clock, so that its
 * timing, failure handling and shutdown can be checked without real waiting. ReaperRig connects a
 * reaper to a ScriptedReapBackend and to a handler that records failure events. A test scripts the
 * backend, then either calls runOnce or reapOnce directly or activates the timer and moves time
 * on. Timer runs execute on the reaper's own queue thread, so the queue has to be drained before
 * results are read. The last test runs the default handler in a child process, because that
 * handler ends the process.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "OrvelTrustedCoreService/TrustedXPCProvisionalMountReaper.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Scheduler.hpp"
#include "Platform/Unicode/Unicode.hpp"
#include "TestSupport/ForkedChild.hpp"

namespace orvel::trusted_core_service::provisional_mount_reaper_tests {

using namespace std::chrono_literals;
using platform::system::ManualClock;
using platform::system::ManualScheduler;
using test_support::ForkedChild;
using trusted_ipc::TrustedXPCDataPlaneErrorCode;
using trusted_ipc::TrustedXPCDataPlaneFailure;
using trusted_ipc::TrustedXPCError;
using trusted_ipc::TrustedXPCProvisionalReapReceipt;
using trusted_ipc::TrustedXPCProvisionalReapRequest;
using Disposition = TrustedXPCReaperFailureDisposition;
using Reaper = TrustedXPCProvisionalMountReaper;

// 64 lower-case characters, the form that the reaper accepts in a receipt; the failing cases below
// alter its case or its length.
const std::string kReceiptHash(64, 'c');

TrustedXPCProvisionalReapReceipt receipt(std::int64_t reaped, std::string hash = kReceiptHash) {
    return {reaped, false, std::move(hash)};
}

// A backend whose reaps answer a script, one outcome per call (the last one
// repeats), and that records every call it gets. Any operation but the reap
// is recorded as a stray call.
class ScriptedReapBackend final : public trusted_ipc::TrustedProtectedCoreBackend {
public:
    using Outcome = std::function<TrustedXPCProvisionalReapReceipt()>;

    // Replaces the whole script, so outcomes left over from an earlier one are dropped. The
    // recorded calls are kept.
    void script(std::vector<Outcome> outcomes) {
        std::lock_guard lock(mutex_);
        outcomes_.assign(outcomes.begin(), outcomes.end());
    }
    // Returns a copy taken under the lock, because the reaper's queue thread may add a request
    // while the test thread reads.
    std::vector<TrustedXPCProvisionalReapRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Filled in step with requests_, so entry n is the thread that made request n.
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    std::vector<std::string> strayCalls() const {
        std::lock_guard lock(mutex_);
        return stray_;
    }

    // The call is recorded before its outcome is chosen, so a reap that throws still counts as a
    // request. With a script of A and B, successive calls give A, B, B and so on, since the last
    // outcome is not popped. An empty script answers with a receipt of 0.
    TrustedXPCProvisionalReapReceipt reapExpiredProvisionalMounts(const TrustedXPCProvisionalReapRequest& request) override {
        Outcome outcome;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            threads_.push_back(std::this_thread::get_id());
            if (outcomes_.empty()) return receipt(0);
            outcome = outcomes_.front();
            if (outcomes_.size() > 1) outcomes_.pop_front();
        }
        // Runs after the lock is released. An outcome may therefore throw, or read this backend's
        // records, without the non-recursive mutex being held.
        return outcome();
    }

    using trusted_ipc::TrustedProtectedCoreBackend::mount;
    // Declaring this override would hide the base class's other mount overloads; the using
    // declaration above keeps them visible.
    trusted_ipc::TrustedXPCMountAccess mount(const trusted_ipc::TrustedXPCMountRequest&) override {
        stray("mount");
        return {};
    }
    trusted_ipc::TrustedXPCMountRebindReceipt rebind(const trusted_ipc::TrustedXPCMountRebindRequest&) override {
        stray("rebind");
        return {};
    }
    std::pair<std::string, std::string> acquire(const trusted_ipc::TrustedXPCAcquireRequest&) override {
        stray("acquire");
        return {};
    }
    void renew(const trusted_ipc::TrustedXPCRenewRequest&) override { stray("renew"); }
    void release(const trusted_ipc::TrustedXPCReleaseRequest&) override { stray("release"); }
    void connectionInvalidated(trusted_ipc::TrustedXPCRole, const std::string&) noexcept override {
        stray("connectionInvalidated");
    }
    std::string health(trusted_ipc::TrustedXPCRole) noexcept override {
        stray("health");
        return {};
    }

private:
    // Keeps just the name. These operations return empty values instead of failing, so a test that
    // cares has to look at strayCalls itself.
    void stray(const char* name) {
        std::lock_guard lock(mutex_);
        stray_.emplace_back(name);
    }

    // Guards the four containers below. It is mutable so that the const accessors can lock it.
    mutable std::mutex mutex_;
    std::deque<Outcome> outcomes_;
    std::vector<TrustedXPCProvisionalReapRequest> requests_;
    std::vector<std::thread::id> threads_;
    std::vector<std::string> stray_;
};

// The error is held by value and thrown with its static type E, so the reaper sees the concrete
// class and can be given the same error again on each repeat.
template <typename E>
ScriptedReapBackend::Outcome raising(E error) {
    return [error]() -> TrustedXPCProvisionalReapReceipt { throw error; };
}
ScriptedReapBackend::Outcome answering(TrustedXPCProvisionalReapReceipt answer) {
    return [answer] { return answer; };
}

// A reaper on a manual scheduler and clock whose failure handler records
// every event.
struct ReaperRig {
    // The members are declared in the order their initialisers need: the reaper comes last because
    // it is built from the scheduler, clock, backend and event storage above it. For the same
    // reason it is destroyed first.
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    // The wall clock is separate from the scheduler. Moving the timer on leaves this value alone
    // until a test sets it.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000'000);
    std::shared_ptr<ScriptedReapBackend> backend = std::make_shared<ScriptedReapBackend>();
    // The handler captures shared pointers rather than the rig, so the storage lives as long as
    // the handler does, even after the rig's reaper is reset.
    std::shared_ptr<std::mutex> eventsMutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<TrustedXPCReaperFailureEvent>> recorded =
        std::make_shared<std::vector<TrustedXPCReaperFailureEvent>>();
    std::shared_ptr<Reaper> reaper = Reaper::make(
        backend,
        [mutex = eventsMutex, recorded = recorded](const TrustedXPCReaperFailureEvent& event) {
            std::lock_guard lock(*mutex);
            recorded->push_back(event);
        },
        {scheduler, clock});

    // Moves the timer's time on and waits until the runs it queued are done.
    void advance(std::chrono::nanoseconds duration) {
        scheduler->advance(duration);
        if (reaper) reaper->queue().drain();
    }
    std::vector<TrustedXPCReaperFailureEvent> events() const {
        std::lock_guard lock(*eventsMutex);
        return *recorded;
    }
};

TEST(TrustedXPCProvisionalMountReaper, DispositionTextsAreExactlyTheTwoWords) {
    EXPECT_EQ(text(Disposition::retry), "retry");
    EXPECT_EQ(text(Disposition::terminate), "terminate");
    EXPECT_EQ(parseTrustedXPCReaperFailureDisposition("retry"), Disposition::retry);
    EXPECT_EQ(parseTrustedXPCReaperFailureDisposition("terminate"), Disposition::terminate);
    // Parsing is exact: other case, a trailing space or a trailing line feed gives no disposition.
    for (std::string_view other : {"", "Retry", "retry ", "terminate\n", "abort"}) {
        EXPECT_EQ(parseTrustedXPCReaperFailureDisposition(other), std::nullopt) << other;
    }
    // The hash is that of the text, so it agrees with the hash of an equal string_view.
    EXPECT_EQ(std::hash<Disposition>{}(Disposition::retry), std::hash<std::string_view>{}("retry"));
}

TEST(TrustedXPCProvisionalMountReaper, AFailureEventKeepsTheFirst1024UserPerceivedCharacters) {
    std::string accented;
    for (int i = 0; i < 1500; ++i) accented += "e\xCC\x81";  // e + combining acute: one character, three bytes
    const TrustedXPCReaperFailureEvent cut(Disposition::terminate, 4, accented);
    // 1500 characters become 1024, which is 3072 bytes. A limit of 1024 code points would leave
    // 512 characters, and a byte limit could split an accent from its letter.
    EXPECT_EQ(platform::unicode::graphemeCount(cut.message), 1024u);
    EXPECT_EQ(cut.message, accented.substr(0, 1024 * 3));

    const std::string exact(1024, 'x');
    // The limit is inclusive: 1024 characters stay whole, and the 1025th is dropped without any
    // mark of the cut.
    EXPECT_EQ(TrustedXPCReaperFailureEvent(Disposition::retry, 1, exact).message, exact);
    EXPECT_EQ(TrustedXPCReaperFailureEvent(Disposition::retry, 1, exact + "y").message, exact);
    EXPECT_EQ(TrustedXPCReaperFailureEvent(Disposition::retry, 1, "short").message, "short");

    // Equality covers the disposition, the failure count and the message; each of the three
    // inequalities changes one of them.
    EXPECT_EQ(TrustedXPCReaperFailureEvent(Disposition::retry, 1, "m"), TrustedXPCReaperFailureEvent(Disposition::retry, 1, "m"));
    EXPECT_NE(TrustedXPCReaperFailureEvent(Disposition::retry, 1, "m"), TrustedXPCReaperFailureEvent(Disposition::retry, 2, "m"));
    EXPECT_NE(TrustedXPCReaperFailureEvent(Disposition::retry, 1, "m"), TrustedXPCReaperFailureEvent(Disposition::terminate, 1, "m"));
    EXPECT_NE(TrustedXPCReaperFailureEvent(Disposition::retry, 1, "m"), TrustedXPCReaperFailureEvent(Disposition::retry, 1, "n"));
}

TEST(TrustedXPCProvisionalMountReaper, OnlyTheTwoUnavailableFormsAreRetried) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        Disposition expected;
    };
    // Retry is granted for unavailable alone, from either error type. Busy ends in terminate
    // although it too may pass with time, and so does anything unrecognised, including a thrown
    // value that is no exception.
    const std::vector<Case> cases{
        {"activation unavailable", std::make_exception_ptr(TrustedXPCError(TrustedXPCError::Case::unavailable)),
         Disposition::retry},
        {"data plane unavailable",
         std::make_exception_ptr(TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode::unavailable, "not yet")),
         Disposition::retry},
        {"data plane busy", std::make_exception_ptr(TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode::busy)),
         Disposition::terminate},
        {"data plane integrity",
         std::make_exception_ptr(TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode::integrityFailure)),
         Disposition::terminate},
        {"session denied", std::make_exception_ptr(TrustedXPCError(TrustedXPCError::Case::sessionDenied)),
         Disposition::terminate},
        {"invalid receipt hash", std::make_exception_ptr(TrustedXPCError::invalidRequest("reap.receiptHash")),
         Disposition::terminate},
        {"store error", std::make_exception_ptr(TrustedUnifiedAuthorityError::corruptStore("poisoned")),
         Disposition::terminate},
        {"any other error", std::make_exception_ptr(std::runtime_error("disk gone")), Disposition::terminate},
        {"not an exception", std::make_exception_ptr(7), Disposition::terminate},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Reaper::disposition(c.error), c.expected) << c.name;
        // The same answer for the error itself, where it is a standard exception.
        try {
            // Checks the overload that takes a std::exception against the one that takes an
            // exception_ptr. The thrown integer lands in the catch-all, where that overload has
            // nothing to be called with.
            std::rethrow_exception(c.error);
        } catch (const std::exception& error) {
            EXPECT_EQ(Reaper::disposition(error), c.expected) << c.name;
        } catch (...) {
        }
    }
}

// One run per case through `runOnce`: what the backend answers (or the
// clock), what the handler hears.
TEST(TrustedXPCProvisionalMountReaper, EachFailedRunReachesTheHandlerWithItsDispositionAndDescription) {
    struct Case {
        const char* name;
        std::int64_t now;
        ScriptedReapBackend::Outcome outcome;
        bool backendCalled;
        std::optional<TrustedXPCReaperFailureEvent> expected;  // none: the run succeeds
    };
    // A receipt may report at most the 32 mounts the request asked for, so 32 passes while 33 and
    // -1 are integrity failures. Of the line-feed cases, the first keeps the length at 64, so a
    // length check alone would miss it; the second has a valid hash in front, which a pattern that
    // tolerates a final line feed would accept.
    const std::vector<Case> cases{
        {"receipt of 32", 5, answering(receipt(32)), true, std::nullopt},
        {"receipt of 0", 0, answering(receipt(0)), true, std::nullopt},
        {"receipt of 33", 5, answering(receipt(33)), true,
         TrustedXPCReaperFailureEvent(Disposition::terminate, 1, "integrity-failure")},
        {"negative receipt count", 5, answering(receipt(-1)), true,
         TrustedXPCReaperFailureEvent(Disposition::terminate, 1, "integrity-failure")},
        {"upper-case receipt hash", 5, answering(receipt(1, std::string(64, 'C'))), true,
         TrustedXPCReaperFailureEvent(Disposition::terminate, 1, "invalid-request: reap.receiptHash")},
        {"receipt hash with a line feed", 5, answering(receipt(1, std::string(63, 'c') + "\n")), true,
         TrustedXPCReaperFailureEvent(Disposition::terminate, 1, "invalid-request: reap.receiptHash")},
        {"receipt hash followed by a line feed", 5, answering(receipt(1, kReceiptHash + "\n")), true,
         TrustedXPCReaperFailureEvent(Disposition::terminate, 1, "invalid-request: reap.receiptHash")},
        {"clock before 1970", -1, answering(receipt(0)), false,
         TrustedXPCReaperFailureEvent(Disposition::terminate, 1, "invalid-argument")},
        {"backend unavailable", 5, raising(TrustedXPCError(TrustedXPCError::Case::unavailable)), true,
         TrustedXPCReaperFailureEvent(Disposition::retry, 1, "trusted-activation-unavailable")},
        {"data plane unavailable with a message", 5,
         raising(TrustedXPCDataPlaneFailure(TrustedXPCDataPlaneErrorCode::unavailable, "preflight missing")), true,
         TrustedXPCReaperFailureEvent(Disposition::retry, 1, "unavailable: preflight missing")},
        {"store poisoned", 5, raising(TrustedUnifiedAuthorityError::corruptStore("poisoned")), true,
         TrustedXPCReaperFailureEvent(Disposition::terminate, 1, "corruptStore(\"poisoned\")")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig for each case keeps the failure count and the recorded requests from
        // carrying over, so a failed run must report a count of 1.
        ReaperRig rig;
        rig.backend->script({c.outcome});
        const auto answer = rig.reaper->runOnce(c.now);
        // runOnce does not let the error out: a failed run returns an empty optional, and the
        // reason goes to the handler.
        EXPECT_EQ(answer.has_value(), !c.expected.has_value());
        const auto requests = rig.backend->requests();
        if (c.backendCalled) {
            ASSERT_EQ(requests.size(), 1u);
            // The request carries the time given to runOnce unchanged, and the fixed limit of 32.
            EXPECT_EQ(requests[0], (TrustedXPCProvisionalReapRequest{c.now, 32}));
        } else {
            // A negative time is refused before the backend is called, so the receipt scripted for
            // that case goes unused.
            EXPECT_TRUE(requests.empty());
        }
        if (c.expected) {
            EXPECT_EQ(rig.events(), std::vector<TrustedXPCReaperFailureEvent>{*c.expected});
            EXPECT_EQ(rig.reaper->consecutiveFailureCount(), 1);
        } else {
            EXPECT_TRUE(rig.events().empty());
            EXPECT_EQ(rig.reaper->consecutiveFailureCount(), 0);
        }
    }
}

TEST(TrustedXPCProvisionalMountReaper, ALongFailureDescriptionReachesTheHandlerCut) {
    ReaperRig rig;
    std::string long_;
    for (int i = 0; i < 1100; ++i) long_ += "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // thumbs up + skin tone: one character
    rig.backend->script({raising(std::runtime_error(long_))});
    rig.reaper->runOnce(1);
    const auto events = rig.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(platform::unicode::graphemeCount(events[0].message), 1024u);
    // Each character is two code points in eight bytes, so 1024 of them take 8192 of the 8800
    // bytes. The cut falls between characters and does not separate a skin tone from its base.
    EXPECT_EQ(events[0].message, long_.substr(0, 1024 * 8));
}

TEST(TrustedXPCProvisionalMountReaper, ActivatingTwiceKeepsOneTimer) {
    ReaperRig rig;
    EXPECT_EQ(rig.reaper->governedTimerHandle(), nullptr);
    rig.reaper->activate();
    const auto* timer = rig.reaper->governedTimerHandle();
    ASSERT_NE(timer, nullptr);
    rig.reaper->activate();
    // The same handle and a single pending entry show that the second call left the running timer
    // in place. A second timer would also have produced a second request below.
    EXPECT_EQ(rig.reaper->governedTimerHandle(), timer);
    EXPECT_EQ(rig.scheduler->pendingCount(), 1u);
    rig.advance(30s);
    EXPECT_EQ(rig.backend->requests().size(), 1u);
}

TEST(TrustedXPCProvisionalMountReaper, TheFirstTickComesThirtySecondsAfterActivationWithTheWallClockTime) {
    ReaperRig rig;
    rig.reaper->activate();
    // Time 0 and then 29.999 seconds bring no run, so activation itself does not reap; the next
    // millisecond completes the thirty seconds.
    rig.advance(0s);
    rig.advance(29'999ms);
    EXPECT_TRUE(rig.backend->requests().empty());
    rig.advance(1ms);
    // Set between two ticks, so the second request can carry this value only if the wall clock is
    // read for each run and not derived from the activation time.
    rig.clock->setWallMillis(1'800'000'000'123);
    rig.advance(30s);
    // One second short of the third tick, which makes the comparison below an exact count of two
    // runs.
    rig.advance(29s);
    EXPECT_EQ(rig.backend->requests(),
              (std::vector<TrustedXPCProvisionalReapRequest>{{1'700'000'000'000, 32}, {1'800'000'000'123, 32}}));
    EXPECT_TRUE(rig.backend->strayCalls().empty());
}

TEST(TrustedXPCProvisionalMountReaper, TicksRunOnTheReapersOwnSerialQueue) {
    ReaperRig rig;
    EXPECT_EQ(rig.reaper->queue().label(), "com.vorne.orvel.trusted-core.provisional-reaper");
    std::thread::id queueThread;
    // Learns the queue's thread from inside it. The drain on the next line finishes the task
    // before queueThread is read and before the captured reference can go out of use.
    rig.reaper->queue().post([&] { queueThread = std::this_thread::get_id(); });
    rig.reaper->queue().drain();
    rig.reaper->activate();
    rig.advance(30s);
    rig.advance(30s);
    // Both runs came from the queue's one thread, and the check after it shows that this is not
    // the thread that moved the scheduler.
    EXPECT_EQ(rig.backend->threads(), (std::vector<std::thread::id>{queueThread, queueThread}));
    EXPECT_NE(queueThread, std::this_thread::get_id());
}

TEST(TrustedXPCProvisionalMountReaper, ConsecutiveUnavailableRunsCountUpAndASuccessStartsAgain) {
    ReaperRig rig;
    const auto unavailable = raising(TrustedXPCError(TrustedXPCError::Case::unavailable));
    // Three failures, a success, then a failure. The fourth tick produces no event and sets the
    // count back, so the five requests give four events, counted 1, 2, 3 and 1.
    rig.backend->script({unavailable, unavailable, unavailable, answering(receipt(2)), unavailable});
    rig.reaper->activate();
    for (int tick = 0; tick < 5; ++tick) rig.advance(30s);
    const std::vector<TrustedXPCReaperFailureEvent> expected{
        {Disposition::retry, 1, "trusted-activation-unavailable"},
        {Disposition::retry, 2, "trusted-activation-unavailable"},
        {Disposition::retry, 3, "trusted-activation-unavailable"},
        {Disposition::retry, 1, "trusted-activation-unavailable"},
    };
    EXPECT_EQ(rig.events(), expected);
    EXPECT_EQ(rig.backend->requests().size(), 5u);
}

TEST(TrustedXPCProvisionalMountReaper, InvalidateThenActivateMakesAFreshTimerAndKeepsTheCount) {
    ReaperRig rig;
    rig.backend->script({raising(TrustedXPCError(TrustedXPCError::Case::unavailable))});
    rig.reaper->activate();
    rig.advance(30s);
    EXPECT_EQ(rig.reaper->consecutiveFailureCount(), 1);

    rig.reaper->invalidate();
    EXPECT_EQ(rig.reaper->governedTimerHandle(), nullptr);
    EXPECT_EQ(rig.scheduler->pendingCount(), 0u);
    // Two periods pass with no run, and the failure count stays at 1: invalidate stops the timer
    // but does not clear the count.
    rig.advance(60s);
    EXPECT_EQ(rig.backend->requests().size(), 1u);  // a stopped timer never ticks
    EXPECT_EQ(rig.reaper->consecutiveFailureCount(), 1);

    // Shifts the new activation off the old timer's rhythm. The timer's time is now 100 seconds;
    // the old timer would have ticked at 120, the new one is due at 130. Had this step been left
    // out, both would fall at 120 and the checks below could not tell them apart.
    rig.advance(10s);
    rig.reaper->activate();
    EXPECT_NE(rig.reaper->governedTimerHandle(), nullptr);
    rig.advance(29s);
    EXPECT_EQ(rig.backend->requests().size(), 1u);  // thirty seconds from the new activation
    rig.advance(1s);
    EXPECT_EQ(rig.backend->requests().size(), 2u);
    // The event says 2, as the failure from before the restart still counts.
    EXPECT_EQ(rig.events().back(), TrustedXPCReaperFailureEvent(Disposition::retry, 2, "trusted-activation-unavailable"));
}

// A tick that fired before `invalidate()` (or before a re-activation) but
// whose run had not started yet never reaches the backend: once stopped, the
// timer that was stopped reaps nothing more.
TEST(TrustedXPCProvisionalMountReaper, ARunQueuedByAStoppedTimerNeverReachesTheBackend) {
    struct Case {
        const char* name;
        bool reactivate;  // activate again before the queued run gets its turn
    };
    for (const Case& c : {Case{"invalidated", false}, Case{"invalidated and activated again", true}}) {
        SCOPED_TRACE(c.name);
        ReaperRig rig;
        rig.reaper->activate();
        std::promise<void> unblock;
        std::shared_future<void> blocked = unblock.get_future().share();
        // Occupies the serial queue, so that a run queued after it has to wait until the promise
        // is fulfilled.
        rig.reaper->queue().post([blocked] { blocked.wait(); });
        // Calls the scheduler directly, because rig.advance would drain the queue and wait forever
        // behind the blocker.
        rig.scheduler->advance(30s);  // the tick fires; its run waits behind the blocker
        rig.reaper->invalidate();
        // With a new timer active, it is not enough for the queued run to ask whether some timer
        // is running; it has to know that its own timer was stopped.
        if (c.reactivate) rig.reaper->activate();
        // Must come before the drain, which would otherwise not return.
        unblock.set_value();
        rig.reaper->queue().drain();
        EXPECT_TRUE(rig.backend->requests().empty());
        EXPECT_TRUE(rig.events().empty());
        if (c.reactivate) {
            // Shows that refusing the old run does not disable the new timer.
            rig.advance(30s);  // the new timer's own first tick
            EXPECT_EQ(rig.backend->requests().size(), 1u);
        }
    }
}

TEST(TrustedXPCProvisionalMountReaper, ReapOncePropagatesErrorsWithoutCountingAndASuccessResetsTheCount) {
    ReaperRig rig;
    // The script is used up in order: the two runOnce calls take the runtime errors, the first
    // reapOnce takes the unavailable error, and the last one takes the receipt. The call with -5
    // does not reach the backend and uses up nothing.
    rig.backend->script({raising(std::runtime_error("one")), raising(std::runtime_error("two")),
                         raising(TrustedXPCError(TrustedXPCError::Case::unavailable)), answering(receipt(3))});
    rig.reaper->runOnce(1);
    rig.reaper->runOnce(1);
    EXPECT_EQ(rig.reaper->consecutiveFailureCount(), 2);
    // reapOnce lets the error out to its caller; neither the failure count nor the handler hears
    // of it.
    EXPECT_THROW(rig.reaper->reapOnce(1), TrustedXPCError);
    EXPECT_EQ(rig.reaper->consecutiveFailureCount(), 2);
    EXPECT_EQ(rig.events().size(), 2u);
    EXPECT_THROW(rig.reaper->reapOnce(-5), TrustedXPCDataPlaneFailure);  // refused before the backend
    // Two runOnce calls and one reapOnce. The refused time added no request.
    EXPECT_EQ(rig.backend->requests().size(), 3u);
    EXPECT_EQ(rig.reaper->reapOnce(1), receipt(3));
    // The two paths share one count: a successful reapOnce clears the failures that runOnce
    // collected.
    EXPECT_EQ(rig.reaper->consecutiveFailureCount(), 0);
}

TEST(TrustedXPCProvisionalMountReaper, TheTimerNeverKeepsTheReaperAliveAndDiesWithIt) {
    ReaperRig rig;
    rig.reaper->activate();
    rig.advance(30s);
    // Taken before the reset, to observe whether the rig's pointer was the last owner.
    const std::weak_ptr<Reaper> weak = rig.reaper;
    rig.reaper.reset();
    // If the scheduled timer or a finished run still held a strong reference, the reaper would
    // live on here.
    EXPECT_TRUE(weak.expired());
    // Destroying the reaper also removed its timer from the scheduler, without a call to
    // invalidate.
    EXPECT_EQ(rig.scheduler->pendingCount(), 0u);
    rig.advance(90s);
    EXPECT_EQ(rig.backend->requests().size(), 1u);
}

TEST(TrustedXPCProvisionalMountReaper, TheTimersGovernedRowStopsTheTimerWithoutKeepingTheReaperAlive) {
    ReaperRig rig;
    // The row describes a running timer, so there is none before activation.
    EXPECT_EQ(rig.reaper->governedTimerEntry(), std::nullopt);
    rig.reaper->activate();
    const auto entry = rig.reaper->governedTimerEntry();
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->row, TrustedGovernedResourceRow::provisionalMountReaperTimer);
    // The identity is built from the address of the timer handle, so it names this particular
    // timer and not just the kind of resource.
    EXPECT_EQ(entry->identity,
              (TrustedGovernedProductIdentity{TrustedGovernedResourceRow::provisionalMountReaperTimer,
                                              "DispatchSourceTimer",
                                              reinterpret_cast<std::uintptr_t>(rig.reaper->governedTimerHandle())}));
    // Holding the entry, including its release action, adds no owner, so a registry that keeps the
    // row does not prolong the reaper's life.
    EXPECT_EQ(rig.reaper.use_count(), 1);

    TrustedGovernedResourceLifecycle lifecycle;
    // The lifecycle receives the row, the identity and the release action, and releaseAll then has
    // the same effect as invalidate: no handle and nothing pending.
    lifecycle.acquire(entry->row, entry->identity, entry->release);
    EXPECT_TRUE(lifecycle.releaseAll().empty());
    EXPECT_EQ(rig.reaper->governedTimerHandle(), nullptr);
    EXPECT_EQ(rig.scheduler->pendingCount(), 0u);

    // Released after the reaper is gone, the row does nothing.
    rig.reaper->activate();
    // A new activation needs a new entry, since the first one's release has already been used.
    const auto later = rig.reaper->governedTimerEntry();
    rig.reaper.reset();
    ASSERT_TRUE(later.has_value());
    EXPECT_NO_THROW(later->release(TrustedGovernedStateLockWitness::alwaysFree()));
    // The release counts as run even though there was no reaper left to act on.
    EXPECT_TRUE(later->release.hasRun());
}

TEST(TrustedXPCProvisionalMountReaper, TheDefaultHandlerLogsRetriesAndEndsTheProcessOnPoisonedState) {
    auto sink = std::make_shared<platform::log::CapturingSink>();
    int terminated = 0;
    // Both effects are replaced, logging by the capturing sink and process exit by a counter, so
    // both dispositions can be tried in one process.
    const auto handler = Reaper::defaultFailureHandler(
        {platform::log::Logger(sink, "com.vorne.orvel.trusted-core", "lifecycle"), [&] { ++terminated; }});

    handler(TrustedXPCReaperFailureEvent(Disposition::retry, 3, "trusted-activation-unavailable"));
    // A retry is only logged. The process goes on, and the next tick can try again.
    EXPECT_EQ(terminated, 0);
    handler(TrustedXPCReaperFailureEvent(Disposition::terminate, 1, "integrity-failure"));
    EXPECT_EQ(terminated, 1);

    const auto records = sink->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, platform::log::Level::notice);
    // The retry line includes the failure count, here 3, at notice level; the terminate line
    // leaves the count out and is logged as a fault.
    EXPECT_EQ(records[0].message, "Quillbank Trusted provisional reaper transient failure 3: trusted-activation-unavailable");
    EXPECT_EQ(records[1].level, platform::log::Level::fault);
    EXPECT_EQ(records[1].message, "Quillbank Trusted provisional reaper poisoned protected state: integrity-failure");
}

// The reaper with its production failure handler: a poisoned run writes the
// fault line to standard error (here the channel) and ends the process at once.
const ForkedChild::RegisterRole reaperPoisonedRole(
    "provisional-reaper-poisoned", [](const ForkedChild::Channel&, const std::vector<std::string>&) {
        // Points standard error at the channel before the reaper is built, so the parent can read
        // the fault line. The exit status 2 keeps a failed redirection distinct from the expected
        // 75.
        if (::dup2(ForkedChild::channelDescriptor, STDERR_FILENO) < 0) return 2;
        auto backend = std::make_shared<ScriptedReapBackend>();
        backend->script({raising(std::runtime_error("journal head mismatch"))});
        // The default handler gets no replacements here, so a terminate disposition really ends
        // the process. The timer is not activated; one direct run is enough.
        auto reaper = Reaper::make(backend, Reaper::defaultFailureHandler(),
                                   {std::make_shared<ManualScheduler>(), std::make_shared<ManualClock>()});
        reaper->runOnce(1);
        return 0;  // not reached
    });

TEST(TrustedXPCProvisionalMountReaper, ThePoisonedStatePathOfTheDefaultHandlerEndsTheProcess) {
    ForkedChild child("provisional-reaper-poisoned", {});
    // Reads to the end of the channel before waiting, so the whole output is collected; the
    // channel closes when the child ends.
    const std::string written = child.readUntilClosed();
    // 75, not the 70 of a refused start-up: the unit restarts this one.
    EXPECT_EQ(child.wait(), 75);
    EXPECT_EQ(Reaper::poisonedStateExitStatus, 75);
    // Compares the full output, so the fault line must be complete before the process ends and
    // nothing else may be written to standard error.
    EXPECT_EQ(written,
              "fault com.vorne.orvel.trusted-core[lifecycle]: Quillbank Trusted provisional reaper poisoned protected "
              "state: journal head mismatch\n");
}

}  // namespace orvel::trusted_core_service::provisional_mount_reaper_tests
