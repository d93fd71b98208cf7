/*
 * Replaces a login item's process by following a durable intent kept by the authority, whose phase
 * is prepared, registerArmed or completed. A full run claims the unregister effect, waits until
 * the prior peer is gone, claims the register effect, waits for the replacement and completes the
 * intent. An initial registration skips the first half, and an armed intent is only settled by
 * observation. A caller whose claim carries no owner capability performs no effect itself. The
 * waiter and the reply-once object join the unregistration's callbacks to the blocked run.
 */
#include "OrvelSyncModel/TrustedServiceReplacement/TrustedLoginItemReplacementCoordinator.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>
#include <utility>

#include "OrvelSyncModel/TrustedServiceReplacement/TrustedServiceReplacementChecks.hpp"
#include "OrvelSyncModel/TrustedServiceReplacement/TrustedServiceReplacementError.hpp"

namespace orvel::sync_model {

namespace {

namespace checks = trusted_service_replacement_checks;
using ReplacementError = TrustedServiceReplacementError;
using Phase = TrustedServiceReplacementIntentPhase;
using Operation = TrustedServiceRegistrationOperation;
using Effect = TrustedServiceExternalEffect;
using Outcome = TrustedLoginItemUnregisterOutcome;

[[noreturn]] void fail(ReplacementError::Case c) { throw ReplacementError(c); }

// With bounds 0.001 and 30, 45 gives 30 and 0 gives 0.001. A NaN gives the lower bound, because
// std::max returns its first argument when the comparison is false; swapping the arguments would
// let NaN through.
double clamp(double value, double lower, double upper) { return std::min(std::max(lower, value), upper); }

template <typename Pointer>
Pointer required(Pointer pointer, const char* what) {
    if (!pointer) throw std::invalid_argument(what);
    return pointer;
}

}  // namespace

// MARK: - Delivering the unregistration outcome once

bool TrustedLoginItemReplyOnce::claim() {
    // The completion and the time-out may run on different threads, so the test and the set must
    // share one lock.
    const std::lock_guard guard(lock_);
    if (claimed_) return false;
    claimed_ = true;
    return true;
}

void TrustedLoginItemUnregisterWaiter::install(Continuation continuation) {
    std::unique_lock guard(lock_);
    if (pending_) {
        const auto outcome = *pending_;
        pending_.reset();
        // Unlocked before the call, so a continuation that comes back to this waiter does not
        // block on the mutex its own thread holds.
        guard.unlock();
        continuation(outcome);
        return;
    }
    continuation_ = std::move(continuation);
}

void TrustedLoginItemUnregisterWaiter::deliver(TrustedLoginItemUnregisterOutcome outcome) {
    std::unique_lock guard(lock_);
    if (continuation_) {
        auto continuation = std::move(*continuation_);
        // Moving out of the optional leaves it engaged; the reset is what keeps a second deliver()
        // from calling a moved-from function.
        continuation_.reset();
        guard.unlock();
        continuation(outcome);
        return;
    }
    if (!pending_) pending_ = outcome;
}

// MARK: - Coordinator

TrustedLoginItemReplacementCoordinator::TrustedLoginItemReplacementCoordinator(
    std::shared_ptr<TrustedServiceReplacementAuthority> authority,
    std::shared_ptr<TrustedServiceReplacementClock> clock, std::shared_ptr<platform::system::Scheduler> timer,
    double unregisterTimeoutSeconds, double observationTimeoutSeconds, double pollIntervalSeconds)
    : authority_(required(std::move(authority), "replacement coordinator needs an authority")),
      clock_(required(std::move(clock), "replacement coordinator needs a clock")),
      timer_(required(std::move(timer), "replacement coordinator needs a timer")),
      unregisterTimeoutSeconds_(clamp(unregisterTimeoutSeconds, 0.001, 30)),
      observationTimeoutSeconds_(clamp(observationTimeoutSeconds, 0.001, 30)),
      pollIntervalSeconds_(clamp(pollIntervalSeconds, 0.001, 0.25)) {}

void TrustedLoginItemReplacementCoordinator::replace(TrustedLoginItemServiceControlling& control) const {
    const auto held = authority_->prepareIntent();
    checks::requirePriorPeerMatchesBaseline(held);
    switch (held.phase()) {
        case Phase::completed: return;
        case Phase::registerArmed: {
            // An earlier run armed the registration and did not finish.
            const auto observed = authority_->observe(held.intentID());
            checks::requireEcho(observed.intent, held, Phase::registerArmed);
            // The earlier run may already have registered, so nothing is registered again here. A
            // single observation must prove the replacement, and without that proof the run fails
            // at once instead of polling.
            const auto winner = checks::replacementWinner(observed.intent, observed.observation);
            if (!winner) fail(ReplacementError::Case::recoveredArmedIntentRequiresAuthority);
            authority_->complete(held.intentID(), *winner);
            return;
        }
        case Phase::prepared: break;
    }
    // There is no old process to retire, so the register effect is claimed without a predecessor
    // capability, and registerStep then refuses a claim that names one.
    if (held.operation() == Operation::initialRegistration) {
        const auto claim = authority_->claimEffect(held.intentID(), Effect::register_, std::nullopt);
        registerStep(control, held, claim, std::nullopt);
        return;
    }

    const auto observed = authority_->observe(held.intentID());
    checks::requireEcho(observed.intent, held, Phase::prepared);
    // A prior peer already gone while the intent is still prepared did not go through this run's
    // unregistration, so the run stops before it claims any effect.
    if (checks::priorPeerGone(held, observed.observation)) fail(ReplacementError::Case::recoveredPreparedIntentRequiresAuthority);

    const auto unregisterClaim = authority_->claimEffect(held.intentID(), Effect::unregister, std::nullopt);
    if (unregisterClaim.effect() != Effect::unregister) fail(ReplacementError::Case::invalidAuthorityReply);
    checks::requireEcho(unregisterClaim.intent(), held, Phase::prepared);
    if (!unregisterClaim.ownerCapability()) {
        settleForeignOwner(held);
        return;
    }
    const auto& unregisterCapability = *unregisterClaim.ownerCapability();
    // Unregistering is the first effect of the chain, so a capability that names a predecessor is
    // refused too.
    if (unregisterCapability.intentID() != held.intentID() ||
        unregisterCapability.operation() != Operation::replaceExisting ||
        unregisterCapability.effect() != Effect::unregister || unregisterCapability.predecessorCapabilityHash())
        fail(ReplacementError::Case::invalidAuthorityReply);

    // A failure or time-out does not end the run here. The authority's observation decides: if the
    // prior peer turns out to be gone, registration goes ahead even after timedOut.
    const auto outcome = awaitUnregister(control);
    try {
        (void)waitForPriorPeerGone(held);
    } catch (const ReplacementError& error) {
        // Translates the cases with which waitForPriorPeerGone reports an expired deadline, so
        // that the caller learns the earlier cause. For example, priorPeerStillAlive after a
        // timedOut outcome becomes unregisterTimedOut, but after success it stays as it is. Errors
        // of other cases pass through unchanged.
        const auto c = error.errorCase();
        const bool timedOutWait = c == ReplacementError::Case::priorPeerStillAlive ||
                                  c == ReplacementError::Case::staleMachServiceGeneration ||
                                  c == ReplacementError::Case::replacementNotProven;
        if (timedOutWait && outcome == Outcome::failure) fail(ReplacementError::Case::unregisterFailed);
        if (timedOutWait && outcome == Outcome::timedOut) fail(ReplacementError::Case::unregisterTimedOut);
        throw;
    }

    // Presenting the unregister capability ties the two effects together; registerStep checks that
    // the new capability carries its hash as predecessor.
    const auto registerClaim = authority_->claimEffect(held.intentID(), Effect::register_, unregisterCapability);
    registerStep(control, held, registerClaim, unregisterCapability);
}

void TrustedLoginItemReplacementCoordinator::registerStep(
    TrustedLoginItemServiceControlling& control, const TrustedServiceReplacementIntent& held,
    const TrustedServiceEffectClaim& claim,
    const std::optional<TrustedServiceEffectOwnerCapability>& unregisterCapability) const {
    if (claim.effect() != Effect::register_) fail(ReplacementError::Case::invalidAuthorityReply);
    // The authority arms the intent durably before the register effect.
    checks::requireEcho(claim.intent(), held, Phase::registerArmed);
    if (!claim.ownerCapability()) {
        settleForeignOwner(held);
        return;
    }
    const auto& capability = *claim.ownerCapability();
    if (capability.intentID() != held.intentID() || capability.operation() != held.operation() ||
        capability.effect() != Effect::register_)
        fail(ReplacementError::Case::invalidAuthorityReply);
    // The predecessor hash and the unregister capability must be both absent, or both present and
    // equal; one without the other is refused.
    if (capability.predecessorCapabilityHash()) {
        if (!unregisterCapability || *capability.predecessorCapabilityHash() != unregisterCapability->capabilityHash())
            fail(ReplacementError::Case::invalidAuthorityReply);
    } else if (unregisterCapability) {
        fail(ReplacementError::Case::invalidAuthorityReply);
    }
    // Both effects must belong to one owner session, yet carry different capability hashes, so the
    // unregister capability cannot serve again for registering.
    if (unregisterCapability &&
        (capability.ownerSessionBindingHash() != unregisterCapability->ownerSessionBindingHash() ||
         capability.capabilityHash() == unregisterCapability->capabilityHash()))
        fail(ReplacementError::Case::invalidAuthorityReply);

    // Its error is never reported: what the authority then observes decides.
    bool registerFailed = false;
    try {
        control.register_();
    } catch (...) {
        registerFailed = true;
    }
    // The intent is completed only with a winner that has been observed, so a register call that
    // threw can still end in success.
    try {
        const auto winner = waitForReplacement(claim.intent());
        authority_->complete(claim.intent().intentID(), winner);
    } catch (const ReplacementError& error) {
        // When register_() threw and no replacement was proven in time, it stays open whether the
        // registration took effect, hence registrationAmbiguous. Had the call returned normally,
        // replacementNotProven would be passed on.
        if (registerFailed && error.errorCase() == ReplacementError::Case::replacementNotProven)
            fail(ReplacementError::Case::registrationAmbiguous);
        throw;
    }
}

// Settles a run whose claim gave it no capability. It observes once without polling and expects no
// particular phase, since the owner may have moved the intent on in the meantime.
void TrustedLoginItemReplacementCoordinator::settleForeignOwner(const TrustedServiceReplacementIntent& held) const {
    const auto observed = authority_->observe(held.intentID());
    checks::requireSameIntent(observed.intent, held);
    switch (observed.intent.phase()) {
        case Phase::completed: return;
        case Phase::prepared: fail(ReplacementError::Case::effectOwnedByAnotherCaller);
        case Phase::registerArmed: break;
    }
    const auto winner = checks::replacementWinner(observed.intent, observed.observation);
    if (!winner) fail(ReplacementError::Case::effectOwnedByAnotherCaller);
    authority_->complete(observed.intent.intentID(), *winner);
}

// The completion or the timer may fire after this method has returned, so both callbacks share
// ownership of the waiter and the claim instead of referring to locals.
TrustedLoginItemUnregisterOutcome TrustedLoginItemReplacementCoordinator::awaitUnregister(
    TrustedLoginItemServiceControlling& control) const {
    auto waiter = std::make_shared<TrustedLoginItemUnregisterWaiter>();
    auto once = std::make_shared<TrustedLoginItemReplyOnce>();
    try {
        control.unregister([waiter, once](std::exception_ptr error) {
            if (once->claim()) waiter->deliver(error ? Outcome::failure : Outcome::success);
        });
    } catch (...) {
        // The claim is needed here as well, because unregister() may have called the completion
        // before it threw.
        if (once->claim()) waiter->deliver(Outcome::failure);
    }
    // Not cancelled when the completion wins: it then does nothing.
    const auto delay =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(unregisterTimeoutSeconds_));
    // Armed only after unregister() has returned, so the time-out does not bound that call itself;
    // a control that blocks there delays the run beyond the limit.
    timer_->schedule(delay, [waiter, once] {
        if (once->claim()) waiter->deliver(Outcome::timedOut);
    });
    auto resumed = std::make_shared<std::promise<Outcome>>();
    auto outcome = resumed->get_future();
    // If the outcome is already there, the continuation runs inside install() and get() returns at
    // once; otherwise the delivering thread fulfils the promise and wakes this one.
    waiter->install([resumed](Outcome delivered) { resumed->set_value(delivered); });
    return outcome.get();
}

