/*
 * Drives a restore through a state machine and carries out the worker call it asks for. User
 * actions become events for RestoreFlowReducer, whose answer is a new phase and sometimes an
 * effect. sendRestoreEvent stores the phase and schedules the effect, performRestore makes the
 * call, and its reply goes back in as a succeeded or failed event. All of these share
 * restorePhase, which is always reduced from its current value.
 */
#include <exception>
#include <utility>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"

namespace orvel::orvel_menu_bar {

using sync_model::CallOutcome;
using sync_model::DaemonClient;
using sync_model::RestoreFlowEffect;
using sync_model::RestoreFlowEvent;
using sync_model::RestoreFlowReducer;
using sync_model::RestoreIntent;
using sync_model::RestorePhase;
using sync_model::RestoreResult;

namespace {

// What the state machine is told about a failed restore: a worker refusal
// keeps the worker's own text (its leading code chooses the user's sentence);
// anything else is the described error.
std::string restoreFailureMessage(const std::exception_ptr& error) {
    // Throwing the error again is the way to see its type. A refusal of any other case leaves its
    // handler without returning and gets the described text at the end, as does every other
    // exception.
    try {
        std::rethrow_exception(error);
    } catch (const sync_model::DaemonProtocolError& refusal) {
        if (refusal.errorCase() == sync_model::DaemonProtocolError::Case::daemonError) return refusal.text();
    } catch (...) {
    }
    return sync_model::DaemonErrorMessage::describe(error);
}

}  // namespace

bool SyncStore::isRestoring() const { return restorePhase->isRunning(); }

std::optional<sync_model::RestoreFeedback> SyncStore::restoreFeedback() const { return restorePhase->feedback(); }

// Stores only the new phase: a proposal starts no worker call, so no effect is looked for.
void SyncStore::proposeRestore(const RestoreIntent& intent, const std::string& timeLabel) {
    restorePhase.set(RestoreFlowReducer::reduce(*restorePhase, RestoreFlowEvent::propose(intent, timeLabel)).phase);
}

void SyncStore::beginRestore(const RestoreIntent& intent, const std::optional<std::string>& timeLabel) {
    // A missing or empty time label falls back to the intent's own target label, so the later
    // phases have a name to show.
    const std::string label = timeLabel && !timeLabel->empty() ? *timeLabel : intent.targetLabel;
    sendRestoreEvent(RestoreFlowEvent::begin(intent, label));
}

void SyncStore::confirmRestore() { sendRestoreEvent(RestoreFlowEvent::confirm()); }

void SyncStore::cancelRestore() {
    restorePhase.set(RestoreFlowReducer::reduce(*restorePhase, RestoreFlowEvent::cancel()).phase);
}

void SyncStore::undoRestore() { sendRestoreEvent(RestoreFlowEvent::undo()); }

// The common path for begin, confirm and undo, the events that may lead to a worker call. The
// phase is stored before the effect is scheduled, so a second click is already reduced against the
// new phase.
void SyncStore::sendRestoreEvent(const RestoreFlowEvent& event) {
    auto step = RestoreFlowReducer::reduce(*restorePhase, event);
    restorePhase.set(std::move(step.phase));
    if (!step.effect) return;
    // While the phase is running the state machine asks for nothing more, so
    // one effect is one worker call.
    onMain([effect = std::move(*step.effect)](SyncStore& store) {
        store.performRestore(effect.intent, effect.timeLabel);
    });
}

// Sends the intent to the worker and feeds the result back into the state machine. Intent and
// label are captured by value, because the reply comes after this method has returned.
void SyncStore::performRestore(const RestoreIntent& intent, const std::string& timeLabel, Completion done) {
    lastError.set(std::nullopt);
    callWorker<RestoreResult>(
        [intent](DaemonClient& worker) {
            return worker.restore(intent.repoID, intent.targetSnapshotID, intent.presentCheckpointName,
                                  intent.selection.paths());
        },
        [intent, timeLabel, done = std::move(done)](SyncStore& store, CallOutcome<RestoreResult> outcome) {
            // Reduced against the phase current now: views may have moved it
            // while the call ran.
            if (outcome.value) {
                const RestoreResult& result = *outcome.value;
                store.restorePhase.set(
                    RestoreFlowReducer::reduce(*store.restorePhase,
                                               RestoreFlowEvent::succeeded(result, intent.repoID, timeLabel))
                        .phase);
                // The reducer decides whether the success still counts. If the phase did not
                // become Succeeded, the last restore is not recorded and the panel stays open.
                if (std::holds_alternative<RestorePhase::Succeeded>(store.restorePhase->value)) {
                    // Records what was really restored: the snapshot comes from the worker's
                    // reply, and so does the checkpoint name when it sent one. Without a label in
                    // the reply, the name that was asked for is kept.
                    store.lastRestore.set(RestoreIntent{
                        .repoID = intent.repoID,
                        .targetSnapshotID = result.restored,
                        .targetLabel = timeLabel,
                        .presentCheckpointName = result.checkpointLabel.value_or(intent.presentCheckpointName),
                        .selection = intent.selection,
                        .willRemove = false,
                        .confirmationName = std::nullopt,
                    });
                    store.closeOverlay();
                }
            } else {
                // The failure goes into the phase and not into lastError, and the overlay is left
                // open.
                store.restorePhase.set(
                    RestoreFlowReducer::reduce(*store.restorePhase,
                                               RestoreFlowEvent::failed(restoreFailureMessage(outcome.error)))
                        .phase);
            }
            if (done) done();
        });
}

}  // namespace orvel::orvel_menu_bar
