#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"

#include <utility>

#include "OrvelSyncModel/DaemonErrorMessage.hpp"

namespace orvel::orvel_menu_bar {

using sync_model::CallOutcome;
using sync_model::DaemonClient;
using sync_model::RepoStatus;

std::weak_ptr<SyncStore> SyncStore::shared;

std::shared_ptr<SyncStore> SyncStore::make(std::shared_ptr<DaemonClient> client, bool isDemo, StoreRuntime runtime) {
    auto store = std::make_shared<SyncStore>(Key{}, std::move(client), std::move(runtime));
    // Through the publishing setter, as every later write (nobody observes yet).
    store->demoBadge.set(sync_model::DemoBadge{isDemo});
    return store;
}

SyncStore::SyncStore(Key, std::shared_ptr<DaemonClient> client, StoreRuntime runtime)
    : client(std::move(client)), runtime_(std::move(runtime)) {}

SyncStore::~SyncStore() {
    // The client reconnects a subscription every second until it is
    // cancelled; releasing the token alone would leave it running.
    if (token) token->cancel();
    // A drive walk in progress would go on listing page after page for a
    // store that can no longer take its result.
    dropdownWalkStop.request_stop();
}

void SyncStore::onMain(std::function<void(SyncStore&)> work) {
    sync_model::postToOwnerOnMain<SyncStore>(*runtime_.main, weak_from_this(), std::move(work));
}

void SyncStore::sleep(const std::shared_ptr<TaskHandle>& task, std::chrono::nanoseconds duration,
                      std::function<void(SyncStore&, bool cancelled)> resume) {
    task->sleep(runtime_.timer, runtime_.main, duration,
                [weak = weak_from_this(), resume = std::move(resume)](bool cancelled) {
                    if (const auto self = weak.lock()) resume(*self, cancelled);
                });
}

// --- State and lifecycle ---

void SyncStore::start(Completion done) {
    if (token || isStarting) {
        if (done) done();
        return;
    }
    isStarting = true;
    callWorker<std::vector<RepoStatus>>(
        [](DaemonClient& worker) { return worker.currentRepos(); },
        [done = std::move(done)](SyncStore& store, CallOutcome<std::vector<RepoStatus>> outcome) {
            if (outcome.value) {
                store.receiveRepoSnapshot(*outcome.value);
                // Status lines arrive on the client's thread; each becomes a
                // main task of its own, in arrival order, for a store that
                // still exists.
                store.token = store.client->subscribe(
                    [weak = store.weak_from_this(), main = store.runtime_.main](std::vector<RepoStatus> snapshot) {
                        main->post([weak, snapshot = std::move(snapshot)] {
                            if (const auto self = weak.lock()) self->receiveRepoSnapshot(snapshot);
                        });
                    });
                store.isStarting = false;
            } else {
                store.lastError.set(sync_model::DaemonErrorMessage::describe(outcome.error));
                store.daemonUnreachable.set(true);
                std::vector<RepoStatus> offline;
                offline.reserve(store.repos->size());
                for (const auto& known : *store.repos) {
                    RepoStatus copy = known;
                    copy.state = sync_model::RepoSyncState::offline();
                    copy.activity.reset();
                    offline.push_back(std::move(copy));
                }
                store.applyRepoSnapshot(offline);
                store.isStarting = false;
            }
            if (done) done();
        });
}

void SyncStore::receiveRepoSnapshot(const std::vector<RepoStatus>& snapshot) {
    lastError.set(std::nullopt);
    daemonUnreachable.set(false);
    const auto stale = sync_model::TimelineCacheInvalidation::repoIDs(*repos, snapshot);
    for (const auto& repoID : stale) timelineCache.drop(repoID);
    for (const auto& repoID : stale) dropLineDiff(repoID);
    std::optional<std::string> reopen;
    if (overlay->has_value()) {
        if (const auto* open = (*overlay)->as<Overlay::TimeTravel>(); open && stale.contains(open->repoID)) {
            reopen = open->repoID;
        }
    }
    applyRepoSnapshot(snapshot);
    if (reopen) onMain([repoID = *reopen](SyncStore& store) { store.loadTimeline(repoID); });
}

void SyncStore::applyRepoSnapshot(const std::vector<RepoStatus>& snapshot) {
    repos.set(sync_model::RepoListReducer::reconcile(snapshot));
    aggregate.set(sync_model::MenuBarReducer::aggregate(*repos));
    updateOnboarding();
    onMain([](SyncStore& store) { store.refreshEncryptionTiers(); });
}

void SyncStore::reconnect(Completion done) {
    if (token) token->cancel();
    token.reset();
    start(std::move(done));
}

void SyncStore::stopLiveUpdates() {
    if (token) token->cancel();
    token.reset();
}

void SyncStore::reconnectIfNeeded(Completion done) {
    if (token && !lastError->has_value()) {
        if (done) done();
        return;
    }
    reconnect(std::move(done));
}

void SyncStore::suspendSharedSubscription() {
    const auto store = shared.lock();
    if (!store) return;
    if (store->token) store->token->cancel();
    store->token.reset();
}

void SyncStore::resumeSharedSubscription(sync_model::MainExecutor& main, Completion done) {
    main.post([done = std::move(done)]() mutable {
        if (const auto store = shared.lock()) {
            store->start(std::move(done));
        } else if (done) {
            done();
        }
    });
}

}  // namespace orvel::orvel_menu_bar
