#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "OrvelSyncModel/WorkerClient/DaemonRuntimeAccessGate.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainConfig.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationJournal.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainReplacementPhase.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "Platform/System/Environment.hpp"
#include "Platform/System/SystemRoots.hpp"
#include "Quillbank/AgentControl.hpp"
#include "Quillbank/DiagnosticSink.hpp"
#include "Quillbank/DriveDomainHost.hpp"
#include "Quillbank/DriveOperations.hpp"
#include "Quillbank/DriveWorkerChecks.hpp"
#include "Quillbank/IdentityMigrationPreflightError.hpp"
#include "Quillbank/LiveDriveRefresh.hpp"
#include "Quillbank/RefreshDriverSlot.hpp"

namespace orvel::quillbank {

// Everything the drive-domain lifecycle takes from the process and the
// machine. Production binds the process-wide objects of OrvelAppMain and the
// agent, worker-wait and live-refresh operations; tests pass recorders.
struct DriveDomainLifecycleEnvironment {
    // The domain registrar and the replacement bookkeeping.
    std::shared_ptr<DriveDomainHost> host;
    // Diagnostics: the sink puts "orvel: " before each line.
    std::shared_ptr<DiagnosticSink> standardError;
    // The product's name in user texts (Brand::productName()).
    std::string productName;
    // Read for ORVEL_FORCE_REREGISTER.
    platform::system::Environment environment;
    // OrvelAppMain::accessGate(): every worker request of the process.
    std::shared_ptr<sync_model::DaemonRuntimeAccessGate> accessGate;
    // OrvelAppMain::liveRefreshDriver().
    RefreshDriverSlot* liveRefreshDriver = nullptr;
    // Where outcomes are recorded; DomainRegistrationJournal::shared() when null.
    sync_model::DomainRegistrationJournal* journal = nullptr;

    // The shell's store: its status subscription is suspended and resumed on
    // the main executor; the lifecycle waits until each call has run there.
    std::shared_ptr<sync_model::MainExecutor> mainExecutor;
    std::function<void()> suspendSharedSubscription;
    std::function<void()> resumeSharedSubscription;

    // Agents. `ensureAgentsLocked` installs or repairs the bridge and worker
    // and must be called with DaemonService::agentsLock() held (the
    // lifecycle takes it around the call): DaemonService::ensureAgents, never
    // SystemAgentControl::ensureAgents, which takes the non-recursive lock
    // itself and would never return. The other three take the lock themselves
    // and are called without it.
    std::function<void()> ensureAgentsLocked;
    std::function<void()> adoptLoadedAgentsForCrashRecovery;
    std::function<void()> stageAgentsForReboot;
    std::function<void()> quiesceWorkerForDomainReplacement;

    // The worker waits and the generation marker. The waits throw when the
    // worker does not come in time (or is the wrong one).
    std::function<void(bool requireRuntime, double timeoutSeconds)> identityMigrationPreflight;
    std::function<void(double timeoutSeconds)> waitForCompatibleDaemon;
    std::function<RetainedHelperVerdict(const sync_model::DomainConfig&)> checkRetainedHelper;
    std::function<void(bool afterReboot)> prepareRetainedHelper;
    std::function<bool(const std::optional<std::string>& runtimeIdentity)> domainNeedsRepair;
    // Never throws; a failure is its own log line.
    std::function<void()> writeGenerationMarker;
    // Starts (or restarts) the live refresh of the drive.
    std::function<void(const sync_model::DomainConfig&)> startLiveDriveRefresh;

    // Whether the credentials file reads as signed in. Read by the repair
    // under the reservation; whatever it throws reads as signed out.
    std::function<bool()> isSignedIn;

