/*
 * Every scripting method and every scripted operation meets in two shared steps. The typed script
 * methods append an outcome to the queue kept under the method's name, and the operation overrides
 * pack their arguments into a Call and pass it to `answer`. That function has `record` log the
 * call and take the oldest outcome, then turns the outcome into a return value or an exception.
 * The call log and the queues share one mutex, which is released before anything is returned to or
 * thrown at the caller. Outcomes are matched to calls by method name alone, so a test must script
 * them before the call that needs them.
 */
#include "TestSupport/ScriptedRecoveryDaemonClient.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"

namespace orvel::test_support {

using sync_model::DaemonError;
using sync_model::DaemonProtocolError;

// Appends to the method's queue and creates that queue on first use. The queues sit in a plain
// vector searched by name, which is enough for a handful of methods.
void ScriptedRecoveryDaemonClient::script(const std::string& method, Outcome outcome) {
    std::lock_guard guard(mutex_);
    auto found = std::find_if(queues_.begin(), queues_.end(), [&](const auto& entry) { return entry.first == method; });
    if (found == queues_.end()) {
        queues_.emplace_back(method, std::deque<Outcome>{});
        // `emplace_back` may move the vector's storage and so invalidates the end iterator held in
        // `found`; it has to be taken again before use.
        found = queues_.end() - 1;
    }
    found->second.push_back(std::move(outcome));
}

// The variant alternative is chosen by the argument's type. The method name and the result type
// must therefore belong together, or `answer` later reports a reply of the wrong kind.
void ScriptedRecoveryDaemonClient::scriptPrepare(sync_model::RecoveryPrepareResult result) {
    script(prepareMethod, std::move(result));
}
void ScriptedRecoveryDaemonClient::scriptPrepareFailure(std::exception_ptr error) {
    script(prepareMethod, std::move(error));
}
// Has no counterpart for success: an empty discard queue already yields `Done`.
void ScriptedRecoveryDaemonClient::scriptDiscardFailure(std::exception_ptr error) {
    script(discardMethod, std::move(error));
}
void ScriptedRecoveryDaemonClient::scriptProvision(sync_model::ProvisionResult result) {
    script(provisionMethod, std::move(result));
}
void ScriptedRecoveryDaemonClient::scriptProvisionFailure(std::exception_ptr error) {
    script(provisionMethod, std::move(error));
}
void ScriptedRecoveryDaemonClient::scriptRecover(sync_model::RecoveryEnrollResult result) {
    script(recoverMethod, std::move(result));
}
void ScriptedRecoveryDaemonClient::scriptRecoverFailure(std::exception_ptr error) {
    script(recoverMethod, std::move(error));
}
void ScriptedRecoveryDaemonClient::scriptEnrollRequest(sync_model::EnrollRequestResult result) {
    script(enrollRequestMethod, std::move(result));
}
void ScriptedRecoveryDaemonClient::scriptEnrollRequestFailure(std::exception_ptr error) {
    script(enrollRequestMethod, std::move(error));
}
void ScriptedRecoveryDaemonClient::scriptEnrollDevice(sync_model::EnrollDeviceResult result) {
    script(enrollDeviceMethod, std::move(result));
}
void ScriptedRecoveryDaemonClient::scriptEnrollDeviceFailure(std::exception_ptr error) {
    script(enrollDeviceMethod, std::move(error));
}
void ScriptedRecoveryDaemonClient::scriptEnrollFinish(sync_model::EnrollFinishResult result) {
    script(enrollFinishMethod, std::move(result));
}
void ScriptedRecoveryDaemonClient::scriptEnrollFinishFailure(std::exception_ptr error) {
    script(enrollFinishMethod, std::move(error));
}

// Returns a copy made under the lock, so the caller's list does not change while other threads add
// calls.
std::vector<ScriptedRecoveryDaemonClient::Call> ScriptedRecoveryDaemonClient::calls() const {
    std::lock_guard guard(mutex_);
    return calls_;
}

std::vector<ScriptedRecoveryDaemonClient::Call> ScriptedRecoveryDaemonClient::calls(const std::string& method) const {
    std::lock_guard guard(mutex_);
    std::vector<Call> matching;
    std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(matching),
                 [&](const Call& call) { return call.method == method; });
    return matching;
}

std::size_t ScriptedRecoveryDaemonClient::callCount() const {
    std::lock_guard guard(mutex_);
    return calls_.size();
}

