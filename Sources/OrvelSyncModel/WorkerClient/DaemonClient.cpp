/*
 * Supplies the default behaviour of the worker interface for clients that implement only part of
 * it. The subscription with connection events falls back to the plain one, while the other
 * defaults throw the unsupported error without looking at their arguments. Each default stands
 * alone, so overriding one operation leaves its relatives throwing.
 */
#include "OrvelSyncModel/WorkerClient/DaemonClient.hpp"

#include <utility>

#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"

namespace orvel::sync_model {

std::shared_ptr<SubscriptionToken> DaemonClient::subscribeWithConnectionEvents(StatusCallback onChange,
                                                                              SubscriptionEventCallback) {
    // This is a virtual call, so it reaches the implementation's own subscribe and returns that
    // token. The connection callback is dropped, so a client that does have connections must
    // override this method for its events to be told.
    return subscribe(std::move(onChange));
}

// Every operation a client does not offer fails at once, without any input
// or output.

MilestonePage DaemonClient::milestones(const std::string&, const std::optional<std::string>&,
                                       std::optional<std::int64_t>) {
    throw DaemonError::unsupported();
}
MilestoneLineDiff DaemonClient::lineDiff(const std::string&, const std::string&) { throw DaemonError::unsupported(); }
RestoreResult DaemonClient::restore(const std::string&, const std::string&, const std::optional<std::string>&,
                                    const std::optional<std::vector<std::string>>&) {
    throw DaemonError::unsupported();
}
std::vector<GhostHit> DaemonClient::ghostFind(const std::string&, const std::string&) {
    throw DaemonError::unsupported();
}
std::vector<ReviewSummary> DaemonClient::reviews(const std::string&) { throw DaemonError::unsupported(); }
ReviewSummary DaemonClient::submitReview(const std::string&, const std::string&, ReviewDecision,
                                         const std::optional<std::string>&) {
    throw DaemonError::unsupported();
}
// Throwing keeps "not offered" apart from an empty list, which a caller could take for a search
// without hits.
std::vector<OmniHit> DaemonClient::search(const std::string&, const std::string&) {
    throw DaemonError::unsupported();
}
BrokerStatus DaemonClient::brokerStatus(const std::string&) { throw DaemonError::unsupported(); }
RepoSettings DaemonClient::settings(const std::string&) { throw DaemonError::unsupported(); }
RepoStatus DaemonClient::addRepo(const std::string&, const std::optional<std::string>&) {
    throw DaemonError::unsupported();
}
// There is no fallback to currentRepos(), although both return the same type; a client that wants
// the two to agree must override this one as well.
std::vector<RepoStatus> DaemonClient::listRepos() { throw DaemonError::unsupported(); }
ProvisionResult DaemonClient::provisionScope(const std::string&, const std::string&) {
    throw DaemonError::unsupported();
}
RecoveryPrepareResult DaemonClient::prepareRecovery(const std::string&, const std::string&, RecoveryPhraseMode) {
    throw DaemonError::unsupported();
}
// With no result to return, the exception is the only sign that nothing was discarded.
void DaemonClient::discardRecovery(const std::string&, const std::string&) { throw DaemonError::unsupported(); }
RecoveryEnrollResult DaemonClient::recoverScope(const std::string&, const std::string&) {
    throw DaemonError::unsupported();
}
// The enrolment steps hand tokens from one to the next, so a client offering enrolment needs to
// override all three.
EnrollRequestResult DaemonClient::enrollRequest(const std::string&) { throw DaemonError::unsupported(); }
EnrollDeviceResult DaemonClient::enrollDevice(const std::string&, const std::string&) {
    throw DaemonError::unsupported();
}
EnrollFinishResult DaemonClient::enrollFinish(const std::string&, const std::string&) {
    throw DaemonError::unsupported();
}
std::string DaemonClient::removeRepo(const std::string&) { throw DaemonError::unsupported(); }
std::vector<ActivityHistoryEntry> DaemonClient::activityHistory(std::optional<std::int64_t>) {
    throw DaemonError::unsupported();
}
ContentPage DaemonClient::enumerateContent(const std::string&, const std::optional<std::string>&) {
    throw DaemonError::unsupported();
}

}  // namespace orvel::sync_model
