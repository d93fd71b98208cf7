#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelSyncModel/WorkerClient/DaemonRuntimeInfo.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonSocketOwnershipPolicy.hpp"
#include "Platform/System/Scheduler.hpp"
#include "Quillbank/DiagnosticSink.hpp"
#include "Quillbank/LaunchctlControl.hpp"
#include "Quillbank/LaunchctlRunner.hpp"
#include "Quillbank/WorkerProbe.hpp"

namespace orvel::quillbank {

// Watches, for a while after the agents were loaded or adopted, that the
// whole path a client uses works: launchd runs the bridge and the worker, and
// the worker answers "runtime.info" on the control socket with the protocol
// and helper version this build expects. When the path stays broken for a
// poll window it restarts only the worker (never the bridge, which holds the
// launchd-owned socket), at most `retryCount` times, then gives up.
//
// Every watchdog belongs to one generation of its DaemonWatchdogGeneration:
// any later re-arm retires it at its next poll, and its restart runs under
// the generation's lock, so a re-arm either waits for a running restart or
// makes the restart impossible. Polls run as items of the injected
// scheduler, each `pollInterval` after the previous poll ended.
class SocketWatchdog : public std::enable_shared_from_this<SocketWatchdog> {
public:
    static constexpr std::chrono::nanoseconds pollInterval{2'000'000'000};
    // The "runtime.info" request of a poll waits at most this many seconds.
    static constexpr double probeTimeoutSeconds = 0.5;

    struct Dependencies {
        // Required: the service-manager tool, the clock of its command layer
        // and where the agent log lines go.
        std::shared_ptr<LaunchctlRunner> launchctl;
        std::shared_ptr<platform::system::Clock> clock;
        std::shared_ptr<DiagnosticSink> diagnostics;
        // Only its runtimeInfo is used; the worker's socket client unless set.
        WorkerProbe worker;
        // Runs the polls; DaemonService::watchdogScheduler() unless set.
        std::shared_ptr<platform::system::Scheduler> scheduler;
        // DaemonService::watchdogGeneration() unless set; it must outlive
        // every watchdog started on it.
        sync_model::DaemonWatchdogGeneration* generation = nullptr;
        // Three windows of 45, 15 and 15 polls unless told otherwise.
        std::optional<sync_model::DaemonWatchdogPolicy> policy;
    };

    // The windows the application watches through: 45, 15 and 15 polls.
    static const sync_model::DaemonWatchdogPolicy& standardPolicy();

    // Schedules the first poll and returns at once. Nothing keeps or cancels
    // the watchdog; it ends by itself. Callers use
    // DaemonService::runSocketWatchdog.
    static void start(Dependencies dependencies, std::uint64_t generation, std::string bridgeTarget,
                      std::string workerTarget, std::string socketPath);

private:
    SocketWatchdog(Dependencies dependencies, std::uint64_t generation, std::string bridgeTarget,
                   std::string workerTarget, std::string socketPath);

    void scheduleNextPoll();
    void poll();
    bool pathIsHealthy() const;
    void log(const std::string& text) const;
    DaemonService::LaunchctlContext launchctl() const;

    Dependencies dependencies_;
    sync_model::DaemonWatchdogPolicy policy_;
    std::uint64_t generation_;
    std::string bridgeTarget_;
    std::string workerTarget_;
    std::string socketPath_;
    std::size_t window_ = 0;
    int pollInWindow_ = 0;
    std::int64_t elapsedSeconds_ = 0;
};

namespace DaemonService {

// The one watchdog generation of the process; every re-arm retires the
// running watchdog.
sync_model::DaemonWatchdogGeneration& watchdogGeneration();

// The thread on which the application's watchdogs poll, apart from the
// scheduler that deadline waits use, since a poll blocks for its launchctl
// runs and its socket request.
std::shared_ptr<platform::system::Scheduler> watchdogScheduler();

// Starts the watchdog of generation `generation` (the value the caller's own
// rearm() returned) over the bridge and worker agents of `domain` and the
// control socket `socketPath`, and returns at once.
void startWatchdog(SocketWatchdog::Dependencies dependencies, const std::string& domain, std::uint64_t generation,
                   std::string socketPath);

// The watchdog of `generation` over the two service targets and the control
// socket: it runs as the polls of the dependencies' scheduler, so this
// returns at once; it never throws from a poll and ends by itself (healthy,
// superseded, or given up after its last window).
void runSocketWatchdog(SocketWatchdog::Dependencies dependencies, std::uint64_t generation, std::string bridgeTarget,
                       std::string workerTarget, std::string socketPath);

// The watchdog's restart: kills and restarts the worker, then starts the
// bridge (without killing it) only when it is not running. Exit statuses are
// ignored.
void forceRestartWorker(const LaunchctlContext& launchctl, const std::string& workerTarget,
                        const std::string& bridgeTarget);

}  // namespace DaemonService

}  // namespace orvel::quillbank