    // Production bindings, each filling the members it names.
    // accessGate, liveRefreshDriver and journal: OrvelAppMain's process-wide
    // gate and live-refresh slot and the shared journal; productName:
    // Brand::productName().
    void useProcessWideState();
    // ensureAgentsLocked, adoptLoadedAgentsForCrashRecovery, stageAgentsForReboot,
    // quiesceWorkerForDomainReplacement: the DaemonService operations on `control`.
    void useAgents(std::shared_ptr<const AgentControl> control);
    // identityMigrationPreflight, waitForCompatibleDaemon, checkRetainedHelper,
    // prepareRetainedHelper, domainNeedsRepair, writeGenerationMarker.
    void useWorkerChecks(std::shared_ptr<const DriveWorkerChecks> checks);
    // startLiveDriveRefresh.
    void useLiveRefresh(LiveDriveRefreshEnvironment refresh);
    // isSignedIn: the credentials file below the home of `roots`, opened
    // without following a link and read up to CoordinatorEnvFile::maxTextBytes;
    // a file that cannot be trusted throws CredentialsFileReadError.
    void useCredentialsFile(const platform::system::SystemRoots& roots);
};

// Brings the drive's File Provider domain into the state that matches the
// sign-in: registers, keeps, repairs or replaces it while signed in, removes
// it while signed out, and rebuilds it on request. Every operation runs in
// one envelope: worker access closed, live refresh cancelled, the store's
// subscription suspended, access drained, the domain-transition reservation
// held around the registrar's call; worker access and the subscription come
// back only when the operation succeeded. Operations never throw: failures
// are journalled and logged. Each is meant to run as one operation of the
// drive queue.
class DriveDomainLifecycle final : public DriveOperations {
public:
    static constexpr std::string_view forceReregisterVariable = "ORVEL_FORCE_REREGISTER";
    // How long a rebuilt or resumed domain's worker may take to come.
    static constexpr double runtimeTimeoutSeconds = 165.0;

    explicit DriveDomainLifecycle(DriveDomainLifecycleEnvironment environment);

    // Signed in at launch.
    void registerDriveDomain(const sync_model::DomainConfig& config) override;
    // Signed out at launch.
    void hideSignedOutDrive(const sync_model::DomainConfig& config) override;
    // After a sign-in, or on the restart action: the caller's agent step and
    // worker wait.
    void repairDriveDomain(const sync_model::DomainConfig& config, std::function<void()> ensureAgents,
                           std::function<void()> awaitRuntime) override;

    // The agent step the repair's callers pass, for an `ensureAgentsLocked`
    // that expects its caller to hold the lock: it runs while
    // DaemonService::agentsLock() is held. An agent step that takes the lock
    // itself (SystemAgentControl::ensureAgents) is passed as it is.
    static std::function<void()> lockedAgentStep(std::function<void()> ensureAgentsLocked);

    // Whether the environment forces a re-registration: the variable is set,
    // not empty and not exactly "0".
    static bool forceReregister(const platform::system::Environment& environment);

    // The launch decision, run while the reservation is held. Throws what
    // the decision, the registrar or a step throws.
    void registerUnderReservation(const sync_model::DomainConfig& config,
                                  const DriveDomainHost::Reservation& reservation, bool forceReregister);
    // Before a domain is removed: the live refresh is dropped and the worker
    // quiesced. Throws the quiescence's error.
    void quiesceRuntimeForTransition();

private:
    // How the launch registration and the repair differ in the decision.
    struct Steps;
    void stopLiveTraffic();
    void reopenLiveTraffic();
    void runOnMain(const std::function<void()>& call) const;
    void agentStep() const;
    void decideAndApply(const sync_model::DomainConfig& config, const DriveDomainHost::Reservation& reservation,
                        bool force, const Steps& steps);
    void successTail(const sync_model::DomainConfig& config,
                     const std::optional<std::filesystem::path>& preservedLocation, bool writesMarker,
                     const sync_model::DomainRegistrationDecision& decision, bool withDecisionLine);
    void decisionLine(const sync_model::DomainConfig& config, const sync_model::DomainRegistrationDecision& decision);

    DriveDomainLifecycleEnvironment env_;
};

}  // namespace orvel::quillbank
