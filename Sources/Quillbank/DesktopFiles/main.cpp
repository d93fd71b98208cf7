// quillbank-desktop-files <executable>: installs the desktop entry and the
// session bus service of the application bundle that holds <executable>
// below $XDG_DATA_HOME (default ~/.local/share), so that the desktop opens
// sign-in callback URLs through the application's bus object. Prints the two
// paths written; one "orvel: " line and status 1 on failure.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>

#include "Platform/System/Environment.hpp"
#include "Platform/System/SystemRoots.hpp"
#include "Quillbank/AppBundle.hpp"
#include "Quillbank/DesktopIntegration.hpp"
#include "Quillbank/DiagnosticSink.hpp"

int main(int argc, char** argv) {
    using namespace orvel::quillbank;
    StandardErrorDiagnosticSink sink;
    if (argc != 2) {
        sink.line("usage: quillbank-desktop-files <path of the bundle's quillbank executable>");
        return 2;
    }
    try {
        const auto environment = orvel::platform::system::Environment::fromProcess();
        const std::filesystem::path executable = std::filesystem::canonical(argv[1]);
        const AppBundle bundle = AppBundle::ofExecutable(executable);
        const auto busName = bundle.identifier();
        if (!busName) {
            sink.line("the bundle information has no CFBundleIdentifier");
            return 1;
        }
        const std::filesystem::path dataHome =
            environment.nonEmpty("XDG_DATA_HOME")
                .value_or(orvel::platform::system::SystemRoots::fromEnvironment(environment).inHome(".local/share"));
        const auto installed = DesktopIntegration::install(
            *busName, bundle.info.string("CFBundleDisplayName").value_or("Quillbank"), executable, dataHome);
        std::cout << installed.desktopEntry.string() << "\n" << installed.sessionBusService.string() << "\n";
        return 0;
    } catch (const std::exception& error) {
        sink.line(std::string("could not install the desktop files \xE2\x80\x94 ") + error.what());
        return 1;
    }
}
