/*
 * Asks the backend at a fixed interval to reap expired provisional mounts, and sorts failures into
 * those worth retrying and those that call for termination. `activate` starts a timer whose ticks
 * post to a serial queue; there `runOnce` calls `reap`, catches what it throws and hands an event
 * to the failure handler. `timerLock_` guards the timer and its generation, `failureLock_` guards
 * the failure count, and no function here holds both. Neither lock is held during the backend call
 * or the handler.
 */
#include "OrvelTrustedCoreService/TrustedXPCProvisionalMountReaper.hpp"

#include <chrono>
#include <cstdlib>

#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"

namespace orvel::trusted_core_service {

using trusted_ipc::TrustedXPCDataPlaneErrorCode;
using trusted_ipc::TrustedXPCDataPlaneFailure;
using trusted_ipc::TrustedXPCError;
using trusted_ipc::TrustedXPCProvisionalReapReceipt;
using trusted_ipc::TrustedXPCProvisionalReapRequest;

namespace {

constexpr std::string_view kTransientPrefix = "Quillbank Trusted provisional reaper transient failure ";
constexpr std::string_view kPoisonedPrefix = "Quillbank Trusted provisional reaper poisoned protected state: ";

// The interval is given in floating-point seconds, which convert to whole nanoseconds only through
// an explicit cast.
constexpr auto kInterval = std::chrono::duration_cast<std::chrono::nanoseconds>(
    std::chrono::duration<double>(TrustedXPCProvisionalMountReaper::intervalSeconds));

}  // namespace

std::string_view text(TrustedXPCReaperFailureDisposition disposition) noexcept {
    return disposition == TrustedXPCReaperFailureDisposition::retry ? "retry" : "terminate";
}

// Accepts exactly the two words that `text` produces; "Retry" or an empty string gives nullopt.
std::optional<TrustedXPCReaperFailureDisposition> parseTrustedXPCReaperFailureDisposition(std::string_view value) noexcept {
    if (value == "retry") return TrustedXPCReaperFailureDisposition::retry;
    if (value == "terminate") return TrustedXPCReaperFailureDisposition::terminate;
    return std::nullopt;
}

// The message is shortened here, so a handler gets the bounded text however the event was built.
TrustedXPCReaperFailureEvent::TrustedXPCReaperFailureEvent(TrustedXPCReaperFailureDisposition disposition,
                                                           std::int64_t consecutiveFailureCount,
                                                           std::string_view message)
    : disposition(disposition),
      consecutiveFailureCount(consecutiveFailureCount),
      message(trusted_ipc::TrustedDataPlaneText::firstCharacters(message, maximumMessageCharacters)) {}

TrustedXPCProvisionalMountReaper::Environment TrustedXPCProvisionalMountReaper::Environment::system() {
    return {platform::system::ThreadScheduler::shared(), std::make_shared<platform::system::SystemClock>()};
}

// `std::_Exit` ends the process without running destructors or `atexit` handlers, so nothing is
// cleaned up on that path.
TrustedXPCProvisionalMountReaper::DefaultFailureEffects TrustedXPCProvisionalMountReaper::DefaultFailureEffects::system() {
    return {platform::log::Logger::standard("com.vorne.orvel.trusted-core", "lifecycle"),
            [] { std::_Exit(poisonedStateExitStatus); }};
}

TrustedXPCProvisionalMountReaper::FailureHandler TrustedXPCProvisionalMountReaper::defaultFailureHandler(
    DefaultFailureEffects effects) {
    return [effects = std::move(effects)](const TrustedXPCReaperFailureEvent& event) {
        if (event.disposition == TrustedXPCReaperFailureDisposition::retry) {
            // For the third failure in a row the logged line ends in "transient failure 3: "
            // followed by the message.
            effects.logger.notice(std::string(kTransientPrefix) + std::to_string(event.consecutiveFailureCount) +
                                  ": " + event.message);
            return;
        }
        effects.logger.fault(std::string(kPoisonedPrefix) + event.message);
        // Logged first, because the system effect does not return. If a supplied effect does
        // return, the timer goes on running.
        effects.terminate();
    };
}

// The reaper has to be owned by a shared pointer, since `activate` and `governedTimerEntry` derive
// further pointers from it. No timer runs until `activate` is called.
std::shared_ptr<TrustedXPCProvisionalMountReaper> TrustedXPCProvisionalMountReaper::make(
    std::shared_ptr<trusted_ipc::TrustedProtectedCoreBackend> backend, FailureHandler failureHandler,
    Environment environment) {
    return std::shared_ptr<TrustedXPCProvisionalMountReaper>(
        new TrustedXPCProvisionalMountReaper(std::move(backend), std::move(failureHandler), std::move(environment)));
}

TrustedXPCProvisionalMountReaper::TrustedXPCProvisionalMountReaper(
    std::shared_ptr<trusted_ipc::TrustedProtectedCoreBackend> backend, FailureHandler failureHandler,
    Environment environment)
    : backend_(std::move(backend)),
      failureHandler_(std::move(failureHandler)),
      environment_(std::move(environment)),
      queue_(std::make_shared<platform::system::SerialExecutor>(std::string(queueLabel))) {}

TrustedXPCProvisionalMountReaper::~TrustedXPCProvisionalMountReaper() { invalidate(); }

void TrustedXPCProvisionalMountReaper::activate() {
    std::lock_guard lock(timerLock_);
    // A second call while a timer exists changes nothing; after `invalidate` a call starts a new
    // timer.
    if (timer_) return;
    // The tick runs on the scheduler's thread and only hands the run to the
    // reaper's queue; neither holds more than a weak reference to the reaper.
    // A run handed over by a timer that has been stopped since (or replaced)
    // does nothing: it belongs to an earlier generation.
    const std::uint64_t generation = ++timerGeneration_;
    std::weak_ptr<TrustedXPCProvisionalMountReaper> weak = weak_from_this();
    std::weak_ptr<platform::system::SerialExecutor> queue = queue_;
    timer_ = std::make_unique<platform::system::RepeatingTimer>(
        environment_.scheduler, kInterval, kInterval, [weak, queue, generation] {
            auto target = queue.lock();
            if (!target) return;
            target->post([weak, generation] {
                auto reaper = weak.lock();
                // This check is made once, before the run. An `invalidate` that comes later does
                // not stop a run already past it.
                if (!reaper || !reaper->isCurrentTimer(generation)) return;
                // The clock is read when the run starts, not at the tick, so a run that waited in
                // the queue uses the current time.
                reaper->runOnce(reaper->environment_.wallClock->wallMillis());
            });
        });
}

void TrustedXPCProvisionalMountReaper::invalidate() {
    std::unique_ptr<platform::system::RepeatingTimer> stopped;
    {
        // The timer is taken out under the lock and cancelled after it is let go, so others
        // needing `timerLock_` do not wait for the cancel. A repeated call finds no timer and only
        // raises the generation.
        std::lock_guard lock(timerLock_);
        stopped = std::move(timer_);
        ++timerGeneration_;
    }
    if (stopped) stopped->cancel();
}

// If a timer was started as generation 5, `invalidate` makes it 6 and the next `activate` 7. A run
// still carrying 5 then fails the comparison, even though a timer exists again.
bool TrustedXPCProvisionalMountReaper::isCurrentTimer(std::uint64_t generation) const {
    std::lock_guard lock(timerLock_);
    return timer_ != nullptr && timerGeneration_ == generation;
}

const platform::system::RepeatingTimer* TrustedXPCProvisionalMountReaper::governedTimerHandle() const {
    std::lock_guard lock(timerLock_);
    return timer_.get();
}

// Without a running timer there is no entry. Releasing the entry invalidates the reaper but does
// not destroy it, so `activate` can start it again.
std::optional<TrustedGovernedEntry> TrustedXPCProvisionalMountReaper::governedTimerEntry() {
    const platform::system::RepeatingTimer* timer = governedTimerHandle();
    if (timer == nullptr) return std::nullopt;
    constexpr auto row = TrustedGovernedResourceRow::provisionalMountReaperTimer;
    return TrustedGovernedEntry{
        row, TrustedGovernedProductIdentity::object(row, *timer, governedTimerKind),
        TrustedGovernedReleaseAction::ifAlive(shared_from_this(), [](TrustedXPCProvisionalMountReaper& reaper,
                                                                      const TrustedGovernedStateLockWitness&) {
            reaper.invalidate();
        })};
}

// The receipt is checked against the same limit the request carried, and the failure count is
// cleared only after that. A receipt that fails its check therefore counts as a failure in
// `runOnce`.
TrustedXPCProvisionalReapReceipt TrustedXPCProvisionalMountReaper::reap(std::int64_t nowMilliseconds) {
    const TrustedXPCProvisionalReapRequest request{nowMilliseconds, reapLimit};
    request.validate();
    TrustedXPCProvisionalReapReceipt receipt = backend_->reapExpiredProvisionalMounts(request);
    receipt.validate(reapLimit);
    std::lock_guard lock(failureLock_);
    consecutiveFailureCount_ = 0;
    return receipt;
}

// Errors pass to the caller and reach neither the failure count nor the handler, unlike in
// `runOnce`; a success still clears the count.
TrustedXPCProvisionalReapReceipt TrustedXPCProvisionalMountReaper::reapOnce(std::int64_t nowMilliseconds) {
    return reap(nowMilliseconds);
}

std::optional<TrustedXPCProvisionalReapReceipt> TrustedXPCProvisionalMountReaper::runOnce(
    std::int64_t nowMilliseconds) noexcept {
    std::exception_ptr error;
    try {
        return reap(nowMilliseconds);
    } catch (...) {
        error = std::current_exception();
    }
    std::int64_t count = 0;
    {
        // The lock ends with this block, so the handler can call `consecutiveFailureCount()`
        // without blocking on it.
        std::lock_guard lock(failureLock_);
        // Two failures give 1 and 2; a success sets the count to 0, and the next failure gives 1
        // again.
        count = ++consecutiveFailureCount_;
    }
    try {
        // Building the event can throw too, for instance when memory runs out. It stands inside
        // the `try` because this function is noexcept; the handler is then not called.
        const TrustedXPCReaperFailureEvent event(disposition(error), count, describe(error));
        if (failureHandler_) failureHandler_(event);
    } catch (...) {
        // The handler has no result; what it raises goes nowhere.
    }
    return std::nullopt;
}

// Only the `unavailable` case of the two known error types leads to a retry. Their other cases,
// foreign exceptions and a null pointer all end in `terminate`.
TrustedXPCReaperFailureDisposition TrustedXPCProvisionalMountReaper::disposition(const std::exception_ptr& error) noexcept {
    if (!error) return TrustedXPCReaperFailureDisposition::terminate;
    try {
        std::rethrow_exception(error);
    } catch (const TrustedXPCDataPlaneFailure& failure) {
        if (failure.code() == TrustedXPCDataPlaneErrorCode::unavailable) return TrustedXPCReaperFailureDisposition::retry;
    } catch (const TrustedXPCError& failure) {
        if (failure.errorCase() == TrustedXPCError::Case::unavailable) return TrustedXPCReaperFailureDisposition::retry;
    } catch (...) {
    }
    return TrustedXPCReaperFailureDisposition::terminate;
}

// Sorts by the same rule for an exception already at hand, so the two overloads have to change
// together.
TrustedXPCReaperFailureDisposition TrustedXPCProvisionalMountReaper::disposition(const std::exception& error) noexcept {
    if (const auto* failure = dynamic_cast<const TrustedXPCDataPlaneFailure*>(&error)) {
        if (failure->code() == TrustedXPCDataPlaneErrorCode::unavailable) return TrustedXPCReaperFailureDisposition::retry;
    } else if (const auto* failure = dynamic_cast<const TrustedXPCError*>(&error)) {
        if (failure->errorCase() == TrustedXPCError::Case::unavailable) return TrustedXPCReaperFailureDisposition::retry;
    }
    return TrustedXPCReaperFailureDisposition::terminate;
}

// The data-plane handler stands before the general one, because the first match wins and only it
// adds `message()`. With `what()` "a" and message "b" the result is "a: b"; an empty message adds
// no colon.
std::string TrustedXPCProvisionalMountReaper::describe(const std::exception_ptr& error) {
    if (!error) return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const TrustedXPCDataPlaneFailure& failure) {
        std::string text = failure.what();
        if (!failure.message().empty()) text += ": " + failure.message();
        return text;
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
    }
    return "unknown error";
}

std::int64_t TrustedXPCProvisionalMountReaper::consecutiveFailureCount() const {
    std::lock_guard lock(failureLock_);
    return consecutiveFailureCount_;
}

}  // namespace orvel::trusted_core_service
