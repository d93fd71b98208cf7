/*
 * Starts the worker watchdog for a generation, through the injected function or a SocketWatchdog
 * built from the machine's parts, and tests whether a helper program can be run.
 */
#include "Quillbank/AgentControl.hpp"

#include <unistd.h>

#include <system_error>

#include "Quillbank/SocketWatchdog.hpp"

namespace orvel::quillbank {

void AgentControl::armWatchdog(std::uint64_t generation, const std::string& controlSocketPath) const {
    if (startWatchdog) {
        startWatchdog(generation, controlSocketPath);
        return;
    }
    SocketWatchdog::Dependencies dependencies;
    dependencies.launchctl = machine.launchctl;
    dependencies.clock = machine.clock;
    dependencies.diagnostics = machine.diagnostics;
    dependencies.worker = machine.worker;
    dependencies.scheduler = watchdogScheduler ? watchdogScheduler : DaemonService::watchdogScheduler();
    // The watchdog is tied to the same generation the callers re-arm, which is how a later re-arm
    // can retire it.
    dependencies.generation = machine.generation;
    DaemonService::startWatchdog(std::move(dependencies), machine.domain, generation, controlSocketPath);
}

}  // namespace orvel::quillbank

namespace orvel::quillbank::DaemonService {

bool isExecutableFile(const std::string& path) {
    std::error_code error;
    // The error_code overload turns a missing or unreadable path into false instead of an
    // exception. The regular-file test is needed beside access(), because a directory with search
    // permission also passes X_OK.
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace orvel::quillbank::DaemonService
