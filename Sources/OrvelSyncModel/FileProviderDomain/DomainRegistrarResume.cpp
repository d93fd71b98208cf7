#include <optional>
#include <string>

#include "OrvelSyncModel/FileProviderDomain/DomainRegistrar.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderControlState.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentifierText.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"

namespace orvel::sync_model {

DomainReregisterResult DomainRegistrar::resumeReplacement(const DomainConfig& config, DomainReplacementPhase phase,
                                                          const DomainTransitionReservationRef& transitionReservation,
                                                          const Callback& quiesceRuntime,
                                                          const Callback& afterDomainAvailable) const {
    const ReservationUse use(*this, transitionReservation);
    const auto& control = environment_.controlContainer;
    const auto& identity = environment_.identity;
    using Phase = DomainReplacementPhase;
    using Migration = FileProviderIdentityMigration;
    static constexpr ActivationPoints activationPoints{"resumeReplacement.9c", "resumeReplacement.9d-receipt",
                                                       "resumeReplacement.9d-journal"};

    // 1-2: what is really there now.
    const auto registeredNow = registeredDomains();
    const auto entry = registeredNow.find(FileProviderIdentifierText::key(config.identifier));
    const bool registered = entry != registeredNow.end();
    const std::string previousDisplayName = registered ? entry->second : std::string();
    const auto journalled = Migration::replacementPhase(identity);

    // 3: someone finished or cleared the replacement while this call waited.
    if (!journalled) {
        if (registered && isHealthyRuntime(registeredRuntimeIdentity(config.identifier))) {
            return {DomainRegistrationDecision::alreadyRegistered(config), std::nullopt};
        }
        throw DomainRegistrationError::addFailed(config.identifier, "replacement journal " + std::string(rawValue(phase)) +
                                                                        " changed while waiting for the lifecycle reservation");
    }
    const bool quiesceFirst = Migration::shouldQuiesceRuntimeBeforeResume(*journalled, registered);

    // 5: the runtime was activated already; only the bookkeeping may be left
    // (case A), unless the registered domain is not the activated one (case B).
    if (*journalled == Phase::domainAddedAwaitingRuntime && registered && Migration::activeRuntimeIdentity(control)) {
        if (isHealthyRuntime(registeredRuntimeIdentity(config.identifier))) {
            Migration::clearLegacyUpgradeReceipt(identity);
            failpoint("resumeReplacement.A.5b-receipt");
            Migration::clearReplacementPhase(identity);
            failpoint("resumeReplacement.A.5b-journal");
            return {DomainRegistrationDecision::reregister(config, previousDisplayName), std::nullopt};
        }
        return forceReregister(config, std::nullopt, false, use.reservation(), {}, quiesceRuntime,
                               afterDomainAvailable);
    }

    std::optional<ControlPlaneTransition> transition;
    std::optional<std::filesystem::path> preservedLocation;
    std::string epoch;
    if (registered && *journalled == Phase::prepared) {
        // 6, case C: the old domain may still be in place.
        transition = beginControlPlaneTransition(use.reservation()->checkedLease(), true);
        failpoint("resumeReplacement.C.6b");
        resetCallbackAliases();
        failpoint("resumeReplacement.C.6c");
        if (quiesceFirst && quiesceRuntime) quiesceRuntime();
        const auto removal = removeDomainKeepingUserData(config, "resume re-register remove of '");
        if (removal.removed) failpoint("resumeReplacement.C.6f");
        preservedLocation = removal.preservedLocation;
        if (preservedLocation) {
            Migration::recordPreservedLocationOutsideAppGroup(*preservedLocation, identity);
            failpoint("resumeReplacement.C.6g");
        }
        Migration::recordReplacementPhase(Phase::domainAbsent, identity);
        failpoint("resumeReplacement.C.6h");
        epoch = Migration::rotateDeactivatedEpoch(control, identity);
        failpoint("resumeReplacement.C.6i");
        addDomain(config, epoch);
        failpoint("resumeReplacement.C.6j");
        Migration::recordReplacementPhase(Phase::domainAddedAwaitingRuntime, identity);
        failpoint("resumeReplacement.C.6k");
    } else if (registered) {
        // 7, case D: the domain was added but its runtime never admitted.
        // Admitting the pending epoch only helps when the registered domain
        // carries it. One that carries another epoch was not added by this
        // replacement: a forced re-registration handed over to from case B
        // died after deactivating with a fresh pending epoch (or failed at
        // its alias store reset or journal write), leaving the old domain in
        // place. Its admission would fail at every launch, so the domain is
        // replaced as case B does. This is decided before the phase is
        // brought forward: the journal does not then claim an addition that
        // never happened, the forced re-registration writes its own phases
        // from `prepared` on, and every crash before that leaves the phase as
        // found, which with the domain registered and the control state
        // inactive leads back here. On a host that keeps user information a
        // domain carrying no epoch at all cannot be admitted either. A host
        // that keeps none reports no identity for an inactive control state;
        // its domain is admitted with the pending epoch as before.
        const auto controlState = FileProviderControlState::read(control);
        if (controlState && !controlState->active && environment_.host->supportsDomainUserInfo()) {
            const auto registeredIdentity = registeredRuntimeIdentity(config.identifier);
            if (registeredIdentity != controlState->epoch) {
                return forceReregister(config, std::nullopt, false, use.reservation(), {}, quiesceRuntime,
                                       afterDomainAvailable);
            }
        }
        // Otherwise the phase is brought forward before anything else.
        Migration::recordReplacementPhase(Phase::domainAddedAwaitingRuntime, identity);
        failpoint("resumeReplacement.D.7a");
        transition = beginControlPlaneTransition(use.reservation()->checkedLease(), true);
        failpoint("resumeReplacement.D.7c");
        resetCallbackAliases();
        failpoint("resumeReplacement.D.7d");
        if (quiesceFirst && quiesceRuntime) quiesceRuntime();
        epoch = transition->epoch;
    } else {
        // 8, case E: nothing registered; added afresh with a new epoch.
        transition = beginControlPlaneTransition(use.reservation()->checkedLease(), true);
        failpoint("resumeReplacement.E.8b");
        if (quiesceFirst && quiesceRuntime) quiesceRuntime();
        if (*journalled == Phase::prepared) {
            // The old domain is gone and its preserved data recorded: the
            // journal says so before the addition, as the forced
            // re-registration does. Left at `prepared`, a crash after the
            // addition would make the next launch remove the new domain,
            // and a place it preserved would replace the receipt of the old
            // domain's data.
            Migration::recordReplacementPhase(Phase::domainAbsent, identity);
            failpoint("resumeReplacement.E.8c-journal");
        }
        epoch = Migration::rotateDeactivatedEpoch(control, identity);
        failpoint("resumeReplacement.E.8d");
        addDomain(config, epoch);
        failpoint("resumeReplacement.E.8e");
        Migration::recordReplacementPhase(Phase::domainAddedAwaitingRuntime, identity);
        failpoint("resumeReplacement.E.8f");
        resetCallbackAliases();
        failpoint("resumeReplacement.E.8g");
    }

    activateReplacementRuntime(config, epoch, afterDomainAvailable, activationPoints);
    return {DomainRegistrationDecision::reregister(config, previousDisplayName), preservedLocation};
}

}  // namespace orvel::sync_model
