/*
 * Plays the worker for tests: the request methods turn their arguments into JSON and go through
 * answer(), which records the call and then gives a scripted reply, holds the caller until the
 * test releases it, or throws daemonUnreachable. Subscriptions bypass that path; they are kept in
 * a list that push() and tellConnection() walk to run the callbacks. One mutex guards the calls,
 * replies, held calls and subscriptions, and one condition variable announces their changes to
 * held callers and waiting tests alike. A test sets up its replies or turns holding on before the
 * code under test makes the call.
 */
#include "TestSupport/ScriptedDaemonClient.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"

namespace orvel::test_support {

using sync_model::RepoStatus;

ScriptedDaemonClient::~ScriptedDaemonClient() { closeHeld(); }

// Replies queue up per method and are used first in, first out, one for each call. A reply
// scripted while a call is already held does not free that call; that takes releaseCall().
void ScriptedDaemonClient::scriptReply(const std::string& method, Reply reply) {
    std::lock_guard lock(mutex_);
    scripted_[method].push_back(std::move(reply));
}

void ScriptedDaemonClient::scriptFailure(const std::string& method, std::exception_ptr error) {
    // The value stays empty, which is fine because answer() looks at the error first and rethrows
    // it.
    scriptReply(method, Reply{{}, std::move(error)});
}

// The index is the call's position among all recorded calls, as heldCall() returns it. Releasing
// the same call twice fails the test the second time: either its entry still has the first reply,
// or the woken caller has already erased it.
bool ScriptedDaemonClient::releaseCall(std::size_t index, Reply reply) {
    {
        std::lock_guard lock(mutex_);
        const auto held = held_.find(index);
        if (held == held_.end() || held->second.has_value()) {
            ADD_FAILURE() << "no held worker call #" << index;
            return false;
        }
        held->second = std::move(reply);
    }
    // Held callers and waiting tests sleep on the same condition variable, so all of them are
    // woken and each checks its own condition.
    changed_.notify_all();
    return true;
}

bool ScriptedDaemonClient::releaseFailure(std::size_t index, std::exception_ptr error) {
    return releaseCall(index, Reply{{}, std::move(error)});
}

// Waits up to defaultWait for a call to arrive, so a test need not first make sure that the other
// thread got that far. On a timeout it records a test failure and returns nothing.
std::optional<std::size_t> ScriptedDaemonClient::heldCall(const std::string& method) const {
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
    const bool arrived = changed_.wait_for(lock, defaultWait, [&] {
        for (const auto& [index, reply] : held_) {
            // An entry that has a reply is already released, and its caller just has not woken
            // yet, so it no longer counts as held.
            if (!reply && calls_[index].method == method) {
                found = index;
                return true;
            }
        }
        return false;
    });
    if (!arrived) ADD_FAILURE() << "no held worker call of " << method;
    return found;
}

// Affects calls made from now on. Turning it off does not free calls already held; they still wait
// for releaseCall() or closeHeld().
void ScriptedDaemonClient::holdUnscriptedCalls(bool hold) {
    std::lock_guard lock(mutex_);
    holdUnscripted_ = hold;
}

void ScriptedDaemonClient::closeHeld() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so that a caller cannot check the flag, miss the change and then
        // sleep through the notification. Nothing in this file clears it: later unscripted calls
        // fail at once even with holding on, while scripted replies are still given.
        closed_ = true;
    }
    changed_.notify_all();
}

std::vector<ScriptedDaemonClient::Call> ScriptedDaemonClient::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// The copies keep the index they have in the full list, so an index found here also fits
// releaseCall().
std::vector<ScriptedDaemonClient::Call> ScriptedDaemonClient::calls(const std::string& method) const {
    std::lock_guard lock(mutex_);
    std::vector<Call> matching;
    for (const auto& call : calls_) {
        if (call.method == method) matching.push_back(call);
    }
    return matching;
}

std::size_t ScriptedDaemonClient::callCount(const std::string& method) const { return calls(method).size(); }

