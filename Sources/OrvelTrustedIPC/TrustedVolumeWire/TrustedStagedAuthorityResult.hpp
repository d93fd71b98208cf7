#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedAuthorityStageResolution.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeAuthorityError.hpp"

namespace orvel::trusted_ipc {

// A value the volume authority produced, with a once-only resolution that
// either commits the stage or discards it. Copies share the resolution:
// resolving one resolves them all. A result that is never resolved runs
// neither action.
template <typename Value>
class TrustedStagedAuthorityResult {
public:
    using State = TrustedAuthorityStageResolution::State;

    TrustedStagedAuthorityResult(Value value, std::function<void()> commit, std::function<void()> discard = {})
        : value_(std::move(value)),
          resolution_(std::make_shared<TrustedAuthorityStageResolution>(std::move(commit), std::move(discard))) {}

    // A result whose actions do nothing: resolving it only moves its state.
    static TrustedStagedAuthorityResult immediate(Value value) {
        return TrustedStagedAuthorityResult(std::move(value), {}, {});
    }

    const Value& value() const noexcept { return value_; }

    // Throws TrustedVolumeAuthorityError integrityFailure when the stage is
    // not pending, or the commit action's own failure (after the discard
    // action has run).
    void commit() const { resolution_->commit(); }
    // Does nothing unless the stage is pending.
    void discard() const noexcept { resolution_->discard(); }

    State state() const { return resolution_->state(); }

private:
    Value value_;
    std::shared_ptr<TrustedAuthorityStageResolution> resolution_;
};

}  // namespace orvel::trusted_ipc
