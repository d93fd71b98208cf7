#pragma once

#include <functional>
#include <memory>
#include <string>

#include "OrvelSyncModel/TrustedRegistration/TrustedServiceRegistration.hpp"
#include "Platform/Process/CommandRunner.hpp"
#include "Platform/ServiceRegistration/SystemctlServiceRegistrar.hpp"
#include "Platform/System/Clock.hpp"
#include "Platform/System/Scheduler.hpp"
#include "Quillbank/DiagnosticSink.hpp"

namespace orvel::quillbank {

// What the trusted services' registration touches: systemctl (by absolute
// path, run by the process runner), the clock and the timer of the login
// item's replacement, the shell's way of showing how a unit is approved, and
// where a failure of that showing is reported.
struct TrustedServiceMachine {
    std::shared_ptr<platform::process::CommandRunner> runner;
    std::string systemctl = platform::service_registration::SystemctlServiceRegistrar::defaultProgram;
    std::shared_ptr<platform::system::Clock> clock;
    std::shared_ptr<platform::system::Scheduler> timer;
    platform::service_registration::SystemctlServiceRegistrar::ShowApproval showApproval;
    std::shared_ptr<DiagnosticSink> diagnostics;
};

// The entry's two trusted-service hooks, over one systemctl registrar shared
// by both: a fresh registration of the daemon and the sync agent's login item
// together, and the daemon's approval, which runs nothing and only asks the
// shell.
struct TrustedServiceHooks {
    std::function<std::shared_ptr<sync_model::TrustedServiceRegistration>()> makeTrustedRegistration;
    std::function<void()> openTrustedServiceApproval;
};

// Throws std::invalid_argument without a runner, clock or timer.
TrustedServiceHooks makeTrustedServiceHooks(TrustedServiceMachine machine);

// The machine's own: the POSIX process runner, "/usr/bin/systemctl", the
// system clock and the shared thread scheduler.
TrustedServiceMachine systemTrustedServiceMachine(
    platform::service_registration::SystemctlServiceRegistrar::ShowApproval showApproval,
    std::shared_ptr<DiagnosticSink> diagnostics);

}  // namespace orvel::quillbank