std::size_t ScriptedDaemonClient::heldCount() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    // Counts entries without a reply: of three entries with one released but not yet woken, two
    // count.
    for (const auto& [index, reply] : held_) count += reply ? 0 : 1;
    return count;
}

bool ScriptedDaemonClient::waitForCalls(std::size_t count, const std::optional<std::string>& method,
                                        std::chrono::milliseconds realTimeLimit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, realTimeLimit, [&] {
        // Counts from the first call ever recorded, not from the start of the wait, and includes
        // held calls and subscriptions. After two "sync.pull" calls and one "sync.status", made is
        // 3 without a method and 2 for "sync.pull".
        std::size_t made = 0;
        for (const auto& call : calls_) made += (!method || call.method == *method) ? 1 : 0;
        return made >= count;
    });
}

void ScriptedDaemonClient::push(const std::vector<RepoStatus>& snapshot) {
    std::vector<sync_model::StatusCallback> live;
    {
        std::lock_guard lock(mutex_);
        for (const auto& subscription : subscriptions_) {
            if (!subscription.token->isCancelled()) live.push_back(subscription.onChange);
        }
    }
    // The callbacks run on the calling thread after the lock is released, so they may call back
    // into this client. One whose token is cancelled after the copy was taken still runs this
    // time.
    for (const auto& onChange : live) onChange(snapshot);
}

void ScriptedDaemonClient::tellConnection(const sync_model::SubscriptionEvent& event) {
    std::vector<sync_model::SubscriptionEventCallback> live;
    {
        std::lock_guard lock(mutex_);
        for (const auto& subscription : subscriptions_) {
            // Subscriptions made through subscribe() have an empty connection callback and are
            // passed over.
            if (!subscription.token->isCancelled() && subscription.onConnection) {
                live.push_back(subscription.onConnection);
            }
        }
    }
    for (const auto& onConnection : live) onConnection(event);
}

std::size_t ScriptedDaemonClient::subscriptionCount() const {
    std::lock_guard lock(mutex_);
    // Cancelled subscriptions count too, since cancelling does not take them out of the list;
    // liveSubscriptionCount() leaves them out.
    return subscriptions_.size();
}

std::size_t ScriptedDaemonClient::liveSubscriptionCount() const {
    std::lock_guard lock(mutex_);
    std::size_t live = 0;
    for (const auto& subscription : subscriptions_) live += subscription.token->isCancelled() ? 0 : 1;
    return live;
}

std::any ScriptedDaemonClient::answer(const std::string& method, nlohmann::json arguments) {
    std::unique_lock lock(mutex_);
    // The list only grows, so this position identifies the call for good and also serves as its
    // key in held_.
    const std::size_t index = calls_.size();
    calls_.push_back(Call{index, method, std::move(arguments), std::this_thread::get_id(), false});
    std::optional<Reply> reply;
    // A scripted reply comes first, whether or not holding is on or the client is closed.
    if (auto queue = scripted_.find(method); queue != scripted_.end() && !queue->second.empty()) {
        reply = std::move(queue->second.front());
        queue->second.pop_front();
    } else if (!closed_ && holdUnscripted_) {
        // An entry without a reply marks the call as held. The notification after it lets
        // heldCall() and waitForCalls() see the call before this thread goes to sleep.
        held_[index] = std::nullopt;
        changed_.notify_all();
        // Waiting gives up the mutex, so other calls can be recorded and the test can release this
        // one meanwhile.
        changed_.wait(lock, [&] { return closed_ || held_[index].has_value(); });
        // If the call was both released and closed before this thread woke, the released reply
        // wins.
        if (held_[index]) reply = std::move(held_[index]);
        held_.erase(index);
    }
    // Looked up by index again, because calls added during the wait may have moved the list's
    // storage. The call counts as answered even when the outcome is an exception.
    calls_[index].answered = true;
    changed_.notify_all();
    lock.unlock();
    // Reached without a reply when the call was neither scripted nor held, or when closeHeld()
    // ended its wait.
    if (!reply) throw sync_model::DaemonError::daemonUnreachable();
    if (reply->error) std::rethrow_exception(reply->error);
    return std::move(reply->value);
}

