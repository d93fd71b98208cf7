/*
 * Changes the state of the bridge and worker agents under the agents lock, in two ways. Staging
 * writes property lists and user units for the next login and then unloads the loaded jobs without
 * starting replacements; quiescing unloads the worker alone and insists that the exact bridge is
 * still loaded. Both rearm the generation first, retire the older writers through shared helpers,
 * and report their refusals as LoadedHelperError. Checks come before the step they protect, so a
 * refusal leaves the later steps undone.
 */
#include "Quillbank/RebootStaging.hpp"

#include <mutex>
#include <vector>

#include "OrvelSyncModel/WorkerClient/AppGroup.hpp"
#include "OrvelSyncModel/FileProviderDomain/DurableAtomicFile.hpp"
#include "OrvelSyncModel/SupportFolder.hpp"
#include "Quillbank/AgentDefinition.hpp"
#include "Quillbank/AgentPlist.hpp"
#include "Quillbank/DaemonService.hpp"
#include "Quillbank/LaunchctlControl.hpp"
#include "Quillbank/LoadedHelperError.hpp"
#include "Quillbank/UserUnitError.hpp"
#include "Quillbank/UserUnits.hpp"

namespace orvel::quillbank::DaemonService {

namespace {

// The texts of the two refusals of a colliding legacy agent.
struct LegacyRefusals {
    // Each pair encloses a launchctl status: with disableEnd ")" and a status of 5, the message is
    // disableFailed followed by "5)".
    const char* disableFailed;
    const char* disableEnd;
    const char* stillLoaded;
    const char* stillLoadedEnd;
};

// Disables the legacy agent when its property list exists and unloads it when
// it is loaded, waiting until it is gone; its property list stays.
void retireLegacyAgent(const LoadedAgentVerification& machine, const LegacyRefusals& texts) {
    const auto launchctl = machine.launchctlContext();
    const auto target = serviceTarget(machine.domain, legacyLabel);
    // Both facts are read before anything changes. They are independent: a listed agent is
    // disabled even when it is not loaded, and a loaded one without a property list is only
    // unloaded.
    const bool loaded = launchctlOutput(launchctl, {"print", target}).has_value();
    const bool listed = itemExists(legacyPlistPath(machine.home));
    if (listed) {
        // Disabling goes first, and a non-zero status stops here with the job not yet booted out.
        // launchctl's disable persists across reboots, so the property list left in place does not
        // bring the agent back at the next login.
        const auto rc = runLaunchctl(launchctl, {"disable", target});
        if (rc != 0) {
            throw LoadedHelperError::incompatible(texts.disableFailed + std::to_string(rc) + texts.disableEnd);
        }
    }
    if (loaded) {
        // The bootout status is not judged; only a job still loaded after the wait is a failure,
        // and the status then goes into the message.
        const auto rc = runLaunchctl(launchctl, {"bootout", target});
        if (!waitUntilUnloaded(launchctl, target, unloadWait)) {
            throw LoadedHelperError::incompatible(texts.stillLoaded + std::to_string(rc) + texts.stillLoadedEnd);
        }
    }
}

// Unloads a loaded job and waits until it is gone; `refusal` + the bootout
// status + `end` when it stays. Returns the bootout status, or nullopt when
// the job was not loaded.
std::optional<std::int32_t> unloadIfLoaded(const LoadedAgentVerification& machine, const std::string& label,
                                           const std::string& refusal, const std::string& end) {
    const auto launchctl = machine.launchctlContext();
    const auto target = serviceTarget(machine.domain, label);
    // No output from print counts as not loaded, and bootout is then not run.
    if (!launchctlOutput(launchctl, {"print", target})) return std::nullopt;
    const auto rc = runLaunchctl(launchctl, {"bootout", target});
    if (!waitUntilUnloaded(launchctl, target, unloadWait)) {
        throw LoadedHelperError::incompatible(refusal + std::to_string(rc) + end);
    }
    return rc;
}

}  // namespace

void stageAgentsForReboot(const AgentControl& control) {
    // Held until return, so staging and quiescing cannot interleave their changes to the agents.
    std::lock_guard held(agentsLock());
    const auto& machine = control.machine;
    const auto generation = machine.generation->rearm();

    const auto groupId = sync_model::FileProviderControlGroup::id(machine.groups);
    const auto paths = groupId ? managedSocketPaths(machine.home, machine.groups) : std::nullopt;
    if (!groupId || !paths) {
        throw LoadedHelperError::incompatible("current control App Group is unavailable while staging reboot recovery");
    }
    const auto values =
        AgentValues::make(machine.home, machine.bundle, *groupId, paths->controlSocketPath, machine.groups.environment);
    if (!isExecutableFile(values.bridgeProgram) || !isExecutableFile(values.workerProgram)) {
        throw LoadedHelperError::incompatible(
            "embedded daemon bridge/worker is unavailable while staging reboot recovery");
    }

    // Everything staged is made before anything is changed: a value the user
    // units started at the next login cannot hold is refused here.
    const auto bridgeText = renderBridgePlist(values);
    const auto workerText = renderWorkerPlist(values);
    std::vector<UserUnits::UnitFile> units;
    try {
        units = UserUnits::render(bridgeDefinition(values));
        // Bridge units come first, then worker units, in one list that the two loops below walk. A
        // UserUnitError is turned into LoadedHelperError, the type the other refusals here use.
        for (auto& unit : UserUnits::render(workerDefinition(values))) units.push_back(std::move(unit));
    } catch (const UserUnitError& error) {
        throw LoadedHelperError::incompatible(error.what());
    }

    const std::filesystem::path driveFolder(values.driveFolder);
    sync_model::SupportFolder::ensure(machine.home);
    for (const auto& folder :
         {driveFolder / "Projects", std::filesystem::path(values.logFolder), launchAgentsFolder(machine.home)}) {
        std::filesystem::create_directories(folder);
    }
    seedStarterFiles(driveFolder, *machine.diagnostics);
    retireTransitionalWriter(machine);
    retireLegacyAgent(
        machine, {"colliding persistent legacy daemon was not disabled before current plist staging (disable rc=", ")",
                  "colliding loaded legacy daemon did not retire before current plist staging (bootout rc=", ")"});

    const auto bridgePlist = bridgePlistPath(machine.home);
    const auto workerPlist = workerPlistPath(machine.home);
    sync_model::DurableAtomicFile::write(bridgeText, bridgePlist, stagedPlistMode, control.files());
    sync_model::DurableAtomicFile::write(workerText, workerPlist, stagedPlistMode, control.files());
    // Checks the files at their final paths rather than the rendered text. A mismatch throws
    // before the bridge and worker jobs are unloaded.
    if (!stagedPlistsPreserveWiring(bridgePlist, workerPlist, values.bridgeProgram, values.workerProgram,
                                    paths->controlSocketPath, values.workerSocketPath)) {
        throw LoadedHelperError::incompatible(
            "durably staged LaunchAgents did not preserve the exact bridge/worker programs and socket wiring");
    }
    // The units, wanted by their targets as an enable would leave them, so
    // the user's service manager starts them at the next login without
    // anything being enabled or started now.
    const auto unitFolder = UserUnits::folder(machine.groups.environment, machine.home);
    UserUnits::ensureFolder(unitFolder, control.files());
    for (const auto& unit : units) {
        sync_model::DurableAtomicFile::write(unit.text, unitFolder / unit.name, stagedUnitMode, control.files());
    }
    // A second loop, so enabling starts only once the unit files are all written; a write that
    // throws leaves none of them newly enabled.
    for (const auto& unit : units) UserUnits::enableAtLogin(unitFolder, unit, control.files());

    // Done last, so the running jobs are given up only when their replacements are on disk. If the
    // bridge stays loaded, the throw leaves the worker as it was. The returned statuses are not
    // needed here.
    unloadIfLoaded(machine, bridgeLabel(),
                   "old control-socket helper did not retire before reboot receipt (bootout rc=", ")");
    unloadIfLoaded(machine, workerLabel(), "old daemon worker did not retire before reboot receipt (bootout rc=", ")");

    log(*machine.diagnostics,
        "staged current control LaunchAgent and retired the loaded prior job before reboot receipt (watchdog "
        "generation " +
            std::to_string(generation) + "); replacement intentionally not bootstrapped in this boot.");
}

void quiesceWorkerForDomainReplacement(const AgentControl& control) {
    std::lock_guard held(agentsLock());
    const auto& machine = control.machine;
    const auto launchctl = machine.launchctlContext();
    auto& diagnostics = *machine.diagnostics;
    const auto generation = machine.generation->rearm();
    log(diagnostics, "daemon watchdog retired for domain replacement (generation " + std::to_string(generation) + ").");

    const auto paths = managedSocketPaths(machine.home, machine.groups);
    if (!paths) {
        throw LoadedHelperError::incompatible("signed control App Group socket unavailable during runtime quiesce");
    }
    retireTransitionalWriter(machine);
    retireLegacyAgent(machine, {"could not disable colliding legacy daemon (rc=", ")", "legacy daemon bootout rc=",
                                "; colliding helper remained loaded during domain replacement"});

    const auto bridge = launchctlOutput(launchctl, {"print", serviceTarget(machine.domain, bridgeLabel())});
    // Checked after the legacy agent is gone and before the worker is touched: an absent or
    // differing bridge throws with the worker still in its earlier state.
    if (!bridge || !loadedBridgeIsExact(*bridge, machine.home, machine.bundle, *paths, machine.groups.environment)) {
        throw LoadedHelperError::incompatible(
            "exact launchd-owned listener bridge is absent or mismatched; refusing domain removal that could require "
            "a fresh App Group bind");
    }
    log(diagnostics,
        "preserving exact native listener bridge and launchd-owned socket across File Provider domain "
        "replacement.");

    const auto rc = unloadIfLoaded(machine, workerLabel(),
                                   "launchctl bootout rc=", "; sync worker remained loaded during domain replacement");
    // Empty when the worker was not loaded: quiescing still succeeds and no bootout line is
    // logged. A status of 0 is a present value, so it is logged as rc=0.
    if (rc) {
        log(diagnostics, "embedded sync worker quiesced before File Provider domain removal (bootout rc=" +
                             std::to_string(*rc) + ").");
    }
}

}  // namespace orvel::quillbank::DaemonService
