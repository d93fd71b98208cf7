#pragma once

#include <functional>
#include <mutex>

namespace orvel::trusted_ipc {

// The once-only resolution of a staged authority result, shared by every
// copy of the result. The state test and change run under one lock; the
// actions run after it, so a call that arrives while an action is in flight
// sees `committing` or `discarded` at once and never waits for it.
class TrustedAuthorityStageResolution {
public:
    enum class State { pending, committing, committed, discarded };

    // An empty action does nothing. The commit action may throw; the discard
    // action must not (what it throws is dropped). Both may run on any thread.
    TrustedAuthorityStageResolution(std::function<void()> commitAction, std::function<void()> discardAction);

    TrustedAuthorityStageResolution(const TrustedAuthorityStageResolution&) = delete;
    TrustedAuthorityStageResolution& operator=(const TrustedAuthorityStageResolution&) = delete;

    // pending -> committing -> committed; when the commit action throws:
    // -> discarded, the discard action runs, and the commit action's own
    // failure is rethrown. Not pending: TrustedVolumeAuthorityError
    // integrityFailure, and nothing changes.
    void commit();
    // pending -> discarded and the discard action runs; otherwise nothing.
    void discard() noexcept;

    State state() const;

private:
    void runDiscardAction() noexcept;

    mutable std::mutex mutex_;
    State state_ = State::pending;
    std::function<void()> commitAction_;
    std::function<void()> discardAction_;
};

}  // namespace orvel::trusted_ipc
