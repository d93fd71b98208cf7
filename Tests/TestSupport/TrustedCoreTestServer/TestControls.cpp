// The test's controls of the trusted-core test server: its scripts, the
// held requests, the peer admitted or denied, sessions and connections
// ended, and what it has received and mounted.

#include "TestSupport/TrustedCoreTestServer/TrustedCoreTestServerInternals.hpp"

namespace orvel::test_support {

// Appends to the queue that is not tied to an operation; script() fills the per-operation lists
// instead.
void TrustedCoreTestServer::scriptNext(TrustedCoreScript script) {
    std::lock_guard lock(mutex_);
    nextScripts_.push_back(std::move(script));
}

// Queues `times` separate copies under one operation, behind those already there: 3 adds three
// entries, 0 adds nothing and leaves the map without a new key.
void TrustedCoreTestServer::script(Op operation, TrustedCoreScript script, std::size_t times) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < times; ++i) operationScripts_[operation].push_back(script);
}

void TrustedCoreTestServer::refuseRebindsWithPredecessorDetachPending(std::size_t times) {
    std::lock_guard lock(mutex_);
    // Sets the count instead of adding to it: a call with 2 and then one with 1 leaves 1, and 0
    // turns the refusals off.
    predecessorRefusals_ = times;
}

// Drops what is still queued, for one operation or any, and the pending rebind refusals. Requests
// already held stay held until releaseHeld(), and the granted view hash and health status keep
// their values.
void TrustedCoreTestServer::clearScripts() {
    std::lock_guard lock(mutex_);
    nextScripts_.clear();
    operationScripts_.clear();
    predecessorRefusals_ = 0;
}

void TrustedCoreTestServer::releaseHeld() {
    {
        std::lock_guard lock(mutex_);
        // Raised under the mutex, so a waiter that tests the generation under the same mutex
        // cannot miss the change between its test and its sleep. Notifying after the block spares
        // the woken threads a wait for this lock.
        ++releaseGeneration_;
    }
    changed_.notify_all();
}

// True as soon as at least `count` requests are held, so a count of 0 returns at once; false when
// the limit passes first.
bool TrustedCoreTestServer::waitForHeld(std::size_t count, std::chrono::milliseconds realTimeLimit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, realTimeLimit, [&] { return heldCount_ >= count; });
}

void TrustedCoreTestServer::denyPeer() {
    // Client and server share this process, so the peer's pid is getpid(). thisProcess() adds the
    // real start time, by which a connection-bound identity knows the entry as the process that
    // connected.
    options_.identity->add(TrustedCoreTestIdentities::thisProcess(
        TrustedCoreTestIdentities::foreignProcess(static_cast<std::int32_t>(::getpid()))));
}

void TrustedCoreTestServer::admitPeer() {
    options_.identity->add(TrustedCoreTestIdentities::thisProcess(
        TrustedCoreTestIdentities::roleProcess(options_.role, options_.build, static_cast<std::int32_t>(::getpid()))));
}

void TrustedCoreTestServer::setGrantedViewHash(std::optional<std::string> viewHash) {
    std::lock_guard lock(mutex_);
    grantedViewHash_ = std::move(viewHash);
}

void TrustedCoreTestServer::setHealthStatus(std::string status) {
    std::lock_guard lock(mutex_);
    options_.healthStatus = std::move(status);
}

void TrustedCoreTestServer::revokeSessions() {
    // Strong references taken under the lock keep the connections alive for the loop below, which
    // runs unlocked so that a revocation leading back into the server cannot deadlock on mutex_.
    // Expired entries are skipped.
    std::vector<std::shared_ptr<Connection>> live;
    {
        std::lock_guard lock(mutex_);
        for (auto& weak : connections_) {
            if (auto connection = weak.lock()) live.push_back(std::move(connection));
        }
    }
    for (auto& connection : live) connection->authorizer->revoke();
}

void TrustedCoreTestServer::closeConnections() {
    std::vector<std::shared_ptr<Connection>> live;
    {
        std::lock_guard lock(mutex_);
        for (auto& weak : connections_) {
            if (auto connection = weak.lock()) live.push_back(std::move(connection));
        }
    }
    for (auto& connection : live) connection->server->cancel();
}

std::vector<TrustedCoreReceivedRequest> TrustedCoreTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t TrustedCoreTestServer::requestCount() const {
    std::lock_guard lock(mutex_);
    // Counted apart from requests_. This is the number waitForRequests() waits on, so compare with
    // it and not with the size of requests().
    return admittedRequests_;
}

std::vector<Op> TrustedCoreTestServer::operations() const {
    std::lock_guard lock(mutex_);
    std::vector<Op> list;
    for (const auto& request : requests_) list.push_back(request.operation);
    return list;
}

std::size_t TrustedCoreTestServer::negotiationCount() const {
    std::lock_guard lock(mutex_);
    return negotiations_;
}

std::size_t TrustedCoreTestServer::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connectionsAccepted_;
}

std::size_t TrustedCoreTestServer::openConnectionCount() const {
    // With a listener its own count is the answer, asked for before mutex_ is taken. Without one,
    // the records still alive are counted: three entries with one expired give 2.
    if (listener_) return listener_->connectionCount();
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                  [](const auto& weak) { return !weak.expired(); }));
}

std::size_t TrustedCoreTestServer::refusedAdmissionCount() const {
    std::lock_guard lock(mutex_);
    return refusedAdmissions_;
}

std::optional<TrustedCoreTestMount> TrustedCoreTestServer::mount(const std::string& mountID) const {
    std::lock_guard lock(mutex_);
    auto found = mounts_.find(mountID);
    // An unknown mount ID gives nullopt; a known one gives a copy, which later changes in the
    // server do not reach.
    if (found == mounts_.end()) return std::nullopt;
    return found->second;
}

std::vector<TrustedCoreTestMount> TrustedCoreTestServer::mounts() const {
    std::lock_guard lock(mutex_);
    std::vector<TrustedCoreTestMount> list;
    for (const auto& [id, mount] : mounts_) list.push_back(mount);
    return list;
}

bool TrustedCoreTestServer::waitForRequests(std::size_t count, std::chrono::milliseconds realTimeLimit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, realTimeLimit, [&] { return admittedRequests_ >= count; });
}

bool TrustedCoreTestServer::waitForRefusedAdmissions(std::size_t count, std::chrono::milliseconds realTimeLimit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, realTimeLimit, [&] { return refusedAdmissions_ >= count; });
}

}  // namespace orvel::test_support
