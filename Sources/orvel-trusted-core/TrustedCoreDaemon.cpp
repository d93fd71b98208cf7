#include "orvel-trusted-core/TrustedCoreDaemon.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "Platform/CodeSigning/LinuxCodeIdentity.hpp"
#include "Platform/System/SystemRoots.hpp"
#include "orvel-trusted-core/TrustedRootDaemonBuildIdentity.hpp"
#include "orvel-trusted-core/TrustedRootDaemonMachine.hpp"

namespace orvel::orvel_trusted_core {

namespace {

using trusted_core_service::TrustedBoundedXPCListenerFactory;
using trusted_core_service::TrustedNativeUnifiedProtectedCoreAuthority;
using trusted_core_service::TrustedProtectedServiceRuntime;
using trusted_core_service::TrustedSyncAgentRuntimeActivationGate;
using trusted_core_service::TrustedUnixBoundedXPCListenerFactory;
using trusted_core_service::TrustedXPCProvisionalMountReaper;

std::string provenBuild(const std::filesystem::path& systemRoot) {
    TrustedRootDaemonMachine machine;
    machine.systemRoot = systemRoot;
    platform::code_signing::LinuxCodeIdentity code;
    return TrustedRootDaemonBuildIdentity::production(machine, code);
}

std::shared_ptr<TrustedBoundedXPCListenerFactory> socketListeners(const std::filesystem::path& systemRoot,
                                                                  const platform::log::Logger& logger) {
    platform::xpc::XpcListenerOptions listenerOptions;
    // Once per burst of refused connections, so that a peer that holds the
    // listener full is seen without flooding the journal.
    listenerOptions.connectionLimitObserver = [logger](const std::filesystem::path& socketPath, std::size_t limit) {
        logger.error("connection refused at " + socketPath.string() + ": " + std::to_string(limit) +
                     " connections are served");
    };
    // The daemon has no home folder of its own: nothing it resolves is below one.
    return std::make_shared<TrustedUnixBoundedXPCListenerFactory>(TrustedUnixBoundedXPCListenerFactory::Options{
        platform::system::SystemRoots(systemRoot, systemRoot),
        std::make_shared<platform::code_signing::LinuxCodeIdentity>(), std::move(listenerOptions)});
}

// The main thread's part once the listeners serve: nothing, for good. A
// signal with a handler only wakes it; SIGTERM's default action ends the
// process.
[[noreturn]] void park() {
    for (;;) ::pause();
}

}  // namespace

TrustedCoreDaemonDeployment TrustedCoreDaemonDeployment::released() {
    TrustedCoreDaemonDeployment deployment;
    deployment.systemRoot = "/";
    deployment.backendMachine = TrustedNativeUnifiedProtectedCoreAuthority::Machine::system();
    return deployment;
}

void TrustedCoreDaemon::run(TrustedCoreDaemonDeployment deployment) {
    // Every file and folder the stores create is the daemon's alone until
    // they set its mode: a crash between making and chmod-ing one leaves
    // nothing wider open than its owner.
    ::umask(processUmask);

    const platform::log::Logger logger(
        deployment.logSink ? deployment.logSink : std::make_shared<platform::log::JournalStderrSink>(),
        std::string(logSubsystem), std::string(logCategory));

    {
        const TrustedCoreDaemonDeployment owned = std::move(deployment);
        std::optional<std::string> serviceBuild;
        std::shared_ptr<TrustedNativeUnifiedProtectedCoreAuthority> backend;
        std::shared_ptr<TrustedProtectedServiceRuntime> runtime;
        bool activated = false;
        try {
            serviceBuild = owned.buildIdentity ? owned.buildIdentity() : provenBuild(owned.systemRoot);

            TrustedNativeUnifiedProtectedCoreAuthority::Machine machine = owned.backendMachine;
            machine.systemRoot = owned.systemRoot;
            backend = TrustedNativeUnifiedProtectedCoreAuthority::production(*serviceBuild, machine);

            TrustedProtectedServiceRuntime::Options options;
            options.listenerFactory =
                owned.listenerFactory ? owned.listenerFactory(owned.systemRoot) : socketListeners(owned.systemRoot, logger);
            // The reaper's own lines reach the journal with their priorities too.
            options.reaperFailureHandler = TrustedXPCProvisionalMountReaper::defaultFailureHandler(
                {logger, [] { std::_Exit(TrustedXPCProvisionalMountReaper::poisonedStateExitStatus); }});
            runtime = TrustedProtectedServiceRuntime::make(
                *serviceBuild, backend, owned.gate ? owned.gate() : TrustedSyncAgentRuntimeActivationGate::unavailable(),
                std::move(options));
            runtime->activate();
            activated = true;
        } catch (...) {
            // Which step refused, and why, is told to nobody.
        }
        if (activated) {
            logger.notice(activatedMessage);
            // The build, the backend and the runtime stay referenced here for
            // the rest of the process.
            park();
        }
        // Releasing the runtime invalidates it; releasing the last reference
        // to the backend releases every governed resource in reverse row
        // order.
        runtime.reset();
        backend.reset();
        serviceBuild.reset();
    }
    logger.fault(refusedMessage);
    std::exit(refusedExitStatus);
}

}  // namespace orvel::orvel_trusted_core
