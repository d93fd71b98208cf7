/*
 * Signals and evicts through the host's domain manager, opens a control-plane transition, and
 * takes the registered domains away on uninstall. The signalling and eviction methods look up a
 * manager for the domain and end early when there is none; errors that arrive later in their
 * callbacks are logged, not thrown. The uninstall path works in a fixed order: deactivate the
 * control state under leases, journal a phase, quiesce the runtime, remove domain by domain, then
 * journal the final phase. Failpoints mark the gaps between these steps, where an interruption
 * leaves a distinct state behind.
 */
#include <exception>
#include <string>
#include <utility>

#include "OrvelSyncModel/FileProviderDomain/DomainRegistrar.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationError.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationPlanner.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentifierText.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"

namespace orvel::sync_model {
namespace {

using platform::file_provider::DomainRemovalMode;
using platform::file_provider::FileProviderDomain;
using platform::file_provider::FileProviderError;
using platform::file_provider::FileProviderItemIdentifier;
using platform::log::Level;
using platform::log::LogRecord;

}  // namespace

// The third member stays empty because the value built here serves only to ask the host for the
// matching manager in the methods below; removal builds its own value from the registered display
// name.
FileProviderDomain DomainRegistrar::platformDomain(const DomainConfig& config) const {
    return FileProviderDomain{config.identifier, config.displayName, std::nullopt};
}

// Reports the outcome through the completion: false at once when the host has no manager,
// otherwise true or false when the host answers. An empty completion is allowed on both paths.
void DomainRegistrar::signalEnumerators(const DomainConfig& config, std::function<void(bool)> completion) const {
    const auto logger = environment_.signalLogger();
    const auto manager = environment_.host->manager(platformDomain(config));
    if (!manager) {
        logger.notice("signalEnumerators: NO NSFileProviderManager for domain (unsigned/dev or unregistered)");
        if (completion) completion(false);
        return;
    }
    logger.notice("signalEnumerators: signaling workingSet");
    // Copied into a local so that the callback captures values and not this; it can then run
    // without depending on the registrar still being there.
    const auto standardError = environment_.standardError;
    manager->signalEnumerator(
        FileProviderItemIdentifier::workingSet,
        [logger, standardError, completion = std::move(completion)](std::optional<FileProviderError> error) {
            if (error) {
                logger.error(std::string("signalEnumerator(workingSet) error: ") + error->what());
                standardError->write(LogRecord{Level::error, logger.subsystem(), logger.category(),
                                               std::string("orvel: signalEnumerator(workingSet) error: ") +
                                                   error->what()});
            }
            if (completion) completion(!error);
        });
}

// Has no completion, so a caller learns of a missing manager, a refusal or a host error only from
// the log.
void DomainRegistrar::signalRootEnumeratorAfterActivation(const DomainConfig& config) const {
    const auto logger = environment_.signalLogger();
    const auto manager = environment_.host->manager(platformDomain(config));
    if (!manager) {
        logger.notice("signalRootEnumeratorAfterActivation: NO NSFileProviderManager");
        return;
    }
    // The root container is signalled only once the control container holds an active runtime
    // identity. Called between deactivation and activation, this method logs the refusal and
    // signals nothing.
    if (!FileProviderIdentityMigration::activeRuntimeIdentity(environment_.controlContainer)) {
        logger.error("signalRootEnumeratorAfterActivation refused before lifecycle activation");
        return;
    }
    logger.notice("signalRootEnumeratorAfterActivation: signaling rootContainer");
    const auto standardError = environment_.standardError;
    manager->signalEnumerator(FileProviderItemIdentifier::rootContainer,
                              [logger, standardError](std::optional<FileProviderError> error) {
                                  if (!error) return;
                                  logger.error(std::string("signalEnumerator(rootContainer) error: ") + error->what());
                                  standardError->write(LogRecord{
                                      Level::error, logger.subsystem(), logger.category(),
                                      std::string("orvel: signalEnumerator(rootContainer) error: ") + error->what()});
                              });
}

// Asks the host to evict the root container. A missing manager yields an empty error, the same
// answer as a successful eviction, so the completion alone cannot tell the two apart.
void DomainRegistrar::evictDriveContent(const DomainConfig& config,
                                        std::function<void(std::optional<FileProviderError>)> completion) const {
    const auto manager = environment_.host->manager(platformDomain(config));
    if (!manager) {
        if (completion) completion(std::nullopt);
        return;
    }
    const auto standardError = environment_.standardError;
    manager->evictItem(FileProviderItemIdentifier::rootContainer,
                       [standardError, completion = std::move(completion)](std::optional<FileProviderError> error) {
                           if (error) {
                               standardError->write(LogRecord{
                                   Level::error, DomainRegistrarEnvironment::logSubsystem,
                                   DomainRegistrarEnvironment::signalCategory,
                                   std::string("orvel: evictItem(rootContainer) error: ") + error->what()});
                           }
                           // The error is moved out here, so this has to stay after the log record
                           // that reads its text.
                           if (completion) completion(std::move(error));
                       });
}

// Returns both leases together with the epoch, so the caller must keep the result in a named
// variable for as long as the transition lasts. The order is transition lease, change of control
// state, lifecycle lease.
DomainRegistrar::ControlPlaneTransition DomainRegistrar::beginControlPlaneTransition(
    DomainLease transitionLease, bool resumingDeactivatedEpoch) const {
    const auto& control = environment_.controlContainer;
    // An empty lease means the caller holds none yet, and one is acquired here; a lease passed in
    // is used as it is.
    if (!transitionLease) transitionLease = acquireTransitionLease();
    // A resumed replacement takes up the epoch of the earlier deactivation, while a new transition
    // deactivates and receives its epoch from that.
    std::string epoch = resumingDeactivatedEpoch
                            ? FileProviderIdentityMigration::resumeDeactivatedEpoch(control)
                            : FileProviderIdentityMigration::deactivate(control, environment_.identity);
    DomainLease lifecycleLease = acquireLifecycleLease();
    return ControlPlaneTransition{std::move(transitionLease), std::move(lifecycleLease), std::move(epoch)};
}

// Removes what the removal plan names and ends in the phase signedOutDomainAbsent on both paths. A
// failed removal throws and leaves the phase at prepared. With two planned identifiers where the
// second fails, the first is already gone and the final phase is not written.
void DomainRegistrar::removeOnUninstall(const DomainConfig& config,
                                        const DomainTransitionReservationRef& transitionReservation,
                                        const Callback& quiesceRuntime) const {
    const ReservationUse use(*this, transitionReservation);
    const auto& identity = environment_.identity;
    using Phase = DomainReplacementPhase;

    const auto registered = registeredDomains();
    if (!registered.contains(FileProviderIdentifierText::key(config.identifier))) {
        // With no domain to remove, the alias reset and the prepared phase are skipped. The leases
        // and the deactivation still follow the order of beginControlPlaneTransition, and the
        // runtime is quiesced last, after the phase is recorded.
        const DomainLease transitionLease = use.reservation()->checkedLease();
        FileProviderIdentityMigration::deactivate(environment_.controlContainer, identity);
        failpoint("removeOnUninstall.4b");
        const DomainLease lifecycleLease = acquireLifecycleLease();
        FileProviderIdentityMigration::recordReplacementPhase(Phase::signedOutDomainAbsent, identity);
        failpoint("removeOnUninstall.4d");
        if (quiesceRuntime) quiesceRuntime();
        return;
    }

    // The plan works on identifiers alone, so the display names are dropped here and looked up
    // again for each removal.
    std::set<std::string> identifiers;
    for (const auto& [identifier, displayName] : registered) identifiers.insert(identifier);
    const auto plan = DomainRegistrationPlanner::removalPlan(config, identifiers);
    // Held to the end of the method, so the leases cover each removal and the last journal write.
    const auto transition = beginControlPlaneTransition(use.reservation()->checkedLease(), false);
    failpoint("removeOnUninstall.3c");
    resetCallbackAliases();
    failpoint("removeOnUninstall.3d");
    FileProviderIdentityMigration::recordReplacementPhase(Phase::prepared, identity);
    failpoint("removeOnUninstall.3e");
    if (quiesceRuntime) quiesceRuntime();

    for (const auto& identifier : plan.identifiersToRemove) {
        const auto failed = [&](const std::exception& error) {
            return DomainRegistrationError::removeFailed("uninstall remove of '" + identifier + "': " + error.what());
        };
        std::optional<std::filesystem::path> preservedLocation;
        try {
            // Read again for each identifier, since the registrations may have changed since the
            // first look. This also supplies the current display name for the removal request.
            const auto current = registeredDomains();
            const auto entry = current.find(FileProviderIdentifierText::key(identifier));
            if (entry == current.end()) continue;  // removed by someone else meanwhile
            // The user's unsynchronised changes are kept: the host moves them
            // aside and reports where.
            const FileProviderDomain registeredDomain{identifier, entry->second, std::nullopt};
            preservedLocation =
                environment_.host->removeDomain(registeredDomain, DomainRemovalMode::preserveDirtyUserData);
        } catch (const std::exception& error) {
            throw failed(error);
        }
        // Between the host's answer and the receipt the preserved location
        // exists only in this process.
        failpoint("removeOnUninstall.3g");
        // Recorded before the next identifier is handled, so a later failure does not lose the
        // location already reported.
        if (preservedLocation) {
            FileProviderIdentityMigration::recordPreservedLocationOutsideAppGroup(*preservedLocation, identity);
            failpoint("removeOnUninstall.3g-receipt");
        }
    }
    // Reached only when each planned identifier was removed or found absent, so this phase is
    // never journalled over a failed removal.
    FileProviderIdentityMigration::recordReplacementPhase(Phase::signedOutDomainAbsent, identity);
    failpoint("removeOnUninstall.3h");
}

}  // namespace orvel::sync_model
