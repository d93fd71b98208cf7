/*
 * Translates a registration's answers into host states. A request that throws becomes a failed
 * state carrying the error's text; one that returns is followed by a status read, since the
 * request itself returns no result and may leave the service waiting for approval.
 */
#include "OrvelSyncModel/TrustedRegistration/TrustedServiceHostCoordinator.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

namespace orvel::sync_model {

TrustedServiceHostCoordinator::TrustedServiceHostCoordinator(std::shared_ptr<TrustedServiceRegistration> registration)
    : registration_(std::move(registration)) {
    if (!registration_) throw std::invalid_argument("a trusted service host coordinator needs a registration");
}

TrustedServiceHostState TrustedServiceHostCoordinator::status() const {
    return TrustedServiceHostState::of(registration_->status());
}

TrustedServiceHostState TrustedServiceHostCoordinator::requestRegistration() const {
    try {
        registration_->requestRegistration();
    } catch (const std::exception& error) {
        return TrustedServiceHostState::failed(error.what());
    } catch (...) {
        return TrustedServiceHostState::failed("unknown error");
    }
    return status();
}

}  // namespace orvel::sync_model
