/*
 * Runs one signal attempt at a time: beginIfIdle claims the slot, shouldSignal compares the active
 * token with the last accepted one, and finish records the outcome and frees the slot.
 */
#include "OrvelSyncModel/FileProviderDomain/ProjectionRefreshSignalState.hpp"

namespace orvel::sync_model {

bool ProjectionRefreshSignalState::beginIfIdle() {
    std::lock_guard guard(lock_);
    if (attemptActive_) {
        return false;
    }
    attemptActive_ = true;
    return true;
}

bool ProjectionRefreshSignalState::shouldSignal(const std::optional<std::string>& activeReprojectionToken) {
    std::lock_guard guard(lock_);
    // No active token means the reprojection is over, so the remembered token is dropped and a
    // later one is signalled even if its text is the same.
    if (!activeReprojectionToken) {
        acceptedGeneration_.reset();
        return true;
    }
    return !acceptedGeneration_ || *acceptedGeneration_ != *activeReprojectionToken;
}

void ProjectionRefreshSignalState::finish(bool signalAccepted,
                                          const std::optional<std::string>& acceptedReprojectionToken,
                                          bool clearAcceptedSignal) {
    std::lock_guard guard(lock_);
    if (clearAcceptedSignal) {
        acceptedGeneration_.reset();
    } else if (signalAccepted && acceptedReprojectionToken) {
        // A refused signal leaves the older token in place, so shouldSignal still answers true for
        // the new one.
        acceptedGeneration_ = acceptedReprojectionToken;
    }
    attemptActive_ = false;
}

bool ProjectionRefreshSignalState::attemptActive() const {
    std::lock_guard guard(lock_);
    return attemptActive_;
}

std::optional<std::string> ProjectionRefreshSignalState::acceptedGeneration() const {
    std::lock_guard guard(lock_);
    return acceptedGeneration_;
}

}  // namespace orvel::sync_model
