/*
 * Implements the lifecycle's view of the domain system on top of one shared registrar.
 * Registration, replacement, removal and signalling calls go straight to the registrar with their
 * arguments unchanged. The bookkeeping questions go to the identity migration rules instead, fed
 * with the registrar's own environment, so both look at the same identity state. Callers obtain a
 * reservation from withTransitionReservation and pass it to the calls that change the domain.
 */
#include "Quillbank/DriveDomainHost.hpp"

#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"

namespace orvel::quillbank {

using sync_model::DomainRegistrationDecision;
using sync_model::DomainReregisterResult;
using sync_model::FileProviderIdentityMigration;

// The registrar must not be null: every method dereferences it without a check. Shared ownership
// keeps it alive as long as this host.
RegistrarDriveDomainHost::RegistrarDriveDomainHost(std::shared_ptr<const sync_model::DomainRegistrar> registrar)
    : registrar_(std::move(registrar)) {}

void RegistrarDriveDomainHost::withTransitionReservation(const std::function<void(const Reservation&)>& operation) {
    // Opened outside the try block, so a failed opening reaches the caller with nothing to release
    // and the operation not run.
    const auto reservation = registrar_->openTransitionReservation();
    try {
        operation(reservation);
    } catch (...) {
        // Released before the rethrow, so the reservation is already given up when the caller
        // handles the error. The bare throw keeps the original exception and its type, which the
        // lifecycle needs for its failure text.
        reservation->release();
        throw;
    }
    reservation->release();
}

std::set<std::string> RegistrarDriveDomainHost::registeredIdentifiers() { return registrar_->registeredIdentifiers(); }

std::optional<std::string> RegistrarDriveDomainHost::registeredRuntimeIdentity(std::string_view identifier) {
    return registrar_->registeredRuntimeIdentity(identifier);
}

DomainRegistrationDecision RegistrarDriveDomainHost::registerOnLaunch(const Config& config,
                                                                      const Reservation& reservation,
                                                                      const Callback& quiesceRuntime,
                                                                      const Callback& afterDomainAvailable) {
    return registrar_->registerOnLaunch(config, reservation, quiesceRuntime, afterDomainAvailable);
}

DomainRegistrationDecision RegistrarDriveDomainHost::registerKnownAbsent(const Config& config,
                                                                         const Reservation& reservation,
                                                                         const Callback& quiesceRuntime,
                                                                         const Callback& afterDomainAvailable) {
    return registrar_->registerKnownAbsent(config, reservation, quiesceRuntime, afterDomainAvailable);
}

DomainReregisterResult RegistrarDriveDomainHost::forceReregister(
    const Config& config, const std::optional<std::string>& expectedRuntimeIdentity, bool skipIfRuntimeIdentityChanged,
    const Reservation& reservation, const Callback& prepareRetainedRuntime, const Callback& quiesceRuntime,
    const Callback& afterDomainAvailable) {
    // The three callbacks share one type, so a swapped pair would still compile; keep the order
    // prepare, quiesce, after. The lifecycle passes an empty prepare callback when the domain
    // needed no repair.
    return registrar_->forceReregister(config, expectedRuntimeIdentity, skipIfRuntimeIdentityChanged, reservation,
                                       prepareRetainedRuntime, quiesceRuntime, afterDomainAvailable);
}

DomainReregisterResult RegistrarDriveDomainHost::resumeReplacement(const Config& config,
                                                                   sync_model::DomainReplacementPhase phase,
                                                                   const Reservation& reservation,
                                                                   const Callback& quiesceRuntime,
                                                                   const Callback& afterDomainAvailable) {
    // The phase comes from the caller, not from a fresh read here, so the resumption follows the
    // same phase on which the lifecycle based its decision.
    return registrar_->resumeReplacement(config, phase, reservation, quiesceRuntime, afterDomainAvailable);
}

void RegistrarDriveDomainHost::removeOnUninstall(const Config& config, const Reservation& reservation,
                                                 const Callback& quiesceRuntime) {
    registrar_->removeOnUninstall(config, reservation, quiesceRuntime);
}

void RegistrarDriveDomainHost::signalEnumerators(const Config& config, std::function<void(bool)> completion) {
    // The completion is moved on, so it belongs to the registrar from here and this host must not
    // call it as well.
    registrar_->signalEnumerators(config, std::move(completion));
}

void RegistrarDriveDomainHost::signalRootEnumeratorAfterActivation(const Config& config) {
    registrar_->signalRootEnumeratorAfterActivation(config);
}

std::optional<sync_model::DomainReplacementPhase> RegistrarDriveDomainHost::replacementPhase() {
    // Asked anew on each call and not cached, since a replacement can begin or finish between two
    // calls.
    return FileProviderIdentityMigration::replacementPhase(registrar_->environment().identity);
}

bool RegistrarDriveDomainHost::requiresLaterBootRetirement(bool domainPresent) {
    const auto& environment = registrar_->environment();
    // The caller decides what counts as present: the lifecycle passes its computed retained flag,
    // which also takes the replacement phase into account, rather than plain membership in the
    // registered set.
    return FileProviderIdentityMigration::requiresLaterBootRetirement(domainPresent, environment.controlContainer,
                                                                      environment.identity);
}

sync_model::LegacyUpgradeReadiness RegistrarDriveDomainHost::legacyUpgradeReadiness(bool domainPresent) {
    const auto& environment = registrar_->environment();
    // Takes the same flag and the same two environment values as requiresLaterBootRetirement, so
    // the two answers describe one state as long as the caller passes the same flag to both.
    return FileProviderIdentityMigration::legacyUpgradeReadiness(domainPresent, environment.controlContainer,
                                                                 environment.identity);
}

}  // namespace orvel::quillbank
