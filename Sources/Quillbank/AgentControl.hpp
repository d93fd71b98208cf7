#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "OrvelSyncModel/FileProviderDomain/DurableFileManager.hpp"
#include "Platform/System/Scheduler.hpp"
#include "Quillbank/LoadedAgentVerification.hpp"
#include "Quillbank/ManagedSocketPaths.hpp"

namespace orvel::quillbank {

// What installation, adoption, admission, reboot staging and worker
// quiescence of the two agents run on the machine: the loaded-agent checks'
// machine (home, bundle, domain, app groups, launchctl, clock, log, worker
// probe, file manager, watchdog generation) and how a watchdog is started.
struct AgentControl {
    LoadedAgentVerification machine;
    // Starts the worker watchdog of `generation` (a value this caller's own
    // re-arm returned) on the control socket and returns at once. Unset: a
    // SocketWatchdog on the machine's launchctl, clock, log, worker probe and
    // generation, polling on `watchdogScheduler`.
    std::function<void(std::uint64_t generation, const std::string& controlSocketPath)> startWatchdog;
    // DaemonService::watchdogScheduler() unless set.
    std::shared_ptr<platform::system::Scheduler> watchdogScheduler;

    explicit AgentControl(LoadedAgentVerification machine) : machine(std::move(machine)) {}

    // Arms the watchdog of `generation` through startWatchdog.
    void armWatchdog(std::uint64_t generation, const std::string& controlSocketPath) const;

    // The durable file operations of the agents: the machine's file manager,
    // or the standard one.
    const sync_model::DurableFileManager& files() const {
        return machine.fileManager ? *machine.fileManager : sync_model::DurableFileManager::standard();
    }
};

namespace DaemonService {

// Whether `path` names a regular file (links followed) this process may run.
bool isExecutableFile(const std::string& path);

}  // namespace DaemonService

}  // namespace orvel::quillbank
