#include "OrvelSyncModel/FileProviderDomain/DomainRegistrar.hpp"

#include <stdexcept>

namespace orvel::sync_model {

DomainRegistrar::DomainRegistrar(DomainRegistrarEnvironment environment) : environment_(std::move(environment)) {
    if (!environment_.host) throw std::invalid_argument("the registrar needs a drive host");
    if (!environment_.log || !environment_.standardError) throw std::invalid_argument("the registrar needs its logs");
}

DomainTransitionReservationRef DomainRegistrar::openTransitionReservation() const {
    return std::make_shared<DomainTransitionReservation>(
        DomainLeases::acquireTransitionExclusive(environment_.controlContainer));
}

}  // namespace orvel::sync_model
