#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "OrvelTrustedCore/TrustedCoreServiceComposition.hpp"
#include "OrvelTrustedCore/TrustedProtectedViewStore/TrustedProtectedViewStore.hpp"
#include "OrvelTrustedIPC/TrustedProtectedCoreBackend.hpp"
#include "Platform/System/Environment.hpp"
#include "Platform/System/HostPlatformVersion.hpp"

namespace orvel::trusted_core_service {

// Why the combined backend serves nothing.
enum class TrustedCombinedBackendActivationBlocker {
    dataPlaneDisabled,
    unprovisionedView,
    unifiedCommitAuthorityUnavailable,
};

// "data-plane-disabled", "unprovisioned-view",
// "unified-commit-authority-unavailable".
std::string_view rawValue(TrustedCombinedBackendActivationBlocker blocker) noexcept;
// The blocker whose raw value is exactly `raw`, or nothing.
std::optional<TrustedCombinedBackendActivationBlocker> combinedBackendActivationBlockerFromRawValue(
    std::string_view raw) noexcept;
// What `health` answers while the blocker holds.
std::string_view healthText(TrustedCombinedBackendActivationBlocker blocker) noexcept;

// The first-generation lifecycle backend joined with the legacy data-plane
// composition, permanently blocked: every mount and lease call fails with
// TrustedXPCError unavailable, the data plane and provisional reaping with
// the data-plane failure unavailable (after their argument check), and
// health names the blocker for every role. Connection invalidations still
// reach the lifecycle backend. Immutable once built.
class TrustedCombinedProtectedCoreBackend final : public trusted_ipc::TrustedProtectedCoreBackend {
public:
    // What the production composition reads of the machine. The paths of the
    // production layout are logical: "/" stands for `systemRoot`.
    struct ProductionMachine {
        // Absent: the process's environment, read once the lifecycle backend
        // is built.
        std::optional<platform::system::Environment> environment;
        std::filesystem::path systemRoot = "/";
        // Absent: the systemd probe of `systemRoot`.
        std::shared_ptr<const platform::system::HostPlatformVersion> hostPlatformVersion;
        // The effective user the view store requires to be 0; empty: geteuid.
        trusted_core::TrustedProtectedViewStore::EffectiveUserID effectiveUserID;
    };

    // The production composition for the daemon's proven build: the
    // first-generation lifecycle backend of the build (production store
    // below the system root), then the process environment read as a text
    // map, then the legacy data-plane composition of that environment, then
    // the combined backend over both. Each step's failure passes through
    // unchanged and nothing built before it is kept (the lifecycle store is
    // closed again, its lock released).
    static std::shared_ptr<TrustedCombinedProtectedCoreBackend> blockedProduction(const std::string& serviceBuild);
    static std::shared_ptr<TrustedCombinedProtectedCoreBackend> blockedProduction(const std::string& serviceBuild,
                                                                                  const ProductionMachine& machine);

    // Runs the composition's preflight once and derives the blocker from its
    // receipt: disabled → dataPlaneDisabled; required without a published
    // view → unprovisionedView; required with one →
    // unifiedCommitAuthorityUnavailable. A preflight failure passes through
    // and nothing is kept.
    static std::shared_ptr<TrustedCombinedProtectedCoreBackend> blockedSplitAuthority(
        std::shared_ptr<trusted_ipc::TrustedProtectedCoreBackend> lifecycleAuthority,
        std::shared_ptr<const trusted_core::TrustedCoreServiceComposition> viewComposition);

    const trusted_core::TrustedCorePreflightReceipt& preflightReceipt() const noexcept { return preflightReceipt_; }
    TrustedCombinedBackendActivationBlocker activationBlocker() const noexcept { return activationBlocker_; }

    using trusted_ipc::TrustedProtectedCoreBackend::mount;
    trusted_ipc::TrustedXPCMountAccess mount(const trusted_ipc::TrustedXPCMountRequest& request) override;
    trusted_ipc::TrustedXPCMountAccess mount(const trusted_ipc::TrustedXPCMountRequest& request,
                                             const trusted_ipc::TrustedXPCPeerAuthorityContext& peerAuthority) override;
    trusted_ipc::TrustedXPCMountRebindReceipt rebind(const trusted_ipc::TrustedXPCMountRebindRequest& request) override;
    std::pair<std::string, std::string> acquire(const trusted_ipc::TrustedXPCAcquireRequest& request) override;
    void renew(const trusted_ipc::TrustedXPCRenewRequest& request) override;
    void release(const trusted_ipc::TrustedXPCReleaseRequest& request) override;
    trusted_ipc::TrustedXPCDataPlaneReply dataPlane(
        const trusted_ipc::TrustedXPCDataPlaneRequest& request,
        const trusted_ipc::TrustedXPCPeerAuthorityContext& peerAuthority) override;
    trusted_ipc::TrustedXPCProvisionalReapReceipt reapExpiredProvisionalMounts(
        const trusted_ipc::TrustedXPCProvisionalReapRequest& request) override;
    void connectionInvalidated(trusted_ipc::TrustedXPCRole role,
                               const std::string& peerSessionBindingHash) noexcept override;
    std::string health(trusted_ipc::TrustedXPCRole role) noexcept override;

private:
    TrustedCombinedProtectedCoreBackend(
        std::shared_ptr<trusted_ipc::TrustedProtectedCoreBackend> lifecycleAuthority,
        std::shared_ptr<const trusted_core::TrustedCoreServiceComposition> viewComposition,
        trusted_core::TrustedCorePreflightReceipt preflightReceipt);

    const std::shared_ptr<trusted_ipc::TrustedProtectedCoreBackend> lifecycleAuthority_;
    const std::shared_ptr<const trusted_core::TrustedCoreServiceComposition> viewComposition_;
    const trusted_core::TrustedCorePreflightReceipt preflightReceipt_;
    const TrustedCombinedBackendActivationBlocker activationBlocker_;
};

}  // namespace orvel::trusted_core_service
