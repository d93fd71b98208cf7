#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/WorkerClient/AppGroup.hpp"
#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonClient.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonRuntimeAccessGate.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainConfig.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderLifecycleLease.hpp"
#include "OrvelSyncModel/Launch/HostLaunchAdmission.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "OrvelSyncModel/Presentation/SerializedAsyncOperationQueue.hpp"
#include "OrvelSyncModel/TrustedRegistration/TrustedServiceRegistration.hpp"
#include "Platform/Bundle/GroupContainers.hpp"
#include "Platform/System/Environment.hpp"
#include "Platform/System/HostPlatformVersion.hpp"
#include "Platform/System/SystemRoots.hpp"
#include "Platform/Workspace/Workspace.hpp"
#include "Quillbank/AppBundle.hpp"
#include "Quillbank/DiagnosticSink.hpp"
#include "Quillbank/DriveOperations.hpp"
#include "Quillbank/RefreshDriverSlot.hpp"

namespace orvel::quillbank {

// Everything the entry takes from the machine and from the subsystems that
// run after it. Production wiring lives with the executable; tests pass
// recording stand-ins.
struct OrvelAppMainEnvironment {
    AppBundle bundle;
    std::shared_ptr<const platform::bundle::GroupContainers> containers;
    platform::system::Environment environment;
    platform::system::SystemRoots roots{"/", "/"};
    pid_t processIdentifier = 0;
    std::shared_ptr<platform::workspace::Workspace> workspace;
    std::shared_ptr<const platform::system::HostPlatformVersion> hostVersion;
    // Diagnostics, one line each ("orvel: ...").
    std::shared_ptr<DiagnosticSink> standardError;
    std::shared_ptr<DriveOperations> drive;
    // The main thread (the shell's) and the pool that runs unstructured tasks.
    std::shared_ptr<sync_model::MainExecutor> mainExecutor;
    std::shared_ptr<sync_model::BackgroundExecutor> tasks;

    // The sign-in callback handling; runs off the main thread, never throws.
    std::function<void(const std::string& url)> handleEnrollCallback;
    // Installs the handler of get-URL events (callback URLs opened by the
    // system); URLs that arrived before are delivered once it is installed.
    std::function<void(std::function<void(const std::string& url)> handler)> installGetURLHandler;
    // Makes this instance reachable for activation by a later one.
    std::function<void()> announceRunningInstance;
    // Whether an upgrade waits for a restart to finish.
    std::function<bool()> pendingUpgradeRestart;
    std::function<std::shared_ptr<sync_model::TrustedServiceRegistration>()> makeTrustedRegistration;
    std::function<void()> openTrustedServiceApproval;
    // Starts or repairs the agents, taking DaemonService::agentsLock() itself
    // (SystemAgentControl::ensureAgents): called without the lock.
    std::function<void()> ensureAgents;
    // Waits for a compatible worker; throws when none answers in time.
    std::function<void(double seconds)> waitForCompatibleDaemon;
    // The application shell's main: returns when the user quits.
    std::function<void()> runShell;
};

// The application's entry: decides from the signed release channel which
// runtime starts, keeps the live runtime to one instance per user, chooses
// the worker client, installs the sign-in URL handler, hands the shell its
// client, notice and hooks, queues the launch-time drive reconciliation and
// runs the shell. Owns the process-wide objects every drive transition
// shares.
class OrvelAppMain {
public:
    // The lines of the support folder's tightening at start, the folder's
    // path after them; the sink puts "orvel: " before each.
    static constexpr std::string_view tightenedSupportFolderLine =
        "support folder granted its group or others access; it is now its owner's alone: ";
    static constexpr std::string_view untightenedSupportFolderLine =
        "support folder grants its group or others access and could not be made its owner's alone: ";
    // The line's text; the sink puts "orvel: " before it.
    static constexpr std::string_view refusedHostLine =
        "refused to open shared runtime without exclusive host ownership \xE2\x80\x94 ";
    static constexpr std::string_view expectedGeneration = sync_model::FileProviderIdentityMigration::currentGeneration;
    static constexpr double requestTimeout = 30.0;
    static constexpr double restartRuntimeTimeout = 165.0;

    // The program's entry with the production wiring: returns only when the
    // start is refused or the shell ends.
    static void main();

    explicit OrvelAppMain(OrvelAppMainEnvironment environment);

    // The start sequence; returns when the start is refused (another live
    // instance) or when the shell ends.
    void run();

    sync_model::HostLaunchAdmission admission() const;
    // Whether this process may open the live runtime; takes the host lease.
    bool claimExclusiveHost();
    std::shared_ptr<sync_model::DaemonClient> makeDaemonClient() const;
    std::optional<sync_model::DomainConfig> launchDomainConfig() const;
    void reconcileDriveAtLaunch();
    void repairDriveIfSignedIn();
    void installTrustedServiceHooks();

    // Whether this start took the process's host lease.
    bool holdsHostLease() const { return tookHostLease_; }

    // Process-wide, made on first use, never released.
    static std::shared_ptr<sync_model::DaemonRuntimeAccessGate> accessGate();
    static sync_model::SerializedAsyncOperationQueue& driveQueue();
    static RefreshDriverSlot& liveRefreshDriver();
    static RefreshDriverSlot& mutationFailureDriver();
    // The exclusive host-process lease once a live start took it: it stays
    // locked until the process ends.
    static std::optional<sync_model::FileProviderLifecycleLease>& hostLease();

private:
    sync_model::AppGroupSources sources() const;
    std::optional<std::filesystem::path> workerSocketURL() const;
    bool signedIn() const;
    // Removes group and other permissions from an existing support folder.
    void tightenSupportFolder() const;
    void startDemonstrationRuntime(sync_model::HostLaunchAdmission admission);
    bool startLiveRuntime();

    OrvelAppMainEnvironment env_;
    bool tookHostLease_ = false;
};

}  // namespace orvel::quillbank
