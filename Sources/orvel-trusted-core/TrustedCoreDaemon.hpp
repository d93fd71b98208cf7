#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "OrvelTrustedCoreService/TrustedBoundedXPCListener.hpp"
#include "OrvelTrustedCoreService/TrustedNativeUnifiedProtectedCoreAuthority/TrustedNativeUnifiedProtectedCoreAuthority.hpp"
#include "OrvelTrustedCoreService/TrustedProtectedServiceRuntime.hpp"
#include "Platform/Log/Logger.hpp"

namespace orvel::orvel_trusted_core {

// What one deployment of the daemon starts with. The released daemon's is
// `released()`: the system root "/", the process's environment, the build
// identity proven against the installed-state receipt and the daemon's own
// code, and the gate without an authority, so that every start-up of it ends
// refused once the stores are composed and recovered. A test deployment
// gives its own root and a gate that holds a validated authority.
struct TrustedCoreDaemonDeployment {
    using BuildIdentity = std::function<std::string()>;
    // Called once the backend is composed; a throw is a refusal.
    using GateFactory = std::function<trusted_core_service::TrustedSyncAgentRuntimeActivationGate()>;
    // Called once the backend is composed, with the system root; a throw is
    // a refusal.
    using ListenerFactory = std::function<std::shared_ptr<trusted_core_service::TrustedBoundedXPCListenerFactory>(
        const std::filesystem::path& systemRoot)>;

    // The directory the production paths' "/" stands for. It replaces the
    // backend machine's own.
    std::filesystem::path systemRoot = "/";
    // Where the daemon's lines go; empty: standard error with the journal's
    // priority prefixes (JournalStderrSink).
    std::shared_ptr<platform::log::LogSink> logSink;
    // The service build, or a throw; empty: TrustedRootDaemonBuildIdentity on
    // the system root and this process's Linux code identity.
    BuildIdentity buildIdentity;
    // What the backend composition reads of the machine.
    trusted_core_service::TrustedNativeUnifiedProtectedCoreAuthority::Machine backendMachine;
    // Empty: TrustedSyncAgentRuntimeActivationGate::unavailable().
    GateFactory gate;
    // Empty: socket-file listeners in the service folder under the system
    // root, peers resolved through the Linux code identity.
    ListenerFactory listenerFactory;

    // The released daemon's deployment.
    static TrustedCoreDaemonDeployment released();
};

// The daemon's start-up sequence, all on the calling (main) thread. Sets the
// umask to 077 before anything touches the disk; makes the daemon's logger
// (subsystem "com.vorne.orvel.trusted-core", category "lifecycle"); proves the
// build; composes the native authority, which opens and recovers every
// protected store; builds the protected service runtime with the
// deployment's gate and activates it. On success it logs
// `activatedMessage` once and parks the thread for good: the process
// serves on the listeners' and the reaper's threads until a signal ends it
// (SIGTERM keeps its default action; there is no teardown path). Any
// failure is refused the same way, whatever step it came from: the error
// is discarded unlogged, the runtime, the backend and the build text are
// released, in that order (so the governed rows are released and nothing
// is left allocated), `refusedMessage` is logged at fault level and the
// process exits with `refusedExitStatus`.
struct TrustedCoreDaemon {
    TrustedCoreDaemon() = delete;

    static constexpr std::string_view logSubsystem = "com.vorne.orvel.trusted-core";
    static constexpr std::string_view logCategory = "lifecycle";
    static constexpr std::string_view activatedMessage = "protected service listeners activated";
    static constexpr std::string_view refusedMessage = "startup refused: protected state unavailable";
    static constexpr int refusedExitStatus = 70;
    static constexpr mode_t processUmask = 077;

    [[noreturn]] static void run(TrustedCoreDaemonDeployment deployment);
};

}  // namespace orvel::orvel_trusted_core
