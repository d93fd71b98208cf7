#include "OrvelSyncModel/FileProviderDomain/DomainRegistrar.hpp"
#include "OrvelSyncModel/FileProviderDomain/DomainRegistrationPlanner.hpp"

namespace orvel::sync_model {

DomainRegistrationDecision DomainRegistrar::registerOnLaunch(const DomainConfig& config,
                                                             const DomainTransitionReservationRef& transitionReservation,
                                                             const Callback& quiesceRuntime,
                                                             const Callback& afterDomainAvailable) const {
    const ReservationUse use(*this, transitionReservation);
    const auto decision = DomainRegistrationPlanner::decideRegistration(config, registeredDomains());
    using Case = DomainRegistrationDecision::Case;
    if (decision.decisionCase() == Case::alreadyRegistered) {
        // A healthy drive: nothing to change, so nothing is checked, not even
        // the reservation. A drive whose runtime identity is not the active
        // one cannot serve a single callback; it is what a replacement leaves
        // when its process dies after deactivating the control state and
        // before journalling, so it is replaced like a stale one.
        if (isHealthyRuntime(registeredRuntimeIdentity(config.identifier))) return decision;
        forceReregister(config, std::nullopt, false, use.reservation(), {}, quiesceRuntime, afterDomainAvailable);
        return DomainRegistrationDecision::reregister(config, config.displayName);
    }
    if (decision.decisionCase() == Case::reregister) {
        // Registered under another display name: replaced, whoever replaced
        // it before. The place of preserved data matters only to callers of
        // the replacement itself.
        forceReregister(config, std::nullopt, false, use.reservation(), {}, quiesceRuntime, afterDomainAvailable);
        return DomainRegistrationDecision::reregister(config, decision.staleDisplayName());
    }
    return registerAbsentDomain(config, use.reservation(), quiesceRuntime, afterDomainAvailable);
}

}  // namespace orvel::sync_model