// Scripted under "sync.status", while listRepos() uses "repo.list"; the result type is the same,
// but a reply queued for one does not serve the other.
std::vector<RepoStatus> ScriptedDaemonClient::currentRepos() {
    return answerAs<std::vector<RepoStatus>>("sync.status", nlohmann::json::object());
}

sync_model::RepoSyncState ScriptedDaemonClient::pull(const std::string& repoID) {
    return answerAs<sync_model::RepoSyncState>("sync.pull", {{"repoID", repoID}});
}

std::shared_ptr<sync_model::SubscriptionToken> ScriptedDaemonClient::subscribe(sync_model::StatusCallback onChange) {
    return subscribeWithConnectionEvents(std::move(onChange), {});
}

std::shared_ptr<sync_model::SubscriptionToken> ScriptedDaemonClient::subscribeWithConnectionEvents(
    sync_model::StatusCallback onChange, sync_model::SubscriptionEventCallback onConnection) {
    // The token gets an empty cancel action; push() and tellConnection() notice a cancel by asking
    // the token itself.
    auto token = std::make_shared<sync_model::SubscriptionToken>([] {});
    {
        std::lock_guard lock(mutex_);
        // Recorded as already answered: subscribing takes no scripted reply and is never held. The
        // call and the subscription are added under one lock, so a test woken by waitForCalls()
        // can push() at once and reach this callback.
        calls_.push_back(Call{calls_.size(), "sync.subscribe", nlohmann::json::object(), std::this_thread::get_id(),
                              true});
        subscriptions_.push_back(Subscription{std::move(onChange), token, std::move(onConnection)});
    }
    changed_.notify_all();
    return token;
}

sync_model::MilestonePage ScriptedDaemonClient::milestones(const std::string& repoID,
                                                           const std::optional<std::string>& page,
                                                           std::optional<std::int64_t> limit) {
    return answerAs<sync_model::MilestonePage>(
        "timeline.milestones", {{"repoID", repoID}, {"page", optionalJSON(page)}, {"limit", optionalJSON(limit)}});
}

sync_model::MilestoneLineDiff ScriptedDaemonClient::lineDiff(const std::string& repoID,
                                                             const std::string& snapshotID) {
    return answerAs<sync_model::MilestoneLineDiff>("timeline.lineDiff",
                                                   {{"repoID", repoID}, {"snapshotID", snapshotID}});
}

sync_model::RestoreResult ScriptedDaemonClient::restore(const std::string& repoID, const std::string& commit,
                                                        const std::optional<std::string>& label,
                                                        const std::optional<std::vector<std::string>>& paths) {
    return answerAs<sync_model::RestoreResult>(
        "restore.to",
        {{"repoID", repoID}, {"commit", commit}, {"label", optionalJSON(label)}, {"paths", optionalJSON(paths)}});
}

std::vector<sync_model::GhostHit> ScriptedDaemonClient::ghostFind(const std::string& repoID,
                                                                 const std::string& query) {
    return answerAs<std::vector<sync_model::GhostHit>>("ghost.find", {{"repoID", repoID}, {"query", query}});
}

std::vector<sync_model::ReviewSummary> ScriptedDaemonClient::reviews(const std::string& repoID) {
    return answerAs<std::vector<sync_model::ReviewSummary>>("review.list", {{"repoID", repoID}});
}

sync_model::ReviewSummary ScriptedDaemonClient::submitReview(const std::string& repoID, const std::string& reviewId,
                                                             sync_model::ReviewDecision decision,
                                                             const std::optional<std::string>& note) {
    // Any decision other than approve is recorded as "requestChanges".
    const char* decisionText = decision == sync_model::ReviewDecision::approve ? "approve" : "requestChanges";
    return answerAs<sync_model::ReviewSummary>(
        "review.submit",
        {{"repoID", repoID}, {"reviewId", reviewId}, {"decision", decisionText}, {"note", optionalJSON(note)}});
}

std::vector<sync_model::OmniHit> ScriptedDaemonClient::search(const std::string& repoID, const std::string& query) {
    return answerAs<std::vector<sync_model::OmniHit>>("omni.search", {{"repoID", repoID}, {"query", query}});
}

