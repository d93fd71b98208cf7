/*
 * Builds the two trusted-service hooks from a bundle of machine parts, and fills such a bundle
 * with the system's own parts. Both hooks capture one registrar by shared pointer, so it lives as
 * long as either hook does. The registration hook makes a new composition object on each call.
 */
#include "Quillbank/TrustedServiceWiring.hpp"

#include <stdexcept>
#include <utility>

#include "OrvelSyncModel/TrustedServiceReplacement/SMAppServiceRegistrations.hpp"

namespace orvel::quillbank {

TrustedServiceHooks makeTrustedServiceHooks(TrustedServiceMachine machine) {
    // Checked before anything is moved out of the bundle; showApproval and diagnostics are not
    // checked here.
    if (!machine.runner || !machine.clock || !machine.timer)
        throw std::invalid_argument("trusted services need a process runner, a clock and a timer");
    // The sink may be null: the registrar's callback keeps its own reference and drops the line
    // when there is no sink.
    auto diagnostics = std::move(machine.diagnostics);
    auto registrar = std::make_shared<platform::service_registration::SystemctlServiceRegistrar>(
        std::move(machine.runner), std::move(machine.showApproval), std::move(machine.systemctl),
        platform::service_registration::SystemctlServiceRegistrar::defaultLimits(),
        [diagnostics](const std::string& line) {
            if (diagnostics) diagnostics->line(line);
        });
    TrustedServiceHooks hooks;
    hooks.makeTrustedRegistration = [registrar, clock = machine.clock,
                                     timer = machine.timer]() -> std::shared_ptr<sync_model::TrustedServiceRegistration> {
        return std::make_shared<sync_model::SMAppServiceTrustedCompositionRegistration>(registrar, clock, timer);
    };
    // The registration object is a temporary, made only to reach openApprovalSettings on the
    // shared registrar.
    hooks.openTrustedServiceApproval = [registrar] {
        sync_model::SMAppServiceTrustedRegistration(registrar).openApprovalSettings();
    };
    return hooks;
}

TrustedServiceMachine systemTrustedServiceMachine(
    platform::service_registration::SystemctlServiceRegistrar::ShowApproval showApproval,
    std::shared_ptr<DiagnosticSink> diagnostics) {
    TrustedServiceMachine machine;
    machine.runner = platform::process::PosixCommandRunner::shared();
    machine.clock = std::make_shared<platform::system::SystemClock>();
    machine.timer = platform::system::ThreadScheduler::shared();
    machine.showApproval = std::move(showApproval);
    machine.diagnostics = std::move(diagnostics);
    return machine;
}

}  // namespace orvel::quillbank
