#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OrvelSyncModel/WorkerClient/DaemonClient.hpp"

namespace orvel::sync_model {

// The in-memory demonstration worker: answers every worker operation from a
// small demonstration data set, with the same records and errors as the
// socket client and the real worker's parameter error texts. No socket, file,
// timer or log is involved. One mutex guards all state; subscribers are
// called after it is released, on the calling thread.
class FakeDaemonClient final : public DaemonClient {
public:
    using EncryptionTier = RepoSettings::EncryptionTier;

    explicit FakeDaemonClient(std::vector<RepoStatus> repos = {}, bool reachable = true,
                              std::map<std::string, EncryptionTier> encryptionTiers = {},
                              std::set<std::string> provisionRepoNotEmptyOncePaths = {},
                              std::optional<std::string> recoverError = std::nullopt);

    // The three sample projects under `sitesParent` ("<home>/Sites" normally).
    static std::vector<RepoStatus> sampleRepos(const std::filesystem::path& sitesParent);

    // Control operations (not worker methods; never throw).
    void setReachable(bool reachable);
    void setRestoreError(std::optional<std::string> error);
    void push(const std::string& repoID, const RepoSyncState& state);
    std::optional<std::string> lastPreparePhrase() const;
    std::optional<std::string> lastPrepareMode() const;
    std::vector<std::string> discardedScopeIDs() const;

    std::vector<RepoStatus> currentRepos() override;
    RepoSyncState pull(const std::string& repoID) override;
    std::shared_ptr<SubscriptionToken> subscribe(StatusCallback onChange) override;
    MilestonePage milestones(const std::string& repoID, const std::optional<std::string>& page,
                             std::optional<std::int64_t> limit) override;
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

    // Fixed texts of the demonstration encrypted scopes.
    static constexpr const char* recoveredProviderID = "portable-recovery";
    static constexpr const char* enrolledProviderID = "keychain-device";
    static constexpr const char* keyIDPrefix = "demo-key";
    static constexpr const char* secondReadmeName = "readme.md";

private:
    struct Subscribers;
    using Lock = std::unique_lock<std::mutex>;

    // Takes the lock and checks reachability (throws daemonUnreachable).
    Lock guarded() const;
    // Snapshot of the projects and callbacks under the held lock, then calls
    // them after releasing it.
    void publish(Lock& lock);
    RepoStatus& findOrAddProject(const std::string& path);

    // Shared with the subscription tokens, which may outlive the client or
    // be cancelled while it is being destroyed; it also owns the one mutex
    // that guards every field, so a token never locks a destroyed mutex.
    std::shared_ptr<Subscribers> subscribers_;
    std::mutex& lock_;
    std::vector<RepoStatus> repos_;
    bool reachable_;
    std::map<std::string, EncryptionTier> encryptionTiers_;
    std::set<std::string> provisionRepoNotEmptyOncePaths_;
    std::optional<std::string> recoverError_;
    std::int64_t enrollCounter_ = 0;
    std::map<std::string, std::string> pendingRequests_;
    std::optional<std::string> restoreError_;
    std::optional<std::string> lastPreparePhrase_;
    std::optional<std::string> lastPrepareMode_;
    std::vector<std::string> discardedScopeIDs_;
};

}  // namespace orvel::sync_model
