#pragma once

#include <memory>

#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentBackend.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentReplayLedger.hpp"
#include "OrvelTrustedIPC/TrustedSyncAgent/TrustedSyncAgentTrustPolicy.hpp"

namespace orvel::trusted_core_service {

// A sync-agent backend that can tell whether it may serve the sync-agent role.
class TrustedSyncAgentRuntimeBackendAuthority : public trusted_ipc::TrustedSyncAgentBackend {
public:
    // Throws when the backend refuses to serve the sync-agent role.
    virtual void validateRuntimeActivation() = 0;
};

// What permits the sync-agent listener to exist: a backend and a pinned
// trust policy that have both passed their checks, and the role's replay
// ledger. Only `mint` makes one; it never changes afterwards.
class TrustedValidatedSyncAgentActivationAuthority final {
public:
    // Asks the backend to validate its activation, then the policy's
    // listener preflight (its `unavailable` when a purpose has no pinned
    // signer); their errors pass out unchanged.
    static std::shared_ptr<const TrustedValidatedSyncAgentActivationAuthority> mint(
        std::shared_ptr<TrustedSyncAgentRuntimeBackendAuthority> backend,
        std::shared_ptr<const trusted_ipc::TrustedPinnedSyncAgentTrustPolicy> trustPolicy,
        std::shared_ptr<trusted_ipc::TrustedSyncAgentReplayLedger> replayLedger);

    const std::shared_ptr<TrustedSyncAgentRuntimeBackendAuthority>& backend() const noexcept { return backend_; }
    const std::shared_ptr<const trusted_ipc::TrustedPinnedSyncAgentTrustPolicy>& trustPolicy() const noexcept {
        return trustPolicy_;
    }
    const std::shared_ptr<trusted_ipc::TrustedSyncAgentReplayLedger>& replayLedger() const noexcept {
        return replayLedger_;
    }

private:
    TrustedValidatedSyncAgentActivationAuthority(
        std::shared_ptr<TrustedSyncAgentRuntimeBackendAuthority> backend,
        std::shared_ptr<const trusted_ipc::TrustedPinnedSyncAgentTrustPolicy> trustPolicy,
        std::shared_ptr<trusted_ipc::TrustedSyncAgentReplayLedger> replayLedger)
        : backend_(std::move(backend)), trustPolicy_(std::move(trustPolicy)), replayLedger_(std::move(replayLedger)) {}

    const std::shared_ptr<TrustedSyncAgentRuntimeBackendAuthority> backend_;
    const std::shared_ptr<const trusted_ipc::TrustedPinnedSyncAgentTrustPolicy> trustPolicy_;
    const std::shared_ptr<trusted_ipc::TrustedSyncAgentReplayLedger> replayLedger_;
};

}  // namespace orvel::trusted_core_service
