#pragma once

#include <functional>
#include <set>
#include <string>
#include <memory>

#include "OrvelSyncModel/FileProviderDomain/DomainConfig.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "Platform/FileProvider/FileProviderSystem.hpp"
#include "Platform/Log/Logger.hpp"
#include "Platform/System/SystemRoots.hpp"
#include "Quillbank/DiagnosticSink.hpp"
#include "Quillbank/DriveOperations.hpp"
#include "Quillbank/SystemAgentControl.hpp"

namespace orvel::quillbank {

// What the running application's drive operations read and run on the
// machine.
struct SystemDriveMachine {
    // The agents' machine: home, bundle, app groups, environment, user,
    // service-manager program, clock and the "orvel: " lines.
    SystemAgentControl::Machine agents;
    // The home and root folders (the support directory, the credentials file).
    platform::system::SystemRoots roots{"/", "/"};
    // The drive host's domain management: SocketFileProviderSystem in production.
    std::shared_ptr<platform::file_provider::FileProviderSystem> fileProvider;
    // The unified log and the registrar's plain standard-error lines.
    std::shared_ptr<platform::log::LogSink> log;
    std::shared_ptr<platform::log::LogSink> registrarStandardError;
    // The shell's main thread: live-refresh snapshots are delivered there.
    std::shared_ptr<sync_model::MainExecutor> mainExecutor;
};

// The application's drive wiring, what OrvelAppMainEnvironment takes.
struct SystemDrive {
    // The drive-domain lifecycle over the real registrar, worker checks,
    // agents, live refresh, process-wide state and credentials file.
    std::shared_ptr<DriveOperations> operations;
    // Starts or repairs the agents, taking DaemonService::agentsLock() itself.
    std::function<void()> ensureAgents;
    // Waits for a compatible worker (DriveWorkerChecks::waitForCompatibleDaemon).
    std::function<void(double seconds)> waitForCompatibleDaemon;
    // The worker preflight of an identity change
    // (DriveWorkerChecks::identityMigrationPreflight).
    std::function<void(bool requireRuntime, double seconds)> identityMigrationPreflight;
    // The identifiers of the drive host's registered domains
    // (DomainRegistrar::registeredIdentifiers; blocking, throws when the
    // host cannot be asked).
    std::function<std::set<std::string>()> registeredIdentifiers;
    // Evicts the drive's downloaded content (DomainRegistrar::evictDriveContent
    // with no completion; blocking on the drive host's control socket: call
    // it off the main thread).
    std::function<void(const sync_model::DomainConfig&)> evictDriveContent;
};

// Builds the drive wiring: a DomainRegistrar over `machine.fileProvider`
// (control and main app-group containers, the system identity environment),
// the agents on the user's service manager, the worker checks over the
// worker socket, the live refresh polling on a scheduler thread of its own,
// and OrvelAppMain's process-wide gate, slots and journal. The shell store's
// suspend and resume are not bound. Starts nothing and touches no file.
SystemDrive makeSystemDrive(SystemDriveMachine machine);

}  // namespace orvel::quillbank
