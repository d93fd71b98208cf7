#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OrvelSyncModel/ActivityHistory.hpp"
#include "OrvelSyncModel/DriveContent/ContentItem.hpp"
#include "OrvelSyncModel/WorkerClient/EncryptedScopeResults.hpp"
#include "OrvelSyncModel/Presentation/MilestoneLineDiff.hpp"
#include "OrvelSyncModel/WorkerClient/RecoveryPhraseMode.hpp"
#include "OrvelSyncModel/RepoSettings.hpp"
#include "OrvelSyncModel/Presentation/RepoStatus.hpp"
#include "OrvelSyncModel/ReviewDecision.hpp"
#include "OrvelSyncModel/ReviewSummary.hpp"
#include "OrvelSyncModel/Presentation/TimelineMilestone.hpp"

namespace orvel::sync_model {

// Cancels one status subscription, once. Dropping it does not cancel.
class SubscriptionToken {
public:
    explicit SubscriptionToken(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    SubscriptionToken(const SubscriptionToken&) = delete;
    SubscriptionToken& operator=(const SubscriptionToken&) = delete;

    // Idempotent; any thread.
    void cancel() {
        std::lock_guard guard(lock_);
        if (cancelled_) return;
        cancelled_ = true;
        if (cancel_) cancel_();
    }
    bool isCancelled() const {
        std::lock_guard guard(lock_);
        return cancelled_;
    }

private:
    std::function<void()> cancel_;
    bool cancelled_ = false;
    mutable std::mutex lock_;
};

using StatusCallback = std::function<void(std::vector<RepoStatus>)>;

// What a status subscription tells of its connection to the worker, besides
// the status lines: a stream connected, a connection that could not be made
// (with why), and a connected stream that ended without being cancelled.
// Told where and in the order the status lines are.
struct SubscriptionEvent {
    enum class Kind { connected, connectionFailed, streamEnded };
    Kind kind = Kind::connected;
    // Why the connection failed; null for the other kinds.
    std::exception_ptr error;
};
using SubscriptionEventCallback = std::function<void(SubscriptionEvent)>;

// The interface to the worker: one operation per worker method, plus the
// status subscription. Operations block the calling thread for at most the
// client's request timeout, so callers run them off the user-interface
// thread. Failures are DaemonError and DaemonProtocolError. Operations 4 to
// 24 fail with DaemonError::unsupported() unless an implementation offers them.
class DaemonClient {
public:
    virtual ~DaemonClient() = default;

    virtual std::vector<RepoStatus> currentRepos() = 0;
    virtual RepoSyncState pull(const std::string& repoID) = 0;
    virtual std::shared_ptr<SubscriptionToken> subscribe(StatusCallback onChange) = 0;
    // The same subscription, also telling `onConnection` how its connection
    // fares. A client without connections (the demonstration worker) tells
    // nothing: the default subscribes with `onChange` alone.
    virtual std::shared_ptr<SubscriptionToken> subscribeWithConnectionEvents(StatusCallback onChange,
                                                                             SubscriptionEventCallback onConnection);
    virtual MilestonePage milestones(const std::string& repoID, const std::optional<std::string>& page,
                                     std::optional<std::int64_t> limit);
    virtual MilestoneLineDiff lineDiff(const std::string& repoID, const std::string& snapshotID);
    virtual RestoreResult restore(const std::string& repoID, const std::string& commit,
                                  const std::optional<std::string>& label,
                                  const std::optional<std::vector<std::string>>& paths);
    virtual std::vector<GhostHit> ghostFind(const std::string& repoID, const std::string& query);
    virtual std::vector<ReviewSummary> reviews(const std::string& repoID);
    virtual ReviewSummary submitReview(const std::string& repoID, const std::string& reviewId,
                                       ReviewDecision decision, const std::optional<std::string>& note);
    virtual std::vector<OmniHit> search(const std::string& repoID, const std::string& query);
    virtual BrokerStatus brokerStatus(const std::string& repoID);
    virtual RepoSettings settings(const std::string& repoID);
    virtual RepoStatus addRepo(const std::string& path, const std::optional<std::string>& repoID);
    virtual std::vector<RepoStatus> listRepos();
    virtual ProvisionResult provisionScope(const std::string& path, const std::string& recoveryPassphrase);
    virtual RecoveryPrepareResult prepareRecovery(const std::string& path, const std::string& recoveryPassphrase,
                                                  RecoveryPhraseMode phraseMode);
    virtual void discardRecovery(const std::string& path, const std::string& scopeId);
    virtual RecoveryEnrollResult recoverScope(const std::string& path, const std::string& recoveryMaterial);
    virtual EnrollRequestResult enrollRequest(const std::string& path);
    virtual EnrollDeviceResult enrollDevice(const std::string& path, const std::string& requestToken);
    virtual EnrollFinishResult enrollFinish(const std::string& path, const std::string& grantToken);
    virtual std::string removeRepo(const std::string& repoID);
    virtual std::vector<ActivityHistoryEntry> activityHistory(std::optional<std::int64_t> limit);
    virtual ContentPage enumerateContent(const std::string& container, const std::optional<std::string>& page);
};

}  // namespace orvel::sync_model