// Logging and taking the outcome happen under one lock, so with concurrent callers the order in
// the log is also the order in which outcomes of a method were handed out. The call is logged even
// when nothing is scripted for it.
std::optional<ScriptedRecoveryDaemonClient::Outcome> ScriptedRecoveryDaemonClient::record(Call call) {
    std::lock_guard guard(mutex_);
    // Copied first, because the next line moves the call away and the name is still needed for the
    // lookup.
    const std::string method = call.method;
    calls_.push_back(std::move(call));
    const auto found =
        std::find_if(queues_.begin(), queues_.end(), [&](const auto& entry) { return entry.first == method; });
    // A queue that has been used up stays in the list, so it is treated like a method that was
    // never scripted.
    if (found == queues_.end() || found->second.empty()) return std::nullopt;
    Outcome next = std::move(found->second.front());
    found->second.pop_front();
    return next;
}

// `R` is the result type the operation expects. For example, with one scripted discard failure the
// first discard throws it and the second finds an empty queue and returns `Done`.
template <class R>
R ScriptedRecoveryDaemonClient::answer(Call call) {
    const std::string method = call.method;
    const auto outcome = record(std::move(call));
    if (!outcome) {
        if constexpr (std::is_same_v<R, Done>) return Done{};
        throw DaemonProtocolError::daemonError("unscripted " + method);
    }
    // Rethrows the very exception object the test supplied, so its dynamic type reaches the caller
    // unchanged.
    if (const auto* error = std::get_if<std::exception_ptr>(&*outcome)) std::rethrow_exception(*error);
    if (const auto* value = std::get_if<R>(&*outcome)) return *value;
    // Reached when the outcome holds another operation's result type; that outcome has already
    // been taken off the queue.
    throw DaemonProtocolError::malformedReply("scripted reply of the wrong kind for " + method);
}

// This method, `pull` and `subscribe` bypass `record`, so they leave no trace in `calls` or
// `callCount`.
std::vector<sync_model::RepoStatus> ScriptedRecoveryDaemonClient::currentRepos() { return {}; }

sync_model::RepoSyncState ScriptedRecoveryDaemonClient::pull(const std::string&) {
    throw DaemonError::unsupported();
}

std::shared_ptr<sync_model::SubscriptionToken> ScriptedRecoveryDaemonClient::subscribe(sync_model::StatusCallback) {
    // The callback is dropped, so no status is ever delivered; the caller still gets a real token
    // whose cancel action does nothing.
    return std::make_shared<sync_model::SubscriptionToken>([] {});
}

sync_model::ProvisionResult ScriptedRecoveryDaemonClient::provisionScope(const std::string& path,
                                                                         const std::string& recoveryPassphrase) {
    // The braces fill Call in its field order: method, path, argument, phrase mode.
    return answer<sync_model::ProvisionResult>({provisionMethod, path, recoveryPassphrase, std::nullopt});
}

sync_model::RecoveryPrepareResult ScriptedRecoveryDaemonClient::prepareRecovery(
    const std::string& path, const std::string& recoveryPassphrase, sync_model::RecoveryPhraseMode phraseMode) {
    return answer<sync_model::RecoveryPrepareResult>({prepareMethod, path, recoveryPassphrase, phraseMode});
}

void ScriptedRecoveryDaemonClient::discardRecovery(const std::string& path, const std::string& scopeId) {
    // The returned `Done` carries nothing; the call matters for its log entry and for a scripted
    // exception.
    answer<Done>({discardMethod, path, scopeId, std::nullopt});
}

sync_model::RecoveryEnrollResult ScriptedRecoveryDaemonClient::recoverScope(const std::string& path,
                                                                            const std::string& recoveryMaterial) {
    return answer<sync_model::RecoveryEnrollResult>({recoverMethod, path, recoveryMaterial, std::nullopt});
}

sync_model::EnrollRequestResult ScriptedRecoveryDaemonClient::enrollRequest(const std::string& path) {
    return answer<sync_model::EnrollRequestResult>({enrollRequestMethod, path, {}, std::nullopt});
}

sync_model::EnrollDeviceResult ScriptedRecoveryDaemonClient::enrollDevice(const std::string& path,
                                                                          const std::string& requestToken) {
    return answer<sync_model::EnrollDeviceResult>({enrollDeviceMethod, path, requestToken, std::nullopt});
}

sync_model::EnrollFinishResult ScriptedRecoveryDaemonClient::enrollFinish(const std::string& path,
                                                                          const std::string& grantToken) {
    return answer<sync_model::EnrollFinishResult>({enrollFinishMethod, path, grantToken, std::nullopt});
}

}  // namespace orvel::test_support
