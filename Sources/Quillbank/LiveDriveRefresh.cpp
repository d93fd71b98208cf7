/*
 * Keeps the drive's working set fresh through two independent drivers, a timer poll and a worker
 * subscription, both of which end in the environment's signalWorkingSet. The poll claims a request
 * from the control container and uses a shared attempt state to keep ticks from overlapping a
 * pending signal. The subscription passes each snapshot to a decision that depends on the anchor
 * left by the one before. startLiveDriveRefresh wires both and keeps them in the environment's
 * slots, where the next start finds and cancels them.
 */
#include "Quillbank/LiveDriveRefresh.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "OrvelSyncModel/WorkerClient/DaemonSocketClient.hpp"
#include "OrvelSyncModel/FileProviderDomain/ProjectionRefreshRequest.hpp"
#include "OrvelSyncModel/SignalOnHeadChange.hpp"

namespace orvel::quillbank {

namespace {

// The anchor of the last decision of one live driver; the read and the write
// of a snapshot are two separate critical sections.
class AppAnchorState {
public:
    std::string value() const {
        // Returns a copy made under the lock, so the caller holds no reference into the guarded
        // string.
        std::lock_guard guard(lock_);
        return value_;
    }
    void set(std::string value) {
        std::lock_guard guard(lock_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex lock_;
    std::string value_;
};

// The reference may point into the manager the environment owns, so the environment must outlive
// its use.
const sync_model::DurableFileManager& fileManagerOf(const LiveDriveRefreshEnvironment& environment) {
    return environment.fileManager ? *environment.fileManager : sync_model::DurableFileManager::standard();
}

void handleSnapshot(const std::vector<sync_model::RepoStatus>& snapshot, AppAnchorState& anchor,
                    const sync_model::DomainConfig& domain, const LiveDriveRefreshEnvironment& environment) {
    const auto decision = sync_model::SignalOnHeadChange::decide(anchor.value(), snapshot);
    environment.standardError->line(std::string("live-refresh decision shouldSignal=") +
                                    (decision.shouldSignal ? "true" : "false"));
    environment.logger().notice("snapshot: repos=" + std::to_string(snapshot.size()) +
                                " shouldSignal=" + (decision.shouldSignal ? "true" : "false"));
    // Stored for both decisions and before signalling, so a snapshot handled while the signal is
    // pending is already judged against the new anchor. The signal's outcome does not feed back
    // into it.
    anchor.set(decision.nextAnchor);
    if (decision.shouldSignal) environment.signalWorkingSet(domain, [](bool) {});
}

}  // namespace

std::function<std::shared_ptr<sync_model::DaemonClient>(const std::string&)>
LiveDriveRefreshEnvironment::gatedSocketClients(std::shared_ptr<sync_model::DaemonRuntimeAccessGate> accessGate,
                                                std::shared_ptr<sync_model::MainExecutor> mainExecutor) {
    // The factory owns the gate and the executor; every client it makes shares that one gate.
    return [accessGate = std::move(accessGate), mainExecutor = std::move(mainExecutor)](const std::string& socketPath) {
        sync_model::DaemonSocketClient::Options options;
        options.mainExecutor = mainExecutor;
        return std::make_shared<sync_model::DaemonSocketClient>(socketPath, requestTimeout, accessGate, options);
    };
}

WorkingSetSignal LiveDriveRefreshEnvironment::registrarSignal(
    std::shared_ptr<const sync_model::DomainRegistrar> registrar) {
    // Capturing the shared pointer keeps the registrar alive as long as a copy of the signal
    // exists.
    return [registrar = std::move(registrar)](const sync_model::DomainConfig& domain,
                                              std::function<void(bool)> completion) {
        registrar->signalEnumerators(domain, std::move(completion));
    };
}

std::shared_ptr<AppMutationFailureRefreshDriver> AppMutationFailureRefreshDriver::make(
    const sync_model::DomainConfig& domain, const std::optional<std::filesystem::path>& controlContainerURL,
    const LiveDriveRefreshEnvironment& environment) {
    // The constructor is private, which std::make_shared could not call, hence the plain new.
    std::shared_ptr<AppMutationFailureRefreshDriver> driver(new AppMutationFailureRefreshDriver());
    if (!controlContainerURL) return nullptr;
    driver->timer_ = std::make_unique<platform::system::RepeatingTimer>(
        environment.pollScheduler, LiveDriveRefreshEnvironment::pollInterval,
        [attempt = driver->attempt_, container = *controlContainerURL, domain, environment] {
            tick(attempt, container, domain, environment);
        });
    return driver;
}

void AppMutationFailureRefreshDriver::cancel() {
    // Touches the timer alone: a signal already sent still completes, and its completion finishes
    // the attempt state it co-owns.
    if (timer_) timer_->cancel();
}

void AppMutationFailureRefreshDriver::tick(const std::shared_ptr<sync_model::ProjectionRefreshSignalState>& attempt,
                                           const std::filesystem::path& containerURL,
                                           const sync_model::DomainConfig& domain,
                                           const LiveDriveRefreshEnvironment& environment) {
    using sync_model::ProjectionRefreshRequest;
    // A successful begin must be matched by one finish on every path below, or later ticks would
    // find the state busy and return here.
    if (!attempt->beginIfIdle()) return;
    const auto& files = fileManagerOf(environment);
    if (!ProjectionRefreshRequest::claim(containerURL, files)) {
        // No request was claimed; this is the one path that passes true as the last argument.
        attempt->finish(false, std::nullopt, true);
        return;
    }
    const auto token = ProjectionRefreshRequest::activeReprojectionToken(containerURL, files);
    // The request is already claimed here; this check decides from the token whether a signal is
    // still due.
    if (!attempt->shouldSignal(token)) {
        attempt->finish(false, std::nullopt, false);
        return;
    }
    const auto logger = environment.logger();
    logger.notice("mutation failure marker claimed; signaling authoritative working set");
    // The completion may run after this tick has returned, so it captures its values by copy. The
    // attempt stays busy until then, which holds back further ticks.
    environment.signalWorkingSet(domain, [attempt, token, logger](bool accepted) {
        if (accepted) {
            logger.notice("authoritative working-set signal accepted; awaiting full re-sync receipt");
        } else {
            logger.error("authoritative working-set signal was not accepted; durable claim retained");
        }
        attempt->finish(accepted, token, false);
    });
}

void startLiveDriveRefresh(const sync_model::DomainConfig& domain, const LiveDriveRefreshEnvironment& environment) {
    // The old poll is cancelled before its successor is created, so the two timers do not both
    // run. Without a control container, make returns null and the slot is left empty.
    if (const auto previous = environment.mutationFailureSlot->current()) previous->cancel();
    environment.mutationFailureSlot->store(
        AppMutationFailureRefreshDriver::make(domain, environment.controlContainerURL(), environment));

    // Checked after the poll is in place, because the poll needs no worker socket.
    const auto socketURL = environment.workerSocketURL();
    if (!socketURL) {
        environment.standardError->line("live-drive refresh disabled \xE2\x80\x94 no App-Group socket (unsigned/dev)");
        return;
    }
    const std::string socketPath = socketURL->string();
    if (const auto previous = environment.liveSlot->current()) previous->cancel();

    const auto client = environment.makeClient(socketPath);
    // Each start gets a fresh anchor, so decisions of an earlier subscription do not carry over.
    const auto anchor = std::make_shared<AppAnchorState>();
    // The subscription runs on its own; the callback keeps what it uses.
    auto token = client->subscribe([anchor, domain, environment](std::vector<sync_model::RepoStatus> snapshot) {
        handleSnapshot(snapshot, *anchor, domain, environment);
    });
    // The slot keeps the subscription token, which is what a later start cancels.
    environment.liveSlot->store(std::make_shared<AppLiveRefreshDriver>(std::move(token)));
    environment.standardError->line(
        "live-drive refresh started (app subscribe \xE2\x86\x92 signalEnumerator on head move \xE2\x80\x94 docs/32 "
        "M3/M5)");
}

}  // namespace orvel::quillbank
