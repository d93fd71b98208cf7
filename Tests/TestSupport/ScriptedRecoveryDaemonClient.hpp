#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <iterator>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "OrvelSyncModel/WorkerClient/DaemonClient.hpp"

namespace orvel::test_support {

// A worker client for the recovery and enrolment flows: every call of the
// seven encrypted-scope operations is recorded with its arguments, and each
// answer comes from a per-operation queue of scripted outcomes (a result or
// an exception, taken in the order scripted). An operation with an empty
// queue fails with the worker error "unscripted <method>", except
// "recovery.discard", which then succeeds. Other worker operations are not
// offered. Safe to call from any thread.
class ScriptedRecoveryDaemonClient final : public sync_model::DaemonClient {
public:
    // One recorded call. `method` is the worker's method name; `argument` is
    // the call's second text ("recoveryPassphrase", "scopeId",
    // "recoveryMaterial", "requestToken" or "grantToken"; empty for
    // "enroll.request"); `phraseMode` is set for "recovery.prepare" only.
    struct Call {
        std::string method;
        std::string path;
        std::string argument;
        std::optional<sync_model::RecoveryPhraseMode> phraseMode;
        bool operator==(const Call&) const = default;
    };

    static constexpr const char* prepareMethod = "recovery.prepare";
    static constexpr const char* discardMethod = "recovery.discard";
    static constexpr const char* provisionMethod = "provision.scope";
    static constexpr const char* recoverMethod = "recover.scope";
    static constexpr const char* enrollRequestMethod = "enroll.request";
    static constexpr const char* enrollDeviceMethod = "enroll.device";
    static constexpr const char* enrollFinishMethod = "enroll.finish";

    // Scripting: each call appends one outcome to the operation's queue.
    void scriptPrepare(sync_model::RecoveryPrepareResult result);
    void scriptPrepareFailure(std::exception_ptr error);
    void scriptDiscardFailure(std::exception_ptr error);  // a discard succeeds unless scripted to fail
    void scriptProvision(sync_model::ProvisionResult result);
    void scriptProvisionFailure(std::exception_ptr error);
    void scriptRecover(sync_model::RecoveryEnrollResult result);
    void scriptRecoverFailure(std::exception_ptr error);
    void scriptEnrollRequest(sync_model::EnrollRequestResult result);
    void scriptEnrollRequestFailure(std::exception_ptr error);
    void scriptEnrollDevice(sync_model::EnrollDeviceResult result);
    void scriptEnrollDeviceFailure(std::exception_ptr error);
    void scriptEnrollFinish(sync_model::EnrollFinishResult result);
    void scriptEnrollFinishFailure(std::exception_ptr error);

    // Every recorded call, in order.
    std::vector<Call> calls() const;
    // The recorded calls of one method, in order.
    std::vector<Call> calls(const std::string& method) const;
    std::size_t callCount() const;

    std::vector<sync_model::RepoStatus> currentRepos() override;
    sync_model::RepoSyncState pull(const std::string& repoID) override;
    std::shared_ptr<sync_model::SubscriptionToken> subscribe(sync_model::StatusCallback onChange) override;

    sync_model::ProvisionResult provisionScope(const std::string& path, const std::string& recoveryPassphrase) override;
    sync_model::RecoveryPrepareResult prepareRecovery(const std::string& path, const std::string& recoveryPassphrase,
                                                      sync_model::RecoveryPhraseMode phraseMode) override;
    void discardRecovery(const std::string& path, const std::string& scopeId) override;
    sync_model::RecoveryEnrollResult recoverScope(const std::string& path,
                                                  const std::string& recoveryMaterial) override;
    sync_model::EnrollRequestResult enrollRequest(const std::string& path) override;
    sync_model::EnrollDeviceResult enrollDevice(const std::string& path, const std::string& requestToken) override;
    sync_model::EnrollFinishResult enrollFinish(const std::string& path, const std::string& grantToken) override;

private:
    struct Done {};
    using Outcome = std::variant<sync_model::RecoveryPrepareResult, sync_model::ProvisionResult,
                                 sync_model::RecoveryEnrollResult, sync_model::EnrollRequestResult,
                                 sync_model::EnrollDeviceResult, sync_model::EnrollFinishResult, Done,
                                 std::exception_ptr>;

    void script(const std::string& method, Outcome outcome);
    // Records the call and takes the next outcome of its method, if any.
    std::optional<Outcome> record(Call call);
    template <class R>
    R answer(Call call);

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<std::pair<std::string, std::deque<Outcome>>> queues_;
};

}  // namespace orvel::test_support
