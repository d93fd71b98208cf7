#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "OrvelSyncModel/TrustedServiceReplacement/TrustedServiceReplacementAuthority.hpp"
#include "OrvelSyncModel/TrustedServiceReplacement/TrustedServiceReplacementClock.hpp"
#include "Platform/System/Scheduler.hpp"

namespace orvel::sync_model {

// The login item's own registration with the service management.
class TrustedLoginItemServiceControlling {
public:
    // Called once, on a thread of the implementation's choosing: no error on
    // success, the error otherwise.
    using UnregisterCompletion = std::function<void(std::exception_ptr error)>;

    virtual ~TrustedLoginItemServiceControlling() = default;
    // Starts unregistering and returns at once.
    virtual void unregister(UnregisterCompletion completion) = 0;
    // Registers; throws on failure. (`register` is a C++ keyword.)
    virtual void register_() = 0;
};

// How an unregistration ended, as the coordinator saw it.
enum class TrustedLoginItemUnregisterOutcome { success, failure, timedOut };

// Lets exactly one of the unregistration's completion and its time-out speak.
class TrustedLoginItemReplyOnce {
public:
    // True to the first caller, false to every later one.
    bool claim();

private:
    std::mutex lock_;
    bool claimed_ = false;
};

// Hands one unregistration outcome to the waiting run exactly once, whether
// it arrives before or after the run starts waiting. The continuation is
// never called twice and never under the lock.
class TrustedLoginItemUnregisterWaiter {
public:
    using Continuation = std::function<void(TrustedLoginItemUnregisterOutcome)>;

    // Calls `continuation` at once with a pending outcome (clearing it), or
    // stores it (replacing any stored one).
    void install(Continuation continuation);
    // Calls the stored continuation (taking it out), or keeps the outcome as
    // pending when nothing is pending yet; a later outcome is dropped.
    void deliver(TrustedLoginItemUnregisterOutcome outcome);

private:
    std::mutex lock_;
    std::optional<Continuation> continuation_;
    std::optional<TrustedLoginItemUnregisterOutcome> pending_;
};

// Replaces the running generation of the sync agent's login item: retires
// its process, proves it gone, registers the new build and proves that
// exactly the expected process runs, continuing from whatever phase the
// authority's durable intent is in. Keeps no state between runs; every
// authority reply passes the replacement checks before it is acted on.
class TrustedLoginItemReplacementCoordinator {
public:
    // The durations are clamped: the time-outs to 0.001 through 30 seconds,
    // the poll interval to 0.001 through 0.25 seconds. `clock` gives the
    // observation deadlines and the sleeps between polls; `timer` arms the
    // unregistration's time-out. Throws std::invalid_argument when any of
    // the three is missing.
    TrustedLoginItemReplacementCoordinator(std::shared_ptr<TrustedServiceReplacementAuthority> authority,
                                           std::shared_ptr<TrustedServiceReplacementClock> clock,
                                           std::shared_ptr<platform::system::Scheduler> timer,
                                           double unregisterTimeoutSeconds, double observationTimeoutSeconds,
                                           double pollIntervalSeconds);

    const std::shared_ptr<TrustedServiceReplacementAuthority>& authority() const noexcept { return authority_; }
    double unregisterTimeoutSeconds() const noexcept { return unregisterTimeoutSeconds_; }
    double observationTimeoutSeconds() const noexcept { return observationTimeoutSeconds_; }
    double pollIntervalSeconds() const noexcept { return pollIntervalSeconds_; }

    // Returns when the intent is completed (by this run, an earlier one or
    // the caller that owns the effect); throws TrustedServiceReplacementError
    // or the authority's own error otherwise. The control's register error
    // is never passed on.
    void replace(TrustedLoginItemServiceControlling& control) const;

    // Starts the unregistration and blocks until its completion or its
    // time-out, whichever comes first; never throws. An unregister call that
    // throws counts as a failed unregistration.
    TrustedLoginItemUnregisterOutcome awaitUnregister(TrustedLoginItemServiceControlling& control) const;

private:
    void registerStep(TrustedLoginItemServiceControlling& control, const TrustedServiceReplacementIntent& held,
                      const TrustedServiceEffectClaim& claim,
                      const std::optional<TrustedServiceEffectOwnerCapability>& unregisterCapability) const;
    void settleForeignOwner(const TrustedServiceReplacementIntent& held) const;
    TrustedServiceReplacementObservation waitForPriorPeerGone(const TrustedServiceReplacementIntent& held) const;
    TrustedServicePeerIncarnation waitForReplacement(const TrustedServiceReplacementIntent& armed) const;

    std::shared_ptr<TrustedServiceReplacementAuthority> authority_;
    std::shared_ptr<TrustedServiceReplacementClock> clock_;
    std::shared_ptr<platform::system::Scheduler> timer_;
    double unregisterTimeoutSeconds_;
    double observationTimeoutSeconds_;
    double pollIntervalSeconds_;
};

}  // namespace orvel::sync_model
