#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "OrvelMenuBar/OrvelMenuBarApp/StoreCompletion.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"

namespace orvel::orvel_menu_bar {

using sync_model::CallOutcome;
using sync_model::DaemonClient;
using sync_model::LineDiffArrival;
using sync_model::LineDiffCommand;
using sync_model::MilestoneLineDiff;
using sync_model::MilestoneWindow;
using sync_model::TimelineScrubMotion;

namespace {

using store_completion::finish;

// The milestone the shown window selects: its project and snapshot, each
// none when there is no window or no milestone at the selection.
struct ShownSelection {
    std::optional<std::string> repoID;
    std::optional<std::string> snapshotID;
};

ShownSelection shownSelection(const SyncStore& store) {
    ShownSelection shown;
    if (!store.timelineWindow->has_value()) return shown;
    const MilestoneWindow& window = **store.timelineWindow;
    shown.repoID = window.repoID();
    if (const auto* milestone = window.selected()) shown.snapshotID = milestone->snapshotID();
    return shown;
}

// Whether the worker gives line diffs for the project; false when it is not listed.
bool lineDiffCapability(const SyncStore& store, const std::string& repoID) {
    const auto repo = store.repo(repoID);
    return repo && repo->lineDiff;
}

// A drag or a coast is not a settled selection; no motion is.
bool isSettled(const std::optional<TimelineScrubMotion>& motion) {
    return !motion || motion->phase == TimelineScrubMotion::Phase::idle;
}

void stopTask(std::shared_ptr<TaskHandle>& task) {
    if (task) task->cancel();
    task.reset();
}

// One fetch: the worker call, then its hand-back to `lineDiff` with the
// selection shown by then. Every reply is handed back, also one whose task
// was replaced or withdrawn meanwhile: `lineDiff` tells stale replies apart
// by generation and token, ends the flight and may ask for the selected
// milestone again, which it could not do if the reply were swallowed here.
void fetchLineDiff(SyncStore& store, const LineDiffCommand& request, SyncStore::Completion done) {
    store.callWorker<MilestoneLineDiff>(
        [repoID = request.repoID, snapshotID = request.snapshotID](DaemonClient& worker) {
            return worker.lineDiff(repoID, snapshotID);
        },
        [request, done = std::move(done)](SyncStore& awake, CallOutcome<MilestoneLineDiff> outcome) {
            // The error itself is dropped: `lastError` is not the pane's.
            const LineDiffArrival arrival =
                outcome.value ? LineDiffArrival::diff(std::move(*outcome.value)) : LineDiffArrival::failed();
            const ShownSelection shown = shownSelection(awake);
            const bool capability = shown.repoID && lineDiffCapability(awake, *shown.repoID);
            const auto next =
                awake.lineDiff.receive(request.repoID, request.snapshotID, request.generation, request.token, arrival,
                                       shown.repoID, shown.snapshotID, capability, isSettled(*awake.timelineMotion));
            awake.timelineLineDiff.set(awake.lineDiff.presentation);
            awake.performLineDiffCommand(next);
            finish(done);
        });
}

// Starts the fetch a `start` answer asks for, as the newest load task. A
// fetch already running goes on; `lineDiff` tells the replies apart. The
// fetch runs even when its task is cancelled before it begins: `lineDiff`
// counts it as in flight until its reply is handed back.
void startLoadTask(SyncStore& store, const LineDiffCommand& request) {
    store.lineDiffLoadRepoID = request.repoID;
    store.lineDiffLoadTask = TaskHandle::make();
    store.onMain([request](SyncStore& later) { fetchLineDiff(later, request, {}); });
}

// The end of the 200 ms wait. Cancelled (while waiting or before it resumed),
// it does nothing: whoever cancelled it has already withdrawn its wait from
// `lineDiff`.
void wakeFromDebounce(SyncStore& store, const LineDiffCommand& request, bool cancelled) {
    if (cancelled) return;
    const ShownSelection shown = shownSelection(store);
    const auto next = store.lineDiff.wake(request.repoID, request.snapshotID, request.generation, request.token,
                                          shown.repoID, shown.snapshotID, false);
    store.timelineLineDiff.set(store.lineDiff.presentation);
    store.performLineDiffCommand(next);
}

}  // namespace

void SyncStore::syncTimelineLineDiff(const MilestoneWindow& window, const std::optional<TimelineScrubMotion>& motion) {
    const std::string repoID = window.repoID();
    std::optional<std::string> snapshotID;
    if (const auto* milestone = window.selected()) snapshotID = milestone->snapshotID();
    const bool settled = isSettled(motion);
    const auto command = lineDiff.select(repoID, snapshotID, lineDiffCapability(*this, repoID), settled);
    timelineLineDiff.set(lineDiff.presentation);
    performLineDiffCommand(command);
}

void SyncStore::performLineDiffCommand(const std::optional<LineDiffCommand>& command) {
    if (!command) return;
    switch (command->commandCase) {
        case LineDiffCommand::Case::schedule: {
            if (lineDiffDebounceTask) lineDiffDebounceTask->cancel();
            stopTask(lineDiffLoadTask);
            lineDiffLoadRepoID.reset();
            lineDiffDebounceRepoID = command->repoID;
            auto task = TaskHandle::make();
            lineDiffDebounceTask = task;
            sleep(task, lineDiffDebounceInterval, [request = *command](SyncStore& store, bool cancelled) {
                wakeFromDebounce(store, request, cancelled);
            });
            return;
        }
        case LineDiffCommand::Case::start: startLoadTask(*this, *command); return;
        case LineDiffCommand::Case::cancelPending:
            stopTask(lineDiffDebounceTask);
            lineDiffDebounceRepoID.reset();
            return;
    }
}

void SyncStore::loadLineDiff(const std::string& repoID, const std::string& snapshotID, std::int64_t generation,
                             std::int64_t token, Completion done) {
    fetchLineDiff(*this, LineDiffCommand::start(repoID, snapshotID, generation, token), std::move(done));
}

void SyncStore::dropLineDiff(const std::string& repoID) {
    const bool shownProjectForgotten = lineDiff.drop(repoID);
    if (lineDiffDebounceRepoID == repoID) {
        stopTask(lineDiffDebounceTask);
        lineDiffDebounceRepoID.reset();
    }
    if (lineDiffLoadRepoID == repoID) {
        stopTask(lineDiffLoadTask);
        lineDiffLoadRepoID.reset();
    }
    if (shownProjectForgotten && timelineWindow->has_value() && (*timelineWindow)->repoID() == repoID) {
        const MilestoneWindow window = **timelineWindow;
        syncTimelineLineDiff(window, *timelineMotion);
    }
}

}  // namespace orvel::orvel_menu_bar
