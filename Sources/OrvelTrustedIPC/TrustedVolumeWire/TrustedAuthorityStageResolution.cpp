/*
 * Settles a staged result by letting the first caller claim it under the mutex and then run its
 * action unlocked. If commit() claims first, a later discard() returns without effect, even while
 * the commit action is still running; should that action fail, commit() itself runs the discard
 * action.
 */
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedAuthorityStageResolution.hpp"

#include <exception>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeAuthorityError.hpp"

namespace orvel::trusted_ipc {

TrustedAuthorityStageResolution::TrustedAuthorityStageResolution(std::function<void()> commitAction,
                                                                 std::function<void()> discardAction)
    : commitAction_(std::move(commitAction)), discardAction_(std::move(discardAction)) {}

void TrustedAuthorityStageResolution::commit() {
    {
        const std::lock_guard lock(mutex_);
        if (state_ != State::pending) {
            throw TrustedVolumeAuthorityError(TrustedVolumeAuthorityError::Case::integrityFailure);
        }
        // Claims the stage before unlocking, so a second commit() throws instead of running the
        // action twice.
        state_ = State::committing;
    }
    try {
        if (commitAction_) commitAction_();
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        {
            const std::lock_guard lock(mutex_);
            // Set before the discard action runs, so that action can call state() and see the
            // final outcome without blocking on the mutex.
            state_ = State::discarded;
        }
        runDiscardAction();
        std::rethrow_exception(failure);
    }
    const std::lock_guard lock(mutex_);
    state_ = State::committed;
}

void TrustedAuthorityStageResolution::discard() noexcept {
    {
        const std::lock_guard lock(mutex_);
        if (state_ != State::pending) return;
        state_ = State::discarded;
    }
    runDiscardAction();
}

TrustedAuthorityStageResolution::State TrustedAuthorityStageResolution::state() const {
    const std::lock_guard lock(mutex_);
    return state_;
}

// Called without mutex_ held, after the state has become discarded; no path leads back from there,
// so the action runs at most once.
void TrustedAuthorityStageResolution::runDiscardAction() noexcept {
    if (!discardAction_) return;
    try {
        discardAction_();
    } catch (...) {
        // A discard cannot fail; a throwing action is not allowed to turn
        // a resolved stage into a crash or to hide the commit's own failure.
    }
}

}  // namespace orvel::trusted_ipc
