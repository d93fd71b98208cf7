/*
 * Brings the bridge and worker agents to the state this build needs, as one strictly ordered run.
 * It first retires the old watchdog and checks that the install is possible, then moves the legacy
 * agent out of the way, prepares folders, writes both property lists and finally loads worker and
 * bridge. Each step that fails logs a line and returns, with no rollback of earlier steps. The
 * watchdog is armed only at the very end, so it never watches a half-finished install.
 */
#include "Quillbank/AgentInstaller.hpp"

#include <exception>
#include <system_error>

#include "OrvelSyncModel/WorkerClient/AppGroup.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonSocketOwnershipPolicy.hpp"
#include "OrvelSyncModel/FileProviderDomain/DurableAtomicFile.hpp"
#include "Quillbank/AgentDefinition.hpp"
#include "OrvelSyncModel/SupportFolder.hpp"
#include "Quillbank/AgentPlist.hpp"
#include "Quillbank/DaemonService.hpp"
#include "Quillbank/LaunchctlControl.hpp"

namespace orvel::quillbank::DaemonService {

namespace {

// Missing parent folders are created too, and a folder that already exists is no error.
void createFolderIgnoringFailure(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
}

// The support folder first, with its own mode: the drive folder lies in it.
void createSupportFolderIgnoringFailure(const std::filesystem::path& home) {
    // ensureAgents calls this outside its own try blocks, so an exception has to stop here.
    try {
        sync_model::SupportFolder::ensure(home);
    } catch (...) {
        // As the folders below: the agents' own checks report what is missing.
    }
}

const char* text(bool value) { return value ? "true" : "false"; }

}  // namespace

void ensureAgents(const AgentControl& control) {
    const auto& machine = control.machine;
    const auto launchctl = machine.launchctlContext();
    auto& diagnostics = *machine.diagnostics;
    auto& generation = *machine.generation;
    const auto say = [&diagnostics](const std::string& line) { log(diagnostics, line); };

    // Done before the first refusal, so the old watchdog cannot act on agents while they are being
    // replaced. Every early return below therefore leaves no watchdog armed by this run.
    const auto retired = generation.rearm();
    say("prior daemon socket watchdog retired before ownership admission (generation " + std::to_string(retired) +
        ").");

    const auto groupId = sync_model::FileProviderControlGroup::id(machine.groups);
    const auto paths = groupId ? managedSocketPaths(machine.home, machine.groups) : std::nullopt;
    if (!groupId || !paths) {
        say("no control App Group socket \u2014 skipping embedded-daemon auto-launch (unsigned/dev path).");
        return;
    }
    const auto values =
        AgentValues::make(machine.home, machine.bundle, *groupId, paths->controlSocketPath, machine.groups.environment);
    // Checked before the legacy agent is touched: a bundle without its helpers must not cost the
    // user a working legacy daemon.
    if (!isExecutableFile(values.bridgeProgram) || !isExecutableFile(values.workerProgram)) {
        say("embedded daemon bridge/worker unavailable \u2014 skipping (use a distinct custom socket for the legacy "
            "install.sh daemon).");
        return;
    }

    // The legacy agent: both facts are taken before anything is changed.
    const auto legacyTarget = serviceTarget(machine.domain, legacyLabel);
    const bool legacyPersistent = itemExists(legacyPlistPath(machine.home));
    const bool legacyLoaded = launchctlOutput(launchctl, {"print", legacyTarget}).has_value();
    // Starts true because without a property list there is nothing to disable; only a failed
    // "disable" makes it false.
    bool legacyDisabled = true;
    if (legacyPersistent) {
        // "bootout" only unloads the running agent. Disabling the label as well keeps launchd from
        // loading it again from its property list at a later login.
        const auto rc = runLaunchctl(launchctl, {"disable", legacyTarget});
        say("persistent legacy daemon socket owner disable rc=" + std::to_string(rc) + ".");
        legacyDisabled = rc == 0;
    }
    bool legacyUnloaded = false;
    if (legacyLoaded) {
        const auto rc = runLaunchctl(launchctl, {"bootout", legacyTarget});
        // The exit code of "bootout" is only logged. What counts for the decision is whether the
        // label is seen to disappear within unloadWait.
        legacyUnloaded = waitUntilUnloaded(launchctl, legacyTarget, unloadWait);
        say("loaded legacy daemon socket owner retirement rc=" + std::to_string(rc) +
            ", unloaded=" + text(legacyUnloaded) + ".");
    }
    if (!sync_model::DaemonSocketOwnershipPolicy::mayStartEmbeddedHelper(legacyPersistent, legacyDisabled, legacyLoaded,
                                                                         legacyUnloaded)) {
        say("legacy daemon still owns an app-managed socket; refusing to start a competing embedded helper.");
        return;
    }

    // This is the number the new watchdog will run under. It is taken before the long part of the
    // work, so any re-arm made in the meantime outdates it before the watchdog starts.
    const auto armed = generation.rearm();

    const std::filesystem::path driveFolder(values.driveFolder);
    createSupportFolderIgnoringFailure(machine.home);
    // Creating "Projects" creates the drive folder above it as well, which the worker needs as its
    // working directory.
    createFolderIgnoringFailure(driveFolder / "Projects");
    createFolderIgnoringFailure(values.logFolder);
    createFolderIgnoringFailure(launchAgentsFolder(machine.home));
    seedStarterFiles(driveFolder, *machine.diagnostics);

    try {
        // Nothing has been written or loaded yet, so a writer that cannot be retired never ends up
        // running beside a newly loaded worker.
        retireTransitionalWriter(machine);
    } catch (const std::exception& error) {
        say(std::string("could not retire transitional writer label: ") + error.what());
        return;
    }

    // The bridge file first; the worker file only once the bridge file is in
    // place.
    const auto bridgePlist = bridgePlistPath(machine.home);
    const auto workerPlist = workerPlistPath(machine.home);
    // Both lists are rendered before the first write. If the second write fails, the new bridge
    // file stays on disk, but this run has loaded neither agent.
    for (const auto& [path, bytes] :
         {std::pair{bridgePlist, renderBridgePlist(values)}, std::pair{workerPlist, renderWorkerPlist(values)}}) {
        try {
            sync_model::DurableAtomicFile::write(bytes, path, installedPlistMode, control.files());
        } catch (const std::exception& error) {
            say("could not write LaunchAgent " + path.string() + ": " + error.what() +
                " \u2014 auto-launch skipped (install.sh --drive-live is the fallback).");
            return;
        }
    }

    const auto bridgeTarget = serviceTarget(machine.domain, bridgeLabel());
    const auto loadedBridge = launchctlOutput(launchctl, {"print", bridgeTarget});
    bool bridgeStays = false;
    if (loadedBridge) {
        // The loaded bridge is judged by what launchd prints about it, not by the file just
        // written, because launchd keeps running the configuration it loaded earlier.
        if (loadedBridgeIsExact(*loadedBridge, machine.home, machine.bundle, *paths, machine.groups.environment)) {
            say("preserving exact launchd-owned listener bridge while replacing/adopting its worker.");
            bridgeStays = true;
        } else {
            const auto rc = runLaunchctl(launchctl, {"bootout", bridgeTarget});
            // A label that is still loaded cannot be bootstrapped again, so the replacement must
            // wait until the old bridge is gone.
            if (!waitUntilUnloaded(launchctl, bridgeTarget, unloadWait)) {
                say("mismatched native listener bridge did not retire before explicit replacement (bootout rc=" +
                    std::to_string(rc) + ").");
                return;
            }
        }
    }

    // The worker is always loaded before a bridge, so the app-group socket is
    // never bound without a backend behind it.
    if (!bootstrapAgent(launchctl, machine.domain, workerLabel(), workerPlist)) {
        say("sync worker did not load; refusing to expose a listener without its backend.");
        return;
    }
    // A kept bridge skips the bootstrap altogether. If a new bridge fails to load, the worker
    // stays loaded, but no watchdog is armed.
    if (!bridgeStays && !bootstrapAgent(launchctl, machine.domain, bridgeLabel(), bridgePlist)) {
        say("native listener bridge did not load; sync worker remains local-only until Repair retries "
            "registration.");
        return;
    }
    // Uses the number from the second re-arm; taking a fresh one here would hide a re-arm made
    // during the install.
    control.armWatchdog(armed, paths->controlSocketPath);
}

}  // namespace orvel::quillbank::DaemonService