TrustedServiceReplacementObservation TrustedLoginItemReplacementCoordinator::waitForPriorPeerGone(
    const TrustedServiceReplacementIntent& held) const {
    const double start = clock_->monotonicNow();
    for (;;) {
        const auto observed = authority_->observe(held.intentID());
        checks::requireEcho(observed.intent, held, Phase::prepared);
        if (checks::priorPeerGone(held, observed.observation)) return observed.observation;
        // The deadline is tested after the observation, so even the shortest time-out gets one
        // look, and a peer seen gone on the last poll still counts. With 15 s and a 0.05 s
        // interval there are at most about 300 polls.
        if (start + observationTimeoutSeconds_ > clock_->monotonicNow()) {
            clock_->sleep(pollIntervalSeconds_);
            continue;
        }
        const auto& last = observed.observation;
        // The last observation picks the error, and a prior process that still runs takes
        // precedence over a stale generation.
        if (last.priorPeerProcessState() == TrustedServicePeerProcessState::aliveExact)
            fail(ReplacementError::Case::priorPeerStillAlive);
        const auto record = last.activePeerRecord();
        // An equal generation is stale as well: with a baseline of 4, records of 3 and 4 end here,
        // while 5 falls through to replacementNotProven.
        if (record && record->peer().machServiceGeneration() <= held.baseline().latestMachServiceGeneration())
            fail(ReplacementError::Case::staleMachServiceGeneration);
        fail(ReplacementError::Case::replacementNotProven);
    }
}

TrustedServicePeerIncarnation TrustedLoginItemReplacementCoordinator::waitForReplacement(
    const TrustedServiceReplacementIntent& armed) const {
    const double start = clock_->monotonicNow();
    for (;;) {
        const auto observed = authority_->observe(armed.intentID());
        // The intent must stay armed during the whole wait; an observation that echoes another
        // intent or phase is refused before its winner is considered.
        checks::requireEcho(observed.intent, armed, Phase::registerArmed);
        if (auto winner = checks::replacementWinner(observed.intent, observed.observation)) return *winner;
        if (start + observationTimeoutSeconds_ > clock_->monotonicNow()) {
            clock_->sleep(pollIntervalSeconds_);
            continue;
        }
        // registerStep looks for exactly this case to report registrationAmbiguous, so the two
        // have to change together.
        fail(ReplacementError::Case::replacementNotProven);
    }
}

}  // namespace orvel::sync_model
