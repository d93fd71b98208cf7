/*
 * Registers the drive domain and loads or unloads the socket bridge's agent on behalf of a given
 * machine description. The bridge functions both go through bridgeControl, so they address the
 * same domain target and unit folder. registerDrive takes its configuration from OrvelAppMain and
 * leaves the decision to DomainRegistrar. loadBridge looks for an exact bridge first, then records
 * which files are missing, writes the property list and bootstraps it; that order lets a failed
 * load remove just the files it added.
 */
#include "Quillbank/RunHelper.hpp"

#include <system_error>
#include <utility>

#include "OrvelSyncModel/WorkerClient/AppGroup.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainRegistrar.hpp"
#include "OrvelSyncModel/FileProviderDomain/DurableAtomicFile.hpp"
#include "OrvelSyncModel/FileProviderDomain/IdentityMigrationEnvironment.hpp"
#include "Platform/Bundle/GroupContainers.hpp"
#include "Quillbank/AgentInstaller.hpp"
#include "Quillbank/DaemonService.hpp"
#include "Quillbank/LoadedAgentVerification.hpp"
#include "Quillbank/ManagedSocketPaths.hpp"
#include "Quillbank/OrvelAppMain.hpp"
#include "Quillbank/SystemdLaunchctlRunner.hpp"
#include "Quillbank/UserUnits.hpp"

