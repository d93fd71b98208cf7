/*
 * Takes the application from process start to its running shell. The support folder is tightened
 * first, then the admission drawn from the update channel picks either the live runtime, which
 * needs the host lease, or a demonstration runtime with an unreachable client. Both hand over to
 * the shell through static members of OrvelMenuBarApp, so those are filled in before runShell is
 * called. Drive work goes through one process-wide queue, both at launch and when the shell later
 * asks for a repair.
 */
#include "Quillbank/OrvelAppMain.hpp"

#include "OrvelSyncModel/Accounts/DesktopCredentialStatus.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonSocketClient.hpp"
#include "OrvelSyncModel/WorkerClient/FakeDaemonClient.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationJournal.hpp"
#include "OrvelSyncModel/Launch/HostLaunchAdmissionPlanner.hpp"
#include "OrvelSyncModel/SupportFolder.hpp"
#include "OrvelSyncModel/TrustedRegistration/TrustedServiceHostCoordinator.hpp"
#include "OrvelMenuBar/OrvelMenuBarApp/OrvelMenuBarApp.hpp"

namespace orvel::quillbank {

using orvel_menu_bar::OrvelMenuBarApp;

using sync_model::HostLaunchAdmission;

namespace {

constexpr std::string_view teamOverrideKey = "ORVEL_TEAMID";

// The pool behind the drive queue: one thread is enough, the queue runs one
// operation at a time.
sync_model::BackgroundExecutor& driveQueueExecutor() {
    // Allocated and not deleted, so no static destructor tears the pool down at exit while a drive
    // operation may still be running.
    static auto* executor = new sync_model::ThreadPoolExecutor(1);
    return *executor;
}

}  // namespace

OrvelAppMain::OrvelAppMain(OrvelAppMainEnvironment environment) : env_(std::move(environment)) {}

std::shared_ptr<sync_model::DaemonRuntimeAccessGate> OrvelAppMain::accessGate() {
    static auto* gate = new std::shared_ptr<sync_model::DaemonRuntimeAccessGate>(
        sync_model::DaemonRuntimeAccessGate::make());
    return *gate;
}

// Launch reconciliation and later repairs are both enqueued here, which keeps one transition from
// starting while another is under way.
sync_model::SerializedAsyncOperationQueue& OrvelAppMain::driveQueue() {
    static auto* queue = new sync_model::SerializedAsyncOperationQueue(driveQueueExecutor());
    return *queue;
}

RefreshDriverSlot& OrvelAppMain::liveRefreshDriver() {
    static auto* slot = new RefreshDriverSlot();
    return *slot;
}

RefreshDriverSlot& OrvelAppMain::mutationFailureDriver() {
    static auto* slot = new RefreshDriverSlot();
    return *slot;
}

std::optional<sync_model::FileProviderLifecycleLease>& OrvelAppMain::hostLease() {
    static auto* lease = new std::optional<sync_model::FileProviderLifecycleLease>();
    return *lease;
}

sync_model::AppGroupSources OrvelAppMain::sources() const {
    return {env_.bundle.info, env_.bundle.entitlements, *env_.containers, env_.environment};
}

std::optional<std::filesystem::path> OrvelAppMain::workerSocketURL() const {
    return sync_model::DaemonIPCGroup::socketURL(sources());
}

// An absent channel is passed on as nullopt, leaving the planner to choose the admission.
// `channel` stays a local because the view may point into it and must remain valid during the
// call.
HostLaunchAdmission OrvelAppMain::admission() const {
    const auto channel = env_.bundle.updateChannel();
    return sync_model::HostLaunchAdmissionPlanner::beforeDomainInspection(
        channel ? std::optional<std::string_view>(*channel) : std::nullopt);
}

void OrvelAppMain::run() {
    tightenSupportFolder();
    const HostLaunchAdmission decided = admission();
    if (decided == HostLaunchAdmission::compatibilityRuntime) {
        if (!startLiveRuntime()) {
            return;
        }
    } else {
        startDemonstrationRuntime(decided);
    }
    env_.runShell();
}

void OrvelAppMain::tightenSupportFolder() const {
    // A folder an earlier build (or another program) made open to others is
    // closed before anything is read from or written to it.
    const auto home = env_.roots.home();
    // The outcome is only reported: a folder that could not be tightened does not stop the start.
    switch (sync_model::SupportFolder::tighten(home)) {
        case sync_model::SupportFolder::Tightening::tightened:
            env_.standardError->line(std::string(tightenedSupportFolderLine) +
                                     sync_model::SupportFolder::in(home).string());
            break;
        case sync_model::SupportFolder::Tightening::failed:
            env_.standardError->line(std::string(untightenedSupportFolderLine) +
                                     sync_model::SupportFolder::in(home).string());
            break;
        case sync_model::SupportFolder::Tightening::absent:
        case sync_model::SupportFolder::Tightening::unchanged:
            break;
    }
}

void OrvelAppMain::startDemonstrationRuntime(HostLaunchAdmission decided) {
    // Nothing of the live runtime: no lease, worker, agents, URL handler or drive work.
    OrvelMenuBarApp::daemonClient = std::make_shared<sync_model::FakeDaemonClient>(
        std::vector<sync_model::RepoStatus>{}, /*reachable=*/false);
    // False although the client is a fake: this one has no repositories and is unreachable,
    // whereas makeDaemonClient's fake offers sample repositories and goes with isDemo true.
    OrvelMenuBarApp::isDemo = false;
    const auto notice = sync_model::operatorNotice(decided);
    OrvelMenuBarApp::launchNotice = notice ? std::optional<std::string>(*notice) : std::nullopt;
    OrvelMenuBarApp::reconcileDrive = [] {};
    if (decided == HostLaunchAdmission::trustedCompatibilityRemovalRequired ||
        decided == HostLaunchAdmission::trustedActivationRequired) {
        installTrustedServiceHooks();
    }
}

// The lease comes first, so a refused instance does not announce itself, install a URL handler or
// queue drive work.
bool OrvelAppMain::startLiveRuntime() {
    if (!claimExclusiveHost()) {
        return false;
    }
    if (env_.announceRunningInstance) {
        env_.announceRunningInstance();
    }
    // makeDaemonClient tests the same socket URL, so the flag and the kind of client agree: no URL
    // gives sample repositories with isDemo true.
    const bool noWorkerSocket = !workerSocketURL().has_value();
    OrvelMenuBarApp::daemonClient = makeDaemonClient();
    OrvelMenuBarApp::isDemo = noWorkerSocket;

    // Copied into locals so that the handler, which can outlive this object, captures the pool and
    // the callback themselves and not `this`.
    const auto tasks = env_.tasks;
    const auto handle = env_.handleEnrollCallback;
    // A callback URL, from the get-URL event or the shell's sign-in, is
    // handled off the main thread; the caller returns at once.
    auto startEnrollTask = [tasks, handle](const std::string& url) {
        tasks->post([handle, url] { handle(url); });
    };
    env_.installGetURLHandler(startEnrollTask);

    OrvelMenuBarApp::handleSignInCallback = startEnrollTask;
    // Each call builds a fresh entry from a copy of the environment, so the hook does not depend
    // on this object's lifetime. That fresh entry's holdsHostLease() is false even while the
    // process-wide lease is held.
    OrvelMenuBarApp::reconcileDrive = [env = env_] { OrvelAppMain(env).repairDriveIfSignedIn(); };
    OrvelMenuBarApp::upgradeRestartPending = env_.pendingUpgradeRestart;
    reconcileDriveAtLaunch();
    return true;
}

bool OrvelAppMain::claimExclusiveHost() {
    const auto container = sync_model::FileProviderControlGroup::containerURL(sources());
    if (!container) {
        // No control container (an unsigned or development build): the live
        // runtime starts unprotected.
        return true;
    }
    try {
        hostLease().emplace(sync_model::FileProviderLifecycleLease::acquireHostProcessExclusive(container));
        tookHostLease_ = true;
        return true;
    } catch (const sync_model::FileProviderLifecycleLeaseError& error) {
        // A pending migration is the one lease error that falls through to the activation below;
        // any other is printed with its reason and refuses the start at once.
        if (error.errorCase() != sync_model::FileProviderLifecycleLeaseError::Case::migrationPending) {
            env_.standardError->line(std::string(refusedHostLine) + error.what());
            return false;
        }
    }
    // Another live instance holds the lease: bring it forward and end.
    if (const auto identifier = env_.bundle.identifier()) {
        for (const auto& application : env_.workspace->runningApplications(*identifier)) {
            // This process can be listed under the same identifier, so its own pid is skipped and
            // the first other instance is brought forward.
            if (application.processIdentifier != env_.processIdentifier) {
                env_.workspace->activate(application, platform::workspace::ActivationOptions::activateAllWindows);
                break;
            }
        }
    }
    return false;
}

std::shared_ptr<sync_model::DaemonClient> OrvelAppMain::makeDaemonClient() const {
    const auto socket = workerSocketURL();
    if (!socket) {
        return std::make_shared<sync_model::FakeDaemonClient>(
            sync_model::FakeDaemonClient::sampleRepos(env_.roots.home() / "Sites"), /*reachable=*/true);
    }
    return std::make_shared<sync_model::DaemonSocketClient>(socket->string(), requestTimeout, accessGate());
}

// For example, ORVEL_TEAMID set to "T1" gives quillbankWithTeamID("T1") with or without an app
// group; with neither, the result is nullopt and both callers leave the drive alone.
std::optional<sync_model::DomainConfig> OrvelAppMain::launchDomainConfig() const {
    if (const auto team = env_.environment.nonEmpty(teamOverrideKey)) {
        return sync_model::DomainConfig::quillbankWithTeamID(*team);
    }
    if (const auto group = sync_model::AppGroup::id(sources())) {
        return sync_model::DomainConfig::quillbankWithAppGroupContainer(*group);
    }
    return std::nullopt;
}

bool OrvelAppMain::signedIn() const {
    // A missing, unreadable or malformed file reads as signed out.
    return sync_model::DesktopCredentialStatus::load(sync_model::DesktopCredentialStatus::defaultEnvFileURL(env_.roots))
        .isSignedIn;
}

void OrvelAppMain::reconcileDriveAtLaunch() {
    const auto config = launchDomainConfig();
    if (!config) {
        return;
    }
    const auto drive = env_.drive;
    // Sign-in is read now, not when the queued operation runs. The operation holds its own copies
    // of the drive pointer and config, so it needs nothing from this object.
    if (signedIn()) {
        driveQueue().enqueue([drive, config = *config] { drive->registerDriveDomain(config); });
    } else {
        driveQueue().enqueue([drive, config = *config] { drive->hideSignedOutDrive(config); });
    }
}

void OrvelAppMain::repairDriveIfSignedIn() {
    const auto config = launchDomainConfig();
    if (!config) {
        return;
    }
    // Unlike at launch, being signed out here only leaves a journal entry; the drive is not
    // hidden.
    if (!signedIn()) {
        sync_model::DomainRegistrationJournal::shared().record(
            sync_model::DomainRegistrationJournal::Outcome::skippedSignedOut());
        return;
    }
    const auto drive = env_.drive;
    auto ensureAgents = env_.ensureAgents;
    // Passed with ensureAgents to repairDriveDomain on the queue, so a wait of up to 165 seconds
    // does not block the caller.
    auto awaitRuntime = [wait = env_.waitForCompatibleDaemon] { wait(restartRuntimeTimeout); };
    driveQueue().enqueue([drive, config = *config, ensureAgents, awaitRuntime] {
        drive->repairDriveDomain(config, ensureAgents, awaitRuntime);
    });
}

void OrvelAppMain::installTrustedServiceHooks() {
    if (!env_.hostVersion->isAtLeast(platform::system::HostPlatformVersion::serviceManagerRelease) ||
        !env_.makeTrustedRegistration) {
        return;
    }
    const sync_model::TrustedServiceHostCoordinator coordinator(env_.makeTrustedRegistration());
    OrvelMenuBarApp::trustedServiceState = [coordinator] { return coordinator.status(); };
    OrvelMenuBarApp::registerTrustedServices =
        [coordinator, tasks = env_.tasks, main = env_.mainExecutor](OrvelMenuBarApp::TrustedStateHandler handler) {
            // The request runs on the task pool and its state returns through the main executor,
            // so the handler runs on the shell's thread.
            tasks->post([coordinator, main, handler] {
                auto state = coordinator.requestRegistration();
                main->post([handler, state] { handler(state); });
            });
        };
    OrvelMenuBarApp::openTrustedServiceApproval = env_.openTrustedServiceApproval;
}

}  // namespace orvel::quillbank
