/*
 * Checks the injected environment and takes the leases that a domain change holds. Each lease is
 * moved into shared ownership, so its lock can outlast the function that took it, and a
 * reservation is built around a transition lease that is already held.
 */
#include "OrvelSyncModel/FileProviderDomain/DomainRegistrar.hpp"

#include <stdexcept>

namespace orvel::sync_model {

DomainRegistrar::DomainRegistrar(DomainRegistrarEnvironment environment) : environment_(std::move(environment)) {
    // Tested once here, since later calls dereference the host without a check.
    if (!environment_.host) throw std::invalid_argument("the registrar needs a drive host");
    if (!environment_.log || !environment_.standardError) throw std::invalid_argument("the registrar needs its logs");
}

DomainLease DomainRegistrar::acquireTransitionLease() const {
    return std::make_shared<const FileProviderLifecycleLease>(
        FileProviderLifecycleLease::acquireTransitionExclusive(environment_.controlContainer));
}

DomainLease DomainRegistrar::acquireLifecycleLease() const {
    return std::make_shared<const FileProviderLifecycleLease>(
        FileProviderLifecycleLease::acquireExclusive(environment_.controlContainer));
}

DomainTransitionReservationRef DomainRegistrar::openTransitionReservation() const {
    return std::make_shared<DomainTransitionReservation>(acquireTransitionLease());
}

}  // namespace orvel::sync_model
