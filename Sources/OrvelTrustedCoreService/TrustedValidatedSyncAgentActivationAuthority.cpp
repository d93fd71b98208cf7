/*
 * Hands out an activation authority only after the three pointers prove non-null and both checks
 * return without throwing.
 */
#include "OrvelTrustedCoreService/TrustedValidatedSyncAgentActivationAuthority.hpp"

#include <stdexcept>

namespace orvel::trusted_core_service {

std::shared_ptr<const TrustedValidatedSyncAgentActivationAuthority> TrustedValidatedSyncAgentActivationAuthority::mint(
    std::shared_ptr<TrustedSyncAgentRuntimeBackendAuthority> backend,
    std::shared_ptr<const trusted_ipc::TrustedPinnedSyncAgentTrustPolicy> trustPolicy,
    std::shared_ptr<trusted_ipc::TrustedSyncAgentReplayLedger> replayLedger) {
    if (!backend || !trustPolicy || !replayLedger) {
        throw std::invalid_argument("an activation authority needs a backend, a trust policy and a replay ledger");
    }
    // Runs before the policy's preflight, so a backend that refuses leaves the preflight uncalled.
    backend->validateRuntimeActivation();
    trustPolicy->preflightForListenerActivation();
    // The constructor is private, which `std::make_shared` could not reach, hence the plain `new`.
    return std::shared_ptr<const TrustedValidatedSyncAgentActivationAuthority>(
        new TrustedValidatedSyncAgentActivationAuthority(std::move(backend), std::move(trustPolicy),
                                                         std::move(replayLedger)));
}

}  // namespace orvel::trusted_core_service
