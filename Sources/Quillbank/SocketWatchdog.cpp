/*
 * Polls a launchd bridge job, a worker job and the worker's socket until all three are good, and
 * restarts the worker when a window of polls runs out. After start returns, a watchdog is kept
 * alive only by the item it has scheduled, so a return from poll that does not reschedule ends it.
 * That happens when the path is healthy, when its generation is no longer current, or when the
 * policy allows no further kick. Scheduling is the last step of a poll, so two polls never touch
 * the counters at once.
 */
#include "Quillbank/SocketWatchdog.hpp"

#include <exception>
#include <utility>

#include "Quillbank/DaemonService.hpp"

namespace orvel::quillbank {

const sync_model::DaemonWatchdogPolicy& SocketWatchdog::standardPolicy() {
    // Unhealthy polls allowed in each window: 45 before the first kick is considered, then 15 in
    // each later window.
    static const sync_model::DaemonWatchdogPolicy policy({45, 15, 15});
    return policy;
}

SocketWatchdog::SocketWatchdog(Dependencies dependencies, std::uint64_t generation, std::string bridgeTarget,
                               std::string workerTarget, std::string socketPath)
    : dependencies_(std::move(dependencies)),
      policy_(dependencies_.policy ? *dependencies_.policy : standardPolicy()),
      generation_(generation),
      bridgeTarget_(std::move(bridgeTarget)),
      workerTarget_(std::move(workerTarget)),
      socketPath_(std::move(socketPath)) {
    // Only these three are filled in when absent. The launchctl, clock and diagnostics
    // dependencies get no default and are dereferenced later, so the caller must supply them.
    if (!dependencies_.worker.runtimeInfo) dependencies_.worker.runtimeInfo = WorkerProbe::overSocket().runtimeInfo;
    if (!dependencies_.scheduler) dependencies_.scheduler = DaemonService::watchdogScheduler();
    if (!dependencies_.generation) dependencies_.generation = &DaemonService::watchdogGeneration();
}

void SocketWatchdog::start(Dependencies dependencies, std::uint64_t generation, std::string bridgeTarget,
                           std::string workerTarget, std::string socketPath) {
    std::shared_ptr<SocketWatchdog> watchdog(new SocketWatchdog(
        std::move(dependencies), generation, std::move(bridgeTarget), std::move(workerTarget), std::move(socketPath)));
    // Called here and not in the constructor, because shared_from_this works only once a
    // shared_ptr owns the object.
    watchdog->scheduleNextPoll();
}

void SocketWatchdog::scheduleNextPoll() {
    // The scheduled item holds the watchdog; when no further poll is scheduled
    // the watchdog goes with the last one.
    dependencies_.scheduler->schedule(pollInterval, [self = shared_from_this()] { self->poll(); });
}

void SocketWatchdog::poll() {
    auto& generation = *dependencies_.generation;
    if (!generation.isCurrent(generation_)) {
        log("daemon socket watchdog generation " + std::to_string(generation_) +
            " was superseded; retiring without a kick.");
        return;
    }
    if (pathIsHealthy()) {
        // A path that is healthy before any kick ends the watch silently; recovery is logged only
        // after a restart.
        if (window_ != 0) {
            log("daemon bridge and exact runtime healthy after watchdog worker restart #" + std::to_string(window_) +
                ".");
        }
        return;
    }
    const auto& counts = policy_.pollCounts();
    const int windowIndex = static_cast<int>(window_);
    // After a kick the count starts at 0, so with 15 polls the first 14 unhealthy ones reschedule
    // and the 15th goes on to the kick decision.
    if (++pollInWindow_ < counts[window_]) {
        scheduleNextPoll();
        return;
    }
    // Counts two seconds for each poll of the finished window: 45 polls give 90, and a further 15
    // make it 120. Time spent inside the probes is not included.
    elapsedSeconds_ += 2 * static_cast<std::int64_t>(counts[window_]);
    if (!policy_.shouldKick(windowIndex)) {
        log("daemon exact runtime STILL unavailable after " + std::to_string(policy_.retryCount()) +
            " observed watchdog worker restarts (" + std::to_string(elapsedSeconds_) +
            "s) \u2014 background sync is down; see the Permissions panel and ~/Library/Logs/Orvel/daemon*.err.log.");
        return;
    }
    log("daemon exact runtime unavailable " + std::to_string(elapsedSeconds_) +
        "s after launch \u2014 force-restarting only the Bun worker while preserving the launchd listener (retry " +
        std::to_string(windowIndex + 1) + "/" + std::to_string(policy_.retryCount()) + ").");
    // The generation is checked again because the health probes above take time, and a newer
    // watchdog may have taken over meanwhile. The exception is caught inside the callback, so a
    // failed kick still counts as a retry and moves on to the next window.
    const bool restarted = generation.performIfCurrent(generation_, [this] {
        try {
            DaemonService::forceRestartWorker(launchctl(), workerTarget_, bridgeTarget_);
        } catch (const std::exception&) {
            // Like a failing status: the next window's polls tell.
        }
    });
    if (!restarted) {
        log("daemon socket watchdog generation " + std::to_string(generation_) +
            " was superseded before kick; retiring.");
        return;
    }
    // The next poll reads counts[window_], so shouldKick has to refuse the last window for the
    // index to stay in range.
    ++window_;
    pollInWindow_ = 0;
    scheduleNextPoll();
}

bool SocketWatchdog::pathIsHealthy() const {
    // Any failure (no probe output, a connection failure, a time-out, a bad
    // reply) is one unhealthy poll; nothing leaves the watchdog.
    try {
        const auto context = launchctl();
        // The two job checks come first, so the socket probe, which may wait for its time-out, is
        // skipped when either job is down.
        if (!DaemonService::jobIsRunning(context, bridgeTarget_)) return false;
        if (!DaemonService::jobIsRunning(context, workerTarget_)) return false;
        return dependencies_.worker.runtimeInfo(socketPath_, probeTimeoutSeconds).isCurrent();
    } catch (const std::exception&) {
        return false;
    }
}

DaemonService::LaunchctlContext SocketWatchdog::launchctl() const {
    return {*dependencies_.launchctl, *dependencies_.clock, *dependencies_.diagnostics};
}

void SocketWatchdog::log(const std::string& text) const {
    DaemonService::log(*dependencies_.diagnostics, text);
}

namespace DaemonService {

sync_model::DaemonWatchdogGeneration& watchdogGeneration() {
    // Never destroyed: a watchdog may still poll while the process exits.
    static auto* generation = new sync_model::DaemonWatchdogGeneration();
    return *generation;
}

std::shared_ptr<platform::system::Scheduler> watchdogScheduler() {
    // Never destroyed, like the generation.
    static auto* scheduler =
        new std::shared_ptr<platform::system::Scheduler>(std::make_shared<platform::system::ThreadScheduler>());
    return *scheduler;
}

void startWatchdog(SocketWatchdog::Dependencies dependencies, const std::string& domain, std::uint64_t generation,
                   std::string socketPath) {
    runSocketWatchdog(std::move(dependencies), generation, serviceTarget(domain, bridgeLabel()),
                      serviceTarget(domain, workerLabel()), std::move(socketPath));
}

void runSocketWatchdog(SocketWatchdog::Dependencies dependencies, std::uint64_t generation, std::string bridgeTarget,
                       std::string workerTarget, std::string socketPath) {
    SocketWatchdog::start(std::move(dependencies), generation, std::move(bridgeTarget), std::move(workerTarget),
                          std::move(socketPath));
}

void forceRestartWorker(const LaunchctlContext& launchctl, const std::string& workerTarget,
                        const std::string& bridgeTarget) {
    runLaunchctl(launchctl, {"kickstart", "-k", workerTarget});
    // The worker is kicked with -k, which kills a running instance first. The bridge is started
    // without it, and only when it is not running, so a live listener is left alone.
    if (!jobIsRunning(launchctl, bridgeTarget)) runLaunchctl(launchctl, {"kickstart", bridgeTarget});
}

}  // namespace DaemonService

}  // namespace orvel::quillbank
