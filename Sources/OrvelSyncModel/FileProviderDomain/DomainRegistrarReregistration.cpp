/*
 * Replaces a registered domain with a fresh one, or adds it when absent, and holds the steps that
 * a resumed replacement shares. Control runs from deactivation through removal and addition to
 * activation, with the journal phase moving from prepared to domainAbsent to
 * domainAddedAwaitingRuntime and cleared at the end. Each phase is written so that an interrupted
 * run can be picked up from what the journal and the host's registrations say. The leases in the
 * transition object must stay held until activation has finished.
 */
#include <exception>
#include <string>

#include "OrvelSyncModel/FileProviderDomain/DomainRegistrar.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentifierText.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"

namespace orvel::sync_model {
namespace {

using platform::file_provider::DomainRemovalMode;
using platform::file_provider::FileProviderDomain;

}  // namespace

// Loss of stored aliases is reported as text and logged as an error, but does not stop the domain
// change.
void DomainRegistrar::resetCallbackAliases() const {
    const auto lost =
        FileProviderCallbackAliasStore::resetSayingWhatWasLost(environment_.appGroupContainer(), "the domain change");
    if (lost) environment_.lifecycleLogger().error(*lost);
}

bool DomainRegistrar::isHealthyRuntime(const std::optional<std::string>& registeredRuntimeIdentity) const {
    // Needed because two empty optionals compare equal: with neither a registered nor an active
    // identity, the comparison below would count as a match.
    if (!registeredRuntimeIdentity) return false;
    const auto active = FileProviderIdentityMigration::activeRuntimeIdentity(environment_.controlContainer);
    return active == registeredRuntimeIdentity &&
           FileProviderCallbackAliasStore::isHealthy(environment_.appGroupContainer());
}

// Returns whether a domain was removed and where the host put unsynchronised data, if it did. The
// prefix must end with an opening quote: "force re-register remove of '" with identifier drive
// gives "force re-register remove of 'drive': " followed by the reason.
DomainRegistrar::KeepingRemoval DomainRegistrar::removeDomainKeepingUserData(const DomainConfig& config,
                                                                             std::string_view detailPrefix) const {
    const auto failed = [&](const std::exception& error) {
        return DomainRegistrationError::removeFailed(std::string(detailPrefix) + config.identifier +
                                                     "': " + error.what());
    };
    std::map<std::string, std::string> current;
    // A failed query is reported as a failed removal too, so callers see one kind of error from
    // this method.
    try {
        current = registeredDomains();
    } catch (const std::exception& error) {
        throw failed(error);
    }
    const auto entry = current.find(FileProviderIdentifierText::key(config.identifier));
    if (entry == current.end()) return {};  // gone already: nothing to remove, nothing preserved
    // The display name comes from the registration and not from the config, as the two differ when
    // the domain is being replaced for a new name.
    const FileProviderDomain registeredDomain{config.identifier, entry->second, std::nullopt};
    try {
        // The user's unsynchronised changes are kept: the host moves them
        // aside and reports where.
        return {true, environment_.host->removeDomain(registeredDomain, DomainRemovalMode::preserveDirtyUserData)};
    } catch (const std::exception& error) {
        throw failed(error);
    }
}

// Expects the domain to be added and the phase domainAddedAwaitingRuntime to be journalled. The
// journal is cleared last: after a crash between activation and clearing, a resume finds the
// active identity and, if the runtime is healthy, only clears the receipt and the journal.
void DomainRegistrar::activateReplacementRuntime(const DomainConfig& config, const std::string& epoch,
                                                 const Callback& afterDomainAvailable,
                                                 const ActivationPoints& points) const {
    const auto& identity = environment_.identity;
    if (afterDomainAvailable) afterDomainAvailable();
    // Admission checks the registered domain against the epoch, and only the identity it returns
    // is activated. If it throws, the control state stays inactive and the journal stays in place.
    const std::string admitted = admitRegisteredRuntime(config.identifier, epoch);
    FileProviderIdentityMigration::activate(admitted, environment_.controlContainer, identity);
    failpoint(points.activated);
    FileProviderIdentityMigration::clearLegacyUpgradeReceipt(identity);
    failpoint(points.receiptCleared);
    FileProviderIdentityMigration::clearReplacementPhase(identity);
    failpoint(points.journalCleared);
}

// Returns alreadyRegistered only when the caller asked to skip, the identity differs from the
// expected one and the runtime is healthy. If the caller expected A and finds a healthy B, B is
// kept; if it finds A, the domain is replaced.
DomainReregisterResult DomainRegistrar::forceReregister(const DomainConfig& config,
                                                        const std::optional<std::string>& expectedRuntimeIdentity,
                                                        bool skipIfRuntimeIdentityChanged,
                                                        const DomainTransitionReservationRef& transitionReservation,
                                                        const Callback& prepareRetainedRuntime,
                                                        const Callback& quiesceRuntime,
                                                        const Callback& afterDomainAvailable) const {
    const ReservationUse use(*this, transitionReservation);
    const auto& control = environment_.controlContainer;
    const auto& identity = environment_.identity;
    using Phase = DomainReplacementPhase;
    using Migration = FileProviderIdentityMigration;
    static constexpr ActivationPoints activationPoints{"forceReregister.32", "forceReregister.33",
                                                      "forceReregister.34"};

    // 1-3 only read.
    const auto registered = registeredDomains();
    const auto entry = registered.find(FileProviderIdentifierText::key(config.identifier));

    if (entry == registered.end()) {
        // 20-28: nothing to remove; the domain is added with the epoch of the
        // deactivation and the alias store is emptied once it exists.
        const auto transition = beginControlPlaneTransition(use.reservation()->checkedLease(), false);
        failpoint("forceReregister.21");
        Migration::recordReplacementPhase(Phase::domainAbsent, identity);
        failpoint("forceReregister.22");
        if (quiesceRuntime) quiesceRuntime();
        Migration::recordReplacementPhase(Phase::domainAbsent, identity);
        failpoint("forceReregister.24");
        addDomain(config, transition.epoch);
        failpoint("forceReregister.25");
        Migration::recordReplacementPhase(Phase::domainAddedAwaitingRuntime, identity);
        failpoint("forceReregister.26");
        resetCallbackAliases();
        failpoint("forceReregister.27");
        activateReplacementRuntime(config, transition.epoch, afterDomainAvailable, activationPoints);
        // The stale name is empty because no earlier registration existed.
        return {DomainRegistrationDecision::reregister(config, ""), std::nullopt};
    }

    const std::string previousDisplayName = entry->second;
    const auto runtimeIdentity = registeredRuntimeIdentity(config.identifier);
    // 4: someone else replaced the domain since the caller looked, and the
    // replacement is complete: leave it alone.
    if (skipIfRuntimeIdentityChanged && runtimeIdentity && expectedRuntimeIdentity != runtimeIdentity &&
        isHealthyRuntime(runtimeIdentity)) {
        return {DomainRegistrationDecision::alreadyRegistered(config), std::nullopt};
    }
    // Runs before the deactivation, while the control state and the old domain are still
    // untouched.
    if (prepareRetainedRuntime) prepareRetainedRuntime();

    // 6-9: from here on every change is journalled before it is made.
    const auto transition = beginControlPlaneTransition(use.reservation()->checkedLease(), false);
    failpoint("forceReregister.7");
    resetCallbackAliases();
    failpoint("forceReregister.8");
    Migration::recordReplacementPhase(Phase::prepared, identity);
    failpoint("forceReregister.9");
    if (quiesceRuntime) quiesceRuntime();

    // 11-13
    const auto removal = removeDomainKeepingUserData(config, "force re-register remove of '");
    if (removal.removed) failpoint("forceReregister.12");
    // The location is recorded before the phase moves to domainAbsent, so that phase implies that
    // the old domain's preserved data has its receipt.
    if (removal.preservedLocation) {
        Migration::recordPreservedLocationOutsideAppGroup(*removal.preservedLocation, identity);
        failpoint("forceReregister.13");
    }

    // 14-17: the new domain gets an epoch no earlier incarnation carried.
    Migration::recordReplacementPhase(Phase::domainAbsent, identity);
    failpoint("forceReregister.14");
    // From here the rotated epoch replaces transition.epoch; the transition object stays only for
    // its leases.
    const std::string epoch = Migration::rotateDeactivatedEpoch(control, identity);
    failpoint("forceReregister.15");
    // A crash after this call leaves domainAbsent journalled with a domain registered. The resume
    // then compares epochs and admits the domain if it carries the pending one.
    addDomain(config, epoch);
    failpoint("forceReregister.16");
    Migration::recordReplacementPhase(Phase::domainAddedAwaitingRuntime, identity);
    failpoint("forceReregister.17");

    activateReplacementRuntime(config, epoch, afterDomainAvailable, activationPoints);
    return {DomainRegistrationDecision::reregister(config, previousDisplayName), removal.preservedLocation};
}

}  // namespace orvel::sync_model
