/*
 * Puts the agents' operations on the user's systemd: the constructor keeps the machine
 * description, builds a systemctl runner from it and passes both to a factory that wires them into
 * one control. ensureAgents then runs that control under the process's agents lock.
 */
#include "Quillbank/SystemAgentControl.hpp"

#include <mutex>

#include "Quillbank/AgentInstaller.hpp"
#include "Quillbank/DaemonService.hpp"
#include "Quillbank/SystemdLaunchctlRunner.hpp"
#include "Quillbank/UserUnits.hpp"

namespace orvel::quillbank {

// Each member is built from the ones before it, so the declaration order matters; `clock` is
// dereferenced here and must be set.
SystemAgentControl::SystemAgentControl(Machine machine)
    : machine_(std::move(machine)),
      systemctl_(*machine_.clock, machine_.systemctlTimeout, machine_.systemctlProgram),
      control_(makeControl(machine_, systemctl_)) {}

AgentControl SystemAgentControl::makeControl(const Machine& machine,
                                             platform::service_management::SystemctlRunner& systemctl) {
    const sync_model::AppGroupSources groups{machine.info, machine.entitlements, *machine.containers,
                                             machine.environment};
    LoadedAgentVerification verification(machine.home, machine.bundle, DaemonService::domainTarget(machine.uid),
                                         groups);
    // The runner keeps a reference to `systemctl`, which therefore has to outlive the control
    // returned here.
    verification.launchctl = std::make_shared<SystemdLaunchctlRunner>(
        systemctl, machine.uid, UserUnits::folder(machine.environment, machine.home));
    verification.clock = machine.clock;
    verification.diagnostics = machine.diagnostics;
    AgentControl control(std::move(verification));
    control.watchdogScheduler = machine.watchdogScheduler;
    return control;
}

void SystemAgentControl::ensureAgents() const {
    // Locked here because DaemonService::ensureAgents is also called by the drive's worker checks,
    // which already hold this lock.
    std::lock_guard lock(DaemonService::agentsLock());
    DaemonService::ensureAgents(control_);
}

}  // namespace orvel::quillbank
