#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "Platform/Bundle/BundleInfo.hpp"
#include "Platform/Bundle/GroupContainers.hpp"
#include "Platform/ServiceManagement/ProcessSystemctlRunner.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Environment.hpp"
#include "Platform/System/Scheduler.hpp"
#include "Quillbank/AgentControl.hpp"
#include "Quillbank/DiagnosticSink.hpp"
#include "Quillbank/SystemdLaunchctlRunner.hpp"

namespace orvel::quillbank {

// The agents' operations for the running application: the user's service
// manager (`systemctl --user`, run as a child process) over the user unit
// folder in the domain of the process's user, the given clock and log, and
// the real watchdog. Owns everything the control refers to, so it stays
// where it was made.
class SystemAgentControl {
public:
    struct Machine {
        std::filesystem::path home;
        std::filesystem::path bundle;
        platform::bundle::BundleInfo info;
        platform::bundle::Entitlements entitlements;
        std::shared_ptr<const platform::bundle::GroupContainers> containers;
        platform::system::Environment environment;
        uid_t uid = 0;
        // The service-manager program, run by its path (never looked up on
        // PATH), and how long one of its runs may take.
        std::string systemctlProgram = platform::service_management::ProcessSystemctlRunner::defaultProgram;
        std::chrono::milliseconds systemctlTimeout = SystemdLaunchctlRunner::systemctlTimeout;
        std::shared_ptr<platform::system::Clock> clock;
        std::shared_ptr<DiagnosticSink> diagnostics;
        // Where the watchdog polls; the agents' own scheduler when null.
        std::shared_ptr<platform::system::Scheduler> watchdogScheduler;
    };

    explicit SystemAgentControl(Machine machine);
    SystemAgentControl(const SystemAgentControl&) = delete;
    SystemAgentControl& operator=(const SystemAgentControl&) = delete;

    // Starts or repairs the agents (DaemonService::ensureAgents) while
    // holding DaemonService::agentsLock(). Never throws.
    void ensureAgents() const;

    const AgentControl& control() const { return control_; }

private:
    static AgentControl makeControl(const Machine& machine, platform::service_management::SystemctlRunner& systemctl);

    Machine machine_;
    platform::service_management::ProcessSystemctlRunner systemctl_;
    AgentControl control_;
};

}  // namespace orvel::quillbank
