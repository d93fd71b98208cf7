#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedGovernedResourceLedger.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityError.hpp"
#include "OrvelTrustedIPC/TrustedProtectedCoreBackend.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCProvisionalReap.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/RepeatingTimer.hpp"
#include "Platform/System/Scheduler.hpp"
#include "Platform/System/SerialExecutor.hpp"

namespace orvel::trusted_core_service {

// What a failed reap calls for: `retry` (the protected core is not available
// yet, or no longer; the next tick tries again) or `terminate` (the protected
// state is not trustworthy; stop serving).
enum class TrustedXPCReaperFailureDisposition { retry, terminate };

// "retry", "terminate".
std::string_view text(TrustedXPCReaperFailureDisposition disposition) noexcept;
// Exactly one of the two texts; nothing otherwise.
std::optional<TrustedXPCReaperFailureDisposition> parseTrustedXPCReaperFailureDisposition(std::string_view text) noexcept;

// One failed reap as the failure handler hears it.
struct TrustedXPCReaperFailureEvent {
    static constexpr std::size_t maximumMessageCharacters = 1024;

    TrustedXPCReaperFailureDisposition disposition;
    // Consecutive failed runs including this one.
    std::int64_t consecutiveFailureCount;
    // The failure's description, cut to its first 1024 user-perceived
    // characters (extended grapheme clusters).
    std::string message;

    TrustedXPCReaperFailureEvent(TrustedXPCReaperFailureDisposition disposition, std::int64_t consecutiveFailureCount,
                                 std::string_view message);

    friend bool operator==(const TrustedXPCReaperFailureEvent&, const TrustedXPCReaperFailureEvent&) = default;
};

// Asks the backend every 30 seconds to reap up to 32 expired provisional
// mounts, checks the receipt and counts consecutive failures. The timer runs
// on an injected scheduler (monotonic time); each tick's run takes its
// `nowMilliseconds` from the injected wall clock and runs on the reaper's own
// serial queue, so runs never overlap. The timer holds only a weak reference
// to the reaper. The reaper calls nothing of the backend but
// `reapExpiredProvisionalMounts`.
//
// The timer is started and stopped by its owner (the service runtime, under
// its activation lock, or a governed row's release action); the reaper keeps
// it under a lock of its own all the same.
class TrustedXPCProvisionalMountReaper final : public std::enable_shared_from_this<TrustedXPCProvisionalMountReaper> {
public:
    using FailureHandler = std::function<void(const TrustedXPCReaperFailureEvent&)>;

    // Both the first delay and the repeat period.
    static constexpr double intervalSeconds = 30;
    static constexpr std::int64_t reapLimit = 32;
    static constexpr std::string_view queueLabel = "com.vorne.orvel.trusted-core.provisional-reaper";
    // The kind under which the timer is held in its governed row.
    static constexpr std::string_view governedTimerKind = "DispatchSourceTimer";
    // The exit status of the default handler's terminate path: EX_TEMPFAIL,
    // so the service manager restarts the daemon (it restarts on failure
    // except 70), and the journal tells a poisoned reap from a refused
    // start-up, which exits 70.
    static constexpr int poisonedStateExitStatus = 75;

    // The machine as the reaper sees it.
    struct Environment {
        std::shared_ptr<platform::system::Scheduler> scheduler;  // the timer's monotonic time
        std::shared_ptr<const platform::system::Clock> wallClock;  // each tick's nowMilliseconds
        // The process-wide scheduler and the system clock.
        static Environment system();
    };

    // What the default failure handler does besides deciding: its log and
    // how it ends the process.
    struct DefaultFailureEffects {
        platform::log::Logger logger;
        // Must not return; the default ends the process at once with
        // `poisonedStateExitStatus`, running no clean-up.
        std::function<void()> terminate;
        // The daemon's standard-error log (subsystem "com.vorne.orvel.trusted-core",
        // category "lifecycle") and an immediate exit.
        static DefaultFailureEffects system();
    };

