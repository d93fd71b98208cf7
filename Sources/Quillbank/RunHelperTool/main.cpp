// quillbank-run-helper: what scripts/run asks of the application's own code
// when it starts the system beside the application. Each command takes the
// path of an executable of a staged bundle and reads the bundle information
// and entitlements beside it (their app groups):
//
//   register-drive <executable>   registers the drive domain on the drive host
//                                 of $HOME as the application's launch does;
//                                 prints "domain=<identifier>",
//                                 "folder=<drive folder>" and
//                                 "decision=register|alreadyRegistered|reregister"
//   load-bridge <executable>      loads the socket bridge's agent on the
//                                 user's service manager as the application's
//                                 installer does; prints "socket=<control
//                                 socket>", "unit=<name>" (socket, then
//                                 service), "wrote=<path>" for each file that
//                                 was not there before, and "kept=1" when a
//                                 bridge loaded exactly so was kept
//   unload-bridge <executable>    unloads that agent
//
// Status 0 when done; 1 with one "orvel: " line on standard error when not;
// 2 for a wrong command line.

#include <unistd.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/Bundle/MainBundle.hpp"
#include "Platform/FileProvider/SocketFileProviderSystem.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/ServiceManagement/ProcessSystemctlRunner.hpp"
#include "Platform/System/Clock.hpp"
#include "Quillbank/DiagnosticSink.hpp"
#include "Quillbank/RunHelper.hpp"
#include "Quillbank/SystemdLaunchctlRunner.hpp"

namespace {

namespace run = orvel::quillbank::RunHelper;

std::string_view decisionText(orvel::sync_model::DomainRegistrationDecision::Case decision) {
    using Case = orvel::sync_model::DomainRegistrationDecision::Case;
    switch (decision) {
        case Case::register_: return "register";
        case Case::alreadyRegistered: return "alreadyRegistered";
        case Case::reregister: return "reregister";
    }
    return "register";
}

int perform(std::string_view command, const std::filesystem::path& executable,
            orvel::quillbank::DiagnosticSink& sink) {
    const auto environment = orvel::platform::system::Environment::fromProcess();
    run::Machine machine{orvel::quillbank::AppBundle::ofExecutable(executable),
                         orvel::platform::system::SystemRoots::fromEnvironment(environment), environment, ::getuid()};
    // The named bundle stands for this process's own: its display name is
    // the product's, as in the application.
    orvel::platform::bundle::MainBundle::install(machine.bundle.info);
    if (command == "register-drive") {
        const auto host = std::make_shared<orvel::platform::file_provider::SocketFileProviderSystem>(
            orvel::platform::file_provider::DriveControlSocketContext{environment, machine.roots.home(), machine.uid});
        const auto registration = run::registerDrive(machine, host, std::make_shared<orvel::platform::log::StderrSink>(),
                                                     std::make_shared<orvel::platform::log::PlainStderrSink>());
        std::cout << "domain=" << registration.decision.config().identifier << "\n"
                  << "folder=" << registration.driveFolder.string() << "\n"
                  << "decision=" << decisionText(registration.decision.decisionCase()) << "\n";
        return 0;
    }
    const auto clock = std::make_shared<orvel::platform::system::SystemClock>();
    orvel::platform::service_management::ProcessSystemctlRunner systemctl(
        *clock, orvel::quillbank::SystemdLaunchctlRunner::systemctlTimeout);
    const run::ServiceManager manager{systemctl, clock};
    if (command == "load-bridge") {
        const auto load = run::loadBridge(machine, manager, sink);
        std::cout << "socket=" << load.controlSocket << "\n";
        for (const auto& unit : load.units) std::cout << "unit=" << unit << "\n";
        for (const auto& path : load.written) std::cout << "wrote=" << path.string() << "\n";
        if (load.kept) std::cout << "kept=1\n";
        return 0;
    }
    if (!run::unloadBridge(machine, manager, sink)) {
        sink.line("the bridge's agent is still loaded");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    orvel::quillbank::StandardErrorDiagnosticSink sink;
    const std::string_view command = argc == 3 ? argv[1] : "";
    if (command != "register-drive" && command != "load-bridge" && command != "unload-bridge") {
        sink.line("usage: quillbank-run-helper register-drive|load-bridge|unload-bridge <executable of the bundle>");
        return 2;
    }
    try {
        return perform(command, std::filesystem::canonical(argv[2]), sink);
    } catch (const std::exception& error) {
        sink.line(std::string(command) + " failed \xE2\x80\x94 " + error.what());
        return 1;
    }
}
