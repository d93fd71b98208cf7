/*
 * Wires the application's drive operations together from one machine description. A single
 * registrar, a single agent control and a single set of worker checks are built first, then shared
 * by the drive lifecycle and by the plain functions handed out beside it. The hooks in between are
 * closures that own what they use through shared pointers, so they stay valid after the wiring
 * function has returned.
 */
#include "Quillbank/SystemDriveOperations.hpp"

#include "OrvelMenuBar/OrvelMenuBarApp/SyncStore.hpp"
#include "OrvelSyncModel/WorkerClient/AppGroup.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainRegistrar.hpp"
#include "OrvelSyncModel/FileProviderDomain/IdentityMigrationEnvironment.hpp"
#include "Platform/System/Scheduler.hpp"
#include "Quillbank/AgentAdoption.hpp"
#include "Quillbank/AgentInstaller.hpp"
#include "Quillbank/DriveDomainHost.hpp"
#include "Quillbank/DriveDomainLifecycle.hpp"
#include "Quillbank/DriveWorkerChecks.hpp"
#include "Quillbank/LiveDriveRefresh.hpp"
#include "Quillbank/LoadedAgentVerification.hpp"
#include "Quillbank/OrvelAppMain.hpp"

namespace orvel::quillbank {

namespace {

// The app groups of the machine; refers to `machine`, which must outlive it.
sync_model::AppGroupSources groupsOf(const SystemDriveMachine& machine) {
    // Dereferences `containers`, so the machine must carry one before the first call.
    return {machine.agents.info, machine.agents.entitlements, *machine.agents.containers, machine.agents.environment};
}

}  // namespace

SystemDrive makeSystemDrive(SystemDriveMachine machineValue) {
    // Held on the heap and shared because the closures below outlive this call, and the app-group
    // sources refer into it rather than own their parts.
    const auto machine = std::make_shared<const SystemDriveMachine>(std::move(machineValue));
    const auto sink = machine->agents.diagnostics;
    const auto groups = groupsOf(*machine);

    // Filled by position, so the order has to match the struct's fields. The container locations
    // are worked out once, here, and stay fixed for the registrar.
    sync_model::DomainRegistrarEnvironment registrarEnvironment{
        machine->fileProvider,
        sync_model::FileProviderControlGroup::containerURL(groups),
        sync_model::IdentityMigrationEnvironment::system(machine->roots, sync_model::AppGroup::containerURL(groups)),
        machine->log,
        machine->registrarStandardError,
        sync_model::DomainRegistrarTiming{},
        nullptr};
    const auto registrar = std::make_shared<const sync_model::DomainRegistrar>(std::move(registrarEnvironment));
    // Takes its own copy of the agents' settings; the clock, log and scheduler behind the shared
    // pointers are still the same objects.
    const auto agents = std::make_shared<const SystemAgentControl>(machine->agents);

    // Unlike the registrar's fixed location, this one is looked up again at each call. Capturing
    // `machine` keeps alive what the temporary sources refer to.
    const auto controlContainerURL = [machine] {
        return sync_model::FileProviderControlGroup::containerURL(groupsOf(*machine));
    };
    const auto workerSocketURL = [machine] { return sync_model::DaemonIPCGroup::socketURL(groupsOf(*machine)); };

    DriveWorkerChecksEnvironment checks;
    checks.home = machine->roots.home();
    checks.workerSocketURL = workerSocketURL;
    checks.controlContainerURL = controlContainerURL;
    checks.appGroupContainerURL = [machine] { return sync_model::AppGroup::containerURL(groupsOf(*machine)); };
    checks.clock = machine->agents.clock;
    checks.worker = WorkerProbe::overSocket();
    // Retires through the generation held by the agents' own control, so it acts on the same
    // counter that this control's machine carries.
    checks.retireWatchdog = [agents, sink] {
        DaemonService::retireWatchdogAfterVerification(*agents->control().machine.generation, *sink);
    };
    checks.verifyLoadedHelper = [agents](double deadline) {
        DaemonService::verifyLoadedHelper(agents->control().machine, deadline, false);
    };
    checks.admitExactLoadedRouting = [agents] { return DaemonService::admitExactLoadedRouting(agents->control()); };
    // The checks hold the agents lock around this call.
    checks.ensureAgentsLocked = [agents] { DaemonService::ensureAgents(agents->control()); };
    checks.registeredIdentifiers = [registrar] { return registrar->registeredIdentifiers(); };
    checks.standardError = sink;
    // `checks` is moved from here on; the lifecycle and two of the functions handed out below
    // share this one instance.
    const auto workerChecks = std::make_shared<const DriveWorkerChecks>(std::move(checks));

    LiveDriveRefreshEnvironment refresh;
    refresh.controlContainerURL = controlContainerURL;
    refresh.workerSocketURL = workerSocketURL;
    refresh.makeClient = LiveDriveRefreshEnvironment::gatedSocketClients(OrvelAppMain::accessGate(), machine->mainExecutor);
    refresh.signalWorkingSet = LiveDriveRefreshEnvironment::registrarSignal(registrar);
    refresh.pollScheduler = std::make_shared<platform::system::ThreadScheduler>();
    refresh.standardError = sink;
    refresh.log = machine->log;
    // Plain addresses of process-wide slots: the refresh does not own them, and another refresh
    // wired the same way would use the same two.
    refresh.liveSlot = &OrvelAppMain::liveRefreshDriver();
    refresh.mutationFailureSlot = &OrvelAppMain::mutationFailureDriver();

    DriveDomainLifecycleEnvironment lifecycle;
    lifecycle.host = std::make_shared<RegistrarDriveDomainHost>(registrar);
    lifecycle.standardError = sink;
    lifecycle.environment = machine->agents.environment;
    lifecycle.mainExecutor = machine->mainExecutor;
    // The registered store's live status pauses for each transition and
    // starts again after a successful one; the lifecycle waits until each
    // hook has run on the main executor, not for the store's start.
    lifecycle.suspendSharedSubscription = [] { orvel_menu_bar::SyncStore::suspendSharedSubscription(); };
    // Captures the executor's shared pointer, not a reference to it, so the executor still exists
    // whenever the hook runs. It is dereferenced then and must not be null.
    lifecycle.resumeSharedSubscription = [main = machine->mainExecutor] {
        orvel_menu_bar::SyncStore::resumeSharedSubscription(*main);
    };
    lifecycle.useProcessWideState();
    // This pointer aims at the control inside `agents` but shares ownership of the whole
    // SystemAgentControl. A control kept on its own would lose the systemctl runner it refers to.
    lifecycle.useAgents(std::shared_ptr<const AgentControl>(agents, &agents->control()));
    lifecycle.useWorkerChecks(workerChecks);
    // `refresh` is given away here, so its fields have to be complete before this line.
    lifecycle.useLiveRefresh(std::move(refresh));
    lifecycle.useCredentialsFile(machine->roots);

    SystemDrive drive;
    drive.operations = std::make_shared<DriveDomainLifecycle>(std::move(lifecycle));
    // Goes through the SystemAgentControl method, which takes the agents lock itself; the worker
    // checks' hook above skips it because they already hold the lock.
    drive.ensureAgents = [agents] { agents->ensureAgents(); };
    drive.waitForCompatibleDaemon = [workerChecks](double seconds) { workerChecks->waitForCompatibleDaemon(seconds); };
    drive.identityMigrationPreflight = [workerChecks](bool requireRuntime, double seconds) {
        workerChecks->identityMigrationPreflight(requireRuntime, seconds);
    };
    drive.registeredIdentifiers = [registrar] { return registrar->registeredIdentifiers(); };
    drive.evictDriveContent = [registrar](const sync_model::DomainConfig& config) {
        registrar->evictDriveContent(config);
    };
    return drive;
}

}  // namespace orvel::quillbank