    // `retry`: "Quillbank Trusted provisional reaper transient failure <count>: <message>"
    // at the default level. `terminate`: "Quillbank Trusted provisional reaper
    // poisoned protected state: <message>" at fault level, then `terminate`.
    static FailureHandler defaultFailureHandler(DefaultFailureEffects effects = DefaultFailureEffects::system());

    // Count 0, no timer; the queue is created here.
    static std::shared_ptr<TrustedXPCProvisionalMountReaper> make(
        std::shared_ptr<trusted_ipc::TrustedProtectedCoreBackend> backend,
        FailureHandler failureHandler = defaultFailureHandler(), Environment environment = Environment::system());

    // Stops the timer.
    ~TrustedXPCProvisionalMountReaper();
    TrustedXPCProvisionalMountReaper(const TrustedXPCProvisionalMountReaper&) = delete;
    TrustedXPCProvisionalMountReaper& operator=(const TrustedXPCProvisionalMountReaper&) = delete;

    // Starts the timer unless one is present: the first tick 30 seconds from
    // now, then every 30 seconds.
    void activate();
    // Stops and forgets the timer; a later `activate()` makes a new one. A
    // tick of the stopped timer whose run has not begun yet reaps nothing; a
    // run under way finishes. The failure count stays as it is.
    void invalidate();
    // The timer, while started; nothing otherwise.
    const platform::system::RepeatingTimer* governedTimerHandle() const;
    // The timer's governed row (`provisionalMountReaperTimer`, kind
    // "DispatchSourceTimer", the timer's address), while started: its release
    // action holds only a weak reference to the reaper and, if the reaper
    // still exists, stops and forgets its timer.
    std::optional<TrustedGovernedEntry> governedTimerEntry();

    // One reap: the request (limit 32) validated, the backend's receipt
    // validated, the failure count set back to 0. Errors propagate; never
    // calls the failure handler and never counts a failure.
    trusted_ipc::TrustedXPCProvisionalReapReceipt reapOnce(std::int64_t nowMilliseconds);
    // `reapOnce`, but a failure is counted and handed to the failure handler
    // (an error the handler raises is dropped), and nothing is answered.
    std::optional<trusted_ipc::TrustedXPCProvisionalReapReceipt> runOnce(std::int64_t nowMilliseconds) noexcept;
    // `retry` for the two unavailable forms (a data-plane failure with code
    // `unavailable`, TrustedXPCError::unavailable), `terminate` for any other error.
    static TrustedXPCReaperFailureDisposition disposition(const std::exception_ptr& error) noexcept;
    static TrustedXPCReaperFailureDisposition disposition(const std::exception& error) noexcept;
    // The error's description: what() of a standard exception, with the
    // message of a data-plane failure after its code.
    static std::string describe(const std::exception_ptr& error);

    std::int64_t consecutiveFailureCount() const;
    // The serial queue the ticks run on.
    platform::system::SerialExecutor& queue() noexcept { return *queue_; }

private:
    TrustedXPCProvisionalMountReaper(std::shared_ptr<trusted_ipc::TrustedProtectedCoreBackend> backend,
                                     FailureHandler failureHandler, Environment environment);
    trusted_ipc::TrustedXPCProvisionalReapReceipt reap(std::int64_t nowMilliseconds);
    // True while the timer of that activation is the one started.
    bool isCurrentTimer(std::uint64_t generation) const;

    std::shared_ptr<trusted_ipc::TrustedProtectedCoreBackend> backend_;
    FailureHandler failureHandler_;
    Environment environment_;
    // Shared with the timer's handler, which posts onto it.
    std::shared_ptr<platform::system::SerialExecutor> queue_;
    mutable std::mutex failureLock_;
    std::int64_t consecutiveFailureCount_ = 0;
    mutable std::mutex timerLock_;
    std::unique_ptr<platform::system::RepeatingTimer> timer_;
    // Counts activations and invalidations, so a tick knows its timer.
    std::uint64_t timerGeneration_ = 0;
};

}  // namespace orvel::trusted_core_service

template <>
struct std::hash<orvel::trusted_core_service::TrustedXPCReaperFailureDisposition>
    : orvel::trusted_core_service::TrustedUnifiedRawTextHash<orvel::trusted_core_service::TrustedXPCReaperFailureDisposition> {
};
