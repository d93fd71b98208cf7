#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>

#include "OrvelSyncModel/WorkerClient/DaemonClient.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonRuntimeInfo.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "OrvelSyncModel/WorkerClient/UnixLineSocket.hpp"
#include "Platform/Log/Logger.hpp"

namespace orvel::sync_model {

// The pauses of the status subscription: after a failed connection the first
// retry waits `initialBackoff`, each further one twice as long up to
// `maxBackoff`; after a connected stream ends, `reconnectDelay`.
struct SubscriptionTiming {
    std::chrono::milliseconds initialBackoff{1000};
    std::chrono::milliseconds maxBackoff{30000};
    std::chrono::milliseconds reconnectDelay{1000};

    std::chrono::milliseconds nextBackoff(std::chrono::milliseconds current) const {
        return std::min(current * 2, maxBackoff);
    }
};

// One running status subscription of the socket client.
class SocketStatusSubscription;

// The worker client over the worker's Unix socket: every operation is one
// request line and one reply line on its own connection, decoded by the
// method's decoder; nothing is pooled, retried or cached.
class DaemonSocketClient final : public DaemonClient {
public:
    struct Options {
        // Where onChange runs; a private serial thread when absent.
        std::shared_ptr<MainExecutor> mainExecutor;
        // Diagnostics of the status subscription ("orvel: subscribe ...");
        // when absent, each is one line on standard error holding the
        // message alone.
        std::optional<platform::log::Logger> logger;
        SubscriptionTiming timing;
    };

    DaemonSocketClient(std::string socketPath, double requestTimeout,
                       std::shared_ptr<DaemonRuntimeAccessGate> accessGate = nullptr, Options options = {});
    explicit DaemonSocketClient(std::shared_ptr<const UnixLineSocket> socket, Options options = {});

    const UnixLineSocket& socket() const { return *socket_; }

    // Not part of DaemonClient: the application checks the worker's protocol
    // with it before relying on the worker.
    DaemonRuntimeInfo runtimeInfo();

    std::vector<RepoStatus> currentRepos() override;
    RepoSyncState pull(const std::string& repoID) override;
    std::shared_ptr<SubscriptionToken> subscribe(StatusCallback onChange) override;
    // Tells `onConnection`, on the main executor and in order with the status
    // lines, of every stream connected, every connection that failed and
    // every stream that ended uncancelled.
    std::shared_ptr<SubscriptionToken> subscribeWithConnectionEvents(StatusCallback onChange,
                                                                     SubscriptionEventCallback onConnection) override;
    // The subscription itself, for callers that also wait for its end.
    std::shared_ptr<SocketStatusSubscription> startSubscription(StatusCallback onChange,
                                                                SubscriptionEventCallback onConnection = {});

    MilestonePage milestones(const std::string& repoID, const std::optional<std::string>& page,
                             std::optional<std::int64_t> limit) override;
    MilestoneLineDiff lineDiff(const std::string& repoID, const std::string& snapshotID) override;
    RestoreResult restore(const std::string& repoID, const std::string& commit,
                          const std::optional<std::string>& label,
                          const std::optional<std::vector<std::string>>& paths) override;
    std::vector<GhostHit> ghostFind(const std::string& repoID, const std::string& query) override;
    std::vector<ReviewSummary> reviews(const std::string& repoID) override;
    ReviewSummary submitReview(const std::string& repoID, const std::string& reviewId, ReviewDecision decision,
                               const std::optional<std::string>& note) override;
    std::vector<OmniHit> search(const std::string& repoID, const std::string& query) override;
    BrokerStatus brokerStatus(const std::string& repoID) override;
    RepoSettings settings(const std::string& repoID) override;
    RepoStatus addRepo(const std::string& path, const std::optional<std::string>& repoID) override;
    std::vector<RepoStatus> listRepos() override;
    ProvisionResult provisionScope(const std::string& path, const std::string& recoveryPassphrase) override;
    RecoveryPrepareResult prepareRecovery(const std::string& path, const std::string& recoveryPassphrase,
                                          RecoveryPhraseMode phraseMode) override;
    void discardRecovery(const std::string& path, const std::string& scopeId) override;
    RecoveryEnrollResult recoverScope(const std::string& path, const std::string& recoveryMaterial) override;
    EnrollRequestResult enrollRequest(const std::string& path) override;
    EnrollDeviceResult enrollDevice(const std::string& path, const std::string& requestToken) override;
    EnrollFinishResult enrollFinish(const std::string& path, const std::string& grantToken) override;
    std::string removeRepo(const std::string& repoID) override;
    std::vector<ActivityHistoryEntry> activityHistory(std::optional<std::int64_t> limit) override;
    ContentPage enumerateContent(const std::string& container, const std::optional<std::string>& page) override;

private:
    std::string exchange(const class DaemonRequest& request) const;

    std::shared_ptr<const UnixLineSocket> socket_;
    std::shared_ptr<MainExecutor> mainExecutor_;
    platform::log::Logger logger_;
    SubscriptionTiming timing_;
};

class SocketStatusSubscription {
public:
    SocketStatusSubscription(const SocketStatusSubscription&) = delete;
    SocketStatusSubscription& operator=(const SocketStatusSubscription&) = delete;

    // Sets the flag, closes the current stream connection and wakes a pause.
    void cancel();
    bool isCancelled() const { return cancelled_.get(); }
    // Blocks until the background loop has ended; false on timeout.
    bool waitUntilEnded(std::chrono::milliseconds timeout) const;
    // Status lines that could not be decoded and were skipped.
    int skippedLines() const;

private:
    friend class DaemonSocketClient;
    SocketStatusSubscription(std::shared_ptr<const UnixLineSocket> socket, StatusCallback onChange,
                             SubscriptionEventCallback onConnection, std::shared_ptr<MainExecutor> executor,
                             platform::log::Logger logger, SubscriptionTiming timing);

    void run();
    // Sleeps unless cancelled; a cancellation ends the pause early.
    void pause(std::chrono::milliseconds duration);
    void handleLine(const std::string& line);
    // Tells the connection's callback, when there is one, on the executor.
    void tell(SubscriptionEvent event);
    void markEnded();

    std::shared_ptr<const UnixLineSocket> socket_;
    StatusCallback onChange_;
    SubscriptionEventCallback onConnection_;
    std::shared_ptr<MainExecutor> executor_;
    platform::log::Logger logger_;
    SubscriptionTiming timing_;
    AtomicFlag cancelled_;
    StreamFDBox connection_;
    mutable std::mutex lock_;  // guards ended_ and skipped_; wakes pauses and waiters
    mutable std::condition_variable wake_;
    bool ended_ = false;
    int skipped_ = 0;
};

}  // namespace orvel::sync_model
