/*
 * Looks up, pulls, adds and removes the projects the store lists. Each operation sends its request
 * through callWorker and handles the reply in a callback that gets the store back, reports a
 * failure in lastError and then runs the caller's completion. Adding and removing send the changed
 * list through RepoListReducer and applyRepoSnapshot, and hold a progress field from the request
 * until the reply. Pulling all projects chains single pulls over a fixed queue.
 */
#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"

namespace orvel::orvel_menu_bar {

using sync_model::CallOutcome;
using sync_model::DaemonClient;
using sync_model::DaemonErrorMessage;
using sync_model::RepoListAction;
namespace RepoListReducer = sync_model::RepoListReducer;
using sync_model::RepoStatus;
using sync_model::RepoSyncState;

namespace {

// Pulls the projects of `queue` from `next` on, one call at a time, in order.
// Each failure replaces `lastError`; the run goes on with the next project.
void pullEach(SyncStore& store, std::shared_ptr<const std::vector<std::string>> queue, std::size_t next,
              SyncStore::Completion done) {
    // Also covers an empty queue, which completes at once. With three projects the calls run for
    // 0, 1 and 2, and the step with 3 reports the end.
    if (next >= queue->size()) {
        if (done) done();
        return;
    }
    // Copied out, since the queue is moved into the reply callback below.
    const std::string repoID = (*queue)[next];
    store.callWorker<RepoSyncState>(
        [repoID](DaemonClient& worker) { return worker.pull(repoID); },
        [queue = std::move(queue), next, done = std::move(done)](SyncStore& self,
                                                                 CallOutcome<RepoSyncState> outcome) mutable {
            if (outcome.error) self.lastError.set(DaemonErrorMessage::describe(outcome.error));
            pullEach(self, std::move(queue), next + 1, std::move(done));
        });
}

}  // namespace

// Returns a copy, so the result stays usable after the list is replaced. An unknown identifier
// gives no value.
std::optional<RepoStatus> SyncStore::repo(const std::string& id) const {
    const auto& listed = *repos;
    const auto found = std::find_if(listed.begin(), listed.end(), [&](const RepoStatus& r) { return r.repoID == id; });
    if (found == listed.end()) return std::nullopt;
    return *found;
}

void SyncStore::syncNow(const std::string& repoID, Completion done) {
    // The state after the pull arrives with the live status; the reply is
    // not used.
    callWorker<RepoSyncState>([repoID](DaemonClient& worker) { return worker.pull(repoID); },
                              [done = std::move(done)](SyncStore& store, CallOutcome<RepoSyncState> outcome) {
                                  if (outcome.error) store.lastError.set(DaemonErrorMessage::describe(outcome.error));
                                  if (done) done();
                              });
}

// Pulls one project after another and calls `done` once, after the last reply, even if some pulls
// failed. As each failure overwrites lastError, the last one is what remains.
void SyncStore::syncAll(Completion done) {
    // The projects listed now; later changes of the list do not change the run.
    auto queue = std::make_shared<std::vector<std::string>>();
    queue->reserve(repos->size());
    for (const auto& listed : *repos) queue->push_back(listed.repoID);
    pullEach(*this, std::move(queue), 0, std::move(done));
}

// An empty path ends here with `done` called, before the progress flag or the last error is
// touched.
void SyncStore::addRepo(const std::string& path, const std::optional<std::string>& repoID, Completion done) {
    if (path.empty()) {
        if (done) done();
        return;
    }
    addingRepo.set(true);
    lastError.set(std::nullopt);
    callWorker<RepoStatus>([path, repoID](DaemonClient& worker) { return worker.addRepo(path, repoID); },
                           [done = std::move(done)](SyncStore& store, CallOutcome<RepoStatus> outcome) {
                               if (outcome.value) {
                                   // Reduced against the list as it is when the reply comes, so
                                   // changes made while the worker was adding are kept.
                                   store.applyRepoSnapshot(RepoListReducer::apply(
                                       *store.repos, RepoListAction::addRepo(std::move(*outcome.value))));
                               } else {
                                   store.lastError.set(std::string(addRepoFailurePrefix) +
                                                       DaemonErrorMessage::describe(outcome.error));
                               }
                               // Reached on success and failure alike; otherwise the store would
                               // go on showing an addition in progress. It is cleared before
                               // `done`, so the completion sees the finished state.
                               store.addingRepo.set(false);
                               if (done) done();
                           });
}

// Names the project being removed while the call runs, and clears the store's traces of it only
// after the worker has confirmed. On failure the project stays listed with its caches intact.
void SyncStore::stopWatching(const std::string& repoID, Completion done) {
    removingRepo.set(repoID);
    lastError.set(std::nullopt);
    callWorker<std::string>(
        [repoID](DaemonClient& worker) { return worker.removeRepo(repoID); },
        [done = std::move(done)](SyncStore& store, CallOutcome<std::string> outcome) {
            if (outcome.value) {
                // The project the worker removed, which is what is forgotten,
                // even when it differs from the one asked for.
                const std::string removed = std::move(*outcome.value);
                // The cached timeline, the line diff and the tier are kept apart from the list, so
                // removing the list entry alone would leave them behind.
                store.timelineCache.drop(removed);
                store.dropLineDiff(removed);
                store.applyRepoSnapshot(RepoListReducer::apply(*store.repos, RepoListAction::removeRepo(removed)));
                store.encryptionTiers.modify([&](auto& tiers) { tiers.erase(removed); });
                if (store.overlay->has_value()) {
                    // Only the settings panel of the removed project is closed. Settings open for
                    // another project, or a panel of another kind, stay up.
                    if (const auto* open = (*store.overlay)->as<Overlay::Settings>(); open && open->repoID == removed) {
                        store.closeOverlay();
                    }
                }
            } else {
                store.lastError.set(std::string(stopWatchingFailurePrefix) +
                                    DaemonErrorMessage::describe(outcome.error));
            }
            store.removingRepo.set(std::nullopt);
            if (done) done();
        });
}

}  // namespace orvel::orvel_menu_bar
