/*
 * Wraps a worker client so that each call first leaves a method name and the calling thread in a
 * list and then goes on to the wrapped client with its arguments and result unchanged. The
 * overrides share one private helper for the recording, and calls() hands the list to the test.
 * The lock covers the list alone and is free again before the wrapped client runs, so a call that
 * blocks there holds up neither other callers nor a test reading the list.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OrvelSyncModel/WorkerClient/DaemonClient.hpp"

namespace orvel::test_support {

// Passes every call on to another worker client and records which method
// ran on which thread, so a test can tell that blocking worker calls stay
// off the main thread. Safe from any thread.
class RecordingDaemonClient final : public sync_model::DaemonClient {
public:
    // Equality compares the method and the thread, so the same method called from two threads
    // gives two different records. A test can therefore compare the whole list with an expected
    // one.
    struct Call {
        std::string method;
        std::thread::id thread;
        bool operator==(const Call&) const = default;
    };

    // The wrapped client must not be null, since the overrides use it without a check. It is
    // shared, so a test can keep its own pointer to script or inspect it.
    explicit RecordingDaemonClient(std::shared_ptr<sync_model::DaemonClient> inner) : inner_(std::move(inner)) {}

    // Returns a copy made under the lock; calls recorded later do not appear in it.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // The comma operator finishes its left side before it starts the right one and yields the
    // right one's value. The record is thus in the list before the worker call begins, and it
    // stays there if that call blocks or throws. The other overrides that return a value work the
    // same way.
    std::vector<sync_model::RepoStatus> currentRepos() override { return (note("sync.status"), inner_->currentRepos()); }
    sync_model::RepoSyncState pull(const std::string& repoID) override { return (note("sync.pull"), inner_->pull(repoID)); }
    // Only the act of subscribing is recorded. The callback goes to the wrapped client as it is,
    // so the threads on which it later runs do not show up in calls().
    std::shared_ptr<sync_model::SubscriptionToken> subscribe(sync_model::StatusCallback onChange) override {
        return (note("sync.subscribe"), inner_->subscribe(std::move(onChange)));
    }
    std::shared_ptr<sync_model::SubscriptionToken> subscribeWithConnectionEvents(
        sync_model::StatusCallback onChange, sync_model::SubscriptionEventCallback onConnection) override {
        // Recorded under the same name as subscribe(), so calls() does not tell the two ways of
        // subscribing apart.
        return (note("sync.subscribe"),
                inner_->subscribeWithConnectionEvents(std::move(onChange), std::move(onConnection)));
    }
    sync_model::MilestonePage milestones(const std::string& repoID, const std::optional<std::string>& page,
                                         std::optional<std::int64_t> limit) override {
        return (note("timeline.milestones"), inner_->milestones(repoID, page, limit));
    }
    sync_model::MilestoneLineDiff lineDiff(const std::string& repoID, const std::string& snapshotID) override {
        return (note("timeline.lineDiff"), inner_->lineDiff(repoID, snapshotID));
    }
    sync_model::RestoreResult restore(const std::string& repoID, const std::string& commit,
                                      const std::optional<std::string>& label,
                                      const std::optional<std::vector<std::string>>& paths) override {
        return (note("restore.to"), inner_->restore(repoID, commit, label, paths));
    }
    std::vector<sync_model::GhostHit> ghostFind(const std::string& repoID, const std::string& query) override {
        return (note("ghost.find"), inner_->ghostFind(repoID, query));
    }
    std::vector<sync_model::ReviewSummary> reviews(const std::string& repoID) override {
        return (note("review.list"), inner_->reviews(repoID));
    }
    sync_model::ReviewSummary submitReview(const std::string& repoID, const std::string& reviewId,
                                           sync_model::ReviewDecision decision,
                                           const std::optional<std::string>& note) override {
        // The parameter `note` hides the method of that name here, so the method has to be reached
        // through `this`.
        return (this->note("review.submit"), inner_->submitReview(repoID, reviewId, decision, note));
    }
    std::vector<sync_model::OmniHit> search(const std::string& repoID, const std::string& query) override {
        return (note("omni.search"), inner_->search(repoID, query));
    }
    sync_model::BrokerStatus brokerStatus(const std::string& repoID) override {
        return (note("broker.status"), inner_->brokerStatus(repoID));
    }
    sync_model::RepoSettings settings(const std::string& repoID) override {
        return (note("repo.settings"), inner_->settings(repoID));
    }
    sync_model::RepoStatus addRepo(const std::string& path, const std::optional<std::string>& repoID) override {
        return (note("repo.add"), inner_->addRepo(path, repoID));
    }
    std::vector<sync_model::RepoStatus> listRepos() override { return (note("repo.list"), inner_->listRepos()); }
    sync_model::ProvisionResult provisionScope(const std::string& path,
                                               const std::string& recoveryPassphrase) override {
        return (note("provision.scope"), inner_->provisionScope(path, recoveryPassphrase));
    }
    sync_model::RecoveryPrepareResult prepareRecovery(const std::string& path, const std::string& recoveryPassphrase,
                                                      sync_model::RecoveryPhraseMode phraseMode) override {
        return (note("recovery.prepare"), inner_->prepareRecovery(path, recoveryPassphrase, phraseMode));
    }
    void discardRecovery(const std::string& path, const std::string& scopeId) override {
        note("recovery.discard");
        inner_->discardRecovery(path, scopeId);
    }
    sync_model::RecoveryEnrollResult recoverScope(const std::string& path,
                                                  const std::string& recoveryMaterial) override {
        return (note("recover.scope"), inner_->recoverScope(path, recoveryMaterial));
    }
    sync_model::EnrollRequestResult enrollRequest(const std::string& path) override {
        return (note("enroll.request"), inner_->enrollRequest(path));
    }
    sync_model::EnrollDeviceResult enrollDevice(const std::string& path, const std::string& requestToken) override {
        return (note("enroll.device"), inner_->enrollDevice(path, requestToken));
    }
    sync_model::EnrollFinishResult enrollFinish(const std::string& path, const std::string& grantToken) override {
        return (note("enroll.finish"), inner_->enrollFinish(path, grantToken));
    }
    std::string removeRepo(const std::string& repoID) override {
        return (note("repo.remove"), inner_->removeRepo(repoID));
    }
    std::vector<sync_model::ActivityHistoryEntry> activityHistory(std::optional<std::int64_t> limit) override {
        return (note("activity.history"), inner_->activityHistory(limit));
    }
    sync_model::ContentPage enumerateContent(const std::string& container,
                                             const std::optional<std::string>& page) override {
        return (note("content.enumerate"), inner_->enumerateContent(container, page));
    }

private:
    // Must run on the caller's own thread, because it stores the id of the thread it runs on.
    // Records stand in the order in which callers got the lock, which need not be the order in
    // which the wrapped calls finish.
    void note(const char* method) {
        std::lock_guard lock(mutex_);
        calls_.push_back(Call{method, std::this_thread::get_id()});
    }

    std::shared_ptr<sync_model::DaemonClient> inner_;
    // Guards calls_ only; mutable so that the const calls() can lock it.
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

}  // namespace orvel::test_support
