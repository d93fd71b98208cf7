/*
 * Decides whether bridge and worker agents already loaded in launchd can be taken over as they
 * are. Both entry points hold agentsLock() throughout, ask exactLoadedRouting for the socket paths
 * of a matching pair, then re-arm the generation and start a watchdog under the number that gave.
 * They part ways on a mismatch: crash recovery retires the transitional writer and falls back to
 * ensureAgents, while admission only looks and returns false.
 */
#include "Quillbank/AgentAdoption.hpp"

#include <exception>
#include <mutex>

#include "Quillbank/AgentInstaller.hpp"
#include "Quillbank/DaemonService.hpp"
#include "Quillbank/LaunchctlControl.hpp"

namespace orvel::quillbank::DaemonService {

void adoptLoadedAgentsForCrashRecovery(const AgentControl& control) {
    std::lock_guard held(agentsLock());
    const auto& machine = control.machine;
    auto& diagnostics = *machine.diagnostics;
    try {
        // The writer goes before the routing is judged. If that fails, the attempt ends here: no
        // watchdog is armed and ensureAgents is not tried.
        retireTransitionalWriter(machine);
    } catch (const std::exception& error) {
        log(diagnostics,
            std::string("transitional writer retirement failed before crash-resume adoption: ") + error.what());
        return;
    }
    if (const auto paths = exactLoadedRouting(machine)) {
        const auto generation = machine.generation->rearm();
        control.armWatchdog(generation, paths->controlSocketPath);
        log(diagnostics,
            "adopting already-loaded native bridge and sync worker for domain-added crash recovery; exact-runtime "
            "watchdog generation " +
                std::to_string(generation) + " armed.");
        return;
    }
    log(diagnostics,
        "loaded helper is not the exact current control-group configuration; replacing it before crash recovery.");
    // ensureAgents expects its caller to hold agentsLock(), which is still held here, and re-arms
    // the generation itself.
    ensureAgents(control);
}

bool admitExactLoadedRouting(const AgentControl& control) {
    std::lock_guard held(agentsLock());
    const auto& machine = control.machine;
    const auto launchctl = machine.launchctlContext();
    // An exit code of 0 from "print" means that launchd knows the label, so the writer is still
    // loaded.
    if (runLaunchctl(launchctl, {"print", serviceTarget(machine.domain, transitionalWriterLabel())}) == 0) {
        return false;
    }
    // Catches a writer that is not loaded now but still has its property list on disk.
    if (itemExists(transitionalWriterPlistPath(machine.home))) {
        return false;
    }
    const auto paths = exactLoadedRouting(machine);
    if (!paths) return false;
    // Re-arming outdates the running watchdog, so it waits until every refusal is behind; a
    // refused call leaves the generation as it was.
    const auto generation = machine.generation->rearm();
    control.armWatchdog(generation, paths->controlSocketPath);
    log(*machine.diagnostics,
        "exact loaded bridge/worker routing admitted for worker-only runtime watchdog generation " +
            std::to_string(generation) + ".");
    return true;
}

}  // namespace orvel::quillbank::DaemonService
