#include "Quillbank/SocketWatchdog.hpp"

#include <exception>
#include <utility>

#include "Quillbank/DaemonService.hpp"

namespace orvel::quillbank {

namespace {

std::string_view trimmedSpacesAndTabs(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    return line;
}

}  // namespace

const sync_model::DaemonWatchdogPolicy& SocketWatchdog::standardPolicy() {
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
      socketPath_(std::move(socketPath)) {}

void SocketWatchdog::start(Dependencies dependencies, std::uint64_t generation, std::string bridgeTarget,
                           std::string workerTarget, std::string socketPath) {
    std::shared_ptr<SocketWatchdog> watchdog(new SocketWatchdog(
        std::move(dependencies), generation, std::move(bridgeTarget), std::move(workerTarget), std::move(socketPath)));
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
        if (window_ != 0) {
            log("daemon bridge and exact runtime healthy after watchdog worker restart #" + std::to_string(window_) +
                ".");
        }
        return;
    }
    const auto& counts = policy_.pollCounts();
    const int windowIndex = static_cast<int>(window_);
    if (++pollInWindow_ < counts[window_]) {
        scheduleNextPoll();
        return;
    }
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
    const bool restarted = generation.performIfCurrent(
        generation_, [this] { forceRestartWorker(dependencies_, workerTarget_, bridgeTarget_); });
    if (!restarted) {
        log("daemon socket watchdog generation " + std::to_string(generation_) +
            " was superseded before kick; retiring.");
        return;
    }
    ++window_;
    pollInWindow_ = 0;
    scheduleNextPoll();
}

bool SocketWatchdog::pathIsHealthy() const {
    if (!jobIsRunning(bridgeTarget_)) return false;
    if (!jobIsRunning(workerTarget_)) return false;
    try {
        return dependencies_.runtimeInfo(socketPath_, probeTimeoutSeconds).isCurrent();
    } catch (const std::exception&) {
        // A connection failure, time-out or bad reply is one unhealthy poll.
        return false;
    }
}

bool SocketWatchdog::jobIsRunning(const std::string& target) const {
    return outputSaysRunning(dependencies_.launchctlOutput({"print", target}));
}

void SocketWatchdog::forceRestartWorker(const Dependencies& dependencies, const std::string& workerTarget,
                                        const std::string& bridgeTarget) {
    dependencies.runLaunchctl({"kickstart", "-k", workerTarget});
    if (!outputSaysRunning(dependencies.launchctlOutput({"print", bridgeTarget}))) {
        dependencies.runLaunchctl({"kickstart", bridgeTarget});
    }
}

bool SocketWatchdog::outputSaysRunning(const std::optional<std::string>& printOutput) {
    if (!printOutput) return false;
    std::string_view rest = *printOutput;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(0, end);
        if (trimmedSpacesAndTabs(line) == "state = running") return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

void SocketWatchdog::log(const std::string& text) const {
    if (dependencies_.diagnostics) DaemonService::log(*dependencies_.diagnostics, text);
}

namespace DaemonService {

sync_model::DaemonWatchdogGeneration& watchdogGeneration() {
    // Never destroyed: a watchdog may still poll while the process exits.
    static auto* generation = new sync_model::DaemonWatchdogGeneration();
    return *generation;
}

void startWatchdog(SocketWatchdog::Dependencies dependencies, const std::string& domain, std::uint64_t generation,
                   std::string socketPath) {
    SocketWatchdog::start(std::move(dependencies), generation, serviceTarget(domain, bridgeLabel()),
                          serviceTarget(domain, workerLabel()), std::move(socketPath));
}

}  // namespace DaemonService

}  // namespace orvel::quillbank