namespace orvel::quillbank::RunHelper {

namespace {

// Whether anything, a dangling link included, is at `path`.
bool runHelperItemExists(const std::filesystem::path& path) {
    // The error_code overload keeps this from throwing. A path that cannot be examined has a type
    // other than not_found and so counts as present, which keeps loadBridge from claiming it as a
    // file of its own.
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

// What the agents are checked and loaded with: the same service manager,
// unit folder and domain the running application uses.
LoadedAgentVerification bridgeControl(const Machine& machine, const ServiceManager& manager,
                                      const platform::bundle::GroupContainers& containers,
                                      std::shared_ptr<DiagnosticSink> diagnostics) {
    LoadedAgentVerification verification(
        machine.roots.home(), machine.bundle.bundleURL, DaemonService::domainTarget(machine.uid),
        sync_model::AppGroupSources{machine.bundle.info, machine.bundle.entitlements, containers, machine.environment});
    // The folder comes from the same environment and home that loadBridge uses for its candidates;
    // if the two differed, units written by a load would be missed there.
    verification.launchctl = std::make_shared<SystemdLaunchctlRunner>(
        manager.systemctl, machine.uid, UserUnits::folder(machine.environment, machine.roots.home()));
    verification.clock = manager.clock;
    verification.diagnostics = std::move(diagnostics);
    return verification;
}

// A sink that forwards to one the caller keeps.
class ForwardingDiagnosticSink final : public DiagnosticSink {
public:
    explicit ForwardingDiagnosticSink(DiagnosticSink& target) : target_(target) {}
    void line(std::string_view text) override { target_.line(text); }

private:
    // Held by plain reference, so the target must outlive each verification that shares this sink.
    DiagnosticSink& target_;
};

}  // namespace

DriveRegistration registerDrive(const Machine& machine,
                                std::shared_ptr<platform::file_provider::FileProviderSystem> host,
                                std::shared_ptr<platform::log::LogSink> log,
                                std::shared_ptr<platform::log::LogSink> standardError) {
    // The configuration exactly as the application's entry decides it.
    OrvelAppMainEnvironment entry;
    entry.bundle = machine.bundle;
    entry.containers = std::make_shared<platform::bundle::HomeGroupContainers>(machine.roots);
    entry.environment = machine.environment;
    entry.roots = machine.roots;
    // This temporary entry is asked only for its configuration; it is never run.
    const auto config = OrvelAppMain(entry).launchDomainConfig();
    if (!config) {
        throw RunHelperError("the bundle names no app group (and ORVEL_TEAMID is not set): it has no drive");
    }

    const sync_model::AppGroupSources groups{machine.bundle.info, machine.bundle.entitlements, *entry.containers,
                                             machine.environment};
    // The fields are positional. The first container is the control group's, while the one inside
    // the migration environment is the main app group's, so the two must not be swapped.
    sync_model::DomainRegistrarEnvironment environment{
        std::move(host),
        sync_model::FileProviderControlGroup::containerURL(groups),
        sync_model::IdentityMigrationEnvironment::system(machine.roots, sync_model::AppGroup::containerURL(groups)),
        std::move(log),
        std::move(standardError),
        sync_model::DomainRegistrarTiming{},
        nullptr};
    const sync_model::DomainRegistrar registrar(std::move(environment));
    auto decision = registrar.registerOnLaunch(*config, nullptr);
    // The folder is computed from the display name, neither asked of the host nor checked on disk:
    // home /home/ada and display name Drive give /home/ada/Library/CloudStorage/Drive.
    return DriveRegistration{std::move(decision),
                             machine.roots.home() / "Library/CloudStorage" / config->displayName};
}

BridgeLoad loadBridge(const Machine& machine, const ServiceManager& manager, DiagnosticSink& diagnostics) {
    const platform::bundle::HomeGroupContainers containers(machine.roots);
    const auto verification =
        bridgeControl(machine, manager, containers, std::make_shared<ForwardingDiagnosticSink>(diagnostics));
    const auto launchctl = verification.launchctlContext();
    const auto& home = verification.home;

    const auto groupId = sync_model::FileProviderControlGroup::id(verification.groups);
    // The paths are looked up only once the group id is known, and lacking either one ends the
    // request before anything is queried or written.
    const auto paths = groupId ? DaemonService::managedSocketPaths(home, verification.groups) : std::nullopt;
    if (!groupId || !paths) throw RunHelperError("the bundle names no control app group: it has no bridge");
    const auto values = AgentValues::make(home, verification.bundle, *groupId, paths->controlSocketPath,
                                          verification.groups.environment);

    const auto& label = DaemonService::bridgeLabel();
    BridgeLoad load;
    // Filled in before the early return below, so a kept bridge also reports its socket and units;
    // its `written` stays empty.
    load.controlSocket = paths->controlSocketPath;
    load.units = {UserUnits::socketName(label), UserUnits::serviceName(label)};

    const auto target = DaemonService::serviceTarget(verification.domain, label);
    // No output from print and output that fails the exact check lead the same way: the property
    // list is written again and loaded.
    if (const auto loaded = DaemonService::launchctlOutput(launchctl, {"print", target});
        loaded && DaemonService::loadedBridgeIsExact(*loaded, home, verification.bundle, *paths,
                                                       verification.groups.environment)) {
        load.kept = true;
        return load;
    }

    const auto plist = DaemonService::bridgePlistPath(home);
    const auto unitFolder = UserUnits::folder(machine.environment, home);
    std::vector<std::filesystem::path> candidates{plist};
    for (const auto& unit : load.units) candidates.push_back(unitFolder / unit);
    // Must be collected before the write, since afterwards new files look like old ones. If the
    // property list exists and both units are missing, only the two units can end up in `written`,
    // and a failed load leaves the list in place with its new content.
    std::vector<std::filesystem::path> absent;
    for (const auto& path : candidates) {
        if (!runHelperItemExists(path)) absent.push_back(path);
    }

    try {
        // A folder that cannot be created is left for the write below to report, which names the
        // property list in its message.
        std::error_code ignored;
        std::filesystem::create_directories(DaemonService::launchAgentsFolder(home), ignored);
        sync_model::DurableAtomicFile::write(DaemonService::renderBridgePlist(values), plist, DaemonService::installedPlistMode);
    } catch (const std::exception& error) {
        throw RunHelperError("the bridge's property list " + plist.string() + " cannot be written: " + error.what());
    }
    // The result is kept rather than acted on at once, because `written` is needed both for the
    // caller and for the cleanup.
    const bool loaded = DaemonService::bootstrapAgent(launchctl, verification.domain, label, plist);
    for (const auto& path : absent) {
        if (runHelperItemExists(path)) load.written.push_back(path);
    }
    if (!loaded) {
        // Nothing of a load that did not take stays behind: whatever the
        // manager kept of it is booted out and the files this load wrote go.
        DaemonService::runLaunchctl(launchctl, {"bootout", target});
        // Comes before the removal, so that the manager is asked to drop the agent while its files
        // still exist.
        for (const auto& path : load.written) {
            // A file that cannot be removed must not hide the load failure thrown below.
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
        throw RunHelperError("the service manager did not load " + label + " from " + plist.string());
    }
    return load;
}

// Unlike loadBridge this needs no control group, since the target is made from the user id and the
// bridge's label alone.
bool unloadBridge(const Machine& machine, const ServiceManager& manager, DiagnosticSink& diagnostics) {
    const platform::bundle::HomeGroupContainers containers(machine.roots);
    const auto verification =
        bridgeControl(machine, manager, containers, std::make_shared<ForwardingDiagnosticSink>(diagnostics));
    const auto launchctl = verification.launchctlContext();
    const auto target = DaemonService::serviceTarget(verification.domain, DaemonService::bridgeLabel());
    // The outcome of the request is not looked at here; the wait that follows decides what the
    // caller is told.
    DaemonService::runLaunchctl(launchctl, {"bootout", target});
    return DaemonService::waitUntilUnloaded(launchctl, target);
}

}  // namespace orvel::quillbank::RunHelper
