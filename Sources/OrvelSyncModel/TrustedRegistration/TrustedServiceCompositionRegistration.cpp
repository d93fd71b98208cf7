/*
 * Presents two service registrations as one. Status is the least ready state of the pair, and a
 * request goes to the daemon before the agent.
 */
#include "OrvelSyncModel/TrustedRegistration/TrustedServiceCompositionRegistration.hpp"

#include <stdexcept>
#include <utility>

namespace orvel::sync_model {

TrustedServiceCompositionRegistration::TrustedServiceCompositionRegistration(
    std::shared_ptr<TrustedServiceRegistration> privilegedCore, std::shared_ptr<TrustedServiceRegistration> syncAgent)
    : privilegedCore_(std::move(privilegedCore)), syncAgent_(std::move(syncAgent)) {
    if (!privilegedCore_ || !syncAgent_) {
        throw std::invalid_argument("a trusted service composition needs both of its registrations");
    }
}

TrustedServiceRegistrationState TrustedServiceCompositionRegistration::status() {
    using State = TrustedServiceRegistrationState;
    // Each member is read once, so all the tests below judge the same pair of answers.
    const State core = privilegedCore_->status();
    const State agent = syncAgent_->status();
    const auto either = [&](State state) { return core == state || agent == state; };
    // The order of these tests is the precedence: a daemon that requires approval and an agent
    // that is notFound give notFound.
    if (either(State::notFound)) return State::notFound;
    if (either(State::requiresApproval)) return State::requiresApproval;
    if (either(State::notRegistered)) return State::notRegistered;
    return State::enabled;
}

void TrustedServiceCompositionRegistration::requestRegistration() {
    // The daemon is asked directly because the combined status could say notRegistered on account
    // of the agent alone.
    if (privilegedCore_->status() != TrustedServiceRegistrationState::enabled) {
        privilegedCore_->requestRegistration();
    }
    syncAgent_->requestRegistration();
}

}  // namespace orvel::sync_model
