/*
 * Turns each typed call into one request line, sends it over the socket and decodes the reply line
 * into a model value. Single calls all pass through exchange() and block the caller until the
 * reply is there or an exception comes out. A subscription instead runs its own reconnecting loop
 * on a detached thread and posts status lists and connection events to the executor. The loop
 * shares a cancel flag, the current connection and a condition variable with the threads that
 * cancel it or wait for its end.
 */
#include "OrvelSyncModel/WorkerClient/DaemonSocketClient.hpp"

#include <thread>

#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/DaemonLineDecoder.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonReplyLimits.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonRequest.hpp"

namespace orvel::sync_model {
namespace {

// The subscription's diagnostics are bare lines on standard error, each
// beginning "orvel: subscribe": nothing goes before the message.
platform::log::Logger defaultLogger() {
    // One sink serves every default logger; the static is built once, even when several threads
    // arrive here together.
    static const auto sink = std::make_shared<platform::log::PlainStderrSink>();
    return platform::log::Logger(sink, "com.vorne.orvel.app", "daemon");
}

// Without an executor from the caller, each client gets a SerialThreadExecutor of its own, so
// callbacks of two such clients have no common order.
std::shared_ptr<MainExecutor> executorOrDefault(std::shared_ptr<MainExecutor> executor) {
    return executor ? std::move(executor) : std::make_shared<SerialThreadExecutor>();
}

}  // namespace

DaemonSocketClient::DaemonSocketClient(std::string socketPath, double requestTimeout,
                                       std::shared_ptr<DaemonRuntimeAccessGate> accessGate, Options options)
    : DaemonSocketClient(std::make_shared<const UnixLineSocket>(std::move(socketPath), requestTimeout,
                                                                std::move(accessGate)),
                         std::move(options)) {}

DaemonSocketClient::DaemonSocketClient(std::shared_ptr<const UnixLineSocket> socket, Options options)
    : socket_(std::move(socket)),
      mainExecutor_(executorOrDefault(std::move(options.mainExecutor))),
      logger_(options.logger ? *options.logger : defaultLogger()),
      timing_(options.timing) {}

// The reply limit is chosen by method name, so a new request kind needs a fitting entry in
// DaemonReplyLimits as well as a decoder. Encoding comes before the socket is used: a text that is
// not valid UTF-8 throws without anything being sent.
std::string DaemonSocketClient::exchange(const DaemonRequest& request) const {
    return socket_->request(request.encodedLine(), DaemonReplyLimits::forMethod(request.method()));
}

DaemonRuntimeInfo DaemonSocketClient::runtimeInfo() {
    return DaemonLineDecoder::decodeRuntimeInfo(exchange(DaemonRequest::RuntimeInfo{}));
}

std::vector<RepoStatus> DaemonSocketClient::currentRepos() {
    return DaemonLineDecoder::decodeStatus(exchange(DaemonRequest::SyncStatus{}));
}

RepoSyncState DaemonSocketClient::pull(const std::string& repoID) {
    return DaemonLineDecoder::decodePull(exchange(DaemonRequest::SyncPull{repoID}));
}

// The request's repo is optional, but the methods here that take a plain repoID always fill it: an
// empty repoID goes in as a present, empty text and not as an absent one.
MilestonePage DaemonSocketClient::milestones(const std::string& repoID, const std::optional<std::string>& page,
                                             std::optional<std::int64_t> limit) {
    return DaemonLineDecoder::decodeMilestones(exchange(DaemonRequest::TimelineMilestones{repoID, page, limit}));
}

MilestoneLineDiff DaemonSocketClient::lineDiff(const std::string& repoID, const std::string& snapshotID) {
    return DaemonLineDecoder::decodeLineDiff(exchange(DaemonRequest::TimelineLineDiff{repoID, snapshotID}));
}

RestoreResult DaemonSocketClient::restore(const std::string& repoID, const std::string& commit,
                                          const std::optional<std::string>& label,
                                          const std::optional<std::vector<std::string>>& paths) {
    return DaemonLineDecoder::decodeRestore(exchange(DaemonRequest::RestoreTo{repoID, commit, label, paths}));
}

std::vector<GhostHit> DaemonSocketClient::ghostFind(const std::string& repoID, const std::string& query) {
    return DaemonLineDecoder::decodeGhosts(exchange(DaemonRequest::GhostFind{repoID, query}));
}

std::vector<ReviewSummary> DaemonSocketClient::reviews(const std::string& repoID) {
    return DaemonLineDecoder::decodeReviews(exchange(DaemonRequest::ReviewList{repoID}));
}

ReviewSummary DaemonSocketClient::submitReview(const std::string& repoID, const std::string& reviewId,
                                               ReviewDecision decision, const std::optional<std::string>& note) {
    return DaemonLineDecoder::decodeReview(exchange(DaemonRequest::ReviewSubmit{repoID, reviewId, decision, note}));
}

std::vector<OmniHit> DaemonSocketClient::search(const std::string& repoID, const std::string& query) {
    return DaemonLineDecoder::decodeOmniHits(exchange(DaemonRequest::OmniSearch{repoID, query}));
}

BrokerStatus DaemonSocketClient::brokerStatus(const std::string& repoID) {
    return DaemonLineDecoder::decodeBroker(exchange(DaemonRequest::BrokerStatus{repoID}));
}

RepoSettings DaemonSocketClient::settings(const std::string& repoID) {
    return DaemonLineDecoder::decodeSettings(exchange(DaemonRequest::RepoSettings{repoID}));
}

// Here the repo id really is optional: nullopt leaves it unset in the request.
RepoStatus DaemonSocketClient::addRepo(const std::string& path, const std::optional<std::string>& repoID) {
    return DaemonLineDecoder::decodeRepoAdd(exchange(DaemonRequest::RepoAdd{path, repoID}));
}

std::vector<RepoStatus> DaemonSocketClient::listRepos() {
    return DaemonLineDecoder::decodeRepoList(exchange(DaemonRequest::RepoList{}));
}

// The passphrase becomes part of the request line, so that line must stay out of logs and error
// texts; DaemonRequest::logDescription() gives the method name alone. The same holds for the
// recovery and enrolment calls below that take a passphrase, recovery material or a token.
ProvisionResult DaemonSocketClient::provisionScope(const std::string& path, const std::string& recoveryPassphrase) {
    return DaemonLineDecoder::decodeProvision(exchange(DaemonRequest::ProvisionScope{path, recoveryPassphrase}));
}

RecoveryPrepareResult DaemonSocketClient::prepareRecovery(const std::string& path,
                                                          const std::string& recoveryPassphrase,
                                                          RecoveryPhraseMode phraseMode) {
    return DaemonLineDecoder::decodeRecoveryPrepare(
        exchange(DaemonRequest::RecoveryPrepare{path, recoveryPassphrase, phraseMode}));
}

// The reply is decoded although nothing is returned, so that an exception from the decoder still
// reaches the caller.
void DaemonSocketClient::discardRecovery(const std::string& path, const std::string& scopeId) {
    DaemonLineDecoder::decodeRecoveryDiscard(exchange(DaemonRequest::RecoveryDiscard{path, scopeId}));
}

RecoveryEnrollResult DaemonSocketClient::recoverScope(const std::string& path, const std::string& recoveryMaterial) {
    return DaemonLineDecoder::decodeRecoverScope(exchange(DaemonRequest::RecoverScope{path, recoveryMaterial}));
}

EnrollRequestResult DaemonSocketClient::enrollRequest(const std::string& path) {
    return DaemonLineDecoder::decodeEnrollRequest(exchange(DaemonRequest::EnrollRequest{path}));
}

EnrollDeviceResult DaemonSocketClient::enrollDevice(const std::string& path, const std::string& requestToken) {
    return DaemonLineDecoder::decodeEnrollDevice(exchange(DaemonRequest::EnrollDevice{path, requestToken}));
}

EnrollFinishResult DaemonSocketClient::enrollFinish(const std::string& path, const std::string& grantToken) {
    return DaemonLineDecoder::decodeEnrollFinish(exchange(DaemonRequest::EnrollFinish{path, grantToken}));
}

std::string DaemonSocketClient::removeRepo(const std::string& repoID) {
    return DaemonLineDecoder::decodeRepoRemove(exchange(DaemonRequest::RepoRemove{repoID}));
}

// The limit is handed on as given, nullopt included; this method does not apply
// activityHistoryWireCap itself.
std::vector<ActivityHistoryEntry> DaemonSocketClient::activityHistory(std::optional<std::int64_t> limit) {
    return DaemonLineDecoder::decodeActivityHistory(exchange(DaemonRequest::ActivityHistory{limit}));
}

ContentPage DaemonSocketClient::enumerateContent(const std::string& container, const std::optional<std::string>& page) {
    return DaemonLineDecoder::decodeEnumerate(exchange(DaemonRequest::ContentEnumerate{container, page}));
}

// The empty event callback makes tell() return early, so connection changes are only logged.
// onChange, in contrast, is called without a check and must not be empty.
std::shared_ptr<SubscriptionToken> DaemonSocketClient::subscribe(StatusCallback onChange) {
    return subscribeWithConnectionEvents(std::move(onChange), {});
}

std::shared_ptr<SubscriptionToken> DaemonSocketClient::subscribeWithConnectionEvents(
    StatusCallback onChange, SubscriptionEventCallback onConnection) {
    auto subscription = startSubscription(std::move(onChange), std::move(onConnection));
    return std::make_shared<SubscriptionToken>([subscription] { subscription->cancel(); });
}

// The subscription gets shared pointers and copies, nothing that points back to the client, so it
// can outlive the client. The thread is detached and cannot be joined; waitUntilEnded() is the way
// to learn that the loop is over.
std::shared_ptr<SocketStatusSubscription> DaemonSocketClient::startSubscription(
    StatusCallback onChange, SubscriptionEventCallback onConnection) {
    std::shared_ptr<SocketStatusSubscription> subscription(new SocketStatusSubscription(
        socket_, std::move(onChange), std::move(onConnection), mainExecutor_, logger_, timing_));
    // The loop holds the subscription until it ends.
    std::thread([subscription] { subscription->run(); }).detach();
    return subscription;
}

SocketStatusSubscription::SocketStatusSubscription(std::shared_ptr<const UnixLineSocket> socket,
                                                   StatusCallback onChange, SubscriptionEventCallback onConnection,
                                                   std::shared_ptr<MainExecutor> executor,
                                                   platform::log::Logger logger, SubscriptionTiming timing)
    : socket_(std::move(socket)),
      onChange_(std::move(onChange)),
      onConnection_(std::move(onConnection)),
      executor_(std::move(executor)),
      logger_(std::move(logger)),
      timing_(timing) {}

// The flag is set before the connection is closed, so the loop finds it set when the closed stream
// ends and does not reconnect. Taking the lock before notifying matters too: pause() tests the
// flag under that lock, so the wake-up cannot fall between its test and its sleep. Callbacks
// already posted do not look at the flag and may still run afterwards.
void SocketStatusSubscription::cancel() {
    cancelled_.set(true);
    if (auto connection = connection_.get()) connection->close();
    std::lock_guard guard(lock_);
    wake_.notify_all();
}

// Returns false when the timeout passes first. True means that the loop is over, not that the
// executor has run every callback posted before.
bool SocketStatusSubscription::waitUntilEnded(std::chrono::milliseconds timeout) const {
    std::unique_lock guard(lock_);
    return wake_.wait_for(guard, timeout, [this] { return ended_; });
}

int SocketStatusSubscription::skippedLines() const {
    std::lock_guard guard(lock_);
    return skipped_;
}

// Sleeps for the whole duration unless cancelled; other wake-ups only make it test the flag again.
void SocketStatusSubscription::pause(std::chrono::milliseconds duration) {
    std::unique_lock guard(lock_);
    wake_.wait_for(guard, duration, [this] { return cancelled_.get(); });
}

void SocketStatusSubscription::markEnded() {
    std::lock_guard guard(lock_);
    ended_ = true;
    wake_.notify_all();
}

// Each failed connect lengthens the wait through nextBackoff(), and a stream that was connected
// resets it. For two failures, a stream that ends and one more failure, the pauses are
// initialBackoff, nextBackoff(initialBackoff), reconnectDelay and initialBackoff again.
void SocketStatusSubscription::run() {
    const auto isCancelled = [this] { return cancelled_.get(); };
    auto backoff = timing_.initialBackoff;
    while (!isCancelled()) {
        std::shared_ptr<StreamFD> connection;
        // An exception that left the thread would terminate the process, so a failed connect is
        // caught here and becomes an event and a retry.
        try {
            connection = socket_->connectStream(isCancelled);
        } catch (const std::exception&) {
            logger_.info("orvel: subscribe connect failed \u2014 retrying");
            tell({SubscriptionEvent::Kind::connectionFailed, std::current_exception()});
            // If the failure came with a cancel, the pause returns at once and the loop condition
            // ends the loop; the connectionFailed event has been posted all the same.
            pause(backoff);
            backoff = timing_.nextBackoff(backoff);
            continue;
        }
        connection_.set(connection);
        // The connection is published first and the flag tested second, the reverse of cancel().
        // Whichever thread comes first, either cancel() finds the connection and closes it or this
        // test sees the flag.
        if (isCancelled()) {
            connection->close();
            break;
        }
        logger_.info("orvel: subscribe stream connected");
        tell({SubscriptionEvent::Kind::connected, nullptr});
        std::string requestLine;
        try {
            // The request has no parameters and is the same each time, so a failure to encode it
            // would repeat; the loop ends instead of retrying.
            requestLine = DaemonRequest(DaemonRequest::SyncSubscribe{}).encodedLine();
        } catch (const std::exception&) {
            connection->close();
            break;
        }
        socket_->stream(connection, requestLine, [this](std::string line) { handleLine(line); }, isCancelled);
        // Clearing the pointer keeps a later cancel() from closing a connection that is already
        // over.
        connection_.set(nullptr);
        // Read once, so that the log line and the branch below agree even if cancel() arrives
        // between them.
        bool cancelled = isCancelled();
        logger_.info(std::string("orvel: subscribe stream ended (cancelled=") + (cancelled ? "true" : "false") + ")");
        if (cancelled) break;
        // Only a stream that ended without a cancel is reported, and it carries no exception.
        tell({SubscriptionEvent::Kind::streamEnded, nullptr});
        pause(timing_.reconnectDelay);
        backoff = timing_.initialBackoff;
    }
    markEnded();
}

// The callback is copied into the posted task, which therefore does not need the subscription to
// be alive. The exception pointer in a connectionFailed event keeps its exception alive until the
// callback has run.
void SocketStatusSubscription::tell(SubscriptionEvent event) {
    if (!onConnection_) return;
    executor_->post(
        [onConnection = onConnection_, event = std::move(event)]() mutable { onConnection(std::move(event)); });
}

// Logs the size of the line and not its text. Decoding happens here, before anything is posted, so
// an unreadable line never reaches onChange.
void SocketStatusSubscription::handleLine(const std::string& line) {
    logger_.info("orvel: subscribe line received (" + std::to_string(line.size()) + " bytes)");
    std::vector<RepoStatus> repos;
    try {
        repos = DaemonLineDecoder::decodeStatus(line);
    } catch (const std::exception& error) {
        // One line this build cannot read (a newer worker's new state, say)
        // is skipped; the stream stays open for the lines after it.
        logger_.error(std::string("orvel: subscribe decode FAILED: ") + error.what());
        // skippedLines() reads the counter from other threads, hence the lock.
        std::lock_guard guard(lock_);
        ++skipped_;
        return;
    }
    // The size is taken before the list is moved into the task, since repos is empty after that.
    auto count = repos.size();
    executor_->post([onChange = onChange_, logger = logger_, repos = std::move(repos), count]() mutable {
        logger.info("orvel: subscribe onChange firing (repos=" + std::to_string(count) + ")");
        onChange(std::move(repos));
    });
}

}  // namespace orvel::sync_model
