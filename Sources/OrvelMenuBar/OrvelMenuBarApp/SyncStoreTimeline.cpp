#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "OrvelMenuBar/OrvelMenuBarApp/StoreCompletion.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"

namespace orvel::orvel_menu_bar {

using sync_model::CallOutcome;
using sync_model::DaemonClient;
using sync_model::MilestonePage;
using sync_model::MilestoneWindow;
using sync_model::MilestoneWindowCache;
using sync_model::MilestoneWindowReducer;
using sync_model::TimelineScrubMotion;
using sync_model::TimelineScrubMotionReducer;
using sync_model::TimelineScrubUpdate;

namespace {

using store_completion::finish;

// The listed name of the project, or its identifier when it is not listed
// (it may have left the list while its timeline loaded).
std::string timelineRepoName(const SyncStore& store, const std::string& repoID) {
    const auto repo = store.repo(repoID);
    return repo ? repo->name : repoID;
}

void stopMomentumTask(SyncStore& store) {
    if (store.timelineMomentumTask) store.timelineMomentumTask->cancel();
    store.timelineMomentumTask.reset();
}

// Fetches the next page in a task of its own when the selection is near the
// end of what is loaded; the fetch itself refuses to overlap another.
void prefetchIfNeeded(SyncStore& store) {
    if (!store.timelineWindow->has_value()) return;
    if (!(*store.timelineWindow)->shouldPrefetch(SyncStore::timelinePrefetchThreshold)) return;
    store.onMain([](SyncStore& later) { later.loadNextMilestonePage(); });
}

// The coast's frames: sleep one frame on the store's timer, advance, repeat,
// until the coast ends or the task is cancelled. The sleeps hold the store
// weakly, so a store that is gone ends the loop.
// The frame holds its task weakly: the task keeps the frame while it sleeps.
void runMomentumFrames(SyncStore& store, const std::shared_ptr<TaskHandle>& task) {
    if (task->isCancelled()) return;
    store.sleep(task, SyncStore::timelineFrameInterval,
                [weakTask = std::weak_ptr<TaskHandle>(task)](SyncStore& awake, bool cancelled) {
                    const auto self = weakTask.lock();
                    if (cancelled || !self) return;
                    const bool coasting = awake.advanceTimelineMomentum(SyncStore::timelineFrameSeconds);
                    if (!coasting || self->isCancelled()) return;
                    runMomentumFrames(awake, self);
                });
}

}  // namespace

void SyncStore::openTimeTravel(const std::string& repoID) {
    overlay.set(Overlay::timeTravel(repoID));
    onMain([repoID](SyncStore& store) { store.loadTimeline(repoID); });
}

void SyncStore::loadTimeline(const std::string& repoID, Completion done) {
    const std::int64_t generation = ++timelineLoadGeneration;
    stopMomentumTask(*this);

    const MilestoneWindowCache::Lookup lookup = timelineCache.lookup(repoID);
    if (lookup.lookupCase == MilestoneWindowCache::Lookup::Case::cached && lookup.window) {
        const MilestoneWindow& window = *lookup.window;
        timelineWindow.set(window);
        timelineMotion.set(TimelineScrubMotionReducer::idle(window));
        timelineLoading.set(false);
        syncTimelineLineDiff(window, *timelineMotion);
        finish(done);
        return;
    }

    std::optional<std::int64_t> preserving;
    if (timelineWindow->has_value() && (*timelineWindow)->repoID() == repoID) {
        // Fetched again while the old window stays up and operable.
        timelineRevalidatingRepoID = repoID;
        preserving = (*timelineWindow)->selectedIndex();
    } else {
        timelineWindow.set(std::nullopt);
        timelineMotion.set(std::nullopt);
        timelineRevalidatingRepoID.reset();
        lineDiff.reset();
        timelineLineDiff.set(lineDiff.presentation);
        if (lineDiffDebounceTask) lineDiffDebounceTask->cancel();
        lineDiffDebounceTask.reset();
        lineDiffDebounceRepoID.reset();
    }

    timelineLoading.set(true);
    callWorker<MilestonePage>(
        [repoID, limit = pageSize](DaemonClient& worker) { return worker.milestones(repoID, std::nullopt, limit); },
        [repoID, generation, preserving, done = std::move(done)](SyncStore& store,
                                                                 CallOutcome<MilestonePage> outcome) {
            // A newer load owns every field, `timelineLoading` included.
            if (generation != store.timelineLoadGeneration) {
                finish(done);
                return;
            }
            store.timelineRevalidatingRepoID.reset();
            const std::string name = timelineRepoName(store, repoID);
            if (outcome.value) {
                const MilestonePage& page = *outcome.value;
                store.applyTimelineWindow(MilestoneWindowReducer::revalidate(repoID, name, page, preserving),
                                          std::nullopt);
                if (page.total > 1 && !store.observedRunEver) {
                    store.observedRunEver = true;
                    store.updateOnboarding();
                }
            } else {
                store.lastError.set(sync_model::DaemonErrorMessage::describe(outcome.error));
                // No stale milestones stay up, and nothing is cached, so the
                // next opening fetches again.
                const MilestoneWindow empty = MilestoneWindowReducer::initial(repoID, name, MilestonePage{});
                store.timelineWindow.set(empty);
                store.timelineMotion.set(TimelineScrubMotion{});
                store.syncTimelineLineDiff(empty, *store.timelineMotion);
            }
            store.timelineLoading.set(false);
            finish(done);
        });
}

double SyncStore::timelineDisplayFraction() const {
    if (timelineMotion->has_value()) return (*timelineMotion)->fraction;
    return timelineWindow->has_value() ? (*timelineWindow)->selectedFraction() : 0;
}

void SyncStore::scrubTimeline(double fraction) {
    if (!timelineWindow->has_value()) return;
    stopMomentumTask(*this);
    const TimelineScrubUpdate update = TimelineScrubMotionReducer::drag(**timelineWindow, fraction);
    applyTimelineWindow(update.window, update.motion);
    prefetchIfNeeded(*this);
}

void SyncStore::startTimelineMomentum(double velocity) {
    if (!timelineWindow->has_value()) return;
    if (timelineMomentumTask) timelineMomentumTask->cancel();
    const MilestoneWindow window = **timelineWindow;
    const TimelineScrubMotion from =
        timelineMotion->has_value() ? **timelineMotion : TimelineScrubMotionReducer::idle(window);
    const TimelineScrubUpdate update = TimelineScrubMotionReducer::startMomentum(window, from, velocity);
    applyTimelineWindow(update.window, update.motion);
    if (update.motion.phase != TimelineScrubMotion::Phase::coasting) {
        timelineMomentumTask.reset();
        return;
    }
    auto task = TaskHandle::make();
    timelineMomentumTask = task;
    runMomentumFrames(*this, task);
}

void SyncStore::stepTimeline(std::int64_t count) {
    if (!timelineWindow->has_value()) return;
    stopMomentumTask(*this);
    applyTimelineWindow(MilestoneWindowReducer::step(**timelineWindow, count), std::nullopt);
    prefetchIfNeeded(*this);
}

void SyncStore::cancelTimelineMomentum() {
    stopMomentumTask(*this);
    if (!timelineWindow->has_value() || !timelineMotion->has_value()) return;
    const TimelineScrubUpdate update =
        TimelineScrubMotionReducer::cancel(TimelineScrubUpdate{**timelineWindow, **timelineMotion});
    applyTimelineWindow(update.window, update.motion);
}

void SyncStore::applyTimelineWindow(const MilestoneWindow& window, std::optional<TimelineScrubMotion> motion) {
    timelineWindow.set(window);
    timelineMotion.set(motion ? *motion : TimelineScrubMotionReducer::idle(window));
    // A window being fetched again may be an old one: it must not outlive
    // the fetch in the cache.
    if (timelineRevalidatingRepoID != window.repoID()) timelineCache.store(window);
    syncTimelineLineDiff(window, *timelineMotion);
}

void SyncStore::loadNextMilestonePage(Completion done) {
    if (!timelineWindow->has_value() || !(*timelineWindow)->nextPage() || *timelineLoading) {
        finish(done);
        return;
    }
    const std::int64_t generation = timelineLoadGeneration;
    const std::string repoID = (*timelineWindow)->repoID();
    const std::string page = *(*timelineWindow)->nextPage();
    timelineLoading.set(true);
    callWorker<MilestonePage>(
        [repoID, page, limit = pageSize](DaemonClient& worker) { return worker.milestones(repoID, page, limit); },
        [repoID, generation, done = std::move(done)](SyncStore& store, CallOutcome<MilestonePage> outcome) {
            if (generation != store.timelineLoadGeneration) {
                finish(done);
                return;
            }
            if (outcome.value) {
                if (store.timelineWindow->has_value() && (*store.timelineWindow)->repoID() == repoID) {
                    // The current motion goes on: a drag or a coast is not
                    // interrupted by the page.
                    store.applyTimelineWindow(
                        MilestoneWindowReducer::appendPage(**store.timelineWindow, *outcome.value),
                        *store.timelineMotion);
                }
            } else {
                // The window keeps its cursor, so a later selection change
                // fetches again.
                store.lastError.set(sync_model::DaemonErrorMessage::describe(outcome.error));
            }
            store.timelineLoading.set(false);
            finish(done);
        });
}

bool SyncStore::advanceTimelineMomentum(double elapsed) {
    if (!timelineWindow->has_value() || !timelineMotion->has_value()) return false;
    const TimelineScrubUpdate update =
        TimelineScrubMotionReducer::advance(TimelineScrubUpdate{**timelineWindow, **timelineMotion}, elapsed);
    applyTimelineWindow(update.window, update.motion);
    prefetchIfNeeded(*this);
    if (update.motion.phase == TimelineScrubMotion::Phase::coasting) return true;
    timelineMomentumTask.reset();
    return false;
}

}  // namespace orvel::orvel_menu_bar
