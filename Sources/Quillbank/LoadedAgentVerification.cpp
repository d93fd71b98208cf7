/*
 * Proves that the bridge and worker jobs loaded in launchd are the expected ones, retires the
 * transitional writer job, and checks or seeds files on disk. The routing check compares
 * launchctl's printed state with values composed from the home, the bundle and the environment,
 * and answers with an absent result on a mismatch. The helper verification goes further and
 * questions the running worker over its socket, throwing LoadedHelperError on failure and retiring
 * the watchdog only after all its checks have passed. Retirement of the writer runs in a fixed
 * order: disable, unload, delete the property list. Seeding is best effort and logs its failures.
 */
#include "Quillbank/LoadedAgentVerification.hpp"

#include <exception>
#include <system_error>

#include "OrvelSyncModel/Accounts/QuillbankStarterFiles.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonManagedRootAdmission.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonPreflightDeadline.hpp"
#include "OrvelSyncModel/FileProviderDomain/DurableAtomicFile.hpp"
#include "Platform/Files/PosixError.hpp"
#include "Platform/PropertyList/PropertyListReader.hpp"
#include "Quillbank/AgentDefinition.hpp"
#include "Quillbank/DaemonService.hpp"

namespace orvel::quillbank::DaemonService {

namespace {

using sync_model::DaemonSocketOwnerResolver;

// The agent values that do not depend on the control group: the programs and
// the worker's socket and drive folder.
AgentValues composedValues(const LoadedAgentVerification& machine) {
    return AgentValues::make(machine.home, machine.bundle, {}, {}, machine.groups.environment);
}

void logLine(const LoadedAgentVerification& machine, const std::string& text) {
    log(*machine.diagnostics, text);
}

std::int32_t run(const LoadedAgentVerification& machine, const std::vector<std::string>& arguments) {
    return runLaunchctl(machine.launchctlContext(), arguments);
}

// The time-out of the next verification request.
double requestTimeout(const LoadedAgentVerification& machine, double deadline, bool ignoringDeadline) {
    // Without a deadline each request gets the full 2.0 seconds and the clock is not read.
    if (ignoringDeadline) return verificationRequestTimeoutSeconds;
    // The clock counts milliseconds and the deadline seconds: 125500 becomes 125.5.
    const double now = static_cast<double>(machine.clock->monotonicMillis()) / 1000.0;
    auto timeout =
        sync_model::DaemonPreflightDeadline::requestTimeout(deadline, now, verificationRequestTimeoutSeconds);
    // No value means that no time is left, so the request is not sent at all.
    if (!timeout) throw LoadedHelperError::deadlineExceeded();
    return *timeout;
}

using platform::property_list::PropertyListValue;

bool stringEquals(const PropertyListValue* dictionary, std::string_view key, std::string_view expected) {
    // A null dictionary or a missing value counts as unequal, so callers can pass on the result of
    // a lookup unchecked.
    const std::string* value = dictionary ? dictionary->findString(key) : nullptr;
    return value && *value == expected;
}

// The label, the program as the only argument and the environment of one file.
const PropertyListValue* checkedEnvironment(const PropertyListValue& root, std::string_view label,
                                            std::string_view program) {
    // The kind of the root is tested first; a list whose top level is not a dictionary is refused
    // before its keys are read.
    if (!root.dictionary() || !stringEquals(&root, "Label", label)) return nullptr;
    // Exactly one argument is accepted: the right program followed by an extra flag fails, as does
    // an empty array.
    const auto* arguments = root.find("ProgramArguments");
    if (!arguments || !arguments->array() || arguments->array()->size() != 1) return nullptr;
    const std::string* only = arguments->array()->front().string();
    if (!only || *only != program) return nullptr;
    const auto* environment = root.find("EnvironmentVariables");
    // The result points into the root, which must therefore outlive it.
    return environment && environment->dictionary() ? environment : nullptr;
}

}  // namespace

bool itemExists(const std::filesystem::path& path) {
    std::error_code error;
    // symlink_status does not follow a link, so a dangling one still counts as present. This
    // overload reports errors through its argument instead of throwing, and a path whose status
    // cannot be read counts as absent.
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

void removeItem(const std::filesystem::path& path, const sync_model::DurableFileManager& files) {
    using sync_model::DurableFileStep;
    using sync_model::DurableStepMoment;
    if (!itemExists(path)) return;
    // Runs before anything is touched: if the file manager throws here, the item is still in
    // place.
    files.checkpoint(DurableFileStep::remove, DurableStepMoment::before, path);
    std::error_code error;
    // Removes a link as it is, without following it.
    std::filesystem::remove_all(path, error);
    if (error) throw platform::files::PosixError(platform::files::PosixError::knownOrEio(error.value()));
    files.checkpoint(DurableFileStep::remove, DurableStepMoment::after, path);
    // Removing an entry changes the parent folder, so that folder is synchronised to make the
    // removal last through a crash. If this step throws, the item itself is already gone.
    sync_model::DurableAtomicFile::synchronize(sync_model::DurableAtomicFile::parentDirectory(path), files);
}

bool loadedBridgeIsExact(const std::string& printOutput, const std::filesystem::path& home,
                         const std::filesystem::path& bundle, const ManagedSocketPaths& paths,
                         const platform::system::Environment& environment) {
    // The programs and the worker socket.
    const auto expected = AgentValues::make(home, bundle, {}, {}, environment);
    // The client socket key takes precedence; the daemon socket key is consulted only when the
    // first is absent, not when it holds a wrong value.
    auto client = launchctlValue("ORVEL_CLIENT_SOCKET", printOutput);
    if (!client) client = launchctlValue("ORVEL_DAEMON_SOCKET", printOutput);
    const auto group = launchctlValue("ORVEL_APP_GROUP", printOutput);
    if (launchctlProgram(printOutput) != expected.bridgeProgram) return false;
    // The printed socket is resolved together with the printed group before the comparison, so a
    // bridge that names its socket by either means can match the control socket.
    if (DaemonSocketOwnerResolver::resolve(client, group, home, paths.literalSocketPaths) != paths.controlSocketPath) {
        return false;
    }
    // Compared as socket references rather than as text, with the home folder as context.
    if (!DaemonSocketOwnerResolver::pathsReferToSameSocket(launchctlValue("ORVEL_DAEMON_BACKEND_SOCKET", printOutput),
                                                           expected.workerSocketPath, home)) {
        return false;
    }
    return launchctlValue("ORVEL_LAUNCHD_SOCKET_NAME", printOutput) == bridgeSocketName;
}

std::optional<ManagedSocketPaths> exactLoadedRouting(const LoadedAgentVerification& machine) {
    // Without managed paths there is nothing to compare against, so launchctl is not run.
    auto managed = managedSocketPaths(machine.home, machine.groups);
    if (!managed) return std::nullopt;
    // Both jobs must print successfully; a bridge without its worker, or the reverse, gives no
    // routing.
    const auto bridge =
        launchctlOutput(machine.launchctlContext(), {"print", serviceTarget(machine.domain, bridgeLabel())});
    if (!bridge) return std::nullopt;
    const auto worker =
        launchctlOutput(machine.launchctlContext(), {"print", serviceTarget(machine.domain, workerLabel())});
    if (!worker) return std::nullopt;

    if (!loadedBridgeIsExact(*bridge, machine.home, machine.bundle, *managed, machine.groups.environment)) {
        return std::nullopt;
    }
    // Unlike the bridge's client socket, the worker's is resolved from its own value alone, with
    // no app group and no literal paths.
    const auto workerSocket = DaemonSocketOwnerResolver::resolve(launchctlValue("ORVEL_DAEMON_SOCKET", worker),
                                                                 std::nullopt, machine.home, {});
    const auto expected = composedValues(machine);
    if (launchctlProgram(worker) != expected.workerProgram) return std::nullopt;
    if (workerSocket != expected.workerSocketPath) return std::nullopt;
    return managed;
}

void verifyLoadedHelper(const LoadedAgentVerification& machine, double deadline, bool ignoringDeadline) {
    // An exit status of 0 from print is taken as loaded. The worker is not asked about when the
    // bridge is already missing.
    if (run(machine, {"print", serviceTarget(machine.domain, bridgeLabel())}) != 0 ||
        run(machine, {"print", serviceTarget(machine.domain, workerLabel())}) != 0) {
        throw LoadedHelperError::notLoaded();
    }
    // Either trace is enough to refuse: a loaded job without a property list, or a list on disk
    // without a loaded job.
    if (run(machine, {"print", serviceTarget(machine.domain, transitionalWriterLabel())}) == 0 ||
        itemExists(transitionalWriterPlistPath(machine.home))) {
        throw LoadedHelperError::incompatible("transitional writer label still exists beside the current writer");
    }
    const auto socketURL = sync_model::DaemonIPCGroup::socketURL(machine.groups);
    if (!socketURL) throw LoadedHelperError::socketUnavailable();
    const std::string socketPath = socketURL->string();

    try {
        // The time-out is worked out anew before each of the three requests, so time spent on one
        // reduces what the next may use under the shared deadline.
        const auto runtime =
            machine.worker.runtimeInfo(socketPath, requestTimeout(machine, deadline, ignoringDeadline));
        if (!runtime.isCurrent()) {
            throw LoadedHelperError::incompatible(
                "runtime " + runtime.protocolIdentifier + " helper " + std::to_string(runtime.helperVersion) +
                ", expected " + std::string(sync_model::DaemonRuntimeInfo::currentProtocol) + " helper " +
                std::to_string(sync_model::DaemonRuntimeInfo::currentHelperVersion));
        }
        // Repositories are requested only after the runtime has proved current, so a worker with
        // another protocol is reported as such and not by a later failure.
        const auto repos = machine.worker.currentRepos(socketPath, requestTimeout(machine, deadline, ignoringDeadline));
        const auto driveRoot = std::filesystem::path(composedValues(machine).driveFolder);
        // A returned value is the reason for refusal and becomes the error's detail; an empty
        // result admits the drive folder.
        if (auto refusal = sync_model::DaemonManagedRootAdmission::failure(repos, driveRoot, false)) {
            throw LoadedHelperError::incompatible(*refusal);
        }
        // Nothing is returned to inspect here: the check passes when the call does not throw.
        machine.worker.enumerateRoot(socketPath, requestTimeout(machine, deadline, ignoringDeadline));
    } catch (const LoadedHelperError&) {
        // This handler must come before the general one. LoadedHelperError is itself a
        // std::exception, and a deadline error raised in the block would otherwise be rewrapped as
        // incompatible.
        throw;
    } catch (const std::exception& error) {
        throw LoadedHelperError::incompatible(error.what());
    }
    // Reached only when no check threw, so a failed verification leaves the watchdog generation as
    // it was.
    retireWatchdogAfterVerification(*machine.generation, *machine.diagnostics);
}

void retireWatchdogAfterVerification(sync_model::DaemonWatchdogGeneration& generation, DiagnosticSink& diagnostics) {
    // Rearming returns the new generation, which goes into the log line.
    const auto current = generation.rearm();
    log(diagnostics, "daemon socket watchdog retired after compatible helper verification (generation " +
                         std::to_string(current) + ").");
}

void retireTransitionalWriter(const LoadedAgentVerification& machine) {
    const auto target = serviceTarget(machine.domain, transitionalWriterLabel());
    const auto plist = transitionalWriterPlistPath(machine.home);
    // Job and list are probed separately because either can remain without the other, for example
    // after an earlier run that unloaded the job but could not delete the list.
    const bool loaded = run(machine, {"print", target}) == 0;
    const bool listed = itemExists(plist);
    if (!loaded && !listed) return;

    // Disabling comes first so that launchd does not start the job again while it is being
    // removed. It also runs when only the list is left.
    const auto disabled = run(machine, {"disable", target});
    if (disabled != 0) {
        throw LoadedHelperError::incompatible(
            "could not disable transitional writer label (rc=" + std::to_string(disabled) + ")");
    }
    if (loaded) {
        // The status of bootout does not decide the outcome; the wait for the job to disappear
        // does. A non-zero status followed by an unloaded job is success, and the status appears
        // only in the error text.
        const auto bootout = run(machine, {"bootout", target});
        if (!waitUntilUnloaded(machine.launchctlContext(), target, unloadWait)) {
            throw LoadedHelperError::incompatible(
                "transitional writer remained loaded (bootout rc=" + std::to_string(bootout) + ")");
        }
    }
    // The list goes last: if unloading fails, it is still on disk and the next call finds it.
    if (listed) {
        try {
            removeItem(plist, machine.fileManager ? *machine.fileManager : sync_model::DurableFileManager::standard());
        } catch (const std::exception& error) {
            throw LoadedHelperError::incompatible(std::string("could not remove transitional writer plist: ") +
                                                  error.what());
        }
    }
    logLine(machine, "retired rejected transitional writer label " + transitionalWriterLabel() + ".");
}

bool stagedPlistsPreserveWiring(const std::filesystem::path& bridgePlist, const std::filesystem::path& workerPlist,
                                std::string_view bridgeProgram, std::string_view workerProgram,
                                std::string_view clientSocket, std::string_view backendSocket) {
    using platform::property_list::PropertyListReader;
    PropertyListValue bridge;
    PropertyListValue worker;
    // One block covers both reads, so a failure in either file gives the same answer, false.
    try {
        bridge = PropertyListReader::readFile(bridgePlist);
        worker = PropertyListReader::readFile(workerPlist);
    } catch (const std::exception&) {
        return false;
    }
    // The returned pointers refer into the two parsed values above, which live until the function
    // returns.
    const auto* bridgeEnvironment = checkedEnvironment(bridge, bridgeLabel(), bridgeProgram);
    const auto* workerEnvironment = checkedEnvironment(worker, workerLabel(), workerProgram);
    if (!bridgeEnvironment || !workerEnvironment) return false;
    // The backend socket is checked on both sides: the bridge must connect to the same path the
    // worker is given. If only one of the files names it, the result is false.
    if (!stringEquals(bridgeEnvironment, "ORVEL_CLIENT_SOCKET", clientSocket) ||
        !stringEquals(bridgeEnvironment, "ORVEL_DAEMON_BACKEND_SOCKET", backendSocket) ||
        !stringEquals(bridgeEnvironment, "ORVEL_LAUNCHD_SOCKET_NAME", bridgeSocketName) ||
        !stringEquals(workerEnvironment, "ORVEL_DAEMON_SOCKET", backendSocket)) {
        return false;
    }
    const auto* sockets = bridge.find("Sockets");
    // The socket entry is looked up under the same name the bridge receives in its environment, so
    // the two cannot differ unnoticed.
    const auto* control = sockets ? sockets->find(bridgeSocketName) : nullptr;
    return control && control->dictionary() && stringEquals(control, "SockPathName", clientSocket) &&
           stringEquals(control, "SockType", "stream");
}

void seedFile(const std::filesystem::path& path, std::string_view text, DiagnosticSink& diagnostics) {
    std::error_code error;
    // If existence cannot be determined, the call yields false and the write is attempted; its
    // failure is then logged below.
    if (std::filesystem::exists(path, error)) return;
    try {
        std::filesystem::create_directories(path.parent_path());
        // Octal 0644 lets the owner read and write and everyone else read.
        sync_model::DurableAtomicFile::write(text, path, 0644);
    } catch (const std::exception& failure) {
        // The failure ends here, so one file that cannot be written does not keep the remaining
        // starter files from being tried.
        log(diagnostics, "could not seed file at " + path.string() + ": " + failure.what());
    }
}

void seedStarterFiles(const std::filesystem::path& folder, DiagnosticSink& diagnostics) {
    for (const auto& [name, text] : sync_model::QuillbankStarterFiles::text()) {
        seedFile(folder / name, text, diagnostics);
    }
}

}  // namespace orvel::quillbank::DaemonService