sync_model::BrokerStatus ScriptedDaemonClient::brokerStatus(const std::string& repoID) {
    return answerAs<sync_model::BrokerStatus>("broker.status", {{"repoID", repoID}});
}

sync_model::RepoSettings ScriptedDaemonClient::settings(const std::string& repoID) {
    return answerAs<sync_model::RepoSettings>("repo.settings", {{"repoID", repoID}});
}

RepoStatus ScriptedDaemonClient::addRepo(const std::string& path, const std::optional<std::string>& repoID) {
    return answerAs<RepoStatus>("repo.add", {{"path", path}, {"repoID", optionalJSON(repoID)}});
}

std::vector<RepoStatus> ScriptedDaemonClient::listRepos() {
    return answerAs<std::vector<RepoStatus>>("repo.list", nlohmann::json::object());
}

sync_model::ProvisionResult ScriptedDaemonClient::provisionScope(const std::string& path,
                                                                 const std::string& recoveryPassphrase) {
    return answerAs<sync_model::ProvisionResult>("provision.scope",
                                                 {{"path", path}, {"recoveryPassphrase", recoveryPassphrase}});
}

sync_model::RecoveryPrepareResult ScriptedDaemonClient::prepareRecovery(const std::string& path,
                                                                        const std::string& recoveryPassphrase,
                                                                        sync_model::RecoveryPhraseMode phraseMode) {
    // Any mode other than exact is recorded as "canonical".
    const char* mode = phraseMode == sync_model::RecoveryPhraseMode::exact ? "exact" : "canonical";
    return answerAs<sync_model::RecoveryPrepareResult>(
        "recovery.prepare", {{"path", path}, {"recoveryPassphrase", recoveryPassphrase}, {"phraseMode", mode}});
}

void ScriptedDaemonClient::discardRecovery(const std::string& path, const std::string& scopeId) {
    // The reply's value is dropped, so a scripted reply may be empty, but a scripted failure is
    // still thrown to the caller.
    answer("recovery.discard", {{"path", path}, {"scopeId", scopeId}});
}

sync_model::RecoveryEnrollResult ScriptedDaemonClient::recoverScope(const std::string& path,
                                                                    const std::string& recoveryMaterial) {
    return answerAs<sync_model::RecoveryEnrollResult>("recover.scope",
                                                      {{"path", path}, {"recoveryMaterial", recoveryMaterial}});
}

sync_model::EnrollRequestResult ScriptedDaemonClient::enrollRequest(const std::string& path) {
    return answerAs<sync_model::EnrollRequestResult>("enroll.request", {{"path", path}});
}

sync_model::EnrollDeviceResult ScriptedDaemonClient::enrollDevice(const std::string& path,
                                                                  const std::string& requestToken) {
    return answerAs<sync_model::EnrollDeviceResult>("enroll.device", {{"path", path}, {"requestToken", requestToken}});
}

sync_model::EnrollFinishResult ScriptedDaemonClient::enrollFinish(const std::string& path,
                                                                  const std::string& grantToken) {
    return answerAs<sync_model::EnrollFinishResult>("enroll.finish", {{"path", path}, {"grantToken", grantToken}});
}

std::string ScriptedDaemonClient::removeRepo(const std::string& repoID) {
    return answerAs<std::string>("repo.remove", {{"repoID", repoID}});
}

std::vector<sync_model::ActivityHistoryEntry> ScriptedDaemonClient::activityHistory(
    std::optional<std::int64_t> limit) {
    return answerAs<std::vector<sync_model::ActivityHistoryEntry>>("activity.history",
                                                                   {{"limit", optionalJSON(limit)}});
}

sync_model::ContentPage ScriptedDaemonClient::enumerateContent(const std::string& container,
                                                               const std::optional<std::string>& page) {
    return answerAs<sync_model::ContentPage>("content.enumerate",
                                             {{"container", container}, {"page", optionalJSON(page)}});
}

}  // namespace orvel::test_support
