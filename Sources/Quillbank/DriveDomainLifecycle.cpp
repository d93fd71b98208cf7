/*
 * Brings the drive domain into the state that launch, repair or sign-out asks for. Each entry
 * point first stops live traffic, then works under the host's transition reservation, and turns
 * any exception into a diagnostic line instead of passing it on. Launch and repair share one
 * decision, which picks a registrar call from the journalled phase, the domain's presence and its
 * health, and ends in a common success tail. They differ only in the steps they pass in. Traffic
 * is reopened after the reservation is released, and not at all when something threw.
 */
#include "Quillbank/DriveDomainLifecycle.hpp"

#include <exception>
#include <future>
#include <mutex>

#include "OrvelSyncModel/Accounts/CoordinatorEnvFile.hpp"
#include "OrvelSyncModel/Accounts/DesktopCredentialStatus.hpp"
#include "OrvelSyncModel/Brand.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"
#include "OrvelSyncModel/FileProviderDomain/MigrationStateError.hpp"
#include "Quillbank/AgentAdoption.hpp"
#include "Quillbank/AgentInstaller.hpp"
#include "Quillbank/DaemonService.hpp"
#include "Quillbank/OrvelAppMain.hpp"
#include "Quillbank/RebootStaging.hpp"

namespace orvel::quillbank {

using sync_model::DomainConfig;
using sync_model::DomainRegistrationDecision;
using sync_model::DomainRegistrationJournal;
using sync_model::DomainReplacementPhase;
using sync_model::FileProviderIdentityMigration;
using sync_model::LegacyUpgradeReadiness;

namespace {

// The UTF-8 bytes of a dash with a space on each side. The sink's formatter escapes only control
// bytes, so they are written as they are.
constexpr std::string_view emDash = " \xE2\x80\x94 ";

// An error's default text: its description, or a fixed text for a throw
// that is not an exception.
std::string errorText(const std::exception_ptr& error) {
    // An exception_ptr can only be inspected by rethrowing it. The pointer must not be null; the
    // callers pass current_exception() from inside a catch block.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        return thrown.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

// Fills in the members that must be the same objects throughout the process. The driver and
// journal are kept as plain pointers, so this environment does not own them.
void DriveDomainLifecycleEnvironment::useProcessWideState() {
    accessGate = OrvelAppMain::accessGate();
    liveRefreshDriver = &OrvelAppMain::liveRefreshDriver();
    journal = &DomainRegistrationJournal::shared();
    productName = sync_model::Brand::productName();
}

void DriveDomainLifecycleEnvironment::useAgents(std::shared_ptr<const AgentControl> control) {
    // Each closure holds its own reference to the control, so it stays valid after the caller's
    // pointer is gone. This one does not take the agents lock itself; lockedAgentStep wraps it for
    // that.
    ensureAgentsLocked = [control] { DaemonService::ensureAgents(*control); };
    adoptLoadedAgentsForCrashRecovery = [control] { DaemonService::adoptLoadedAgentsForCrashRecovery(*control); };
    stageAgentsForReboot = [control] { DaemonService::stageAgentsForReboot(*control); };
    quiesceWorkerForDomainReplacement = [control] { DaemonService::quiesceWorkerForDomainReplacement(*control); };
}

void DriveDomainLifecycleEnvironment::useWorkerChecks(std::shared_ptr<const DriveWorkerChecks> checks) {
    identityMigrationPreflight = [checks](bool requireRuntime, double timeout) {
        checks->identityMigrationPreflight(requireRuntime, timeout);
    };
    waitForCompatibleDaemon = [checks](double timeout) { checks->waitForCompatibleDaemon(timeout); };
    checkRetainedHelper = [checks](const DomainConfig& config) { return checks->checkRetainedHelper(config); };
    prepareRetainedHelper = [checks](bool afterReboot) { checks->prepareRetainedHelper(afterReboot); };
    domainNeedsRepair = [checks](const std::optional<std::string>& identity) {
        return checks->domainNeedsRepair(identity);
    };
    writeGenerationMarker = [checks] { checks->writeGenerationMarker(); };
}

void DriveDomainLifecycleEnvironment::useLiveRefresh(LiveDriveRefreshEnvironment refresh) {
    startLiveDriveRefresh = [refresh = std::move(refresh)](const DomainConfig& config) {
        // The qualification is needed: the unqualified name would find the member of the same name
        // being assigned here, not the free function.
        quillbank::startLiveDriveRefresh(config, refresh);
    };
}

void DriveDomainLifecycleEnvironment::useCredentialsFile(const platform::system::SystemRoots& roots) {
    // The path is fixed once, but the file is read on each call, so a later sign-in is noticed
    // without rebuilding the environment.
    isSignedIn = [file = sync_model::DesktopCredentialStatus::defaultEnvFileURL(roots)] {
        // Throws CredentialsFileReadError for a file that cannot be trusted.
        const auto text = sync_model::CoordinatorEnvFile::readTextChecked(file);
        // No text means signed out. A read error is thrown instead, and repairDriveDomain turns
        // that into signed out too.
        return text && sync_model::DesktopCredentialStatus::parse(*text).isSignedIn;
    };
}

// How the launch registration and the repair differ inside the same decision.
struct DriveDomainLifecycle::Steps {
    // The launch registration keeps a healthy domain and writes the decision
    // line; the repair rebuilds it and writes none.
    bool launch = true;
    // Starts or repairs the agents (lock held).
    std::function<void()> agentStep;
    // The wait after re-registering a domain that needed no repair.
    std::function<void()> awaitRuntime;
};

DriveDomainLifecycle::DriveDomainLifecycle(DriveDomainLifecycleEnvironment environment)
    : env_(std::move(environment)) {
    // Only the journal gets a default. The live refresh driver and main executor may stay null, as
    // their uses check for that; the access gate and the host are used unchecked and must be set.
    if (!env_.journal) env_.journal = &DomainRegistrationJournal::shared();
}

bool DriveDomainLifecycle::forceReregister(const platform::system::Environment& environment) {
    const auto value = environment.get(forceReregisterVariable);
    // Unset, empty and "0" mean no; anything else means yes, so "1" forces and so does "false".
    return value && !value->empty() && *value != "0";
}

// Runs the call on the main executor and waits for it, or runs it in place when there is no
// executor. With an executor it must not be called from the thread that serves it, which would
// then wait for itself. An empty call is ignored.
void DriveDomainLifecycle::runOnMain(const std::function<void()>& call) const {
    if (!call) return;
    if (!env_.mainExecutor) {
        call();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // The closure shares ownership of the promise and copies the call, so neither depends on this
    // stack frame. An exception is stored and comes out of get() on the waiting thread.
    env_.mainExecutor->post([call, done] {
        try {
            call();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    finished.get();
}

void DriveDomainLifecycle::stopLiveTraffic() {
    // The order matters: new work is refused first, then the running refresh and the subscription
    // are stopped, and only then does drain wait for what was already admitted. Draining earlier
    // would wait on work that nothing had yet told to stop.
    env_.accessGate->closeAdmission();
    if (env_.liveRefreshDriver) env_.liveRefreshDriver->cancelAndClear();
    runOnMain(env_.suspendSharedSubscription);
    env_.accessGate->drain();
}

void DriveDomainLifecycle::reopenLiveTraffic() {
    // The gate opens before the subscription resumes, so whatever the resumed subscription
    // triggers finds access open.
    env_.accessGate->open();
    runOnMain(env_.resumeSharedSubscription);
}

std::function<void()> DriveDomainLifecycle::lockedAgentStep(std::function<void()> ensureAgentsLocked) {
    // The lock is taken each time the returned function runs, not when it is built, and is held
    // until the agent step returns or throws.
    return [ensureAgentsLocked = std::move(ensureAgentsLocked)] {
        const std::lock_guard lock(DaemonService::agentsLock());
        ensureAgentsLocked();
    };
}

void DriveDomainLifecycle::agentStep() const { lockedAgentStep(env_.ensureAgentsLocked)(); }

void DriveDomainLifecycle::quiesceRuntimeForTransition() {
    // The refresh is cancelled before the worker is quiesced, so it is not left running against a
    // worker that is going away.
    if (env_.liveRefreshDriver) env_.liveRefreshDriver->cancelAndClear();
    env_.quiesceWorkerForDomainReplacement();
}

void DriveDomainLifecycle::registerDriveDomain(const DomainConfig& config) {
    const bool force = forceReregister(env_.environment);
    try {
        stopLiveTraffic();
        env_.host->withTransitionReservation([&](const DriveDomainHost::Reservation& reservation) {
            registerUnderReservation(config, reservation, force);
        });
        // Reached only when the registration succeeded. After a failure the gate stays closed and
        // the subscription suspended until a later registration or repair gets this far.
        reopenLiveTraffic();
    } catch (...) {
        const auto text = errorText(std::current_exception());
        // The same text goes to the journal and to standard error, and nothing is rethrown, so a
        // caller learns of the failure only from those two.
        env_.journal->record(DomainRegistrationJournal::Outcome::failed(text));
        env_.standardError->line(env_.productName + " drive registration FAILED" + std::string(emDash) + text);
    }
}

void DriveDomainLifecycle::registerUnderReservation(const DomainConfig& config,
                                                    const DriveDomainHost::Reservation& reservation,
                                                    bool forceReregister) {
    Steps steps;
    steps.launch = true;
    steps.agentStep = [this] { agentStep(); };
    steps.awaitRuntime = [this] { env_.waitForCompatibleDaemon(runtimeTimeoutSeconds); };
    decideAndApply(config, reservation, forceReregister, steps);
}

void DriveDomainLifecycle::repairDriveDomain(const DomainConfig& config, std::function<void()> ensureAgents,
                                             std::function<void()> awaitRuntime) {
    try {
        stopLiveTraffic();
        env_.host->withTransitionReservation([&](const DriveDomainHost::Reservation& reservation) {
            bool signedIn = false;
            try {
                signedIn = env_.isSignedIn();
            } catch (...) {
                // A credentials file that cannot be read or trusted reads as
                // signed out, whatever was thrown.
            }
            if (!signedIn) {
                env_.journal->record(DomainRegistrationJournal::Outcome::skippedSignedOut());
                return;
            }
            Steps steps;
            steps.launch = false;
            // Used as given, with no lock taken here, unlike the launch path. A caller that needs
            // the agents lock can pass the result of lockedAgentStep.
            steps.agentStep = ensureAgents;
            steps.awaitRuntime = awaitRuntime;
            // Force is not needed for a rebuild: with launch false, the decision never takes the
            // branch that keeps a healthy domain.
            decideAndApply(config, reservation, /*force=*/false, steps);
        });
        reopenLiveTraffic();
    } catch (...) {
        const auto text = errorText(std::current_exception());
        env_.journal->record(DomainRegistrationJournal::Outcome::failed(text));
        env_.standardError->line(env_.productName + " drive repair FAILED" + std::string(emDash) + text);
    }
}

void DriveDomainLifecycle::hideSignedOutDrive(const DomainConfig& config) {
    try {
        stopLiveTraffic();
        env_.host->withTransitionReservation([&](const DriveDomainHost::Reservation& reservation) {
            // Recorded before anything is removed, so a failed removal still
            // explains the missing drive.
            env_.journal->record(DomainRegistrationJournal::Outcome::skippedSignedOut());
            env_.host->removeOnUninstall(config, reservation, [this] { quiesceRuntimeForTransition(); });
        });
        env_.standardError->line(env_.productName + " drive domain is hidden until sign-in completes");
    } catch (...) {
        // A failure here is not journalled as failed; if the removal was what threw, the
        // signed-out outcome recorded before it stands.
        env_.standardError->line("could not hide signed-out " + env_.productName + " drive domain" +
                                 std::string(emDash) + errorText(std::current_exception()));
    }
    // Worker access stays closed and the store suspended either way: only a
    // registration or repair after sign-in brings them back.
}

// Must run with the reservation held. The cases are tried in a fixed order: a journalled
// replacement is resumed first, then a domain needing repair is rebuilt, then a healthy one is
// kept or re-registered, and an absent one is registered. An exception from any step skips the
// success tail.
void DriveDomainLifecycle::decideAndApply(const DomainConfig& config, const DriveDomainHost::Reservation& reservation,
                                          bool force, const Steps& steps) {
    auto& host = *env_.host;
    const auto phase = host.replacementPhase();
    const auto registered = host.registeredIdentifiers();
    const bool present = registered.contains(config.identifier);
    const bool retained = FileProviderIdentityMigration::retainedDomainRequiresUpgradePreflight(phase, present);
    if (host.requiresLaterBootRetirement(retained)) {
        // Done before readiness is asked, so the staging has already happened when the next check
        // ends in the reboot error.
        env_.stageAgentsForReboot();
    }
    const auto readiness = host.legacyUpgradeReadiness(retained);
    if (readiness == LegacyUpgradeReadiness::rebootRequired) {
        throw sync_model::MigrationStateError::legacyUpgradeRequiresReboot();
    }
    const bool afterReboot = readiness == LegacyUpgradeReadiness::readyAfterReboot;

    const DriveDomainHost::Callback quiesce = [this] { quiesceRuntimeForTransition(); };
    // The agents are started before the preflight because its first argument demands a runtime.
    // The callbacks copy the steps, so they do not refer to the caller's object.
    const DriveDomainHost::Callback thenPreflight = [this, steps] {
        steps.agentStep();
        env_.identityMigrationPreflight(true, runtimeTimeoutSeconds);
    };
    const DriveDomainHost::Callback thenAwait = [steps] {
        steps.agentStep();
        steps.awaitRuntime();
    };
    const auto adoptOrThenPreflight = [this, steps](DomainReplacementPhase resumed) -> DriveDomainHost::Callback {
        return [this, steps, resumed] {
            // The phase being resumed decides whether the loaded agents are adopted as they are or
            // the normal agent step runs. The preflight follows in both cases.
            if (FileProviderIdentityMigration::shouldAdoptRuntimeAfterResume(resumed)) {
                env_.adoptLoadedAgentsForCrashRecovery();
            } else {
                steps.agentStep();
            }
            env_.identityMigrationPreflight(true, runtimeTimeoutSeconds);
        };
    };

    if (present) {
        // Read whatever the phase; only the rows without a phase use it.
        const auto runtimeIdentity = host.registeredRuntimeIdentity(config.identifier);
        if (phase) {
            const auto result =
                host.resumeReplacement(config, *phase, reservation, quiesce, adoptOrThenPreflight(*phase));
            successTail(config, result.preservedLocation, true, result.decision, steps.launch);
            return;
        }
        if (env_.domainNeedsRepair(runtimeIdentity)) {
            const DriveDomainHost::Callback prepare = [this, afterReboot] { env_.prepareRetainedHelper(afterReboot); };
            // Passes the identity that was just judged, with the skip flag set, so that a runtime
            // identity that has changed since then can be left alone.
            const auto result =
                host.forceReregister(config, runtimeIdentity, true, reservation, prepare, quiesce, thenPreflight);
            successTail(config, result.preservedLocation, true, result.decision, steps.launch);
            return;
        }
        bool keep = false;
        // The helper is checked only on an unforced launch. Launch with force, and repair in any
        // case, leave keep false and go on to re-register.
        if (steps.launch && !force) {
            const auto verdict = env_.checkRetainedHelper(config);
            // Every verdict except requiresSafeReplacement keeps the domain.
            keep = verdict != RetainedHelperVerdict::requiresSafeReplacement;
        }
        if (keep) {
            const auto decision = host.registerOnLaunch(config, reservation, quiesce, thenAwait);
            successTail(config, std::nullopt, false, decision, steps.launch);
            return;
        }
        // No expected identity, no skipping and no prepare step: the domain is healthy and is
        // re-registered unconditionally.
        const auto result = host.forceReregister(config, std::nullopt, false, reservation, {}, quiesce, thenAwait);
        successTail(config, result.preservedLocation, false, result.decision, steps.launch);
        return;
    }

    // With no domain present the agents are started before the registrar is called. The callbacks
    // below can run the step a second time, so it must tolerate being repeated.
    steps.agentStep();
    if (phase) {
        const auto result = host.resumeReplacement(config, *phase, reservation, quiesce, adoptOrThenPreflight(*phase));
        successTail(config, result.preservedLocation, true, result.decision, steps.launch);
        return;
    }
    // No preserved location is passed on here, since there was no earlier domain whose data could
    // have been set aside.
    const auto decision = host.registerKnownAbsent(config, reservation, quiesce, thenPreflight);
    successTail(config, std::nullopt, true, decision, steps.launch);
}

void DriveDomainLifecycle::successTail(const DomainConfig& config,
                                       const std::optional<std::filesystem::path>& preservedLocation, bool writesMarker,
                                       const DomainRegistrationDecision& decision, bool withDecisionLine) {
    // Reported first, so the user still learns where the data went if a later step throws.
    if (preservedLocation) {
        env_.standardError->line("preserved dirty File Provider data at " + preservedLocation->string());
    }
    // Written on the paths whose callback runs the identity preflight, and not on the two that
    // only await the runtime. It precedes the success record, so a failed write is journalled as a
    // failure.
    if (writesMarker) {
        env_.writeGenerationMarker();
    }
    if (withDecisionLine) decisionLine(config, decision);
    env_.journal->record(DomainRegistrationJournal::Outcome::succeeded());
    // The result of the signal is deliberately dropped; the domain already counts as registered by
    // now.
    env_.host->signalEnumerators(config, [](bool) {});
    env_.host->signalRootEnumeratorAfterActivation(config);
    // Started while the caller still holds the reservation and before it reopens live traffic.
    env_.startLiveDriveRefresh(config);
}

void DriveDomainLifecycle::decisionLine(const DomainConfig& config, const DomainRegistrationDecision& decision) {
    const auto& product = env_.productName;
    switch (decision.decisionCase()) {
        case DomainRegistrationDecision::Case::register_:
            env_.standardError->line("registered " + product + " drive domain '" + config.identifier + "' (group " +
                                     config.appGroupContainer + ")");
            break;
        case DomainRegistrationDecision::Case::reregister:
            // The stale name is read in this case only, as it is the one where the registration
            // replaced an older name.
            env_.standardError->line("re-registered " + product + " drive domain '" + config.identifier +
                                     "' to update its name (was '" + decision.staleDisplayName() + "')");
            break;
        case DomainRegistrationDecision::Case::alreadyRegistered:
            env_.standardError->line(product + " drive domain '" + config.identifier + "' already registered");
            break;
    }
}

}  // namespace orvel::quillbank
