#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace orvel::sync_model {

// The application's guard against signalling the working set twice for the
// same reprojection: one per process, never persisted. Used from the polling
// timer and from the completion of the enumerator signal on another thread;
// every field is read and written under `lock`, and beginIfIdle/finish make
// signal attempts strictly one at a time.
class ProjectionRefreshSignalState {
public:
    ProjectionRefreshSignalState() = default;
    ProjectionRefreshSignalState(const ProjectionRefreshSignalState&) = delete;
    ProjectionRefreshSignalState& operator=(const ProjectionRefreshSignalState&) = delete;

    // Starts an attempt when none is running; false (and nothing changed) otherwise.
    bool beginIfIdle();
    // Without an active token: forgets the accepted one and answers true.
    // With one: true unless a signal was already accepted for that very token.
    bool shouldSignal(const std::optional<std::string>& activeReprojectionToken);
    // Ends the attempt. `clearAcceptedSignal` forgets the accepted token;
    // otherwise an accepted signal with a token remembers that token.
    void finish(bool signalAccepted, const std::optional<std::string>& acceptedReprojectionToken,
                bool clearAcceptedSignal);

    bool attemptActive() const;
    std::optional<std::string> acceptedGeneration() const;

private:
    mutable std::mutex lock_;
    bool attemptActive_ = false;
    std::optional<std::string> acceptedGeneration_;
};

}  // namespace orvel::sync_model
