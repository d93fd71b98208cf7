#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "OrvelSyncModel/WorkerClient/DaemonClient.hpp"

namespace orvel::test_support {

// A worker client whose every reply the test gives by hand. Each call is
// recorded (method, arguments, calling thread) and then either answered at
// once from a reply scripted ahead for its method, or held: the calling
// thread blocks until the test releases that call with a result or an
// error, in any order. Subscriptions are recorded and fed by `push`; their
// tokens record cancellation. Safe from any thread.
//
// Held calls block the thread that makes them, so a store under test runs
// them on real threads (a thread pool); replies scripted ahead also suit a
// manual background executor. `closeHeld` (also run by the destructor) fails
// every held and later call with DaemonError::daemonUnreachable, so pools
// can join.
class ScriptedDaemonClient final : public sync_model::DaemonClient {
public:
    struct Call {
        std::size_t index = 0;  // position among all calls, from 0
        std::string method;     // the worker method ("sync.status", "repo.settings", ...)
        nlohmann::json arguments = nlohmann::json::object();  // by parameter name; null for an absent optional
        std::thread::id thread;
        bool answered = false;
    };

    static constexpr std::chrono::milliseconds defaultWait{10'000};

    ScriptedDaemonClient() = default;
    ~ScriptedDaemonClient() override;
    ScriptedDaemonClient(const ScriptedDaemonClient&) = delete;
    ScriptedDaemonClient& operator=(const ScriptedDaemonClient&) = delete;

    // Replies scripted ahead: the next call of `method` gets the oldest.
    template <class T>
    void script(const std::string& method, T value) {
        scriptReply(method, Reply{std::any(std::move(value)), nullptr});
    }
    void scriptFailure(const std::string& method, std::exception_ptr error);
    template <class E>
    void scriptError(const std::string& method, E error) {
        scriptFailure(method, std::make_exception_ptr(std::move(error)));
    }

    // Releases the held call with this index. False (and a test failure)
    // when no such call is held.
    template <class T>
    bool release(std::size_t index, T value) {
        return releaseCall(index, Reply{std::any(std::move(value)), nullptr});
    }
    bool releaseFailure(std::size_t index, std::exception_ptr error);
    template <class E>
    bool releaseError(std::size_t index, E error) {
        return releaseFailure(index, std::make_exception_ptr(std::move(error)));
    }
    // Waits (up to `defaultWait`) for a held call of `method` and returns the
    // oldest one's index.
    std::optional<std::size_t> heldCall(const std::string& method) const;
    // Releases the oldest held call of `method`, waiting for one to arrive.
    template <class T>
    bool releaseNext(const std::string& method, T value) {
        const auto index = heldCall(method);
        return index && release(*index, std::move(value));
    }
    template <class E>
    bool releaseNextError(const std::string& method, E error) {
        const auto index = heldCall(method);
        return index && releaseError(*index, std::move(error));
    }
    void closeHeld();
    // Whether a call with no reply scripted ahead is held (the default) or
    // fails at once with DaemonError::daemonUnreachable. A test whose
    // calls run on its own thread cannot release a held call: it does not
    // hold them.
    void holdUnscriptedCalls(bool hold);

    std::vector<Call> calls() const;
    std::vector<Call> calls(const std::string& method) const;
    std::size_t callCount(const std::string& method) const;
    std::size_t heldCount() const;
    // Blocks until `count` calls (of `method`, when given) were made or the
    // wait runs out; returns whether the count was reached.
    bool waitForCalls(std::size_t count, const std::optional<std::string>& method = std::nullopt,
                      std::chrono::milliseconds realTimeLimit = defaultWait) const;

    // Calls every subscription not cancelled with `snapshot`, on this thread.
    void push(const std::vector<sync_model::RepoStatus>& snapshot);
    // Tells every subscription not cancelled that asked for connection
    // events of `event`, on this thread.
    void tellConnection(const sync_model::SubscriptionEvent& event);
    std::size_t subscriptionCount() const;
    std::size_t liveSubscriptionCount() const;

    std::vector<sync_model::RepoStatus> currentRepos() override;
    sync_model::RepoSyncState pull(const std::string& repoID) override;
    std::shared_ptr<sync_model::SubscriptionToken> subscribe(sync_model::StatusCallback onChange) override;
    std::shared_ptr<sync_model::SubscriptionToken> subscribeWithConnectionEvents(
        sync_model::StatusCallback onChange, sync_model::SubscriptionEventCallback onConnection) override;
    sync_model::MilestonePage milestones(const std::string& repoID, const std::optional<std::string>& page,
                                         std::optional<std::int64_t> limit) override;
    sync_model::MilestoneLineDiff lineDiff(const std::string& repoID, const std::string& snapshotID) override;
    sync_model::RestoreResult restore(const std::string& repoID, const std::string& commit,
                                      const std::optional<std::string>& label,
                                      const std::optional<std::vector<std::string>>& paths) override;
    std::vector<sync_model::GhostHit> ghostFind(const std::string& repoID, const std::string& query) override;
    std::vector<sync_model::ReviewSummary> reviews(const std::string& repoID) override;
    sync_model::ReviewSummary submitReview(const std::string& repoID, const std::string& reviewId,
                                           sync_model::ReviewDecision decision,
                                           const std::optional<std::string>& note) override;
    std::vector<sync_model::OmniHit> search(const std::string& repoID, const std::string& query) override;
    sync_model::BrokerStatus brokerStatus(const std::string& repoID) override;
    sync_model::RepoSettings settings(const std::string& repoID) override;
    sync_model::RepoStatus addRepo(const std::string& path, const std::optional<std::string>& repoID) override;
    std::vector<sync_model::RepoStatus> listRepos() override;
    sync_model::ProvisionResult provisionScope(const std::string& path,
                                               const std::string& recoveryPassphrase) override;
    sync_model::RecoveryPrepareResult prepareRecovery(const std::string& path, const std::string& recoveryPassphrase,
                                                      sync_model::RecoveryPhraseMode phraseMode) override;
    void discardRecovery(const std::string& path, const std::string& scopeId) override;
    sync_model::RecoveryEnrollResult recoverScope(const std::string& path,
                                                  const std::string& recoveryMaterial) override;
    sync_model::EnrollRequestResult enrollRequest(const std::string& path) override;
    sync_model::EnrollDeviceResult enrollDevice(const std::string& path, const std::string& requestToken) override;
    sync_model::EnrollFinishResult enrollFinish(const std::string& path, const std::string& grantToken) override;
    std::string removeRepo(const std::string& repoID) override;
    std::vector<sync_model::ActivityHistoryEntry> activityHistory(std::optional<std::int64_t> limit) override;
    sync_model::ContentPage enumerateContent(const std::string& container,
                                             const std::optional<std::string>& page) override;

private:
    struct Reply {
        std::any value;
        std::exception_ptr error;
    };
    struct Subscription {
        sync_model::StatusCallback onChange;
        std::shared_ptr<sync_model::SubscriptionToken> token;
        sync_model::SubscriptionEventCallback onConnection;
    };

    void scriptReply(const std::string& method, Reply reply);
    bool releaseCall(std::size_t index, Reply reply);
    // Records the call, then waits for its reply; throws a scripted error.
    std::any answer(const std::string& method, nlohmann::json arguments);
    template <class R>
    R answerAs(const std::string& method, nlohmann::json arguments) {
        return std::any_cast<R>(answer(method, std::move(arguments)));
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Call> calls_;
    std::map<std::size_t, std::optional<Reply>> held_;  // by call index; empty until released
    std::map<std::string, std::deque<Reply>> scripted_;
    std::vector<Subscription> subscriptions_;
    bool closed_ = false;
    bool holdUnscripted_ = true;
};

// Absent optionals as JSON null.
template <class T>
nlohmann::json optionalJSON(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json();
}

}  // namespace orvel::test_support
