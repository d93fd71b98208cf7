#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"

#include <utility>

#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"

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
                // Status lines and connection events arrive on the client's
                // thread; each becomes a main task of its own, in arrival
                // order, for a store that still exists.
                const std::int64_t subscription = ++store.liveSubscription_;
                store.subscriptionInterrupted_ = false;
                const auto weak = store.weak_from_this();
                const auto main = store.runtime_.main;
                store.token = store.client->subscribeWithConnectionEvents(
                    [weak, main](std::vector<RepoStatus> snapshot) {
                        main->post([weak, snapshot = std::move(snapshot)] {
                            if (const auto self = weak.lock()) self->receiveRepoSnapshot(snapshot);
                        });
                    },
                    [weak, main, subscription](sync_model::SubscriptionEvent event) {
                        main->post([weak, subscription, event = std::move(event)] {
                            if (const auto self = weak.lock()) self->receiveSubscriptionEvent(subscription, event);
                        });
                    });
                store.isStarting = false;
            } else {
                store.showWorkerUnreachable(outcome.error);
                store.isStarting = false;
            }
            if (done) done();
        });
}

void SyncStore::showWorkerUnreachable(const std::exception_ptr& error) {
    lastError.set(sync_model::DaemonErrorMessage::describe(error));
    daemonUnreachable.set(true);
    std::vector<RepoStatus> offline;
    offline.reserve(repos->size());
    for (const auto& known : *repos) {
        RepoStatus copy = known;
        copy.state = sync_model::RepoSyncState::offline();
        copy.activity.reset();
        offline.push_back(std::move(copy));
    }
    applyRepoSnapshot(offline);
}

void SyncStore::receiveSubscriptionEvent(std::int64_t subscription, const sync_model::SubscriptionEvent& event) {
    // A subscription cancelled since (a reconnect, the suspend hook) or
    // replaced by a newer one no longer speaks for the worker.
    if (!token || subscription != liveSubscription_) return;
    using Kind = sync_model::SubscriptionEvent::Kind;
    switch (event.kind) {
        case Kind::streamEnded:
            subscriptionInterrupted_ = true;
            break;
        case Kind::connectionFailed:
            subscriptionInterrupted_ = true;
            // Once: the subscription keeps retrying, each failure alike.
            if (!*daemonUnreachable) showWorkerUnreachable(event.error);
            break;
        case Kind::connected:
            // The first connection after a break: what changed meanwhile
            // came on no stream.
            if (std::exchange(subscriptionInterrupted_, false)) relistAfterReconnection(subscription);
            break;
    }
}

void SyncStore::relistAfterReconnection(std::int64_t subscription) {
    callWorker<std::vector<RepoStatus>>(
        [](DaemonClient& worker) { return worker.currentRepos(); },
        [subscription](SyncStore& store, CallOutcome<std::vector<RepoStatus>> outcome) {
            if (!store.token || subscription != store.liveSubscription_) return;
            if (outcome.value) {
                store.receiveRepoSnapshot(*outcome.value);
            } else {
                // Connected, yet no answer (a socket that takes connections
                // for a worker that is gone): the next connection lists again.
                store.subscriptionInterrupted_ = true;
                if (!*store.daemonUnreachable) store.showWorkerUnreachable(outcome.error);
            }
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
